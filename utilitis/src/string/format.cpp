// Formatted text of the text classes: narrow through vsnprintf, wide through
// WideVFormat.
#include <cstdio>

#include "string/stringex.h"
#include "string/wformat.h"

namespace Kelu {
namespace {

const size_t kDefaultLimit = 256;

int format_into(char* buffer, size_t size, const char* format, va_list args) {
  return vsnprintf(buffer, size, format, args);
}

int format_into(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  return WideVFormat(buffer, size, format, args);
}

// The length kept of a formatted result r with room limit: narrow texts are
// cut as vsnprintf cut them; a wide result is only positive when it fitted.
size_t kept_length(int r, size_t limit) {
  const size_t n = static_cast<size_t>(r);
  return n < limit ? n : limit - 1;
}

}  // namespace

template <class T, class D>
D& basic_text<T, D>::vformat(size_t limit, const T* format, va_list args) {
  this->reserve(limit + 1);
  T* storage = const_cast<T*>(this->data());
  const int r = format_into(storage, limit, format, args);
  if (r <= 0) {
    this->terminate_at(0);
    return this->_self();
  }
  storage[limit - 1] = T();
  this->terminate_at(kept_length(r, limit));
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::vformat(const T* format, va_list args) {
  return vformat(kDefaultLimit, format, args);
}

template <class T, class D>
D& basic_text<T, D>::format(size_t limit, const T* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(limit, format, args);
  va_end(args);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::format(const T* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(kDefaultLimit, format, args);
  va_end(args);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append_vformat(size_t limit, const T* format, va_list args) {
  const size_t old_size = this->size();
  this->reserve(old_size + limit + 1);
  T* storage = const_cast<T*>(this->data());
  const int r = format_into(storage + old_size, limit, format, args);
  storage[old_size + limit - 1] = T();
  this->terminate_at(r > 0 ? old_size + kept_length(r, limit) : old_size);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append_vformat(const T* format, va_list args) {
  return append_vformat(kDefaultLimit, format, args);
}

template <class T, class D>
D& basic_text<T, D>::append_format(size_t limit, const T* format, ...) {
  va_list args;
  va_start(args, format);
  append_vformat(limit, format, args);
  va_end(args);
  return this->_self();
}

template <class T, class D>
D& basic_text<T, D>::append_format(const T* format, ...) {
  va_list args;
  va_start(args, format);
  append_vformat(kDefaultLimit, format, args);
  va_end(args);
  return this->_self();
}

template <class T, class D>
int basic_text<T, D>::vformat_buffer(T* buffer, size_t size, const T* format,
                                     va_list args) KL_NOTHROW {
  return format_into(buffer, size, format, args);
}

template <class T, class D>
int basic_text<T, D>::format_buffer(T* buffer, size_t size, const T* format, ...) KL_NOTHROW {
  va_list args;
  va_start(args, format);
  const int r = format_into(buffer, size, format, args);
  va_end(args);
  return r;
}

#define KELU_FORMAT_MEMBERS(T, D)                                               \
  template D& basic_text<T, D>::vformat(size_t, const T*, va_list);             \
  template D& basic_text<T, D>::vformat(const T*, va_list);                     \
  template D& basic_text<T, D>::format(size_t, const T*, ...);                  \
  template D& basic_text<T, D>::format(const T*, ...);                          \
  template D& basic_text<T, D>::append_vformat(size_t, const T*, va_list);      \
  template D& basic_text<T, D>::append_vformat(const T*, va_list);              \
  template D& basic_text<T, D>::append_format(size_t, const T*, ...);           \
  template D& basic_text<T, D>::append_format(const T*, ...);                   \
  template int basic_text<T, D>::vformat_buffer(T*, size_t, const T*, va_list); \
  template int basic_text<T, D>::format_buffer(T*, size_t, const T*, ...);
KELU_INSTANTIATE_TEXT_FAMILY(KELU_FORMAT_MEMBERS)

}  // namespace Kelu
