// CCmdLineParser: a command line as a list of entries, each classified as an
// option (an argument that begins with one of the option-prefix characters,
// with a name up to the first value-separator character and the value after
// it) or a positional parameter. Entries before the first index (the program
// name, usually) are neither. The line comes as an argument vector, a list of
// strings, or one string split the way a simple shell does (ParseCmdLine).
//
//   CCmdLineParser parser("-", ":=", 1);
//   parser.Parse(argc, argv);                      // prog -logfile:run.log *.txt
//   parser.GetOptionValue("LOGFILE", 0);           // "run.log" (names ignore ASCII case)
//   parser.GetParam(0);                            // "*.txt"
//
// Thread-safety: one parser is used by one thread at a time.
#ifndef KELU_CMDLINE_CMDLINE_H_
#define KELU_CMDLINE_CMDLINE_H_

#include <stdint.h>

#include <vector>

#include "string/stringex.h"

namespace Kelu {

// One argument of a command line.
struct CMDLINE_ENTRY {
  // The argument's text, unchanged.
  stringEx Raw;
  // For an option: the text between the prefix character and the first
  // separator character; empty for every other entry.
  stringEx OptionName;
  // For an option with a separator: the text after it; empty otherwise.
  stringEx OptionValue;
};

class CCmdLineParser {
 public:
  // optionPrefixes and valueSeparators are sets of characters; entries before
  // firstIndex are never options or parameters.
  CCmdLineParser(const stringEx& optionPrefixes, const stringEx& valueSeparators,
                 uint32_t firstIndex);

  // Each form discards the old entries, takes one entry per argument and
  // classifies them; false when there is no argument. Wide arguments become
  // their exact system form (ConvWStrToSysStrExact; a NUL stays a NUL, as in
  // a narrow argument), so a name read from the system as wide text
  // (SysStrToWStr) becomes its bytes again; an argument without one throws
  // tconvExp 6 with the reason, and no entries are left.
  // Requires: argc >= 0.
  bool Parse(int32_t argc, const char* const* argv);
  bool Parse(int32_t argc, const wchar_t* const* argv);
  bool Parse(const std::vector<stringEx>& args);
  bool Parse(const std::vector<wstringEx>& args);
  // Splits line into arguments: blanks (NUL, TAB, LF, VT, CR, space) separate
  // them; double and single quotes group text; a backslash makes a following
  // quote, backslash or blank literal (inside quotes only that quote kind or a
  // backslash). With expand, the text outside single quotes passes through
  // EnvMgrExpandVars; a line of any ordinary size expands fully, and one
  // whose expansion would add more than ENV_EXPAND_MAX_GROWTH characters to
  // it, all its entries together, throws regExp 22, as every failure of the
  // expansion passes (the entries are then those before the text that met
  // it). An empty argument ('' or "") gives no entry: it is dropped, so
  // sh -c 'echo $#' x '' b passes one argument fewer than a shell would. False
  // for a line without arguments. A wide line becomes its exact system form
  // first, as the wide arguments of Parse do.
  //   ParseCmdLine("/bin/sh -c \"echo a  b\"", false)  // 3 entries
  bool ParseCmdLine(const stringEx& line, bool expand);
  bool ParseCmdLine(const wstringEx& line, bool expand);

  // Setters re-classify the present entries at once; each returns true.
  bool SetFirstIndex(uint32_t firstIndex);
  bool SetOptionChars(const stringEx& optionPrefixes, const stringEx& valueSeparators);
  bool SetOptionChars(const stringEx& optionPrefixes, const stringEx& valueSeparators,
                      uint32_t firstIndex);

  // The index of the occurrence-th entry (from 0, from the first index on)
  // whose option name equals name, ignoring the case of ASCII letters in
  // every locale (Exact: byte for byte); -1 when there is none or name is
  // empty.
  int32_t FindOption(const stringEx& name, int32_t occurrence) const;
  int32_t FindOptionExact(const stringEx& name, int32_t occurrence) const;
  // The number of entries from the first index on with that option name; 0
  // for an empty name.
  uint32_t CountOption(const stringEx& name) const;
  uint32_t CountOptionExact(const stringEx& name) const;
  // The value of the option FindOption finds; empty when none.
  stringEx GetOptionValue(const stringEx& name, int32_t occurrence) const;
  stringEx GetOptionValueExact(const stringEx& name, int32_t occurrence) const;
  // The option value or name of the entry at index; empty outside
  // [first index, entry count).
  stringEx GetOptionValue(uint32_t index) const;
  stringEx GetOptionName(uint32_t index) const;
  // The raw text of the k-th parameter (from 0); empty when there is none.
  stringEx GetParam(uint32_t k) const;
  // Whether the entry at index (from the first index on) is a parameter, or
  // an option. An option with an empty name ("-:x", "-=") is an option all
  // the same: counted, passed over by GetParam, found by no name.
  bool IsParam(uint32_t index) const;
  bool IsOption(uint32_t index) const;
  // Appends copies of the entries from the first index on; returns how many.
  uint32_t GetEntries(std::vector<CMDLINE_ENTRY>& out) const;

  // All entries, the entries classified as options, and the first index.
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(entries_.size()); }
  uint32_t GetOptionCount() const { return option_count_; }
  uint32_t GetFirstIndex() const { return first_index_; }
  // Entries - options - first index, 0 when that is not positive.
  uint32_t GetParamCount() const;

 private:
  // The exact system form of a wide text (a NUL kept); otherwise the entries
  // are discarded and tconvExp 6 names where, the text under field and why.
  stringEx __SysText(const wstringEx& text, const char* where, const char* field);
  // Replaces the entries by one per argument text, then classifies them.
  template <class Args, class ToText>
  bool __ParseEach(const Args& args, size_t count, ToText to_text);
  // Whether an argument is an option under the present prefixes: it begins
  // with one and is more than that character.
  bool __IsOptionText(const stringEx& raw) const;
  // Classifies the entries; false when there is none.
  bool __Analyze();
  template <class Equal>
  int32_t __Find(const stringEx& name, int32_t occurrence, Equal equal) const;
  template <class Equal>
  uint32_t __Count(const stringEx& name, Equal equal) const;
  bool __InRange(uint32_t index) const { return index >= first_index_ && index < entries_.size(); }

  std::vector<CMDLINE_ENTRY> entries_;
  stringEx option_prefixes_;
  stringEx value_separators_;
  uint32_t option_count_ = 0;
  uint32_t first_index_;
};

}  // namespace Kelu

#endif  // KELU_CMDLINE_CMDLINE_H_
