// The process environment without exceptions: reading, putting and setting
// variables, and expanding references to them inside a text. Text conversion
// reads its locale and library settings here, the path services HOME, TMPDIR
// and PATH.
//
// Reference syntax of ExpandEnvVars: "$" and a name (the longest run of ASCII
// letters, digits and "_"), "${" + name + "}" (any text up to the first "}"),
// and "$$" for a literal "$". A reference to an unset or empty variable stays
// as written. A value holding references is expanded in turn, up to 64 passes;
// the result never grows past ENV_EXPAND_MAX_LENGTH characters (or the input's
// length, when longer): the reference that would pass it and the rest of the
// text stay unexpanded.
//
// Every function has a wide form, whose texts are converted to the system
// encoding before they reach the system and back after (SysStrToWStr, which
// keeps each byte the locale cannot decode as a unit that converts back to
// it: a value read and handed back is the same bytes). A name or value that
// has no exact system form (ConvWStrToSysStrExact) never reaches the system:
// no variable of that name is read (an empty result; a reference to it stays
// unexpanded), put or set (false, errno EILSEQ), so no other variable is read
// or changed in its place. A narrow name, value or assignment holding a NUL
// (which the system would take cut there) is refused alike: an empty result,
// or false with errno EINVAL.
//
// Thread-safety: takes no lock; a program that changes its environment while
// other threads read it serialises those calls itself.
#ifndef KELU_MISC_ENVVAR_H_
#define KELU_MISC_ENVVAR_H_

#include <stddef.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// The value of the environment variable name (getenv); an unset and an empty
// variable both give an empty string. Memory exhaustion ends the process.
//   GetEnvVar("HOME") -> "/root"
stringEx GetEnvVar(const stringEx& name) KL_NOTHROW;
wstringEx GetEnvVar(const wstringEx& name) KL_NOTHROW;

// putenv of a private copy of "name=value" (the copy stays with the process
// environment for good); true when the system accepted it.
bool PutEnvVar(const stringEx& assignment) KL_NOTHROW;
bool PutEnvVar(const wstringEx& assignment) KL_NOTHROW;

// setenv(name, value, overwrite); true when the system accepted it.
bool SetEnvVar(const stringEx& name, const stringEx& value, bool overwrite) KL_NOTHROW;
bool SetEnvVar(const wstringEx& name, const wstringEx& value, bool overwrite) KL_NOTHROW;

// The longest text that ExpandEnvVars builds by replacing references.
constexpr size_t ENV_EXPAND_MAX_LENGTH = size_t(1) << 20;

// Follows the length of a text whose references are being replaced, so that
// the replacements never make it longer than a cap: ExpandEnvVars, the
// environment manager's expansion and the command-line tokenizer share it.
// The limit is cap (ENV_EXPAND_MAX_LENGTH unless given), or the starting
// length when that is longer.
class CEnvExpandCap {
 public:
  explicit CEnvExpandCap(size_t length, size_t cap = ENV_EXPAND_MAX_LENGTH) KL_NOTHROW
      : length_(length), limit_(length > cap ? length : cap) {}
  // True (and the length followed) when a reference of span characters can
  // be replaced by size characters within the cap; false sets capped.
  bool Admit(size_t span, size_t size) KL_NOTHROW {
    const size_t length = length_ - span + size;
    if (length > limit_) {
      capped = true;
      return false;
    }
    length_ = length;
    return true;
  }
  size_t Length() const KL_NOTHROW { return length_; }
  // The longest text a reference of span characters may become.
  size_t Room(size_t span) const KL_NOTHROW { return limit_ - (length_ - span); }

  bool capped = false;

 private:
  size_t length_;
  size_t limit_;
};

// A copy of text with its environment references replaced, then every "$$"
// turned into "$". Memory exhaustion ends the process.
//   ExpandEnvVars("$HOME/bin") -> "/home/u/bin"; "$$HOME" -> "$HOME"
stringEx ExpandEnvVars(const stringEx& text) KL_NOTHROW;
wstringEx ExpandEnvVars(const wstringEx& text) KL_NOTHROW;
// The same with cap in place of ENV_EXPAND_MAX_LENGTH: the result is no
// longer than cap, or than text when that is longer.
stringEx ExpandEnvVars(const stringEx& text, size_t cap) KL_NOTHROW;
wstringEx ExpandEnvVars(const wstringEx& text, size_t cap) KL_NOTHROW;

// The lead character of a reference: '$'.
char GetEnvVarLeadChar();

// The markers of an enclosed reference: open = "${", close = "}".
void GetEnvVarDelimiters(stringEx& open, stringEx& close) KL_NOTHROW;
void GetEnvVarDelimiters(wstringEx& open, wstringEx& close) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_ENVVAR_H_
