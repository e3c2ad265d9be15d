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

// Formats into s from index at with room end - at: the text stays when it
// formatted to something (narrow: cut as vsnprintf cut it; wide: only when it
// fitted), else s ends at index at. Both forms of the family come here:
// format with at = 0, append_format with at = the old size. end = at + limit,
// which the caller has checked against max_size(). A limit of 0 leaves no room
// even for the terminator: nothing is formatted.
template <class D, class T>
D& format_at(D& s, size_t at, size_t end, const T* format, va_list args) {
  const size_t limit = end - at;
  s.reserve(end + 1);
  if (limit == 0) {
    s.terminate_at(at);
    return s;
  }
  T* storage = const_cast<T*>(s.data());  // private after reserve
  const int r = format_into(storage + at, limit, format, args);
  storage[at + limit - 1] = T();
  const size_t n = static_cast<size_t>(r);
  s.terminate_at(r > 0 ? at + (n < limit ? n : limit - 1) : at);
  return s;
}

}  // namespace

template <class T, class D>
D& basic_text<T, D>::vformat(size_t limit, const T* format, va_list args) {
  return format_at(this->_self(), 0, base::_sum(0, limit), format, args);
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
  return format_at(this->_self(), this->size(), base::_sum(this->size(), limit), format, args);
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
