// The command-line parser: entries and their classification.
#include "cmdline/cmdline.h"

#include <errno.h>

#include "TextConv/convfuncs.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"
#include "string/klexp.h"

namespace Kelu {
namespace {

// Option names ignore the case of ASCII letters only, whatever the locale.
struct EqualNoCase {
  bool operator()(const stringEx& a, const stringEx& b) const { return AsciiEqualsNoCase(a, b); }
};
struct EqualExact {
  bool operator()(const stringEx& a, const stringEx& b) const { return a == b; }
};

CMDLINE_ENTRY MakeEntry(const stringEx& raw) {
  CMDLINE_ENTRY entry;
  entry.Raw = raw;
  return entry;
}

}  // namespace

// Converts each NUL-separated piece with ConvWStrToSysStrExact and joins them with NUL bytes, so
// L"a\0b" becomes "a", '\0', "b". Empty text converts as one empty piece. When a piece fails,
// entries_ is cleared, dropping any earlier parse, and tconvExp is thrown with EILSEQ and code 6;
// the message carries the whole text, escaped.
stringEx CCmdLineParser::__SysText(const wstringEx& text, const char* where, const char* field) {
  stringEx sysText;
  stringEx part;
  stringEx reason;
  // A NUL stays a NUL, as in a narrow argument: the parts between convert.
  size_t start = 0;
  for (;;) {
    // With no NUL left, the final piece runs to the end of the text.
    const size_t nul = text.find(L'\0', start);
    const wstringEx piece = text.substr_view(start, nul == wstringEx::npos ? wstringEx::npos
                                                                           : nul - start);
    if (!ConvWStrToSysStrExact(part, piece, &reason)) {
      // A failed conversion leaves the parser empty rather than holding the previous command line.
      entries_.clear();
      ThrowError<tconvExp>(CErrMsg(where, "failed convert the text to the system encoding")
                               .Field(field, WStrToEscapedStr(text))
                               .Field("reason", reason),
                           EILSEQ, 6);
    }
    sysText.append(part);
    if (nul == wstringEx::npos) return sysText;
    sysText.push_back('\0');
    start = nul + 1;
  }
}

CCmdLineParser::CCmdLineParser(const stringEx& optionPrefixes, const stringEx& valueSeparators,
                               uint32_t firstIndex)
    : option_prefixes_(optionPrefixes),
      value_separators_(valueSeparators),
      first_index_(firstIndex) {}

// Replaces every entry with a new one whose Raw is to_text of each argument, then classifies them
// all; returns false only when there are no arguments.
template <class Args, class ToText>
bool CCmdLineParser::__ParseEach(const Args& args, size_t count, ToText to_text) {
  entries_.clear();
  entries_.reserve(count);
  for (size_t i = 0; i < count; ++i) entries_.push_back(MakeEntry(to_text(args[i])));
  return __Analyze();
}

// A zero or negative argc gives no entries, and Parse returns false.
bool CCmdLineParser::Parse(int32_t argc, const char* const* argv) {
  return __ParseEach(argv, argc > 0 ? static_cast<size_t>(argc) : 0,
                     [](const char* arg) { return TStrToSysStr(stringEx(arg)); });
}

// Every argument is converted to system text before the narrow overload stores them. If one fails,
// __SysText throws and the entries stay cleared.
bool CCmdLineParser::Parse(int32_t argc, const wchar_t* const* argv) {
  const size_t count = argc > 0 ? static_cast<size_t>(argc) : 0;
  std::vector<stringEx> args;
  args.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    args.push_back(__SysText(wstringEx(wstringEx::ATTACH, argv[i]), "CCmdLineParser::Parse",
                             "argument"));
  }
  return Parse(args);
}

bool CCmdLineParser::Parse(const std::vector<stringEx>& args) {
  return __ParseEach(args, args.size(), [](const stringEx& arg) { return TStrToSysStr(arg); });
}

bool CCmdLineParser::Parse(const std::vector<wstringEx>& args) {
  std::vector<stringEx> sysArgs;
  sysArgs.reserve(args.size());
  for (const wstringEx& arg : args) {
    sysArgs.push_back(__SysText(arg, "CCmdLineParser::Parse", "argument"));
  }
  return Parse(sysArgs);
}

// Reclassifies the existing entries; returns true even when there are none to classify.
bool CCmdLineParser::SetFirstIndex(uint32_t firstIndex) {
  first_index_ = firstIndex;
  __Analyze();
  return true;
}

bool CCmdLineParser::SetOptionChars(const stringEx& optionPrefixes,
                                    const stringEx& valueSeparators) {
  option_prefixes_ = optionPrefixes;
  value_separators_ = valueSeparators;
  __Analyze();
  return true;
}

// The first index is set before SetOptionChars, so its single __Analyze already uses the new
// index.
bool CCmdLineParser::SetOptionChars(const stringEx& optionPrefixes, const stringEx& valueSeparators,
                                    uint32_t firstIndex) {
  first_index_ = firstIndex;
  return SetOptionChars(optionPrefixes, valueSeparators);
}

// With prefixes "-", "-v" is an option, while "-" and "v" are parameters. An empty prefix set
// makes every entry a parameter.
bool CCmdLineParser::__IsOptionText(const stringEx& raw) const {
  // A lone prefix character ("-") is a parameter.
  return raw.size() >= 2 && option_prefixes_.find(raw.data()[0]) != stringEx::npos;
}

