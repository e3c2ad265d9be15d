/*
 * Formats a log message into the object's 1024-byte buffer when it fits, and otherwise formats it
 * again into allocated storage.
 */
#include "log/internal/message.h"

#include <cstdio>

namespace Kelu {
namespace log_internal {

void CMessageText::Format(int32_t maxLength, const char* format, va_list args) {
  if (format == nullptr) {
    text_.clear();
    return;
  }
  const size_t limit = maxLength < 1 ? 1 : static_cast<size_t>(maxLength);
  const size_t room = limit < sizeof small_ ? limit : sizeof small_;
  va_list again;
  // vsnprintf consumes args, so the copy is what the second formatting uses.
  va_copy(again, args);
  const int r = vsnprintf(small_, room, format, args);
  const size_t n = static_cast<size_t>(r);
  // A limit of 1 leaves room for no character.
  if (r <= 0 || (n >= room && limit == 1)) {
    text_.clear();
  } else if (n < room) {
    text_.attach(small_, n);
  } else if (room == limit) {
    text_.attach(small_, limit - 1);  // Cut at the limit, as vformat cuts.
  } else {
    // Example: a 1500-character text with limit 4096 overflows the 1024-byte buffer and is
    // formatted again here.
    try {
      text_.vformat(limit, format, again);
    } catch (...) {
      va_end(again);
      throw;
    }
  }
  va_end(again);
}

}  // namespace log_internal
}  // namespace Kelu
