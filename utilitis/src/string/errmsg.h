// CErrMsg: the one builder of the library's error-message layout. Every
// component builds the text it throws (or logs) with it; nobody formats these
// lines by hand. The layout:
//
//   <where> - <what>\n                      first line, always ends in a line feed
//     <name> = <value>                      field lines, joined by "\n"; the names
//     <longer name> = <value>               are padded with blanks to the longest
//     error code    = 22                    field name of the message; no line
//     error desc    = <phrase>              feed after the last line
//   @ <inner message>                       a wrapper's caught message, last
//
//   ThrowError<semExp>(CErrMsg("CSem::P", "failed P a semaphore"), err, kSemWaitPhrases, 4);
//   -> "CSem::P - failed P a semaphore\n  error code = 22\n"
//      "  error desc = current object is not a valid semaphore"
//
// A message with nothing to add after its first line takes the one-line form,
// OneLine(), which has no line feed at all:
//
//   throw timeExp(CErrMsg("CTime::Set", "invalid month value").OneLine(), 3);
//   -> "CTime::Set - invalid month value"
//
// Lines appear in the order they were added. Labels that a message writes with
// their own irregular spacing go through Label(); whole lines through Line().
// A CErrMsg is a local builder: one object, one thread. Building allocates and
// may throw std::bad_alloc; nothing else throws.
#ifndef KELU_STRING_ERRMSG_H_
#define KELU_STRING_ERRMSG_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "string/klexp.h"
#include "string/stringex.h"

namespace Kelu {

// One row of an operation's errno table, keyed by the errno symbol:
//   static const ErrPhrase kOpenPhrases[] = {{EACCES, "permission denied"}, ...};
struct ErrPhrase {
  int err;
  const char* phrase;
};

class CErrMsg {
 public:
  // Starts a message: where is the qualified name ("CSem::P", or a free
  // function's name), what the failure ("failed P a semaphore").
  CErrMsg(const char* where, const char* what);
  CErrMsg(const stringEx& where, const stringEx& what);
  // Starts a message whose first line is headline as given, without a
  // "<where> - " (a log record that wraps a caught message):
  //   CErrMsg("critical error occured").Inner(e).Text()
  //   -> "critical error occured\n@ <e's message>"
  explicit CErrMsg(const char* headline);

  // A field line "  <name padded> = <value>".
  CErrMsg& Field(const char* name, const stringEx& value);
  CErrMsg& Field(const char* name, const char* value);
  // Integers in decimal (signed or unsigned as their type).
  template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
  CErrMsg& Field(const char* name, I value) {
    return Field(name, Number(value));
  }
  // A pointer in the C library's "%p" form.
  CErrMsg& Field(const char* name, const void* value);

  // A field line whose label is written exactly as given, not padded:
  //   Label("  file path = ", path)  ->  "  file path = /tmp/x"
  CErrMsg& Label(const char* label, const stringEx& value);
  template <class I, class = typename std::enable_if<std::is_integral<I>::value>::type>
  CErrMsg& Label(const char* label, I value) {
    return Label(label, Number(value));
  }
  // A line written exactly as given (no indentation added).
  CErrMsg& Line(const stringEx& text);

  // The two fields of a system error: "error code" (err in decimal) and "error
  // desc" (table's phrase for err, else "unexpect system error: " and the C
  // library's text for err). code_name and desc_name rename the two fields.
  CErrMsg& SysError(int err, const ErrPhrase* table, size_t n, const char* code_name = "error code",
                    const char* desc_name = "error desc");
  template <size_t N>
  CErrMsg& SysError(int err, const ErrPhrase (&table)[N]) {
    return SysError(err, table, N);
  }
  // The two fields with a fixed description.
  CErrMsg& SysError(int err, const char* phrase);

  // Ends the message with "@ " and a caught exception's message (or a text).
  CErrMsg& Inner(const klExp& inner);
  CErrMsg& Inner(const stringEx& text);

  // The finished text: the first line with its line feed, then the added lines.
  stringEx Text() const;
  // The first line alone, "<where> - <what>", without a line feed.
  // Requires: no field, line or inner message was added (they are not shown).
  stringEx OneLine() const;

  // table's phrase for err, or NULL when the table has none.
  static const char* FindPhrase(int err, const ErrPhrase* table, size_t n);
  // table's phrase for err, else "unexpect system error: " + strerror text.
  static stringEx Describe(int err, const ErrPhrase* table, size_t n);
  // The C library's text for err, without a final LF and then without a final
  // CR (thread-safe).
  static stringEx SystemText(int err);
  // Decimal text of an integer.
  static stringEx Number(long long value);
  static stringEx Number(unsigned long long value);
  static stringEx Number(long value) { return Number(static_cast<long long>(value)); }
  static stringEx Number(unsigned long value) {
    return Number(static_cast<unsigned long long>(value));
  }
  static stringEx Number(int value) { return Number(static_cast<long long>(value)); }
  static stringEx Number(unsigned value) { return Number(static_cast<unsigned long long>(value)); }
  static stringEx Number(short value) { return Number(static_cast<long long>(value)); }
  static stringEx Number(unsigned short value) {
    return Number(static_cast<unsigned long long>(value));
  }
  static stringEx Number(signed char value) { return Number(static_cast<long long>(value)); }
  static stringEx Number(unsigned char value) {
    return Number(static_cast<unsigned long long>(value));
  }
  static stringEx Number(char value) { return Number(static_cast<long long>(value)); }
  static stringEx Number(bool value) { return Number(static_cast<long long>(value)); }

 private:
  enum class Kind { kField, kLabel, kLine };
  struct Entry {
    Kind kind;
    stringEx name;
    stringEx value;
  };

  stringEx head_;
  std::vector<Entry> lines_;
  stringEx inner_;
  bool has_inner_ = false;
};

// The one way a component throws a failure it describes with CErrMsg: an E
// (the component's class of the exception tree) carrying message's text and
// code. errno is set back to err just before the throw, so a catcher sees the
// failing call's number although building the text may have changed it.
//
//   const int err = errno;  // first: anything after may change it
//   ThrowError<procExp>(CErrMsg("PosixWait", "failed waiting the specified process")
//                           .Field("process id", pid), err, kWaitPhrases, 30);
//
// The form with a phrase table adds err's "error code" and "error desc" fields
// (SysError) last; the form without it throws message as it stands; the text
// form throws a text already made (a caught failure passed on as another class).
template <class E>
[[noreturn]] void ThrowError(const stringEx& text, int err, int32_t code) {
  E failure(text, code);
  errno = err;
  throw failure;
}
template <class E>
[[noreturn]] void ThrowError(const CErrMsg& message, int err, int32_t code) {
  ThrowError<E>(message.Text(), err, code);
}
template <class E, size_t N>
[[noreturn]] void ThrowError(const CErrMsg& message, int err, const ErrPhrase (&phrases)[N],
                             int32_t code) {
  CErrMsg full(message);
  ThrowError<E>(full.SysError(err, phrases, N), err, code);
}

}  // namespace Kelu

#endif  // KELU_STRING_ERRMSG_H_
