// The process environment without exceptions: reading, putting and setting
// variables, and expanding references to them inside a text. Text conversion
// reads its locale and library settings here, the path services HOME, TMPDIR
// and PATH.
//
// Reference syntax of ExpandEnvVars: "$" and a name (the longest run of ASCII
// letters, digits and "_"), "${" + name + "}" (any text up to the first "}"),
// and "$$" for a literal "$". A reference to an unset or empty variable stays
// as written. A value holding references is expanded in turn, up to 64 passes.
// A text of any ordinary size expands fully, the result as long as its
// references make it; only an expansion that would add more than
// ENV_EXPAND_MAX_GROWTH characters to the text (values whose expansion keeps
// growing, as one that refers to itself twice) is refused: the text comes
// back as given, nothing replaced, with a sign (errno E2BIG, or false from the
// form that says whether it expanded fully).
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
#include <stdint.h>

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

// The most characters the expansion of one text may add to it: far above
// what ordinary texts need, it stops values whose expansion keeps growing
// (one that refers to itself twice doubles the text at every pass).
constexpr size_t ENV_EXPAND_MAX_GROWTH = size_t(32) << 20;

// Follows the length of a text whose references are being replaced, so that
// the replacements never make it grow past a bound: ExpandEnvVars, the
// environment manager's expansion and the command-line tokenizer share it.
class CEnvExpandCap {
 public:
  // A text of length characters, which may grow by growth characters.
  CEnvExpandCap(size_t length, size_t growth) KL_NOTHROW
      : length_(length), limit_(Limit(length, growth)) {}
  // The longest a text of length characters may become: length + growth,
  // or the largest size when that does not fit.
  static size_t Limit(size_t length, size_t growth) KL_NOTHROW {
    return growth > SIZE_MAX - length ? SIZE_MAX : length + growth;
  }
  // True (and the length followed) when a reference of span characters can
  // be replaced by size characters within the bound; false sets capped.
  bool Admit(size_t span, size_t size) KL_NOTHROW {
    const size_t rest = length_ - span;
    if (size > limit_ - rest) {
      capped = true;
      return false;
    }
    length_ = rest + size;
    return true;
  }
  size_t Length() const KL_NOTHROW { return length_; }
  // How many characters the text may still grow by.
  size_t Growth() const KL_NOTHROW { return limit_ - length_; }

  bool capped = false;

 private:
  size_t length_;
  size_t limit_;
};

// A copy of text with its environment references replaced, then every "$$"
// turned into "$". An expansion that would grow the text by more than
// ENV_EXPAND_MAX_GROWTH characters gives text as given and sets errno to
// E2BIG (errno is left alone otherwise). Memory exhaustion ends the process.
//   ExpandEnvVars("$HOME/bin") -> "/home/u/bin"; "$$HOME" -> "$HOME"
stringEx ExpandEnvVars(const stringEx& text) KL_NOTHROW;
wstringEx ExpandEnvVars(const wstringEx& text) KL_NOTHROW;
// The same into result (which may be text itself), saying whether the text
// expanded fully: false, with result the text as given, when the expansion
// would grow it by more than growth characters.
bool ExpandEnvVars(const stringEx& text, stringEx& result,
                   size_t growth = ENV_EXPAND_MAX_GROWTH) KL_NOTHROW;
bool ExpandEnvVars(const wstringEx& text, wstringEx& result,
                   size_t growth = ENV_EXPAND_MAX_GROWTH) KL_NOTHROW;

// The lead character of a reference: '$'.
char GetEnvVarLeadChar();

// The markers of an enclosed reference: open = "${", close = "}".
void GetEnvVarDelimiters(stringEx& open, stringEx& close) KL_NOTHROW;
void GetEnvVarDelimiters(wstringEx& open, wstringEx& close) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_MISC_ENVVAR_H_
