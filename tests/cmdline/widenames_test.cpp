// Wide arguments and command lines become their exact system form or are
// refused, under the C, Latin-1 and UTF-8 locales, each in a fresh process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "cmdline/cmdline.h"
#include "common/locales.h"
#include "common/text.h"

namespace {

using Kelu::CCmdLineParser;
using Kelu::CMDLINE_ENTRY;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::S;
using kelu_test::Str;

// The raw texts of the entries, joined by "|"; or "refused", the code and
// the reason (the message's last field) when the parse throws.
template <class Parse>
std::string Entries(CCmdLineParser& parser, Parse parse) {
  try {
    parse();
  } catch (const Kelu::tconvExp& e) {
    const std::string message = Str(e.message);
    const size_t reason = message.rfind("\n  reason");
    return "refused " + std::to_string(e.code) + ": " +
           (reason == std::string::npos ? message : message.substr(message.find("= ", reason) + 2)) +
           (parser.GetEntryCount() == 0 ? "" : " (entries left)");
  }
  std::vector<CMDLINE_ENTRY> entries;
  parser.GetEntries(entries);
  std::string out;
  for (const CMDLINE_ENTRY& e : entries) out += (out.empty() ? "" : "|") + Str(e.Raw);
  return out;
}

TEST(WideArgsChild, DISABLED_BecomeTheirExactSystemForm) {
  const std::string locale = getenv("KELU_TEST_LOCALE");
  const bool c = locale == "C";
  const bool utf8 = locale == "Utf8";
  const std::string enc = Str(Kelu::GetSysDefaultEncName());
  CCmdLineParser parser("-", ":=", 1);

  // Characters the locale has become their bytes; one it lacks is refused, not
  // dropped (which made -logfile:rsum.log of it).
  const wchar_t* const argv[] = {L"prog", L"-logfile:r\u00e9sum\u00e9.log", L"x"};
  EXPECT_EQ(c      ? "refused 6: U+00E9 at 10 has no exact form in " + enc
            : utf8 ? std::string("-logfile:r\xC3\xA9sum\xC3\xA9.log|x")
                   : std::string("-logfile:r\xE9sum\xE9.log|x"),
            Entries(parser, [&] { parser.Parse(3, argv); }));
  if (c) {
    try {
      parser.Parse(3, argv);
      ADD_FAILURE() << "not refused";
    } catch (const Kelu::tconvExp& e) {
      EXPECT_EQ(
          "CCmdLineParser::Parse - failed convert the text to the system encoding\n"
          "  argument = -logfile:r\\u00E9sum\\u00E9.log\n"
          "  reason   = U+00E9 at 10 has no exact form in ANSI_X3.4-1968",
          Str(e.message));
    }
  }
  // An argument made only of such characters no longer vanishes, shifting
  // the arguments after it.
  EXPECT_EQ(utf8 ? "\xE6\x97\xA5\xE6\x9C\xAC|next"
                 : "refused 6: U+65E5 at 5 has no exact form in " + enc,
            Entries(parser, [&] {
              parser.ParseCmdLine(wstringEx(L"prog \u65e5\u672c next"), false);
            }));
  EXPECT_EQ(utf8 ? "\xC3\xA9" : c ? "refused 6: U+00E9 at 0 has no exact form in " + enc : "\xE9",
            Entries(parser, [&] {
              parser.Parse(std::vector<wstringEx>{L"prog", wstringEx(L"\u00e9")});
            }));

  // Arguments read from the system as wide text give their bytes back,
  // whatever the locale decodes of them; a NUL stays.
  const std::vector<std::string> bytes = {"prog", "-logfile:dir/caf\xC3\xA9", "dir/caf\xE9",
                                          std::string("n\0\xFF", 3)};
  std::vector<wstringEx> wide;
  std::string joined;
  for (const std::string& b : bytes) {
    wide.push_back(Kelu::SysStrToWStr(S(b)));
    if (b != "prog") joined += (joined.empty() ? "" : "|") + b;
  }
  EXPECT_EQ(joined, Entries(parser, [&] { parser.Parse(wide); }));
  EXPECT_EQ("dir/caf\xC3\xA9", Str(parser.GetOptionValue("logfile", 0)));
  std::vector<const wchar_t*> wideArgv;
  for (const wstringEx& w : wide) wideArgv.push_back(w.c_str());
  EXPECT_EQ("-logfile:dir/caf\xC3\xA9|dir/caf\xE9|n", Entries(parser, [&] {
              parser.Parse(static_cast<int32_t>(wideArgv.size()), wideArgv.data());
            }));
  const wstringEx line = Kelu::SysStrToWStr(S("prog 'dir/caf\xE9' -x:\xC3\xA9"));
  EXPECT_EQ("dir/caf\xE9|-x:\xC3\xA9", Entries(parser, [&] { parser.ParseCmdLine(line, false); }));
}

class WideArgs : public ::testing::TestWithParam<const char*> {};

TEST_P(WideArgs, BecomeTheirExactSystemFormOrAreRefused) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale("WideArgsChild.DISABLED_BecomeTheirExactSystemForm",
                                         locale, &output, {{"KELU_TEST_LOCALE", locale.name}}))
      << output;
}

INSTANTIATE_TEST_SUITE_P(Locales, WideArgs, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