// Clears every name and value, then classifies only entries from first_index_ on, so earlier
// entries never carry option names. The separator search starts at offset 1, past the prefix
// character. With separators "=", "-o=x" gives name "o" and value "x". "--name" gives name
// "-name". "-=x" counts as an option with an empty name, which no lookup by name can find.
bool CCmdLineParser::__Analyze() {
  if (entries_.empty()) return false;
  option_count_ = 0;
  for (CMDLINE_ENTRY& entry : entries_) {
    entry.OptionName.release();
    entry.OptionValue.release();
  }
  for (size_t i = first_index_; i < entries_.size(); ++i) {
    CMDLINE_ENTRY& entry = entries_[i];
    const stringEx& raw = entry.Raw;
    if (!__IsOptionText(raw)) continue;
    const size_t sep =
        value_separators_.empty() ? stringEx::npos : raw.find_first_of(value_separators_, 1);
    if (sep == stringEx::npos) {
      entry.OptionName.assign(raw, 1, stringEx::npos);
    } else {
      entry.OptionName.assign(raw, 1, sep - 1);
      entry.OptionValue.assign(raw, sep + 1, stringEx::npos);
    }
    ++option_count_;
  }
  return true;
}

// Returns the absolute index of the occurrence-th matching entry, counting from 0; seen grows only
// on a match. Returns -1 for an empty name, a negative occurrence or no match.
template <class Equal>
int32_t CCmdLineParser::__Find(const stringEx& name, int32_t occurrence, Equal equal) const {
  if (name.empty() || occurrence < 0) return -1;
  int32_t seen = 0;
  for (size_t i = first_index_; i < entries_.size(); ++i) {
    if (equal(entries_[i].OptionName, name) && seen++ == occurrence) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

template <class Equal>
uint32_t CCmdLineParser::__Count(const stringEx& name, Equal equal) const {
  if (name.empty()) return 0;
  uint32_t count = 0;
  for (size_t i = first_index_; i < entries_.size(); ++i) {
    if (equal(entries_[i].OptionName, name)) ++count;
  }
  return count;
}

int32_t CCmdLineParser::FindOption(const stringEx& name, int32_t occurrence) const {
  return __Find(name, occurrence, EqualNoCase());
}

int32_t CCmdLineParser::FindOptionExact(const stringEx& name, int32_t occurrence) const {
  return __Find(name, occurrence, EqualExact());
}

uint32_t CCmdLineParser::CountOption(const stringEx& name) const {
  return __Count(name, EqualNoCase());
}

uint32_t CCmdLineParser::CountOptionExact(const stringEx& name) const {
  return __Count(name, EqualExact());
}

// An empty result means either the option is absent or it was given without a value; FindOption
// tells the two apart.
stringEx CCmdLineParser::GetOptionValue(const stringEx& name, int32_t occurrence) const {
  const int32_t index = FindOption(name, occurrence);
  return index < 0 ? stringEx::EMPTY : entries_[static_cast<size_t>(index)].OptionValue;
}

stringEx CCmdLineParser::GetOptionValueExact(const stringEx& name, int32_t occurrence) const {
  const int32_t index = FindOptionExact(name, occurrence);
  return index < 0 ? stringEx::EMPTY : entries_[static_cast<size_t>(index)].OptionValue;
}

stringEx CCmdLineParser::GetOptionValue(uint32_t index) const {
  return __InRange(index) ? entries_[index].OptionValue : stringEx::EMPTY;
}

// A parameter entry has an empty name, as do entries before the first index.
stringEx CCmdLineParser::GetOptionName(uint32_t index) const {
  return __InRange(index) ? entries_[index].OptionName : stringEx::EMPTY;
}

// Computed in 64 bits so a first index beyond the entry count gives 0 instead of wrapping. For
// example, 5 entries, first index 1 and 2 options give 2 parameters.
uint32_t CCmdLineParser::GetParamCount() const {
  const int64_t count = static_cast<int64_t>(entries_.size()) - option_count_ - first_index_;
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// k counts parameters from 0 among entries at or after the first index. For ["prog", "-v", "in",
// "out"] with first index 1, GetParam(1) is "out".
stringEx CCmdLineParser::GetParam(uint32_t k) const {
  if (k >= GetParamCount()) return stringEx::EMPTY;
  uint32_t seen = 0;
  for (size_t i = first_index_; i < entries_.size(); ++i) {
    if (!__IsOptionText(entries_[i].Raw) && seen++ == k) return entries_[i].Raw;
  }
  return stringEx::EMPTY;
}

bool CCmdLineParser::IsParam(uint32_t index) const {
  return __InRange(index) && !__IsOptionText(entries_[index].Raw);
}

bool CCmdLineParser::IsOption(uint32_t index) const {
  return __InRange(index) && __IsOptionText(entries_[index].Raw);
}

// Appends copies to out without clearing it; returns how many were appended, which is the entries
// from the first index on.
uint32_t CCmdLineParser::GetEntries(std::vector<CMDLINE_ENTRY>& out) const {
  uint32_t count = 0;
  for (size_t i = first_index_; i < entries_.size(); ++i, ++count) out.push_back(entries_[i]);
  return count;
}

}  // namespace Kelu
