// The command-line tokenizer: arguments quoted in any of the three styles it
// reads (single quotes, double quotes, bare with backslashes) and joined by
// blanks come back as the same list; any line gives non-empty entries that,
// quoted again, read back the same.
//
// With expansion, the entries of a line together never grow past the
// expansion bound (or the parse fails with regExp 22), through the
// environment and through an installed manager alike.
//
// Any arguments under any option sets and first index: every entry from the
// first index on is an option or a parameter, never both; the option count,
// the parameter count and the walk of GetParam agree with that; an option's
// raw text is its prefix, its name and, when it has one, a separator and its
// value.
//
// Known: an empty argument gives no entry, so the lists are compared without
// empty arguments.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "envMgr/envmgr.h"
#include "fuzz_util.h"
#include "misc/envvar.h"
#include "string/stringex.h"

namespace {

using Kelu::CCmdLineParser;
using Kelu::CMDLINE_ENTRY;
using Kelu::stringEx;
using kelu_fuzz::Input;

const char kBlanks[] = {' ', '\t', '\n', '\v', '\r', '\0'};

bool Blank(char c) {
  for (char b : kBlanks)
    if (c == b) return true;
  return false;
}

// Quotes arg so that the tokenizer reads it back as one argument.
std::string Quote(const std::string& arg, unsigned style) {
  std::string q;
  switch (style % 3) {
    case 0:  // single quotes: a backslash before ' and before a backslash
      q += '\'';
      for (char c : arg) {
        if (c == '\'' || c == '\\') q += '\\';
        q += c;
      }
      q += '\'';
      break;
    case 1:  // double quotes: a backslash before " and before a backslash
      q += '"';
      for (char c : arg) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      q += '"';
      break;
    default:  // bare: a backslash before blanks, quotes and backslashes
      for (char c : arg) {
        if (Blank(c) || c == '"' || c == '\'' || c == '\\') q += '\\';
        q += c;
      }
      break;
  }
  return q;
}

std::vector<std::string> Tokenize(const std::string& line, bool expand = false) {
  CCmdLineParser parser("-", ":=", 0);
  const bool any = parser.ParseCmdLine(stringEx(line.data(), line.size()), expand);
  std::vector<CMDLINE_ENTRY> entries;
  parser.GetEntries(entries);
  std::vector<std::string> args;
  for (const CMDLINE_ENTRY& e : entries) args.push_back(kelu_fuzz::Str(e.Raw));
  KELU_FUZZ_CHECK(any == !args.empty());
  return args;
}

std::string Join(const std::vector<std::string>& args, Input& in) {
  std::string line;
  for (size_t i = 0; i < in.Pick(3); ++i) line += kBlanks[in.Pick(6)];
  for (const std::string& a : args) {
    line += Quote(a, in.Byte());
    const size_t gap = 1 + in.Pick(2);
    for (size_t i = 0; i < gap; ++i) line += kBlanks[in.Pick(6)];
  }
  return line;
}

// Variables that double themselves, in the environment and in the manager's
// store; long names, so that mutations rarely reach them, and long values,
// so that few references reach the bound (the committed corpus uses them).
void SetUpExpansion() {
  clearenv();
  const std::string pad(4096, '.');
  setenv("SELFDOUBLE", (pad + "$SELFDOUBLE$SELFDOUBLE").c_str(), 1);
  setenv("HOME", "/home/u", 1);
  Kelu::CSharedHandle<Kelu::CEnvMgr> mgr(new Kelu::CEnvMgr(stringEx("%"), stringEx("%")));
  mgr->SetVar("MGRDOUBLE", stringEx((pad + "%MGRDOUBLE%%MGRDOUBLE%").c_str()));
  mgr->SetVar("A", "x");
  Kelu::EnvMgrSetManager(mgr);
}

// The sets are drawn from these characters (one bit of an option byte each),
// so that prefixes and separators meet and overlap often.
const char kSetChars[] = {'-', '/', ':', '='};

std::string SetOf(uint8_t bits) {
  std::string set;
  for (size_t i = 0; i < sizeof kSetChars; ++i) {
    if (bits & (1u << i)) set += kSetChars[i];
  }
  return set;
}

// Option bytes: the first index (0 to 3), the prefix set, the separator set;
// then the arguments, separated by 0xFF (empty ones too).
void CheckClassification(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint32_t first = in.Pick(4);
  const std::string prefixes = SetOf(in.Byte());
  const std::string separators = SetOf(in.Byte());
  std::vector<stringEx> args;
  while (in.Left() > 0) args.push_back(kelu_fuzz::S(in.Until('\xFF')));
  CCmdLineParser parser(kelu_fuzz::S(prefixes), kelu_fuzz::S(separators), first);
  KELU_FUZZ_CHECK(parser.Parse(args) == !args.empty());
  std::vector<std::string> params;
  uint32_t options = 0;
  for (uint32_t i = 0; i < args.size(); ++i) {
    const bool param = parser.IsParam(i);
    const bool option = parser.IsOption(i);
    KELU_FUZZ_CHECK(!(param && option));
    KELU_FUZZ_CHECK((param || option) == (i >= first));
    const std::string raw = kelu_fuzz::Str(args[i]);
    const std::string name = kelu_fuzz::Str(parser.GetOptionName(i));
    const std::string value = kelu_fuzz::Str(parser.GetOptionValue(i));
    if (param) params.push_back(raw);
    if (!option) {
      KELU_FUZZ_CHECK(name.empty() && value.empty());
      continue;
    }
    ++options;
    KELU_FUZZ_CHECK(raw.size() >= 2 && prefixes.find(raw[0]) != std::string::npos);
    const size_t sep = raw.find_first_of(separators, 1);
    KELU_FUZZ_CHECK(name == raw.substr(1, sep == std::string::npos ? sep : sep - 1));
    KELU_FUZZ_CHECK(value == (sep == std::string::npos ? std::string() : raw.substr(sep + 1)));
  }
  KELU_FUZZ_CHECK(parser.GetOptionCount() == options);
  KELU_FUZZ_CHECK(parser.GetParamCount() == params.size());
  for (uint32_t k = 0; k < params.size(); ++k) {
    KELU_FUZZ_CHECK(kelu_fuzz::Str(parser.GetParam(k)) == params[k]);
  }
  KELU_FUZZ_CHECK(parser.GetParam(static_cast<uint32_t>(params.size())).empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpExpansion();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Any line: no empty entry, and the entries quoted again read back alike.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> entries = Tokenize(raw);
  for (const std::string& e : entries) KELU_FUZZ_CHECK(!e.empty());
  Input options(data, size);
  KELU_FUZZ_CHECK(Tokenize(Join(entries, options)) == entries);

  // A list of arguments (separated by 0xFF in the input) quoted and joined.
  Input in(data, size);
  std::vector<std::string> args;
  while (in.Left() > 0) {
    std::string a = in.Until('\xFF');
    if (!a.empty()) args.push_back(a);
  }
  Input styles(data, size);
  KELU_FUZZ_CHECK(Tokenize(Join(args, styles)) == args);

  CheckClassification(data, size);

  // Expanded, the whole line keeps to the bound, or the parse says it met it.
  try {
    size_t total = 0;
    for (const std::string& e : Tokenize(raw, true)) total += e.size();
    KELU_FUZZ_CHECK(total <= size + Kelu::ENV_EXPAND_MAX_GROWTH);
  } catch (const Kelu::regExp& e) {
    KELU_FUZZ_CHECK(e.code == 22);
  }
  return 0;
}
