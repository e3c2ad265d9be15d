// The static objects of the text classes. Every one is a view of constant
// text (no storage, no count), built by this unit's static initialiser in the
// order of definition below, after the unit's start-up objects; their
// destructors, which release nothing for a view, run at exit in reverse
// order. Nothing reads them during static initialisation: bom() and
// regex_director() make their views afresh and so are valid at any time.
#include "platform/errhnd.h"
#include "platform/procinit.h"
#include "string/numbers.h"
#include "string/stringex.h"

namespace Kelu {
namespace {

// Start-up objects of this unit, in the library's order, before its tables.
const CErrHndInit g_err_hnd_init;
const CNumLimitsInit g_num_limits_init;
const CProcInit g_proc_init;

stringEx view(const char* text) { return stringEx(stringEx::ATTACH, text); }
wstringEx view(const wchar_t* text) { return wstringEx(wstringEx::ATTACH, text); }

const char kDirector[] = "***";
const wchar_t kWideDirector[] = L"***";

}  // namespace

// The same rows for both classes, from one list of narrow and wide literals.
#define KELU_C_ESCAPE_ROWS(L)                                                                  \
  {view(L##"\r"), view(L##"r")}, {view(L##"\n"), view(L##"n")}, {view(L##"\b"), view(L##"b")}, \
      {view(L##"\t"), view(L##"t")}, {view(L##"\v"), view(L##"v")},                            \
      {view(L##"\""), view(L##"\"")}, {view(L##"'"), view(L##"'")}, {                          \
    view(L##""), view(L##"")                                                                   \
  }

#define KELU_REGEX_SHORTHAND_ROWS(L)                                                      \
  {view(L##"[[:alpha:]]"), view(L##"a")}, {view(L##"[[:lower:]]"), view(L##"l")},         \
      {view(L##"[[:upper:]]"), view(L##"u")}, {view(L##"[[:space:]]"), view(L##"s")},     \
      {view(L##"[[:digit:]]"), view(L##"d")}, {view(L##"[[:xdigit:]]"), view(L##"x")},    \
      {view(L##"[[:print:]]"), view(L##"p")}, {view(L##"[0-7]"), view(L##"o")},           \
      {view(L##"[^0-7]"), view(L##"O")}, {view(L##"[[:alnum:]_]"), view(L##"w")},         \
      {view(L##"[^[:alnum:]_]"), view(L##"W")}, {view(L##"[^[:alpha:]]"), view(L##"A")},  \
      {view(L##"[^[:lower:]]"), view(L##"L")}, {view(L##"[^[:upper:]]"), view(L##"U")},   \
      {view(L##"[^[:space:]]"), view(L##"S")}, {view(L##"[^[:digit:]]"), view(L##"D")},   \
      {view(L##"[^[:xdigit:]]"), view(L##"X")}, {view(L##"[^[:print:]]"), view(L##"P")},  \
      {view(L##"[^[:alpha:]_]"), view(L##"<")}, {view(L##"[^[:alnum:]_]"), view(L##">")}, \
      KELU_C_ESCAPE_ROWS(L)

const stringEx stringEx::REGEX_DIRECTOR = view(kDirector);
const std::pair<stringEx, stringEx> stringEx::REGEX_SHORTHANDS[28] = {KELU_REGEX_SHORTHAND_ROWS()};
const std::pair<stringEx, stringEx> stringEx::C_ESCAPES[8] = {KELU_C_ESCAPE_ROWS()};

const wstringEx wstringEx::REGEX_DIRECTOR = view(kWideDirector);
const std::pair<wstringEx, wstringEx> wstringEx::REGEX_SHORTHANDS[28] = {
    KELU_REGEX_SHORTHAND_ROWS(L)};
const std::pair<wstringEx, wstringEx> wstringEx::C_ESCAPES[8] = {KELU_C_ESCAPE_ROWS(L)};

#undef KELU_REGEX_SHORTHAND_ROWS
#undef KELU_C_ESCAPE_ROWS

stringEx stringEx::bom() KL_NOTHROW { return stringEx(ATTACH, "\xEF\xBB\xBF", 3); }

wstringEx wstringEx::bom() KL_NOTHROW { return wstringEx(ATTACH, L"\xFEFF", 1); }

stringEx stringEx::regex_director() KL_NOTHROW { return view(kDirector); }

wstringEx wstringEx::regex_director() KL_NOTHROW { return view(kWideDirector); }

}  // namespace Kelu
