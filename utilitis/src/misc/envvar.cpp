// Environment variables.
#include "misc/envvar.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "TextConv/convfuncs.h"
#include "misc/posix_misc.h"
#include "string/strmatchcmd.h"

namespace Kelu {
namespace {

// The text as a NUL-terminated C string; scratch holds a copy when the text's
// storage has no terminator behind it (a view).
const char* Terminated(const stringEx& text, stringEx& scratch) {
  if (text.empty()) return "";
  if (text.is_terminated()) return text.data();
  scratch.assign(text.data(), text.size());
  return scratch.c_str();
}

// An ASCII letter, digit or "_": the characters of an abbreviated name.
template <class T>
bool IsNameChar(T c) {
  return (c >= T('a') && c <= T('z')) || (c >= T('A') && c <= T('Z')) ||
         (c >= T('0') && c <= T('9')) || c == T('_');
}

// What the two commands share: the replaced flag and the growth bound. The
// command follows the length of the text its pass produces: the length at the
// start of the pass plus what each replacement added.
template <class D>
class CEnvStrMatchBase : public IStrMatchCmd<D> {
 public:
  CEnvStrMatchBase(size_t length, size_t growth) : cap_(length, growth) {}

  bool replaced = false;
  bool Capped() const { return cap_.capped; }

 protected:
  // 1 with replacement = value when the reference of span characters can be
  // replaced within the bound; 0 for an empty value; 2 (stop) past it.
  int Offer(const D& value, size_t span, D& replacement) {
    if (value.empty()) return 0;
    if (!cap_.Admit(span, value.size())) return 2;
    replacement = value;
    replaced = true;
    return 1;
  }

 private:
  CEnvExpandCap cap_;
};

// "$" + name: the escape engine offers the text after each "$".
template <class D>
class CEnvStrAbbrMatchCmd : public CEnvStrMatchBase<D> {
 public:
  using CEnvStrMatchBase<D>::CEnvStrMatchBase;

  int Match(const D& text, D& replacement) override {
    size_t n = 0;
    while (n < text.size() && IsNameChar(text.data()[n])) ++n;
    const int answer = this->Offer(GetEnvVar(D(D::ATTACH, text.data(), n)), n + 1, replacement);
    if (answer == 1) name_length_ = n;
    return answer;
  }
  size_t GetMatchLength() override { return name_length_; }

 private:
  size_t name_length_ = 0;
};

// "${" + name + "}": the marker engine offers the text between the markers.
template <class D>
class CEnvStrRegularMatchCmd : public CEnvStrMatchBase<D> {
 public:
  using CEnvStrMatchBase<D>::CEnvStrMatchBase;

