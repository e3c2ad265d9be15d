// Helpers shared by the text-conversion tests.
#include "TextConv/conv_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <typeinfo>

#include "TextConv/libiconv.h"
#include "TextConv/libicu.h"
#include "common/fresh.h"

namespace kelu_test {

namespace {
// Prefix that Report writes before every fact and RunChild searches for; other output of the
// child, such as gtest's own, lacks it and is skipped.
const char kTag[] = "@@fact ";
}

// Tests the two library classes first, then an exact match on TTextConv itself; any other dynamic
// type counts as "locale". conv must not be null, since typeid(*conv) on a null polymorphic
// pointer throws.
std::string BackEnd(Kelu::TTextConv* conv) {
  if (dynamic_cast<Kelu::CTextLibIConv*>(conv) != nullptr) return "iconv";
  if (dynamic_cast<Kelu::CTextLibIcu*>(conv) != nullptr) return "icu";
  if (typeid(*conv) == typeid(Kelu::TTextConv)) return "plain";
  return "locale";
}

std::string Hex(const Kelu::stringEx& s) {
  std::string hex;
  char buf[8];
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes above 0x7F from sign-extending, so 0xE9 prints as "E9".
    std::snprintf(buf, sizeof(buf), "%s%02X", i == 0 ? "" : " ", static_cast<unsigned char>(s[i]));
    hex += buf;
  }
  return hex;
}

std::string Hex(const Kelu::wstringEx& s) {
  std::string hex;
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%s%X", i == 0 ? "" : " ", static_cast<unsigned>(s[i]));
    hex += buf;
  }
  return hex;
}

void Report(const std::string& key, const std::string& value) {
  std::printf("%s%s=%s\n", kTag, key.c_str(), value.c_str());
  std::fflush(stdout);
}

std::map<std::string, std::string> RunChild(
    const std::string& test, const std::vector<std::pair<std::string, std::string>>& set) {
  std::string output;
  const int status = RunTestWithEnv(test, FreshEnv{true, {}, set}, &output);
  // A failed check or a sanitizer report in the child fails the caller.
  EXPECT_EQ(0, status) << test << " ended with status " << status << ":\n" << output;

  std::map<std::string, std::string> facts;
  size_t pos = 0;
  while ((pos = output.find(kTag, pos)) != std::string::npos) {
    // Skips the tag without its terminating NUL.
    pos += sizeof(kTag) - 1;
    const size_t end = output.find('\n', pos);
    const std::string line = output.substr(pos, end - pos);
    const size_t eq = line.find('=');
    // A later fact with the same key replaces an earlier one; a last line without a newline still
    // counts, because end is npos and the next search then starts past the end.
    facts[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end;
  }
  return facts;
}

}  // namespace kelu_test
