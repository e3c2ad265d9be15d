// basic_buffer: the reference-counted, copy-on-write buffer behind every string
// of the library (stringEx, wstringEx, byteEx). One template holds the storage,
// editing, element access, search and comparison logic for all three; T is the
// element type and D the concrete class, which the editing members return.
//
// A buffer is four words: data, a pointer to a separately allocated atomic
// count, size and capacity (in elements). It is empty (nothing held), owned
// (malloc'd storage shared between copies through the count) or a view (memory
// lent by someone else, no count, capacity max_size()). Copies share; the first
// change gives a shared buffer its private copy. A view is read-only: a change
// applied to a view first gives the buffer storage of its own, so lent memory
// is never written. The text classes keep a zero element behind the content;
// the byte class keeps none.
//
// Thread-safety: buffers that share storage may be copied and released from
// any threads at once. One buffer object is used by one thread at a time.
//
// Failures: allocation failures throw std::bad_alloc and leave the buffer as it
// was; at() throws std::out_of_range. Nothing else throws. Positions are not
// tested (a position must not exceed the size it refers to); counts are clamped
// to what is available, so npos as a count means "to the end". A source may lie
// inside the buffer being changed: the result is that of a copy taken before.
#ifndef KELU_STRING_BUFFER_H_
#define KELU_STRING_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>

#include "string/internal/elements.h"
#include "string/internal/refcount.h"
#include "string/internal/search.h"
#include "string/throws.h"

namespace Kelu {

// Random-access iterator over the elements of a buffer; holds one element
// pointer and stays valid until the next change of the buffer's storage.
// P is T (iterator) or const T (const_iterator).
template <class P>
class buffer_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = typename std::remove_const<P>::type;
  using difference_type = std::ptrdiff_t;
  using pointer = P*;
  using reference = P&;

  constexpr buffer_iterator() KL_NOTHROW : p_(nullptr) {}
  constexpr explicit buffer_iterator(P* p) KL_NOTHROW : p_(p) {}
  // iterator converts to const_iterator.
  template <class Q, class = typename std::enable_if<std::is_same<const Q, P>::value &&
                                                     !std::is_same<Q, P>::value>::type>
  constexpr buffer_iterator(const buffer_iterator<Q>& other) KL_NOTHROW : p_(other.base()) {}

  // The element pointer.
  constexpr P* base() const KL_NOTHROW { return p_; }

  reference operator*() const KL_NOTHROW { return *p_; }
  pointer operator->() const KL_NOTHROW { return p_; }
  reference operator[](difference_type i) const KL_NOTHROW { return p_[i]; }
  buffer_iterator& operator++() KL_NOTHROW {
    ++p_;
    return *this;
  }
  buffer_iterator operator++(int) KL_NOTHROW { return buffer_iterator(p_++); }
  buffer_iterator& operator--() KL_NOTHROW {
    --p_;
    return *this;
  }
  buffer_iterator operator--(int) KL_NOTHROW { return buffer_iterator(p_--); }
  buffer_iterator& operator+=(difference_type n) KL_NOTHROW {
    p_ += n;
    return *this;
  }
  buffer_iterator& operator-=(difference_type n) KL_NOTHROW {
    p_ -= n;
    return *this;
  }
  friend buffer_iterator operator+(buffer_iterator i, difference_type n) KL_NOTHROW {
    return buffer_iterator(i.p_ + n);
  }
  friend buffer_iterator operator+(difference_type n, buffer_iterator i) KL_NOTHROW {
    return buffer_iterator(i.p_ + n);
  }
  friend buffer_iterator operator-(buffer_iterator i, difference_type n) KL_NOTHROW {
    return buffer_iterator(i.p_ - n);
  }

 private:
  P* p_;
};

template <class A, class B>
inline std::ptrdiff_t operator-(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() - b.base();
}
template <class A, class B>
inline bool operator==(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() == b.base();
}
template <class A, class B>
inline bool operator!=(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() != b.base();
}
template <class A, class B>
inline bool operator<(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() < b.base();
}
template <class A, class B>
inline bool operator>(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() > b.base();
}
template <class A, class B>
inline bool operator<=(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() <= b.base();
}
template <class A, class B>
inline bool operator>=(buffer_iterator<A> a, buffer_iterator<B> b) KL_NOTHROW {
  return a.base() >= b.base();
}

template <class T, class D>
class basic_buffer {
  using traits = internal::element_traits<T>;
  // Selects the pointer-range overloads for T* and const T* only, so that
  // (s, 0) still means "s, length 0".
  template <class P>
  using if_pointer =
      typename std::enable_if<std::is_same<P, const T*>::value || std::is_same<P, T*>::value>::type;

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = buffer_iterator<T>;
  using const_iterator = buffer_iterator<const T>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using counter_type = internal::ref_counter;

