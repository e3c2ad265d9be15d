// The command-line tokenizer: arguments quoted in any of the three styles it
// reads (single quotes, double quotes, bare with backslashes) and joined by
// blanks come back as the same list; any line gives non-empty entries that,
// quoted again, read back the same.
//
// With expansion, the entries of a line together never grow past the
// expansion bound (or the parse fails with regExp 22), through the
// environment and through an installed manager alike.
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
