// Helpers shared by the text-conversion tests: string forms for assertions,
// the back end behind a converter, and runs of this test program in a fresh
// process (for the choices a process makes once).
#ifndef KELU_TESTS_TEXTCONV_CONV_TEST_UTIL_H_
#define KELU_TESTS_TEXTCONV_CONV_TEST_UTIL_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TextConv/textconv.h"
#include "common/text.h"
#include "string/stringex.h"

namespace kelu_test {

// "iconv", "icu", "locale" or "plain".
std::string BackEnd(Kelu::TTextConv* conv);

// Hexadecimal dump of narrow bytes ("48 E9") and of wide units ("48 FFFFFFE9").
std::string Hex(const Kelu::stringEx& s);
std::string Hex(const Kelu::wstringEx& s);

// Runs the single test `test` of this program (disabled tests included) in a
// fresh process whose environment is ours with `set` applied (an empty value
// unsets the variable), within kelu_test::RunTestWithEnv's time bound.
// Returns the lines the child reported with Report(), as key -> value. A
// child that does not end with status 0 (a failed check, a sanitizer report,
// a hang) fails the calling test, with what it wrote.
std::map<std::string, std::string> RunChild(
    const std::string& test, const std::vector<std::pair<std::string, std::string>>& set);

// Reports one fact from a child process to its parent.
void Report(const std::string& key, const std::string& value);

}  // namespace kelu_test

#endif  // KELU_TESTS_TEXTCONV_CONV_TEST_UTIL_H_