  // Not found as a result; "to the end" as a count.
  static constexpr size_t npos = static_cast<size_t>(-1);
  // 1 for the text classes (a zero element follows the content), 0 for bytes.
  static constexpr size_t TERM = traits::terminated ? 1 : 0;

  // Tag of the constructors that make a view: D v(D::ATTACH, "text").
  struct attach_t {
    explicit constexpr attach_t() {}
  };
  static constexpr attach_t ATTACH{};

  // ---------------------------------------------------------------------------
  // Construction, sharing and views
  // ---------------------------------------------------------------------------

  // Empty buffer: four zero words, valid before any static initialiser runs.
  constexpr basic_buffer() KL_NOTHROW : _data(nullptr), _counter(nullptr), _size(0), _capacity(0) {}
  // Shares other's storage (or view, or emptiness): no allocation, no copy.
  basic_buffer(const basic_buffer& other) KL_NOTHROW : basic_buffer() { operator=(other); }
  basic_buffer(basic_buffer&& other) KL_NOTHROW : basic_buffer() { _take(other); }
  // Substring of other: min(n, other.size() - pos) elements from pos. The whole
  // text is shared (bytes: any prefix, pos 0); anything else is copied.
  // Requires: pos <= other.size(). Throws std::bad_alloc.
  basic_buffer(const basic_buffer& other, size_t pos, size_t n = npos);
  // Owned copy of the zero-terminated text s. Throws std::bad_alloc.
  basic_buffer(const T* s) : basic_buffer() { _assign_new(s, traits::length(s)); }  // NOLINT
  // Owned copy of len elements at s. Throws std::bad_alloc.
  basic_buffer(const T* s, size_t len) : basic_buffer() { _assign_new(s, len); }
  // Owned content of n copies of ch. Throws std::bad_alloc.
  basic_buffer(size_t n, T ch) : basic_buffer() { assign(n, ch); }
  // Views (no copy, no count): of the zero-terminated text s; of n elements at
  // p; of min(n, other.size() - pos) elements of other from pos.
  basic_buffer(attach_t, const T* s) KL_NOTHROW : _data(const_cast<T*>(s)),
                                                  _counter(nullptr),
                                                  _size(traits::length(s)),
                                                  _capacity(max_size()) {}
  basic_buffer(attach_t, const T* p, size_t n) KL_NOTHROW : _data(const_cast<T*>(p)),
                                                            _counter(nullptr),
                                                            _size(n),
                                                            _capacity(max_size()) {}
  basic_buffer(attach_t, const basic_buffer& other, size_t pos, size_t n) KL_NOTHROW
      : _data(other._data == nullptr ? nullptr : other._data + pos),
        _counter(nullptr),
        _size(internal::min_size(n, other._size - pos)),
        _capacity(max_size()) {}

  ~basic_buffer() { _drop(); }

  // Shares other (a copy of a view is a view); self-assignment does nothing.
  // A view into storage this buffer alone holds is taken in place instead:
  // the buffer keeps its storage, holding the view's elements.
  basic_buffer& operator=(const basic_buffer& other) KL_NOTHROW;
  basic_buffer& operator=(basic_buffer&& other) KL_NOTHROW;
  // Content = the zero-terminated text s. Throws std::bad_alloc.
  D& operator=(const T* s) { return assign(s); }
  // Content = the single element ch. Throws std::bad_alloc.
  D& operator=(T ch) { return _assign_ptr(&ch, 1); }

  // Drops this buffer's reference (the last holder frees the storage) and
  // leaves the buffer empty.
  void release() KL_NOTHROW;
  // Points data and counter at other's storage (count + 1); size and capacity
  // are left to the caller. Nothing happens when the data pointers are equal.
  void share_storage(const basic_buffer& other) KL_NOTHROW;

