// The text of a printf-formatted log message, cut at a log's maximum length.
// A text that fits a small buffer inside the object is formatted there and
// the string is a view of it, so that most records allocate nothing.
#ifndef KELU_LOG_INTERNAL_MESSAGE_H_
#define KELU_LOG_INTERNAL_MESSAGE_H_

#include <stdint.h>

#include <cstdarg>

#include "string/stringex.h"

namespace Kelu {
namespace log_internal {

// A view of a module name given as a C string; a null pointer gives an
// empty name.
inline stringEx ModuleName(const char* module) {
  return module != nullptr ? stringEx(stringEx::ATTACH, module) : stringEx();
}

class CMessageText {
 public:
  CMessageText() {}
  CMessageText(const CMessageText&) = delete;
  CMessageText& operator=(const CMessageText&) = delete;

  // Formats format and args (consumed) into at most maxLength - 1
  // characters, as stringEx::vformat(maxLength, ...) does; no text (nothing
  // formatted, an error, a null format) gives an empty message. Throws
  // std::bad_alloc.
  void Format(int32_t maxLength, const char* format, va_list args);

  // The message; valid while this object lives.
  const stringEx& Text() const { return text_; }

 private:
  char small_[1024];
  stringEx text_;
};

}  // namespace log_internal
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_MESSAGE_H_