  int Match(const D& text, D& replacement) override {
    return this->Offer(GetEnvVar(text), text.size() + 3, replacement);
  }
};

// The passes write each result into a second string and exchange the two, so
// that a pass takes time in proportion to its text however many references it
// replaces. False, with result = text, when the passes would grow the text by
// more than growth characters.
template <class D>
bool Expand(const D& text, D& result, size_t growth) {
  using T = typename D::value_type;
  const T lead = static_cast<T>(GetEnvVarLeadChar());
  if (text.find(lead) == D::npos) {
    result = text;
    return true;
  }
  // The bound holds for all the passes together.
  const size_t limit = CEnvExpandCap::Limit(text.size(), growth);
  D work(text);
  D next;
  D open;
  D close;
  GetEnvVarDelimiters(open, close);
  for (int pass = 0; pass < 64; ++pass) {
    CEnvStrAbbrMatchCmd<D> abbreviated(work.size(), limit - work.size());
    next.clear();
    work.substitute_escapes_append_to(next, lead, abbreviated, false, true);
    work.swap(next);
    if (abbreviated.Capped()) {
      result = text;
      return false;
    }
    CEnvStrRegularMatchCmd<D> enclosed(work.size(), limit - work.size());
    next.clear();
    work.substitute_enclosed_append_to(next, open, close, enclosed, true);
    work.swap(next);
    if (enclosed.Capped()) {
      result = text;
      return false;
    }
    if (!abbreviated.replaced && !enclosed.replaced) break;
  }
  const T doubled[] = {lead, lead};
  next.clear();
  work.replace_append_to(next, D(D::ATTACH, doubled, 2), D(D::ATTACH, doubled, 1), 0);
  result.swap(next);
  return true;
}

// Expand within ENV_EXPAND_MAX_GROWTH, telling a refusal through errno alone:
// what the lookups and conversions leave in errno on the way is undone.
template <class D>
D ExpandOrSay(const D& text) {
  const int before = errno;
  D result;
  errno = Expand(text, result, ENV_EXPAND_MAX_GROWTH) ? before : E2BIG;
  return result;
}

}  // namespace

stringEx GetEnvVar(const stringEx& name) KL_NOTHROW {
  // A name holding a NUL names no variable: cut, it would name another.
  if (!IsSysName(name, nullptr)) return stringEx::EMPTY;
  stringEx scratch;
  const char* value = std::getenv(Terminated(name, scratch));
  if (value == nullptr || *value == '\0') return stringEx::EMPTY;
  return stringEx(value);
}

wstringEx GetEnvVar(const wstringEx& name) KL_NOTHROW {
  stringEx sysName;
  // A name without an exact system form names no variable of the system.
  if (!ConvWStrToSysStrExact(sysName, name, nullptr)) return wstringEx::EMPTY;
  return SysStrToWStr(GetEnvVar(sysName));
}

bool PutEnvVar(const stringEx& assignment) KL_NOTHROW {
  // Cut at a NUL, the assignment would set another value, or remove the
  // variable when the cut leaves no "=".
  if (!IsSysName(assignment, nullptr)) {
    errno = EINVAL;
    return false;
  }
  // putenv keeps the pointer: the copy belongs to the environment from now on.
  char* copy = static_cast<char*>(::operator new(assignment.size() + 1));
  memcpy(copy, assignment.c_str(), assignment.size());
  copy[assignment.size()] = '\0';
  return PosixPutEnv(copy) == 0;
}

bool PutEnvVar(const wstringEx& assignment) KL_NOTHROW {
  stringEx sysAssignment;
  if (!ConvWStrToSysStrExact(sysAssignment, assignment, nullptr)) {
    errno = EILSEQ;
    return false;
  }
  return PutEnvVar(sysAssignment);
}

bool SetEnvVar(const stringEx& name, const stringEx& value, bool overwrite) KL_NOTHROW {
  if (!IsSysName(name, nullptr) || !IsSysName(value, nullptr)) {
    errno = EINVAL;
    return false;
  }
  stringEx name_scratch;
  stringEx value_scratch;
  return PosixSetEnv(Terminated(name, name_scratch), Terminated(value, value_scratch),
                     overwrite ? 1 : 0) == 0;
}

bool SetEnvVar(const wstringEx& name, const wstringEx& value, bool overwrite) KL_NOTHROW {
  stringEx sysName;
  stringEx sysValue;
  if (!ConvWStrToSysStrExact(sysName, name, nullptr) ||
      !ConvWStrToSysStrExact(sysValue, value, nullptr)) {
    errno = EILSEQ;
    return false;
  }
  return SetEnvVar(sysName, sysValue, overwrite);
}

stringEx ExpandEnvVars(const stringEx& text) KL_NOTHROW { return ExpandOrSay(text); }

wstringEx ExpandEnvVars(const wstringEx& text) KL_NOTHROW { return ExpandOrSay(text); }

bool ExpandEnvVars(const stringEx& text, stringEx& result, size_t growth) KL_NOTHROW {
  return Expand(text, result, growth);
}

bool ExpandEnvVars(const wstringEx& text, wstringEx& result, size_t growth) KL_NOTHROW {
  return Expand(text, result, growth);
}

char GetEnvVarLeadChar() { return '$'; }

void GetEnvVarDelimiters(stringEx& open, stringEx& close) KL_NOTHROW {
  open.attach("${");
  close.attach("}");
}

void GetEnvVarDelimiters(wstringEx& open, wstringEx& close) KL_NOTHROW {
  open.attach(L"${");
  close.attach(L"}");
}

}  // namespace Kelu