  // Turns this buffer into a view of the zero-terminated text s, of n elements
  // at p, or of min(n, other.size() - pos) elements of other from pos. Its old
  // storage is released, except storage that holds the new pointer: that is
  // never freed here, and when this buffer was its last holder the block passes
  // to the caller (who frees it with free()).
  D& attach(const T* s) KL_NOTHROW { return _attach(s, traits::length(s)); }
  D& attach(const T* p, size_t n) KL_NOTHROW { return _attach(p, n); }
  D& attach(const basic_buffer& other, size_t pos, size_t n) KL_NOTHROW;
  // Takes ownership of a malloc'd block (NULL makes the buffer empty); sizes in
  // bytes. Throws std::bad_alloc (counter), leaving the block to the caller.
  D& adopt(void* block, size_t size_bytes, size_t capacity_bytes);
  // Turns a view into an owned copy (a view of length 0 becomes empty).
  // Throws std::bad_alloc.
  void make_owned();
  // Gives a shared buffer (or a view) a private copy and writes the terminator.
  // Throws std::bad_alloc.
  void make_unique() {
    reserve(_size + TERM);
    _terminate();
  }
  // size = n with private storage and a terminator. Elements beyond the old size
  // are the caller's on private storage; a copied storage gets zero elements
  // there. Throws std::bad_alloc.
  void set_length(size_t n);
  // size = n, nothing else. Requires: storage the caller owns and filled.
  void set_size(size_t n) KL_NOTHROW { _size = n; }
  // size = n and a terminator at n (text classes). Requires: private storage of
  // at least n + 1 elements (see grow()).
  void terminate_at(size_t n) KL_NOTHROW {
    _size = n;
    _terminate();
  }
  // Empties the content. Private storage is kept (size 0, terminator); shared
  // storage and views are let go of (the lent memory is not touched).
  void clear() KL_NOTHROW;
  // As clear().
  void reset() KL_NOTHROW { clear(); }

  // ---------------------------------------------------------------------------
  // Storage routines; need counts elements including the terminator slot. Each
  // makes the storage private (copying shared storage or a view) and throws
  // std::bad_alloc, leaving the buffer unchanged, when memory runs out.
  // ---------------------------------------------------------------------------

  // Ensures capacity >= need with rounding and geometric growth; content kept.
  void grow(size_t need) {
    if (_owns_alone() && need <= _capacity) return;
    _grow(need, _size);
  }
  // Ensures capacity >= need exactly; content kept.
  void reserve(size_t need);
  // Ensures capacity >= need exactly; content not kept. Private storage with
  // room is left as it is; otherwise the buffer gets fresh storage and is
  // left empty (size 0, terminated) for the caller to fill.
  void reserve_discard(size_t need);
  void grow_length(size_t n) { grow(_sum(n, 1)); }
  void reserve_length(size_t n) { reserve(_sum(n, 1)); }
  // Reduces private storage to the content (and terminator); frees it when the
  // content is empty. Shared storage and views are left alone.
  void shrink_to_fit();
  // malloc of n elements. Throws std::bad_alloc.
  static T* allocate_elements(size_t n);
  // Resizes this buffer's private storage to exactly n elements (a shared
  // storage or view is copied first); the content is cut to what fits with
  // its terminator (n - 1 elements for text, n for bytes), and n = 0 empties
  // the buffer. Throws std::bad_alloc.
  void reallocate_elements(size_t n);

  // ---------------------------------------------------------------------------
  // Observers
  // ---------------------------------------------------------------------------

  size_t size() const KL_NOTHROW { return _size; }
  size_t length() const KL_NOTHROW { return _size; }
  size_t capacity() const KL_NOTHROW { return _capacity; }
  // 0xFFFFFFFFFFFFFFFE for one-byte elements, 0x3FFFFFFFFFFFFFFE for wchar_t.
  static constexpr size_t max_size() KL_NOTHROW { return traits::max_size; }
  bool empty() const KL_NOTHROW { return _size == 0; }
  // The data pointer itself (NULL when empty).
  const T* data() const KL_NOTHROW { return _data; }
  // data(), or a static empty text when data is NULL.
  const T* c_str() const KL_NOTHROW { return _data != nullptr ? _data : _empty_text(); }
  bool is_view() const KL_NOTHROW { return _data != nullptr && _counter == nullptr; }
  // True when the element at data[size] is zero and lies inside the capacity.
  bool is_terminated() const KL_NOTHROW {
    return _size < _capacity && _data != nullptr && _data[_size] == T();
  }
  // True when p lies inside the content: data <= p < data + size.
  bool points_into(const T* p) const KL_NOTHROW {
    return _size != 0 &&
           reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(_data) < _size * sizeof(T);
  }
  // The reference count of the storage; 0 for an empty buffer or a view.
  int64_t use_count() const KL_NOTHROW {
    return _counter == nullptr ? 0 : _counter->load(std::memory_order_acquire);
  }

  // ---------------------------------------------------------------------------
  // Static element functions
  // ---------------------------------------------------------------------------

  static size_t length_of(const T* s) { return traits::length(s); }
  static void copy_elements(T* dst, const T* src, size_t n) { traits::copy(dst, src, n); }
  static void move_elements(T* dst, const T* src, size_t n) { traits::move(dst, src, n); }
  static void fill_elements(T* dst, size_t n, T value) { traits::fill(dst, n, value); }
  static bool elements_equal(T a, T b) { return a == b; }
  // First element equal to c among p[0, n), or NULL.
  static const T* find_element(const T* p, size_t n, T c) { return traits::find(p, n, c); }
  // -1, 0 or 1 for the first differing element (char: unsigned; wchar_t: signed).
  static int compare_elements(const T* a, const T* b, size_t n) { return traits::compare(a, b, n); }

