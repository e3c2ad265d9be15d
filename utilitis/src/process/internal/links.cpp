/*
 * Splits a command line into argument texts: a parser tokenizes it, and ParserArguments copies the
 * raw text of each entry into a vector.
 */
#include "process/internal/links.h"

#include "cmdline/cmdline.h"

namespace Kelu {
namespace internal {

std::vector<stringEx> ParserArguments(const CCmdLineParser& parser) {
  CCmdLineParser all(parser);
  // Reads from entry 0 whatever first index parser was built with; parser itself is const, hence
  // the copy.
  all.SetFirstIndex(0);
  std::vector<CMDLINE_ENTRY> entries;
  all.GetEntries(entries);
  std::vector<stringEx> args;
  args.reserve(entries.size());
  for (const CMDLINE_ENTRY& e : entries) args.push_back(e.Raw);
  return args;
}

std::vector<stringEx> SplitCommandLine(const stringEx& commandLine) {
  CCmdLineParser parser(stringEx(stringEx::ATTACH, "-"), stringEx(stringEx::ATTACH, ":="), 1);
  parser.ParseCmdLine(commandLine, false);
  return ParserArguments(parser);
}

}  // namespace internal
}  // namespace Kelu
