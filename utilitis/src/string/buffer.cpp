// Out-of-line members of basic_buffer: the storage routines and the editing
// engine, instantiated once for each of the three string classes.
#include "string/buffer.h"

#include <cstdlib>
#include <stdexcept>

#include "string/bytex.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

inline bool InRange(const void* p, const void* base, size_t bytes) {
  return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base) < bytes;
}

}  // namespace

// ----------------------------------------------------------------------------
// Construction and views
// ----------------------------------------------------------------------------

template <class T, class D>
basic_buffer<T, D>::basic_buffer(const basic_buffer& other, size_t pos, size_t n) : basic_buffer() {
  // The text classes share only the whole text (a prefix would lack its
  // terminator); the byte class shares any prefix.
  if (pos == 0 && (TERM == 0 || n >= other._size)) {
    operator=(other);
    if (n < _size) _size = n;
    return;
  }
  _assign_new(other._data + pos, internal::min_size(n, other._size - pos));
}

template <class T, class D>
D& basic_buffer<T, D>::_attach(const T* p, size_t n) KL_NOTHROW {
  if (_counter != nullptr && InRange(p, _data, _capacity * sizeof(T))) {
    // The new view lies in this buffer's own storage: never free it here. When
    // this buffer was its last holder, the block passes to the caller.
    if (internal::ref_drop(_counter)) delete _counter;
  } else {
    _drop();
  }
  _set(const_cast<T*>(p), nullptr, n, max_size());
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::attach(const basic_buffer& other, size_t pos, size_t n) KL_NOTHROW {
  const T* p = other._data == nullptr ? nullptr : other._data + pos;
  return _attach(p, internal::min_size(n, other._size - pos));
}

template <class T, class D>
void basic_buffer<T, D>::_take_own_view(const basic_buffer& view) KL_NOTHROW {
  // Only what lies in the storage, before the terminator's slot, is taken.
  const size_t room = _capacity - static_cast<size_t>(view._data - _data);
  const size_t len = room <= TERM ? 0 : internal::min_size(view._size, room - TERM);
  traits::move(_data, view._data, len);
  _size = len;
  if (len < _capacity) _terminate();
}

template <class T, class D>
D& basic_buffer<T, D>::adopt(void* block, size_t size_bytes, size_t capacity_bytes) {
  T* p = static_cast<T*>(block);
  if (p != _data || _counter == nullptr) {
    counter_type* counter = p == nullptr ? nullptr : new counter_type(1);
    if (p != _data) _drop();
    _data = p;
    _counter = counter;
  }
  _size = size_bytes / sizeof(T);
  _capacity = capacity_bytes / sizeof(T);
  return _self();
}

template <class T, class D>
void basic_buffer<T, D>::make_owned() {
  if (!is_view()) return;
  if (_size == 0) {
    _set(nullptr, nullptr, 0, 0);
    return;
  }
  _fresh(_size + TERM, _data, _size);
}

template <class T, class D>
void basic_buffer<T, D>::set_length(size_t n) {
  if (_owns_alone()) {
    reserve(_sum(n, TERM));
    _size = n;
    _terminate();
    return;
  }
  // Copied storage: only the old content exists; what lies beyond is zeroed.
  const size_t keep = internal::min_size(n, _size);
  const size_t need = _sum(n, TERM);
  if (need == 0) {
    release();
    return;
  }
  _fresh(need, _data, keep);
  traits::fill(_data + keep, n - keep, T());
  _size = n;
  _terminate();
}

template <class T, class D>
void basic_buffer<T, D>::clear() KL_NOTHROW {
  if (_owns_alone()) {
    _size = 0;
    _terminate();
    return;
  }
  release();
}

template <class T, class D>
void basic_buffer<T, D>::swap(basic_buffer& other) KL_NOTHROW {
  basic_buffer tmp;
  tmp._take(*this);
  _take(other);
  other._take(tmp);
}

template <class T, class D>
template <class U, class E>
void basic_buffer<T, D>::__share_converted(const basic_buffer<U, E>& src) KL_NOTHROW {
  T* data = reinterpret_cast<T*>(src._data);
  if (data != _data) {
    if (src._counter != nullptr) internal::ref_add(src._counter);
    _drop();
    _data = data;
    _counter = src._counter;
  }
  _size = src._size * sizeof(U) / sizeof(T);
  _capacity = src._capacity * sizeof(U) / sizeof(T);
}

// ----------------------------------------------------------------------------
// Storage routines
// ----------------------------------------------------------------------------

template <class T, class D>
size_t basic_buffer<T, D>::_sum(size_t a, size_t b) {
  // a is tested first: max_size() - a would wrap for a larger a.
  if (a > max_size() || b > max_size() - a) throw std::bad_alloc();
  return a + b;
}

template <class T, class D>
T* basic_buffer<T, D>::allocate_elements(size_t n) {
  if (n > kMaxCapacity) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? sizeof(T) : n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

template <class T, class D>
void basic_buffer<T, D>::_fresh(size_t cap, const T* src, size_t len) {
  T* block = allocate_elements(cap);
  counter_type* counter;
  try {
    counter = new counter_type(1);
  } catch (...) {
    std::free(block);
    throw;
  }
  // Copied before the old storage is let go of: src may lie in it.
  traits::copy(block, src, len);
  _drop();
  _set(block, counter, len, cap);
  if (TERM != 0 && len < cap) block[len] = T();
}

template <class T, class D>
void basic_buffer<T, D>::_grow(size_t need, size_t keep) {
  constexpr size_t kRound = traits::round_mask;
  constexpr size_t kLimit = kMaxCapacity;
  if (need > kLimit) throw std::bad_alloc();
  if (_owns_alone()) {
    // need > capacity here: round up and add half the old capacity.
    const size_t rounded = need | kRound;
    const size_t extra = _capacity / 2;
    const size_t cap = rounded >= kLimit || kLimit - rounded < extra ? kLimit : rounded + extra;
    void* p = std::realloc(_data, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    _data = static_cast<T*>(p);
    _capacity = cap;
    return;
  }
  // Shared storage, a view or nothing: always a fresh private block, with
  // room for the kept content and its terminator.
  size_t cap = (need > keep + TERM ? need : keep + TERM) | kRound;
  if (cap > kLimit) cap = kLimit;
  _fresh(cap, _data, keep);
}

template <class T, class D>
void basic_buffer<T, D>::reserve(size_t need) {
  if (_owns_alone()) {
    if (need <= _capacity) return;
    if (need > kMaxCapacity) throw std::bad_alloc();
    void* p = std::realloc(_data, need * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    _data = static_cast<T*>(p);
    _capacity = need;
    return;
  }
  if (need == 0 && _size == 0) {
    release();
    return;
  }
  // The private copy holds the content and its terminator.
  _fresh(need > _size + TERM ? need : _size + TERM, _data, _size);
}

template <class T, class D>
void basic_buffer<T, D>::reserve_discard(size_t need) {
  // Storage taken without the old content leaves the buffer empty (text:
  // terminated), never with a size over elements nobody wrote; the caller
  // writes the new content and sets the size.
  if (_owns_alone()) {
    if (need <= _capacity) return;
    // malloc rather than realloc: the old content is about to be overwritten.
    T* block = allocate_elements(need);
    std::free(_data);
    _data = block;
    _capacity = need;
    _size = 0;
    _terminate();
    return;
  }
  if (need == 0) {
    release();
    return;
  }
  _fresh(need, nullptr, 0);
}

template <class T, class D>
void basic_buffer<T, D>::shrink_to_fit() {
  if (!_owns_alone() || _size + TERM >= _capacity) return;
  if (_size == 0) {
    release();
    return;
  }
  void* p = std::realloc(_data, (_size + TERM) * sizeof(T));
  if (p == nullptr) return;  // the larger block stays valid
  _data = static_cast<T*>(p);
  _capacity = _size + TERM;
}

template <class T, class D>
void basic_buffer<T, D>::reallocate_elements(size_t n) {
  if (n == 0) {
    release();
    return;
  }
  // A text keeps what fits before its terminator.
  const size_t keep = internal::min_size(_size, n - TERM);
  if (_owns_alone()) {
    if (n > kMaxCapacity) throw std::bad_alloc();
    void* p = std::realloc(_data, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    _data = static_cast<T*>(p);
    _capacity = n;
    _size = keep;
    _terminate();
    return;
  }
  _fresh(n, _data, keep);
}

// ----------------------------------------------------------------------------
// Sub-buffers
// ----------------------------------------------------------------------------

template <class T, class D>
D basic_buffer<T, D>::substr(size_t pos, size_t n) const {
  return D(*this, pos, n);
}

template <class T, class D>
D basic_buffer<T, D>::substr(const_iterator first, const_iterator last) const {
  D result;
  static_cast<basic_buffer&>(result)._assign_new(first.base(), _len(first, last));
  return result;
}

template <class T, class D>
D basic_buffer<T, D>::substr_view(size_t pos, size_t n) const KL_NOTHROW {
  return D(ATTACH, *this, pos, n);
}

template <class T, class D>
D basic_buffer<T, D>::substr_view(const_iterator first, const_iterator last) const KL_NOTHROW {
  return D(ATTACH, first.base(), _len(first, last));
}

// ----------------------------------------------------------------------------
// Assignment
// ----------------------------------------------------------------------------

template <class T, class D>
void basic_buffer<T, D>::_assign_new(const T* s, size_t len) {
  const size_t need = _sum(len, TERM);
  if (need != 0) _fresh(need, s, len);
}

template <class T, class D>
D& basic_buffer<T, D>::assign(const basic_buffer& other, size_t pos, size_t n) {
  if (pos == 0 && (TERM == 0 || n >= other._size)) {
    operator=(other);
    if (n < _size) _size = n;
    return _self();
  }
  const T* s = other._data + pos;
  const size_t len = internal::min_size(n, other._size - pos);
  if (&other != this && points_into(s)) {
    // This buffer holds a shorter part of other's memory (a byte prefix or a
    // view): all of other's elements count, not only those inside this content.
    if (len == 0) {
      clear();
    } else {
      _fresh(_sum(len, TERM), s, len);
    }
    return _self();
  }
  return _assign_ptr(s, len);
}

template <class T, class D>
D& basic_buffer<T, D>::_assign_ptr(const T* s, size_t len) {
  if (points_into(s)) len = internal::min_size(len, _size - static_cast<size_t>(s - _data));
  const size_t need = _sum(len, TERM);
  if (_owns_alone() && need <= _capacity) {
    // In place; the source may be part of the content (an overlapping move).
    traits::move(_data, s, len);
  } else if (_owns_alone()) {
    // The source cannot lie in this storage: it would not fit.
    T* block = allocate_elements(need);
    traits::copy(block, s, len);
    std::free(_data);
    _data = block;
    _capacity = need;
  } else if (need == 0) {
    release();
    return _self();
  } else {
    _fresh(need, s, len);
  }
  _size = len;
  _terminate();
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::assign(size_t n, T ch) {
  reserve_discard(_sum(n, TERM));
  traits::fill(_data, n, ch);
  _size = n;
  if (_data != nullptr) _terminate();
  return _self();
}

// ----------------------------------------------------------------------------
// Editing engine
// ----------------------------------------------------------------------------

template <class T, class D>
T* basic_buffer<T, D>::_open(size_t pos, size_t cut, size_t len) {
  const size_t new_size = _sum(_size - cut, len);
  grow(new_size + TERM);
  T* d = _data;
  if (cut != len) traits::move(d + pos + len, d + pos + cut, _size - pos - cut);
  _size = new_size;
  if (d != nullptr) _terminate();
  return d + pos;
}

template <class T, class D>
D& basic_buffer<T, D>::_replace(size_t pos, size_t cut, const T* s, size_t len) {
  const size_t m = internal::min_size(cut, _size - pos);
  if (points_into(s)) {
    // The source is part of the content: work with offsets, since the storage
    // may move, and read each part where it lies after the tail has moved.
    const size_t off = static_cast<size_t>(s - _data);
    len = internal::min_size(len, _size - off);
    const size_t tail = _size - pos - m;
    const size_t new_size = _sum(_size - m, len);
    grow(new_size + TERM);
    T* d = _data;
    if (m >= len) {
      traits::move(d + pos, d + off, len);
      traits::move(d + pos + len, d + pos + m, tail);
    } else if (off <= pos) {
      traits::move(d + pos + len, d + pos + m, tail);
      traits::move(d + pos, d + off, len);
    } else if (off >= pos + m) {
      traits::move(d + pos + len, d + pos + m, tail);
      traits::move(d + pos, d + off + (len - m), len);
    } else {
      traits::move(d + pos, d + off, m);
      traits::move(d + pos + len, d + pos + m, tail);
      traits::move(d + pos + m, d + off + len, len - m);
    }
    _size = new_size;
    _terminate();
    return _self();
  }
  if (len != 0 && _owns_alone() && InRange(s, _data, _capacity * sizeof(T))) {
    // A source in this storage beyond the content may move with the storage:
    // take it out first (rare).
    T* tmp = allocate_elements(len);
    traits::copy(tmp, s, len);
    try {
      traits::copy(_open(pos, m, len), tmp, len);
    } catch (...) {
      std::free(tmp);
      throw;
    }
    std::free(tmp);
    return _self();
  }
  traits::copy(_open(pos, m, len), s, len);
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::append(size_t n, T ch) {
  if (n != 0) traits::fill(_open(_size, 0, n), n, ch);
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::insert(size_t pos, size_t n, T ch) {
  if (n != 0) traits::fill(_open(pos, 0, n), n, ch);
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::insert(size_t pos, const T* s, size_t len) {
  if (len != 0) _replace(pos, 0, s, len);
  return _self();
}

template <class T, class D>
typename basic_buffer<T, D>::iterator basic_buffer<T, D>::insert(const_iterator p, T ch) {
  const size_t off = _off(p);
  *_open(off, 0, 1) = ch;
  return iterator(_data + off);
}

template <class T, class D>
D& basic_buffer<T, D>::replace(size_t pos, size_t cut, size_t src_len, T ch) {
  traits::fill(_open(pos, internal::min_size(cut, _size - pos), src_len), src_len, ch);
  return _self();
}

template <class T, class D>
D& basic_buffer<T, D>::erase(size_t pos, size_t n) {
  const size_t m = internal::min_size(n, _size - pos);
  if (m != 0) _open(pos, m, 0);
  return _self();
}

template <class T, class D>
typename basic_buffer<T, D>::iterator basic_buffer<T, D>::erase(const_iterator first,
                                                                const_iterator last) {
  const size_t off = _off(first);
  if (off < _size) erase(off, _len(first, last));
  return iterator(_data + off);
}

template <class T, class D>
void basic_buffer<T, D>::resize(size_t n, T ch) {
  const size_t need = _sum(n, TERM);  // before anything changes
  make_unique();
  if (n == _size) return;
  if (n > _size) {
    grow(need);
    traits::fill(_data + _size, n - _size, ch);
  }
  _size = n;
  if (_data != nullptr) _terminate();
}

// ----------------------------------------------------------------------------
// Element access
// ----------------------------------------------------------------------------

template <class T, class D>
const T& basic_buffer<T, D>::at(size_t pos) const {
  if (pos >= _size) throw std::out_of_range("basic_buffer::at - offset out of range");
  return _data[pos];
}

template <class T, class D>
T& basic_buffer<T, D>::at(size_t pos) {
  if (pos >= _size) throw std::out_of_range("basic_buffer::at - offset out of range");
  _unshare();
  return _data[pos];
}

template <class T, class D>
size_t basic_buffer<T, D>::copy_to(T* dst, size_t n, size_t pos) const KL_NOTHROW {
  if (n == 0) return 0;
  const size_t k = internal::min_size(n - 1, _size - pos);
  traits::copy(dst, _data + pos, k);
  dst[k] = T();
  return k;
}

template class basic_buffer<char, stringEx>;
template class basic_buffer<wchar_t, wstringEx>;
template class basic_buffer<unsigned char, byteEx>;

// Conversions between the element types (byte and text sharing).
template void basic_buffer<unsigned char, byteEx>::__share_converted(
    const basic_buffer<char, stringEx>&);
template void basic_buffer<unsigned char, byteEx>::__share_converted(
    const basic_buffer<wchar_t, wstringEx>&);
template void basic_buffer<wchar_t, wstringEx>::__share_converted(
    const basic_buffer<unsigned char, byteEx>&);

}  // namespace Kelu