  // ---------------------------------------------------------------------------
  // By-value sub-buffers
  // ---------------------------------------------------------------------------

  // As the substring constructor. Requires: pos <= size(). Throws std::bad_alloc.
  D substr(size_t pos, size_t n = npos) const;
  // Owned copies of [first, last) and [first, end). Throws std::bad_alloc.
  D substr(const_iterator first, const_iterator last) const;
  D substr(const_iterator first) const { return substr(first, end()); }
  // Views into this buffer's memory (valid while it is unchanged).
  D substr_view(size_t pos, size_t n = npos) const KL_NOTHROW;
  D substr_view(const_iterator first, const_iterator last) const KL_NOTHROW;
  D substr_view(const_iterator first) const KL_NOTHROW { return substr_view(first, end()); }

  // ---------------------------------------------------------------------------
  // Assignment (replaces the whole content). All throw std::bad_alloc.
  // ---------------------------------------------------------------------------

  // min(n, other.size() - pos) elements of other from pos; shares other when
  // that is all of it (bytes: any prefix). Requires: pos <= other.size().
  D& assign(const basic_buffer& other, size_t pos = 0, size_t n = npos);
  D& assign(const T* s) { return _assign_ptr(s, traits::length(s)); }
  D& assign(const T* s, size_t len) { return _assign_ptr(s, len); }
  D& assign(size_t n, T ch);

  // ---------------------------------------------------------------------------
  // Appending. All throw std::bad_alloc; appending nothing changes nothing.
  // ---------------------------------------------------------------------------

  D& append(const T* s) { return append(s, traits::length(s)); }
  D& append(const T* s, size_t len);
  D& append(const basic_buffer& other) {
    return _held_elsewhere(other) ? _insert_whole(_size, other._data, other._size)
                                  : append(other._data, other._size);
  }
  D& append(const basic_buffer& other, size_t pos, size_t n) {
    const size_t len = internal::min_size(n, other._size - pos);
    return _held_elsewhere(other) ? _insert_whole(_size, other._data + pos, len)
                                  : append(other._data + pos, len);
  }
  D& append(size_t n, T ch);
  template <class P, class = if_pointer<P>>
  D& append(P first, P last) {
    return append(static_cast<const T*>(first), static_cast<size_t>(last - first));
  }
  D& append(const_iterator first, const_iterator last) { return append(first.base(), last.base()); }
  D& operator+=(const T* s) { return append(s); }
  D& operator+=(const basic_buffer& other) { return append(other); }
  D& operator+=(T ch) {
    push_back(ch);
    return _self();
  }
  void push_back(T ch) {
    if (!(_owns_alone() && _size + 1 + TERM <= _capacity)) grow(_size + 1 + TERM);
    _data[_size++] = ch;
    _terminate();
  }

  // ---------------------------------------------------------------------------
  // Inserting before pos. All throw std::bad_alloc. Requires: pos <= size().
  // ---------------------------------------------------------------------------

  D& insert(size_t pos, size_t n, T ch);
  D& insert(size_t pos, const basic_buffer& other) { return insert(pos, other, 0, npos); }
  D& insert(size_t pos, const basic_buffer& other, size_t src_pos, size_t n) {
    const size_t len = internal::min_size(n, other._size - src_pos);
    return _held_elsewhere(other) ? _insert_whole(pos, other._data + src_pos, len)
                                  : insert(pos, other._data + src_pos, len);
  }
  D& insert(size_t pos, const T* s, size_t len);
  D& insert(size_t pos, const T* s) { return insert(pos, s, traits::length(s)); }
  // One element (zero element without ch); returns an iterator to it.
  iterator insert(const_iterator p, T ch);
  iterator insert(const_iterator p) { return insert(p, T()); }
  void insert(const_iterator p, size_t n, T ch) { insert(_off(p), n, ch); }
  template <class P, class = if_pointer<P>>
  void insert(const_iterator p, P first, P last) {
    insert(_off(p), static_cast<const T*>(first), static_cast<size_t>(last - first));
  }
  void insert(const_iterator p, const_iterator first, const_iterator last) {
    insert(p, first.base(), last.base());
  }

  // ---------------------------------------------------------------------------
  // Replacing cut elements from pos (cut clamped to size() - pos). All throw
  // std::bad_alloc. Unlike the other edits, a replacement always makes the
  // storage private, even when it changes nothing. Requires: pos <= size().
  // ---------------------------------------------------------------------------

