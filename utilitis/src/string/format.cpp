// Formatted text of the text classes: narrow through vsnprintf, wide through
// WideVFormat.
#include <algorithm>
#include <cstdio>

#include "string/internal/wformat_length.h"
#include "string/stringex.h"
#include "string/wformat.h"

namespace Kelu {
namespace {

const size_t kDefaultLimit = 256;
// The first try formats into this much room on the stack; a longer text is
// measured and formatted again into exactly the room it needs, so a large
// limit never reserves itself.
const size_t kFirstRoom = 256;

int format_into(char* buffer, size_t size, const char* format, va_list args) {
  return vsnprintf(buffer, size, format, args);
}

int format_into(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  return WideVFormat(buffer, size, format, args);
}

// The room to format again into after a try into room elements (short of
// limit) gave r; room itself when that try stands. Narrow: vsnprintf told the
// text's length, and a text beyond the limit is cut there. Wide: the
// formatter only says the text did not fit, so it is measured; a text beyond
// the limit gives nothing, as it would with the whole limit.
size_t retry_room(int r, size_t room, size_t limit, const char*, va_list) {
  const size_t n = static_cast<size_t>(r);
  if (r < 0 || n < room) return room;
  return n < limit ? n + 1 : limit;
}

size_t retry_room(int r, size_t room, size_t limit, const wchar_t* format, va_list args) {
  if (r >= 0) return room;
  const int n = internal::WideVFormatLength(format, args);
  if (n < 0 || static_cast<size_t>(n) >= limit) return room;
  return static_cast<size_t>(n) + 1;
}

// Formats into s from index at with room end - at: the text stays when it
// formatted to something (narrow: cut at limit - 1 characters as vsnprintf
// cuts; wide: only when it fitted), else s ends at index at. Both forms of the
// family come here: format with at = 0, append_format with at = the old size.
// end = at + limit, which the caller has checked against max_size(). A limit
// of 0 leaves no room even for the terminator: nothing is formatted. The
// string is changed only once its storage is reserved.
template <class D, class T>
D& format_at(D& s, size_t at, size_t end, const T* format, va_list args) {
  const size_t limit = end - at;
  if (limit == 0) {
    s.reserve(at + 1);
    s.terminate_at(at);
    return s;
  }
  T first[kFirstRoom];
  size_t room = limit < kFirstRoom ? limit : kFirstRoom;
  va_list again;
  va_copy(again, args);
  int r = format_into(first, room, format, args);
  if (room < limit) {
    va_list measure;
    va_copy(measure, again);
    const size_t retry = retry_room(r, room, limit, format, measure);
    va_end(measure);
    if (retry != room) {
      room = retry;
      try {
        s.reserve(at + room + 1);
      } catch (...) {
        va_end(again);
        throw;
      }
      r = format_into(const_cast<T*>(s.data()) + at, room, format, again);
      va_end(again);
      const size_t n = static_cast<size_t>(r);
      s.terminate_at(r > 0 ? at + (n < room ? n : room - 1) : at);
      return s;
    }
  }
  va_end(again);
  const size_t n = r > 0 ? internal::min_size(static_cast<size_t>(r), room - 1) : 0;
  s.reserve(at + n + 1);
  std::copy(first, first + n, const_cast<T*>(s.data()) + at);  // private after reserve
  s.terminate_at(at + n);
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
