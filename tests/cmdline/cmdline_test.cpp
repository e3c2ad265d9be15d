// The command-line parser: classification of entries and the lookups.
#include "cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/locales.h"
#include "common/text.h"

namespace {

using Kelu::CCmdLineParser;
using Kelu::CMDLINE_ENTRY;
using Kelu::stringEx;
using kelu_test::Str;

// The tool's settings: prefix "-", separators ":=", first index 1.
CCmdLineParser ToolParser(std::vector<const char*> args) {
  // With first index 1, entry 0 (the program name) is neither an option nor a parameter.
  CCmdLineParser parser("-", ":=", 1);
  parser.Parse(static_cast<int32_t>(args.size()), args.data());
  return parser;
}

TEST(CmdLine, OptionsAndParametersOfTheToolsCommandLine) {
  // Entry 1 splits at its first separator into the name "logfile" and the value "run.log".
  const CCmdLineParser p = ToolParser({"prog", "-logfile:run.log", "*.txt"});
  EXPECT_TRUE(p.IsOption(1));
  EXPECT_EQ("logfile", Str(p.GetOptionName(1)));
  EXPECT_EQ("run.log", Str(p.GetOptionValue(1u)));
  EXPECT_TRUE(p.IsParam(2));
  EXPECT_EQ("*.txt", Str(p.GetParam(0)));
  // Asking for a parameter past the last one gives an empty string.
  EXPECT_EQ("", Str(p.GetParam(1)));
  // FindOption and GetOptionValue ignore case, while the Exact forms compare case and so miss
  // "LOGFILE" and "LogFile".
  EXPECT_EQ(1, p.FindOption("LOGFILE", 0));
  EXPECT_EQ(-1, p.FindOptionExact("LOGFILE", 0));
  EXPECT_EQ(1, p.FindOptionExact("logfile", 0));
  EXPECT_EQ("run.log", Str(p.GetOptionValue("LogFile", 0)));
  EXPECT_EQ("", Str(p.GetOptionValueExact("LogFile", 0)));
  // The entry count includes the program name, so three entries hold one option and one parameter.
  EXPECT_EQ(3u, p.GetEntryCount());
  EXPECT_EQ(1u, p.GetOptionCount());
  EXPECT_EQ(1u, p.GetParamCount());
}

TEST(CmdLine, RepeatedOptionsAreCountedAndFoundByOccurrence) {
  const CCmdLineParser p = ToolParser({"prog", "-d=1", "x", "-D:2", "-d"});
  // Ignoring case, "-d=1", "-D:2" and "-d" make 3. The exact count skips "-D:2".
  EXPECT_EQ(3u, p.CountOption("d"));
  EXPECT_EQ(2u, p.CountOptionExact("d"));
  // The second argument picks the occurrence, counted from 0, and the entry index is returned.
  // Occurrence 1 is "-D:2" at index 3, and occurrence 3 or -1 gives -1.
  EXPECT_EQ(1, p.FindOption("d", 0));
  EXPECT_EQ(3, p.FindOption("d", 1));
  EXPECT_EQ(4, p.FindOption("d", 2));
  EXPECT_EQ(-1, p.FindOption("d", 3));
  EXPECT_EQ(-1, p.FindOption("d", -1));
  // The exact search skips "-D", so its second "d" is "-d" at index 4.
  EXPECT_EQ(4, p.FindOptionExact("d", 1));
  EXPECT_EQ("1", Str(p.GetOptionValue("d", 0)));
  EXPECT_EQ("2", Str(p.GetOptionValue("d", 1)));
  // An empty name matches no option.
  EXPECT_EQ(-1, p.FindOption("", 0));
  EXPECT_EQ(0u, p.CountOption(""));
  EXPECT_EQ("", Str(p.GetOptionValue("", 0)));
}

// Under Turkish locales the C library's tolower leaves "I" alone (UTF-8) or
// makes it a dotless i (0xFD in ISO-8859-9), and folds 0xDD, a capital I with
// a dot, to "i": names ignore the case of ASCII letters only.
TEST(CmdLine, OptionNamesFoldAsciiLettersOnlyUnderTurkishLocales) {
  const int built = kelu_test::ForEachBuiltLocale(
      "tr_TR", {"UTF-8", "ISO-8859-9"}, [](const std::string& folder, const std::string& charmap) {
        // Running in a forked child keeps LOCPATH and the Turkish locale out of this process. The
        // codes 2 to 4 mark a failed setup step, and 10+i marks check i.
        const int status = kelu_test::RunInForkedChild([&] {
          if (setenv("LOCPATH", folder.c_str(), 1) != 0) return 2;
          if (setlocale(LC_ALL, ("tr_TR." + charmap).c_str()) == nullptr) return 3;
          // If tolower folds "I" to "i" as in ASCII, the locale is not behaving as Turkish and the
          // case proves nothing.
          if (tolower('I') == 'i') return 4;  // not the Turkish case
          const CCmdLineParser p =
              ToolParser({"prog", "-logfile:run.log", "-PRIORITY:Idle", "-\xDD:dotted", "-I:y"});
          // "i" must find "-I" by ASCII folding alone, 0xFD must not match "I", and 0xDD must
          // match only itself and never count as "i".
          const bool holds[] = {
              Str(p.GetOptionValue("LOGFILE", 0)) == "run.log",
              p.FindOption("priority", 0) == 2,
              p.CountOption("Priority") == 1,
              Str(p.GetOptionValue("i", 0)) == "y",
              p.CountOption("i") == 1,
              p.FindOption("\xFD", 0) == -1,
              p.FindOption("\xDD", 0) == 3,
          };
          for (size_t i = 0; i < sizeof(holds) / sizeof(holds[0]); ++i) {
            if (!holds[i]) return 10 + static_cast<int>(i);
          }
          return 0;
        });
        EXPECT_EQ(0, status) << "tr_TR." << charmap;
      });
  // When no Turkish locale could be built, the test is skipped rather than passed.
  if (built == 0) GTEST_SKIP() << "localedef or the sources of tr_TR are missing";
}

// Every accessor takes an argument for the same thing: an option is counted,
// answered by IsOption and passed over by GetParam, whatever its name (an
// option with an empty name, "-:x", is still an option, found by no name).
TEST(CmdLine, ClassificationOfSingleArguments) {
  struct Case {
    const char* arg;
    bool option;
    const char* name;
    const char* value;
  } const kCases[] = {
      {"-", false, "", ""},
      {"", false, "", ""},
      {"-s", true, "s", ""},
      {"-s:", true, "s", ""},
      {"-:x", true, "", "x"},
      {"-=x", true, "", "x"},
      {"-:", true, "", ""},
      {"-=", true, "", ""},
      {"-:=", true, "", "="},
      {"-define:a=b", true, "define", "a=b"},
      {"--verbose", true, "-verbose", ""},
      {"--", true, "-", ""},
      {"-MixedCase=V", true, "MixedCase", "V"},
      {"plain", false, "", ""},
  };
  // Each argument sits at entry 1 between the program name and two files, so the count, name,
  // value and the walk of the parameters all judge the same entry.
  for (const Case& c : kCases) {
    const CCmdLineParser p = ToolParser({"prog", c.arg, "file1", "file2"});
    EXPECT_EQ(c.option ? 1u : 0u, p.GetOptionCount()) << c.arg;
    // A parameter has an empty option name and value. "--verbose" loses only one prefix character,
    // and "-:=" splits at the first separator, leaving "=" as the value.
    EXPECT_EQ(c.name, Str(p.GetOptionName(1))) << c.arg;
    EXPECT_EQ(c.value, Str(p.GetOptionValue(1u))) << c.arg;
    EXPECT_EQ(c.option, p.IsOption(1)) << c.arg;
    EXPECT_EQ(!c.option, p.IsParam(1)) << c.arg;
    // The count and the walk of the parameters agree.
    const std::vector<std::string> params =
        c.option ? std::vector<std::string>{"file1", "file2"}
                 : std::vector<std::string>{c.arg, "file1", "file2"};
    ASSERT_EQ(params.size(), p.GetParamCount()) << c.arg;
    for (uint32_t k = 0; k < params.size(); ++k) EXPECT_EQ(params[k], Str(p.GetParam(k))) << c.arg;
    // One index past the last parameter gives an empty string.
    EXPECT_EQ("", Str(p.GetParam(static_cast<uint32_t>(params.size())))) << c.arg;
  }
}

// Whatever the sets, a parameter is what is not an option: the count, IsParam
// and the walk of GetParam agree on every entry.
TEST(CmdLine, ParameterCountAndWalkAgreeForAnySets) {
  struct Case {
    const char* prefixes;
    const char* separators;
    uint32_t first;
  } const kCases[] = {
      {"-", ":=", 1}, {"-/", "=", 1}, {"-", "-", 1}, {"-=", "=", 0},
      {"-", "", 1},   {"", ":", 1},   {"-", ":", 9},
  };
  const std::vector<stringEx> args = {"prog", "-=x", "-", "--", "-:", "=y", "/=", "-a", "b", ""};
  for (const Case& c : kCases) {
    CCmdLineParser p(c.prefixes, c.separators, c.first);
    p.Parse(args);
    std::vector<std::string> walked;
    uint32_t options = 0;
    for (uint32_t i = 0; i < args.size(); ++i) {
      // Each entry is at most one of the two, and exactly one from the first index on.
      EXPECT_FALSE(p.IsParam(i) && p.IsOption(i)) << c.prefixes << " " << i;
      EXPECT_EQ(i >= c.first, p.IsParam(i) || p.IsOption(i)) << c.prefixes << " " << i;
      if (p.IsParam(i)) walked.push_back(Str(args[i]));
      if (p.IsOption(i)) ++options;
    }
    EXPECT_EQ(options, p.GetOptionCount()) << c.prefixes;
    ASSERT_EQ(walked.size(), p.GetParamCount()) << c.prefixes;
    for (uint32_t k = 0; k < walked.size(); ++k) EXPECT_EQ(walked[k], Str(p.GetParam(k)));
  }
}

TEST(CmdLine, EntriesBeforeTheFirstIndexAreNeither) {
  CCmdLineParser p = ToolParser({"-prog", "a"});
  EXPECT_FALSE(p.IsOption(0));
  EXPECT_FALSE(p.IsParam(0));
  EXPECT_EQ("", Str(p.GetOptionName(0)));
  // GetParam counts parameters, not entries, so parameter 0 is "a" at entry 1.
  EXPECT_EQ("a", Str(p.GetParam(0)));
  EXPECT_FALSE(p.IsParam(2));

  // Changing the first index reclassifies the stored entries without a new parse, so "-prog"
  // becomes option "prog".
  EXPECT_TRUE(p.SetFirstIndex(0));
  EXPECT_TRUE(p.IsOption(0));
  EXPECT_EQ("prog", Str(p.GetOptionName(0)));
  EXPECT_EQ(1u, p.GetOptionCount());

  // With "+" as the only prefix, "-prog" turns into a parameter, and both entries count.
  EXPECT_TRUE(p.SetOptionChars("+", ":", 0));
  EXPECT_TRUE(p.IsParam(0));
  EXPECT_EQ("-prog", Str(p.GetParam(0)));
  EXPECT_EQ(2u, p.GetParamCount());
}

TEST(CmdLine, EmptySetsMakeEverythingAParameterOrStopNamesAtTheEnd) {
  CCmdLineParser p = ToolParser({"prog", "-a:b"});
  // With no prefixes, nothing is an option.
  EXPECT_TRUE(p.SetOptionChars("", ":"));
  EXPECT_TRUE(p.IsParam(1));
  EXPECT_EQ(0u, p.GetOptionCount());
  // With no separators, the whole text after the prefix is the name, ":" included, and the value
  // is empty.
  EXPECT_TRUE(p.SetOptionChars("-", ""));
  EXPECT_EQ("a:b", Str(p.GetOptionName(1)));
  EXPECT_EQ("", Str(p.GetOptionValue(1u)));
}

TEST(CmdLine, EmptyInputsGiveFalseAndNoEntries) {
  CCmdLineParser p = ToolParser({"prog", "x"});
  // A failed parse also drops the two entries from the earlier parse.
  EXPECT_FALSE(p.Parse(0, static_cast<const char* const*>(nullptr)));
  EXPECT_EQ(0u, p.GetEntryCount());
  EXPECT_FALSE(p.Parse(std::vector<stringEx>()));
  EXPECT_FALSE(p.ParseCmdLine("", false));
  EXPECT_EQ(0u, p.GetEntryCount());
  // With no entries, setting the first index still succeeds.
  EXPECT_TRUE(p.SetFirstIndex(0));
}

TEST(CmdLine, ParseOfAListAndGetEntries) {
  CCmdLineParser p("-/", "=", 1);
  EXPECT_TRUE(p.Parse(std::vector<stringEx>{"prog", "/opt=v", "p1", "-x"}));
  std::vector<CMDLINE_ENTRY> out(1);
  // GetEntries replaces the vector's contents (size 1 becomes 4), yet it returns 3.
  EXPECT_EQ(3u, p.GetEntries(out));
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ("/opt=v", Str(out[1].Raw));
  EXPECT_EQ("opt", Str(out[1].OptionName));
  EXPECT_EQ("v", Str(out[1].OptionValue));
  EXPECT_EQ("p1", Str(out[2].Raw));
  EXPECT_EQ("x", Str(out[3].OptionName));
}

TEST(CmdLine, WideArgumentsAreConvertedToNarrowText) {
  CCmdLineParser p("-", ":=", 1);
  const wchar_t* const argv[] = {L"prog", L"-log:a.txt", L"x y"};
  // Wide arguments are stored as narrow text, so the narrow lookups find them.
  EXPECT_TRUE(p.Parse(3, argv));
  EXPECT_EQ("a.txt", Str(p.GetOptionValue("log", 0)));
  EXPECT_EQ("x y", Str(p.GetParam(0)));
  EXPECT_TRUE(p.Parse(std::vector<Kelu::wstringEx>{L"prog", L"p"}));
  EXPECT_EQ("p", Str(p.GetParam(0)));
  EXPECT_FALSE(p.Parse(0, static_cast<const wchar_t* const*>(nullptr)));
  EXPECT_TRUE(p.ParseCmdLine(Kelu::wstringEx(L"prog \"a b\" -s"), false));
  EXPECT_EQ("a b", Str(p.GetParam(0)));
  // "-s" is entry 2 and is found by "S" because the search ignores case.
  EXPECT_EQ(2, p.FindOption("S", 0));
}

}  // namespace