  D& replace(size_t pos, size_t cut, const basic_buffer& other, size_t src_pos, size_t src_len) {
    const T* s = other._data + src_pos;
    const size_t len = internal::min_size(src_len, other._size - src_pos);
    return _held_elsewhere(other) ? _put(pos, cut, s, len) : _replace(pos, cut, s, len);
  }
  D& replace(size_t pos, size_t cut, const basic_buffer& other) {
    return replace(pos, cut, other, 0, npos);
  }
  D& replace(size_t pos, size_t cut, const T* s, size_t len) { return _replace(pos, cut, s, len); }
  D& replace(size_t pos, size_t cut, const T* s) {
    return _replace(pos, cut, s, traits::length(s));
  }
  D& replace(size_t pos, size_t cut, size_t src_len, T ch);
  D& replace(const_iterator first, const_iterator last, const basic_buffer& other) {
    return replace(_off(first), _len(first, last), other);
  }
  D& replace(const_iterator first, const_iterator last, const T* s) {
    return replace(_off(first), _len(first, last), s);
  }
  D& replace(const_iterator first, const_iterator last, const T* s, size_t len) {
    return replace(_off(first), _len(first, last), s, len);
  }
  D& replace(const_iterator first, const_iterator last, size_t src_len, T ch) {
    return replace(_off(first), _len(first, last), src_len, ch);
  }
  // An empty source range makes this an erase of [first, last).
  template <class P, class = if_pointer<P>>
  D& replace(const_iterator first, const_iterator last, P sf, P sl) {
    if (sf == sl) return erase(_off(first), _len(first, last));
    return replace(first, last, static_cast<const T*>(sf), static_cast<size_t>(sl - sf));
  }
  D& replace(const_iterator first, const_iterator last, const_iterator sf, const_iterator sl) {
    return replace(first, last, sf.base(), sl.base());
  }

  // ---------------------------------------------------------------------------
  // Removing and resizing. All throw std::bad_alloc (a private copy is made).
  // ---------------------------------------------------------------------------

  // Removes min(n, size() - pos) elements from pos. Requires: pos <= size().
  D& erase(size_t pos, size_t n = npos);
  // Removes [first, last) clamped to the end; returns an iterator to the
  // element now at first.
  iterator erase(const_iterator first, const_iterator last);
  // Removes the element at p (nothing at the end); returns an iterator to the
  // element now at p.
  iterator erase(const_iterator p) { return erase(p, p + 1); }
  // Removes the last element; does nothing on an empty buffer.
  void pop_back() {
    if (_size != 0) erase(_size - 1, 1);
  }
  // Truncates to n or extends to n with zero elements or with ch; always
  // leaves private storage.
  void resize(size_t n) { resize(n, T()); }
  void resize(size_t n, T ch);
  // Exchanges the two buffers; every count ends where it began.
  void swap(basic_buffer& other) KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Element access and iteration. The non-constant forms make the storage
  // private first (std::bad_alloc), so a write through them changes only this
  // buffer; the constant forms do no storage work.
  // ---------------------------------------------------------------------------

  // Range-tested access. Throws std::out_of_range
  // ("basic_buffer::at - offset out of range") when pos >= size().
  const T& at(size_t pos) const;
  T& at(size_t pos);
  // Requires: pos <= size() (size() designates the terminator).
  const T& operator[](size_t pos) const KL_NOTHROW { return _data[pos]; }
  T& operator[](size_t pos) {
    _unshare();
    return _data[pos];
  }
  // Requires: a non-empty buffer.
  const T& front() const KL_NOTHROW { return _data[0]; }
  T& front() { return (*this)[0]; }
  const T& back() const KL_NOTHROW { return _data[_size - 1]; }
  T& back() { return (*this)[_size - 1]; }

