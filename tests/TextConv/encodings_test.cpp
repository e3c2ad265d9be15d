// The table of known encodings and its lookups.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <string>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/sysconv.h"
#include "TextConv/textconv.h"
#include "common/locales.h"

namespace {

using Kelu::EncInfo;
using Kelu::EncInfoCursor;
using Kelu::stringEx;
using Kelu::tconvExp;
using Kelu::TTextConv;
using kelu_test::S;
using kelu_test::Str;

// Names match without regard to ASCII case. A name starting with CP is read as a code page number:
// spaces, a sign and leading zeros may come before the digits, anything after them is ignored, no
// digits give 0, "-1" wraps to 4294967295 and a number too large gives 0xFFFFFFFF.
TEST(EncodingTable, EncToCPByNameAndByCPForm) {
  struct Case {
    const char* name;
    uint32_t codePage;
  } const kCases[] = {
      {"UTF-8", 65001},
      {"utf-8", 65001},
      {"Utf-8", 65001},
      {"ansi-latini", 1252},
      {"CP1252", 1252},
      {"cp1252", 1252},
      {"CP 1252", 1252},
      {"CP1252abc", 1252},
      {"CP99999", 99999},
      {"CP", 0},
      {"CPXYZ", 0},
      {"CP-1", 4294967295u},
      {"C", 20127},
      {"ASCII", 437},
      {"ANSI_X3.4-1968", 20127},
      {"ISO-8859-10", 28594},
      {"GB2312", 20936},
      {"BIG5-HKSCS:2004", 950},
      {"cP\t+00437", 437},
      {"CP99999999999999999999", 0xFFFFFFFFu},
  };
  // The number from a CP form need not belong to any table entry: CP99999 gives 99999 here, while
  // GetEncInfo refuses it.
  for (const Case& c : kCases) {
    EXPECT_EQ(c.codePage, TTextConv::EncToCP(stringEx(c.name))) << c.name;
  }
}

TEST(EncodingTableChild, DISABLED_NamesUnderTheProcessLocale) {
  // The locale name comes from the parent; asserting the Turkish case mapping makes sure the child
  // really runs under it.
  ASSERT_NE(nullptr, setlocale(LC_ALL, getenv("KELU_TEST_PROCESS_LOCALE")));
  ASSERT_NE('i', tolower('I'));  // the Turkish case
  kelu_test::Report("latin1", std::to_string(TTextConv::EncToCP(stringEx("iso-8859-1"))));
  kelu_test::Report("info", std::to_string(TTextConv::GetEncInfo(stringEx("iso-8859-9")).codePage));
  stringEx group;
  // group receives the name of the group the two encodings share when they are compatible.
  kelu_test::Report("group", Kelu::TTextConv::IsCharsetCompatible(stringEx("iso-8859-1"),
                                                                   stringEx("ANSI-LATINI"), &group)
                                 ? Str(group)
                                 : "none");
  // KELU_TEXTCONV_IGNORE_LIST names the back ends in lower case.
  kelu_test::Report("sys", kelu_test::BackEnd(Kelu::GetThreadSysConv()));
}

// Under Turkish locales the C library's tolower leaves "I" alone (UTF-8) or
// makes it a dotless i (ISO-8859-9): encoding names and the back ends' names
// fold ASCII letters only, so a program that selected such a locale finds
// "iso-8859-1" as every other does.
TEST(EncodingTable, NamesIgnoreTheCaseOfAsciiLettersUnderTurkishLocales) {
  // ForEachBuiltLocale calls the lambda once for each character map it could build into a folder
  // and returns how many it built.
  const int built = kelu_test::ForEachBuiltLocale(
      "tr_TR", {"UTF-8", "ISO-8859-9"}, [](const std::string& folder, const std::string& charmap) {
        SCOPED_TRACE(charmap);
        // LOCPATH lets the child find the locale built into folder; the locale variables are
        // emptied so only the child's setlocale chooses it, and the lower-case ignore list must
        // still remove every back end but the plain one.
        auto facts = kelu_test::RunChild(
            "EncodingTableChild.DISABLED_NamesUnderTheProcessLocale",
            {{"LOCPATH", folder},
             {"LSAN_OPTIONS", kelu_test::LocaleLeakOptions(folder)},
             {"KELU_TEST_PROCESS_LOCALE", "tr_TR." + charmap},
             {"LANG", ""},
             {"LC_ALL", ""},
             {"LC_CTYPE", ""},
             {"KELU_TEXTCONV_IGNORE_LIST", "iconv,icu,isoc"}});
        // The same results as under any other locale: iso-8859-1 is 28591 and iso-8859-9 is 28599.
        EXPECT_EQ("28591", facts["latin1"]);
        EXPECT_EQ("28599", facts["info"]);
        EXPECT_EQ("West European", facts["group"]);
        EXPECT_EQ("plain", facts["sys"]);
      });
  // The lambda's checks have already run for every locale that was built; the test is skipped only
  // when none could be.
  if (built == 0) GTEST_SKIP() << "localedef or the sources of tr_TR are missing";
}

// A name that is neither in the table nor a CP form throws code 1, and the message shows the name
// as given.
TEST(EncodingTable, EncToCPOfUnknownNameThrowsCode1) {
  try {
    TTextConv::EncToCP(stringEx("NO-SUCH-ENCODING"));
    FAIL() << "no exception";
  } catch (tconvExp& e) {
    EXPECT_EQ(1, e.code);
    EXPECT_EQ(
        "TTextConv::EncToCP - can't convert the encoding to codepage\n"
        "  corresponding mapping doesn't exist\n"
        "  encoding name = NO-SUCH-ENCODING",
        Str(e.message));
  }
}

// Where several names share a code page the first in case-insensitive order wins, as
// "ANSI_x3.4-1968" does over "C" for 20127; a code page with no entry gives "CP" and its decimal
// number.
TEST(EncodingTable, CPToEncGivesFirstNameInCaseInsensitiveOrder) {
  struct Case {
    uint32_t codePage;
    const char* name;
  } const kCases[] = {
      {1252, "ANSI-LatinI"},
      {28594, "ISO-8859-10"},
      {65001, "UTF-8"},
      {7, "CP7"},
      {4294967295u, "CP4294967295"},
      {850, "OEM-LatinI"},
      {874, "ANSI-Thai"},
      {949, "KSC"},
      {950, "BIG5"},
      {1200, "UCS-2"},
      {1201, "UCS-2BE"},
      {1254, "ANSI-Turkish"},
      {1258, "TCVN"},
      {10029, "MacCentralEurope"},
      {12000, "UCS-4"},
      {12001, "UCS-4BE"},
      {20127, "ANSI_x3.4-1968"},
      {20866, "KOI8"},
      {28591, "ISO-8859-1"},
      {50227, "ISO-2022-CN"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.name, Str(TTextConv::CPToEnc(c.codePage))) << c.codePage;
}

TEST(EncodingTable, NamesHandedOutAreTheCallersOwn) {
  // The returned name and the copied EncInfo are separate from the table: changing them leaves
  // later lookups as they were.
  stringEx name = TTextConv::CPToEnc(1252);
  name.append("-changed");
  EXPECT_EQ("ANSI-LatinI", Str(TTextConv::CPToEnc(1252)));
  EncInfo info = TTextConv::GetEncInfo(stringEx("ANSI-LatinI"));
  info.description.append("!");
  EXPECT_EQ("Latin I - ANSI", Str(TTextConv::GetEncInfo(stringEx("ANSI-LatinI")).description));
}

TEST(EncodingTable, GetEncInfoReadsRecordsAndCPForms) {
  // GetEncInfo returns a reference into the table, so equal addresses show that a CP form and a
  // name with the same code page reach one record, even with a space and leading zeros.
  const EncInfo& arabic = TTextConv::GetEncInfo(stringEx("iso-8859-6"));
  EXPECT_EQ(28596u, arabic.codePage);
  EXPECT_EQ("Arabic - ISO-8859-6", Str(arabic.description));
  EXPECT_TRUE(arabic.rightToLeft);
  EXPECT_EQ(&TTextConv::GetEncInfo(stringEx("ANSI-Hebrew")),
            &TTextConv::GetEncInfo(stringEx("cp1255")));
  EXPECT_EQ(&TTextConv::GetEncInfo(stringEx("ANSI-LatinI")),
            &TTextConv::GetEncInfo(stringEx("CP 01252")));
  struct Case {
    const char* name;
    const char* description;
  } const kCases[] = {
      {"C", "English - C Default"},
      {"ASCII", "English - ASCII (DOS OEM)"},
      {"ANSI_x3.4-1968", "English - ASCII (x3.4-1968)"},
      {"KOI8", "Russian - KOI8-R"},
      {"KSC", "Korean - Unified Hangeul Code"},
      {"OEM-MultlingualLatinI+EuroSymbol", "Multlingual Latin I + Euro symbol - OEM"},
      {"EBCDIC-Germany-273", "Germany (20273) - EBCDIC"},
      {"EBCDIC-Germany", "Germany-Euro - EBCDIC"},
      {"UCS-2LE", "Unicode - UCS-2 Little-Endian (BMP of ISO 10646)"},
      {"SHIFT_JIS", "Japanese - SHIFT-JIS"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.description, Str(TTextConv::GetEncInfo(stringEx(c.name)).description)) << c.name;
  }
}

TEST(EncodingTable, GetEncInfoOfUnknownCodePageThrowsCode2) {
  try {
    // cp99999 is a valid CP form but no record has that code page; the message gives the name in
    // its upper-case CP form.
    TTextConv::GetEncInfo(stringEx("cp99999"));
    FAIL() << "no exception";
  } catch (tconvExp& e) {
    EXPECT_EQ(2, e.code);
    EXPECT_EQ(
        "TTextConv::GetEncInfo - can't retrieve the encoding's infomation\n"
        "  encoding doesn't exist\n"
        "  encoding name = CP99999",
        Str(e.message));
  }
}

TEST(EncodingTable, WalkYields170EntriesInOrderThenRestarts) {
  EncInfoCursor cursor;
  stringEx name;
  EncInfo info;
  std::vector<std::string> names;
  std::vector<std::string> rightToLeft;
  // EnumEncInfo fills name and info and advances the cursor, returning false at the end; every
  // listed name must map back to its own code page.
  while (TTextConv::EnumEncInfo(cursor, name, info)) {
    names.push_back(Str(name));
    if (info.rightToLeft) rightToLeft.push_back(Str(name));
    EXPECT_EQ(info.codePage, TTextConv::EncToCP(name));
  }
  ASSERT_EQ(170u, names.size());
  EXPECT_EQ("ANSI-Arabic", names[0]);
  EXPECT_EQ("ANSI-Baltic", names[1]);
  EXPECT_EQ("ANSI-CentralEuropean", names[2]);
  EXPECT_EQ("VISCII", names[167]);
  EXPECT_EQ("Wang-Taiwan", names[168]);
  EXPECT_EQ("Wansung-Korean", names[169]);
  // Strict order also shows that the walk yields no name twice.
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_TRUE(Kelu::EncNameLess()(S(names[i - 1]), S(names[i]))) << names[i];
  }
  const std::vector<std::string> kRightToLeft = {
      "ANSI-Arabic",  "ANSI-Hebrew", "EBCDIC-Arabic", "EBCDIC-Hebrew", "ISO-8859-6", "ISO-8859-8",
      "ISO-8859-8-i", "MacArabic",   "MacHebrew",     "OEM-Arabic",    "OEM-Hebrew"};
  EXPECT_EQ(kRightToLeft, rightToLeft);
  // At the end the cursor is empty and name and info are cleared, so a further call starts again
  // from the first entry.
  EXPECT_TRUE(cursor.IsEmpty());
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(0u, info.codePage);
  EXPECT_TRUE(info.description.empty());
  ASSERT_TRUE(TTextConv::EnumEncInfo(cursor, name, info));
  EXPECT_EQ("ANSI-Arabic", Str(name));
}

TEST(EncodingTable, CopiesOfACursorShareOnePosition) {
  EncInfoCursor cursor;
  stringEx name;
  EncInfo info;
  ASSERT_TRUE(TTextConv::EnumEncInfo(cursor, name, info));
  // The copy shares the cursor's position instead of holding its own: advancing either one
  // advances both.
  EncInfoCursor copy = cursor;
  ASSERT_TRUE(TTextConv::EnumEncInfo(copy, name, info));
  EXPECT_EQ("ANSI-Baltic", Str(name));
  ASSERT_TRUE(TTextConv::EnumEncInfo(cursor, name, info));
  EXPECT_EQ("ANSI-CentralEuropean", Str(name));
}

}  // namespace
