// Every call the process component makes into a component above it: the
// command-line tokenizer, which splits the command lines of children.
#ifndef KELU_PROCESS_INTERNAL_LINKS_H_
#define KELU_PROCESS_INTERNAL_LINKS_H_

#include <vector>

#include "string/stringex.h"

namespace Kelu {

class CCmdLineParser;

namespace internal {

// The arguments of commandLine as CCmdLineParser::ParseCmdLine splits them
// (quotes and escapes, no expansion); empty for a line without arguments.
std::vector<stringEx> SplitCommandLine(const stringEx& commandLine);

// The raw texts of every entry of parser, from entry 0.
std::vector<stringEx> ParserArguments(const CCmdLineParser& parser);

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_PROCESS_INTERNAL_LINKS_H_