  const_iterator begin() const KL_NOTHROW { return const_iterator(_data); }
  const_iterator end() const KL_NOTHROW { return const_iterator(_data + _size); }
  iterator begin() {
    _unshare();
    return iterator(_data);
  }
  iterator end() {
    _unshare();
    return iterator(_data + _size);
  }
  const_reverse_iterator rbegin() const KL_NOTHROW { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const KL_NOTHROW { return const_reverse_iterator(begin()); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }

  // Copies at most n - 1 elements from pos to dst and terminates dst with a
  // zero element; returns the number copied (0 and nothing written for n = 0).
  // Requires: pos <= size().
  size_t copy_to(T* dst, size_t n, size_t pos = 0) const KL_NOTHROW;

  // ---------------------------------------------------------------------------
  // Search. Positions are element indexes; npos when nothing is found. A
  // position beyond the end finds nothing going forward and starts at the last
  // element going backward. None of these changes or unshares the buffer.
  // ---------------------------------------------------------------------------

  // First occurrence at or after pos.
  size_t find(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::find(_data, _size, s, pos, n);
  }
  size_t find(const basic_buffer& s, size_t pos = 0) const KL_NOTHROW {
    return find(s._data, pos, s._size);
  }
  size_t find(const T* text, size_t pos = 0) const KL_NOTHROW {
    return find(text, pos, traits::length(text));
  }
  size_t find(T c, size_t pos = 0) const KL_NOTHROW { return internal::find(_data, _size, c, pos); }

  // Last occurrence starting at or before pos.
  size_t rfind(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::rfind(_data, _size, s, pos, n);
  }
  size_t rfind(const basic_buffer& s, size_t pos = npos) const KL_NOTHROW {
    return rfind(s._data, pos, s._size);
  }
  size_t rfind(const T* text, size_t pos = npos) const KL_NOTHROW {
    return rfind(text, pos, traits::length(text));
  }
  size_t rfind(T c, size_t pos = npos) const KL_NOTHROW {
    return internal::rfind(_data, _size, c, pos);
  }

  // First element at or after pos that is in the set s[0, n) (none: empty set).
  size_t find_first_of(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::find_first_of(_data, _size, s, pos, n);
  }
  size_t find_first_of(const basic_buffer& set, size_t pos = 0) const KL_NOTHROW {
    return find_first_of(set._data, pos, set._size);
  }
  size_t find_first_of(const T* text, size_t pos = 0) const KL_NOTHROW {
    return find_first_of(text, pos, traits::length(text));
  }
  size_t find_first_of(T c, size_t pos = 0) const KL_NOTHROW { return find(c, pos); }

  // Last element at or before pos that is in the set.
  size_t find_last_of(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::find_last_of(_data, _size, s, pos, n);
  }
  size_t find_last_of(const basic_buffer& set, size_t pos = npos) const KL_NOTHROW {
    return find_last_of(set._data, pos, set._size);
  }
  size_t find_last_of(const T* text, size_t pos = npos) const KL_NOTHROW {
    return find_last_of(text, pos, traits::length(text));
  }
  size_t find_last_of(T c, size_t pos = npos) const KL_NOTHROW { return rfind(c, pos); }

  // First element at or after pos that is not in the set (empty set: pos).
  size_t find_first_not_of(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::find_first_not_of(_data, _size, s, pos, n);
  }
  size_t find_first_not_of(const basic_buffer& set, size_t pos = 0) const KL_NOTHROW {
    return find_first_not_of(set._data, pos, set._size);
  }
  size_t find_first_not_of(const T* text, size_t pos = 0) const KL_NOTHROW {
    return find_first_not_of(text, pos, traits::length(text));
  }
  size_t find_first_not_of(T c, size_t pos = 0) const KL_NOTHROW {
    return find_first_not_of(&c, pos, 1);
  }

  // Last element at or before pos that is not in the set.
  size_t find_last_not_of(const T* s, size_t pos, size_t n) const KL_NOTHROW {
    return internal::find_last_not_of(_data, _size, s, pos, n);
  }
  size_t find_last_not_of(const basic_buffer& set, size_t pos = npos) const KL_NOTHROW {
    return find_last_not_of(set._data, pos, set._size);
  }
  size_t find_last_not_of(const T* text, size_t pos = npos) const KL_NOTHROW {
    return find_last_not_of(text, pos, traits::length(text));
  }
  size_t find_last_not_of(T c, size_t pos = npos) const KL_NOTHROW {
    return find_last_not_of(&c, pos, 1);
  }

  // ---------------------------------------------------------------------------
  // Comparison and hash. compare() returns exactly -1, 0 or 1 (char elements
  // compare as unsigned bytes, wchar_t as signed 32-bit units). The windowed
  // forms compare min(n, size() - pos) elements from pos; Requires: pos <= size()
  // and other_pos <= other.size().
  // ---------------------------------------------------------------------------

  int compare(const basic_buffer& other) const KL_NOTHROW {
    return internal::compare(_data, _size, other._data, other._size);
  }
  int compare(const T* text) const KL_NOTHROW {
    return internal::compare(_data, _size, text, traits::length(text));
  }
  int compare(size_t pos, size_t n, const T* s, size_t len) const KL_NOTHROW {
    return internal::compare(_data + pos, internal::min_size(n, _size - pos), s, len);
  }
  int compare(size_t pos, size_t n, const T* text) const KL_NOTHROW {
    return compare(pos, n, text, traits::length(text));
  }
  int compare(size_t pos, size_t n, const basic_buffer& other) const KL_NOTHROW {
    return compare(pos, n, other._data, other._size);
  }
  int compare(size_t pos, size_t n, const basic_buffer& other, size_t other_pos,
              size_t other_n) const KL_NOTHROW {
    return compare(pos, n, other._data + other_pos,
                   internal::min_size(other_n, other._size - other_pos));
  }
  // 64-bit FNV-1a of the content's bytes in memory order (wide: UTF-32LE image).
  uint64_t hash() const KL_NOTHROW { return internal::hash(_data, _size); }

  // Equality: same size and same elements.
  friend bool operator==(const D& a, const D& b) KL_NOTHROW {
    return a._size == b._size && (a._data == b._data || traits::equal(a._data, b._data, a._size));
  }
  friend bool operator!=(const D& a, const D& b) KL_NOTHROW { return !(a == b); }
  // True when b is a prefix of a (the empty text is a prefix of everything).
  friend bool has_prefix(const D& a, const D& b) KL_NOTHROW {
    return b._size <= a._size && traits::equal(a._data, b._data, b._size);
  }
  friend bool has_proper_prefix(const D& a, const D& b) KL_NOTHROW {
    return b._size != a._size && has_prefix(a, b);
  }
  // True when a is a prefix of b.
  friend bool is_prefix_of(const D& a, const D& b) KL_NOTHROW { return has_prefix(b, a); }
  friend bool is_proper_prefix_of(const D& a, const D& b) KL_NOTHROW {
    return has_proper_prefix(b, a);
  }

  // ---------------------------------------------------------------------------
  // For the string families only: raw access to the representation.
  // ---------------------------------------------------------------------------

  // Shares the storage of a buffer of another element type U (no copy), sizes
  // converted by the element widths (rounded down). Used by the byte/text
  // sharing members.
  template <class U, class E>
  void __share_converted(const basic_buffer<U, E>& src) KL_NOTHROW;

 protected:
  template <class, class>
  friend class basic_buffer;

  D& _self() KL_NOTHROW { return static_cast<D&>(*this); }
  const D& _self() const KL_NOTHROW { return static_cast<const D&>(*this); }
  // a + b as a count of elements. Throws std::bad_alloc when it exceeds
  // max_size() (also where a itself does).
  static size_t _sum(size_t a, size_t b);

 private:
  // The largest capacity: max_size() elements and the terminator's slot.
  static constexpr size_t kMaxCapacity = traits::max_size + TERM;

  static const T* _empty_text() KL_NOTHROW {
    static const T zero = T();
    return &zero;
  }
  // True for owned storage held by this buffer alone (safe to write in place).
  bool _owns_alone() const KL_NOTHROW {
    return _counter != nullptr && _counter->load(std::memory_order_acquire) == 1;
  }
  // Writes the terminator of the text classes at data[size].
  void _terminate() KL_NOTHROW {
    if (TERM != 0) _data[_size] = T();
  }
  size_t _off(const_iterator p) const KL_NOTHROW { return static_cast<size_t>(p.base() - _data); }
  static size_t _len(const_iterator first, const_iterator last) KL_NOTHROW {
    return static_cast<size_t>(last - first);
  }
  void _unshare() {
    if (!_owns_alone()) make_unique();
  }
  // True when other is a view into storage this buffer alone holds (an empty
  // one may start at its end): letting the storage go would free the memory
  // the view points into.
  bool _lends_alone(const basic_buffer& other) const KL_NOTHROW {
    return other._counter == nullptr && other._data != nullptr &&
           reinterpret_cast<uintptr_t>(other._data) - reinterpret_cast<uintptr_t>(_data) <=
               _capacity * sizeof(T) &&
           _owns_alone();
  }
  // Content = the elements of such a view, moved to the front of the storage
  // this buffer keeps.
  void _take_own_view(const basic_buffer& view) KL_NOTHROW;
  // Drops the reference without resetting the words (the destructor's work).
  void _drop() KL_NOTHROW {
    if (_counter != nullptr) _unref(_counter, _data);
  }
  static void _unref(counter_type* counter, T* data) KL_NOTHROW;
  void _take(basic_buffer& other) KL_NOTHROW;
  void _set(T* data, counter_type* counter, size_t size, size_t capacity) KL_NOTHROW {
    _data = data;
    _counter = counter;
    _size = size;
    _capacity = capacity;
  }
  // Replaces the storage by a fresh private block of cap elements holding a
  // copy of len elements at src (which may lie in the old storage); size = len.
  void _fresh(size_t cap, const T* src, size_t len);
  void _grow(size_t need, size_t keep);
  D& _attach(const T* p, size_t n) KL_NOTHROW;
  // Content = len elements at s, on a buffer holding nothing.
  void _assign_new(const T* s, size_t len);
  D& _assign_ptr(const T* s, size_t len);
  D& _replace(size_t pos, size_t cut, const T* s, size_t len);
  // True when other is another buffer and this storage is not this buffer's
  // alone (shared, a view or empty). The change then goes to a fresh block and
  // nothing is written where other's elements lie, so they are read whole
  // where they are, also where they reach past this content (a byte prefix or
  // a shorter view of the same memory). Otherwise a source in this content
  // follows the inside-source rules of _replace.
  bool _held_elsewhere(const basic_buffer& other) const KL_NOTHROW {
    return &other != this && !_owns_alone();
  }
  // The cut elements at pos become the len elements at s, read after the
  // storage routine. Only for storage not this buffer's alone: the change goes
  // to a fresh block, and the old storage (where s may lie) is held until s
  // has been read, since other holders may let it go meanwhile.
  D& _put(size_t pos, size_t cut, const T* s, size_t len) {
    const basic_buffer old(*this);
    traits::copy(_open(pos, internal::min_size(cut, _size - pos), len), s, len);
    return _self();
  }
  D& _insert_whole(size_t pos, const T* s, size_t len) {
    return len == 0 ? _self() : _put(pos, 0, s, len);
  }
  // Opens a gap: the cut elements at pos become len elements (unwritten), the
  // tail moving as needed; private storage, new size and terminator set.
  T* _open(size_t pos, size_t cut, size_t len);

  T* _data;
  counter_type* _counter;
  size_t _size;
  size_t _capacity;
};

template <class T, class D>
constexpr size_t basic_buffer<T, D>::npos;
template <class T, class D>
constexpr size_t basic_buffer<T, D>::TERM;
template <class T, class D>
constexpr size_t basic_buffer<T, D>::kMaxCapacity;
template <class T, class D>
constexpr typename basic_buffer<T, D>::attach_t basic_buffer<T, D>::ATTACH;

// ----------------------------------------------------------------------------
// Inline definitions of the hot paths.
// ----------------------------------------------------------------------------

template <class T, class D>
inline void basic_buffer<T, D>::_unref(counter_type* counter, T* data) KL_NOTHROW {
  if (internal::ref_drop(counter)) {
    delete counter;
    std::free(data);
  }
}

template <class T, class D>
inline basic_buffer<T, D>& basic_buffer<T, D>::operator=(const basic_buffer& other) KL_NOTHROW {
  if (this == &other) return *this;
  if (_lends_alone(other)) {
    _take_own_view(other);
    return *this;
  }
  if (_data == other._data && _counter != other._counter) {
    // A view of this buffer's shared storage (or the reverse): keep the
    // storage and its kind, take only the size.
    _size = other._size;
    return *this;
  }
  share_storage(other);
  _size = other._size;
  _capacity = other._capacity;
  return *this;
}

template <class T, class D>
inline void basic_buffer<T, D>::share_storage(const basic_buffer& other) KL_NOTHROW {
  if (_data == other._data) return;
  if (other._counter != nullptr) internal::ref_add(other._counter);
  _drop();
  _data = other._data;
  _counter = other._counter;
}

template <class T, class D>
inline void basic_buffer<T, D>::_take(basic_buffer& other) KL_NOTHROW {
  _set(other._data, other._counter, other._size, other._capacity);
  other._set(nullptr, nullptr, 0, 0);
}

template <class T, class D>
inline basic_buffer<T, D>& basic_buffer<T, D>::operator=(basic_buffer&& other) KL_NOTHROW {
  if (this == &other) return *this;
  if (_lends_alone(other)) {
    _take_own_view(other);
    other._set(nullptr, nullptr, 0, 0);
    return *this;
  }
  _drop();
  _take(other);
  return *this;
}

template <class T, class D>
inline void basic_buffer<T, D>::release() KL_NOTHROW {
  _drop();
  _set(nullptr, nullptr, 0, 0);
}

template <class T, class D>
inline D& basic_buffer<T, D>::append(const T* s, size_t len) {
  // Fast path: room in private storage and a source outside it.
  if (_owns_alone() && _size + TERM <= _capacity && len <= _capacity - _size - TERM &&
      reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(_data) >=
          _capacity * sizeof(T)) {
    traits::copy(_data + _size, s, len);
    _size += len;
    _terminate();
    return _self();
  }
  if (len == 0) return _self();
  return _replace(_size, 0, s, len);
}

}  // namespace Kelu

#endif  // KELU_STRING_BUFFER_H_
