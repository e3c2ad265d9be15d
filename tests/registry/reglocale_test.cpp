// What the store keeps never depends on the locale: a process started under
// the C locale, or with no environment at all, writes the same image and the
// same four text forms as one under UTF-8, and reads theirs back byte for
// byte. The library reads the encoding once per process, so each locale runs
// in a child started afresh with that environment. Nor does what the store
// finds: a program that switches to a single-byte locale finds every name
// it stored before, and keeps names apart that only such a locale folds; a
// case-blind search folds names as the lookup does, also where the locale
// folds "I" otherwise; and numbers are written and read in the C locale's
// form where the locale writes a decimal comma.
#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TextConv/sysconv.h"
#include "common/fresh.h"
#include "common/locales.h"
#include "regex/regex.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "registry/regtext_test_util.h"
#include "registry/rowcodec.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::S;

using reg_test::ReadFile;
using reg_test::WriteFile;

// The folder a parent shares with its children: named after the parent.
std::string SharedDir(pid_t parent) { return "/tmp/kelu-reglocale-" + std::to_string(parent); }

// Names and texts outside ASCII, two names that differ only there, and bytes
// that no encoding reads as text.
CFakeRegistry Sample() {
  CFakeRegistry store = NewStore();
  store.WriteValue("caf\xC3\xA9", stringEx("one"), false);
  store.WriteValue("caf\xC3\xA8", stringEx("two"), false);
  store.WriteValue("bad \xFF\xFE", stringEx("\xC0\xAF \xFF"), false);
  store.WriteValue("path", stringEx("%HOME%/\xC3\xA9t\xC3\xA9"), true);
  store.WriteValue("list", std::vector<stringEx>{S("\xC3\xBC"), S("\xFF"), S("x")});
  CFakeRegistry user = store.GainSubkey("users\\j\xC3\xBCrgen");
  user.WriteValue("\xE2\x82\xAC", stringEx("\xE2\x82\xAC 5"), false);
  user.WriteValue("n", uint32_t(7));
  reg_test::FixStamps(store, 1);
  return store;
}

// Loads an image held in bytes.
void Load(CFakeRegistry& store, const std::string& bytes) {
  store.Open(static_cast<const void*>(bytes.data()), bytes.size());
}

std::string ImageOf(CFakeRegistry store) {
  byteEx image;
  store.Save(image);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// The shared folder, removed with everything in it.
struct Folder {
  explicit Folder(const std::string& p) : path(p) { made = mkdir(p.c_str(), 0700) == 0; }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
  bool made;
};

// A locale for forked children: built from the system's sources with
// localedef into a folder (given to the children as LOCPATH), or else the
// system's own copy. ISO-8859-9 and the Turkish UTF-8 locale fold "I" and
// "i" otherwise than ASCII; the German and Turkish ones write a decimal
// comma.
struct TestLocale {
  const char* source;   // localedef -i
  const char* charmap;  // localedef -f
  std::string name;     // for setlocale
  std::string locpath;  // empty: the system's locales
};

// Makes locale usable from folder; false when it can be had neither way.
bool Provide(TestLocale& locale, const std::string& folder) {
  locale.name = std::string(locale.source) + "." + locale.charmap;
  locale.locpath.clear();
  if (kelu_test::BuildLocale(locale.source, locale.charmap, folder)) {
    locale.locpath = folder;
    return true;
  }
  const TestLocale& probe = locale;
  return reg_test::RunChild(60, [&probe] {
           return setlocale(LC_ALL, probe.name.c_str()) != nullptr ? 0 : 1;
         }) == 0;
}

// In a child: switches the whole process to locale.
bool Enter(const TestLocale& locale) {
  if (!locale.locpath.empty() && setenv("LOCPATH", locale.locpath.c_str(), 1) != 0) return false;
  return setlocale(LC_ALL, locale.name.c_str()) != nullptr;
}

// The locales of names (source, charmap) that can be had, built where
// kelu_test::LocaleFolder says (own: the test's folder); missing gets the
// names of the others.
std::vector<TestLocale> Locales(const std::vector<std::pair<const char*, const char*>>& names,
                                const std::string& own, std::string& missing) {
  const std::string folder = kelu_test::LocaleFolder(own);
  std::vector<TestLocale> out;
  for (const auto& n : names) {
    TestLocale locale{n.first, n.second, std::string(), std::string()};
    if (Provide(locale, folder)) {
      out.push_back(locale);
    } else {
      missing += " " + locale.name;
    }
  }
  return out;
}

TEST(RegLocale, WhatIsStoredIsTheSameBytesInEveryLocale) {
  const Folder folder(SharedDir(getpid()));
  ASSERT_TRUE(folder.made);
  const std::string& dir = folder.path;
  CFakeRegistry sample = Sample();
  const std::string image = ImageOf(sample);
  // The files of a UTF-8 session, for the children to read.
  WriteFile(dir + "/session.bin", image);
  for (const reg_test::Form& form : reg_test::TextForms()) {
    WriteFile(dir + "/session." + form.name, form.exportAll(sample));
  }
  // Each child's whole environment, but for the sanitizers' options.
  const std::vector<kelu_test::EnvSettings> kEnvironments = {
      {{"LC_ALL", "C"}}, {}, {{"LANG", "POSIX"}}, {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}};
  for (const kelu_test::EnvSettings& env : kEnvironments) {
    const std::string what = env.empty() ? "no environment" : env[0].first + "=" + env[0].second;
    std::string output;
    const int status = kelu_test::RunTestWithEnv("RegLocale.DISABLED_InAChild",
                                                 kelu_test::FreshEnv{false, {}, env}, &output);
    ASSERT_EQ(0, status) << what << ":\n" << output;
    // The child wrote the same bytes as this UTF-8 process.
    EXPECT_TRUE(image == ReadFile(dir + "/child.bin")) << what;
    for (const reg_test::Form& form : reg_test::TextForms()) {
      EXPECT_TRUE(form.exportAll(sample) == ReadFile(dir + "/child." + form.name))
          << what << ", " << form.name;
    }
    // The session's store, changed in one unrelated value and flushed by
    // the child, keeps every name.
    CFakeRegistry flushed = NewStore();
    Load(flushed, ReadFile(dir + "/flushed.bin"));
    CFakeRegistry expected = Sample();
    expected.WriteValue("other", uint32_t(2));
    EXPECT_TRUE(flushed.IsEqual(expected, true)) << what;
    EXPECT_TRUE(flushed.IsSubkeyExist("users\\j\xC3\xBCrgen")) << what;
  }
}

// Run by the test above in a child started under another locale.
TEST(RegLocale, DISABLED_InAChild) {
  const std::string dir = SharedDir(getppid());
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;  // not started by the parent
  ASSERT_FALSE(Kelu::IsSysDefaultUTF8()) << Kelu::GetSysDefaultEncName().c_str();
  CFakeRegistry sample = Sample();
  EXPECT_EQ(5u, sample.GetValueCount());
  const std::string image = ImageOf(sample);
  WriteFile(dir + "/child.bin", image);
  CFakeRegistry back = NewStore();
  Load(back, image);
  EXPECT_TRUE(back.IsEqual(sample, true));
  EXPECT_EQ("\xC0\xAF \xFF", reg_test::Text(back, "bad \xFF\xFE"));
  // The session's image and texts read the same here.
  CFakeRegistry session = NewStore();
  Load(session, ReadFile(dir + "/session.bin"));
  EXPECT_TRUE(session.IsEqual(sample, true));
  for (const reg_test::Form& form : reg_test::TextForms()) {
    WriteFile(dir + "/child." + form.name, form.exportAll(sample));
    CFakeRegistry imported = NewStore();
    form.importAll(imported, ReadFile(dir + "/session." + form.name));
    EXPECT_TRUE(imported.IsEqual(sample, true)) << form.name;
  }
  // A program that keeps its settings in the session's file changes one
  // value and flushes.
  const std::string flushed = dir + "/flushed.bin";
  WriteFile(flushed, ReadFile(dir + "/session.bin"));
  CFakeRegistry settings = NewStore();
  settings.Open(stringEx(flushed.c_str()), 0);
  settings.WriteValue("other", uint32_t(2));
  settings.Flush();
}

// The order of names is the one the C and UTF-8 locales gave before (the
// image keeps its entries in that order): each pair of one-byte names, and
// of names with a common head, compares as the locale's case-blind order did.
TEST(RegLocale, TheNameOrderIsTheOneOfTheCAndUtf8Locales) {
  const int status = reg_test::RunChild(60, [] {
    for (const char* locale : {"C", "C.UTF-8"}) {
      if (setlocale(LC_ALL, locale) == nullptr) continue;
      for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
          const char x[] = {'k', static_cast<char>(a)};
          const char y[] = {'k', static_cast<char>(b), 'z'};
          for (size_t yn : {size_t(1), size_t(2), size_t(3)}) {
            const stringEx nx(x, sizeof x);
            const stringEx ny(y, yn);
            if (Kelu::RegNameLess::Compare(nx, ny) != nx.compare_nocase(ny)) {
              fprintf(stderr, "%s: 0x%X against 0x%X (%zu)\n", locale, a, b, yn);
              return 1;
            }
          }
        }
      }
    }
    setlocale(LC_ALL, "C");
    return 0;
  });
  EXPECT_EQ(0, status);
}

// The order of long names is the same byte by byte order, wherever in the
// name the first difference sits and whatever case the common head is
// spelled in: each name of up to 20 bytes against the same name with one
// byte changed and its head in the other case.
TEST(RegLocale, LongNamesCompareByTheirFirstFoldedDifference) {
  // The order itself, one byte at a time.
  const auto reference = [](const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
      return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<signed char>(c);
    };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  };
  const char kBytes[] = {'a', 'A', 'z', 'Z', '_', '0', '\x7f', '\x80', '\xc3', '\xff', '\0', '@'};
  const std::string head = "Level1_Key2_Node3_Te";
  for (size_t length = 1; length <= head.size(); ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char x : kBytes) {
        for (char y : kBytes) {
          std::string a = head.substr(0, length);
          std::string b = a;
          for (size_t i = 0; i < at; ++i) {
            if (b[i] >= 'a' && b[i] <= 'z') b[i] = static_cast<char>(b[i] - ('a' - 'A'));
          }
          a[at] = x;
          b[at] = y;
          for (size_t bn : {length, length - at}) {
            const std::string bb = b.substr(0, bn);
            ASSERT_EQ(reference(a, bb),
                      Kelu::RegNameLess::Compare(stringEx(a.data(), a.size()),
                                                 stringEx(bb.data(), bb.size())))
                << a << " / " << bb;
          }
        }
      }
    }
  }
}

// Names differing only in a byte at or above 0x80, one per such byte.
stringEx HighName(int byte) {
  const char name[] = {'n', static_cast<char>(byte)};
  return stringEx(name, sizeof name);
}

// 0 when every high name of store holds its own value and subkey; else the
// first byte whose name does not.
int FirstLost(CFakeRegistry& store) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    uint32_t value = 0;
    store.ReadValue(HighName(b), value, uint32_t(0));
    uint32_t below = 0;
    if (store.IsSubkeyExist(HighName(b))) {
      store.ReadSubkeyValue(HighName(b), "b", below, uint32_t(0));
    }
    if (value != static_cast<uint32_t>(b) || below != static_cast<uint32_t>(b)) return b;
  }
  return 0;
}

void WriteHighNames(CFakeRegistry& store) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    store.WriteValue(HighName(b), static_cast<uint32_t>(b));
    store.GainSubkey(HighName(b)).WriteValue("b", static_cast<uint32_t>(b));
  }
}

TEST(RegLocale, WhatTheStoreFindsIsTheSameUnderASingleByteLocale) {
  // A Latin-1 locale folds "\xC9" (E acute) to "\xE9" (e acute); built from
  // the system's sources.
  const kelu_test::TestLocale latin1("Latin1");
  if (!latin1.available) GTEST_SKIP() << latin1.why;
  const std::string locpath = latin1.locpath;
  const int status = reg_test::RunChild(60, [&locpath] {
    if (setenv("LOCPATH", locpath.c_str(), 1) != 0) return 3;
    const char* latin1 = "en_US.ISO-8859-1";
    // Through a volatile: GCC takes tolower of a constant outside A-Z to be
    // that constant, as in the C locale, and would never ask this one.
    volatile int eAcute = 0xC9;
    if (setlocale(LC_ALL, latin1) == nullptr || tolower(eAcute) != 0xE9) return 4;
    // A store built under the C locale, then read under Latin-1.
    setlocale(LC_ALL, "C");
    CFakeRegistry built = NewStore();
    WriteHighNames(built);
    byteEx image;
    built.Save(image);
    setlocale(LC_ALL, latin1);
    int lost = FirstLost(built);
    if (lost != 0) {
      fprintf(stderr, "built under C, read under Latin-1: 0x%X lost\n", lost);
      return 10;
    }
    // Built under Latin-1: no two names collapse into one.
    CFakeRegistry fresh = NewStore();
    WriteHighNames(fresh);
    if (fresh.GetValueCount() != 128 || fresh.GetSubkeyCount() != 128) return 11;
    if ((lost = FirstLost(fresh)) != 0) {
      fprintf(stderr, "built under Latin-1: 0x%X lost\n", lost);
      return 12;
    }
    // The image written under C loads whole, and the same, here.
    CFakeRegistry loaded = NewStore();
    loaded.Open(image);
    if (FirstLost(loaded) != 0 || !loaded.IsEqual(built, true) || !fresh.IsEqual(built, true)) {
      return 13;
    }
    // Names only this locale folds are different names.
    CFakeRegistry upper = NewStore();
    CFakeRegistry lower = NewStore();
    upper.WriteValue("\xC9", uint32_t(1));
    lower.WriteValue("\xE9", uint32_t(1));
    if (upper.IsEqual(lower, true)) return 14;
    // ASCII letters still fold.
    CFakeRegistry mixed = NewStore();
    mixed.WriteValue("Name", uint32_t(1));
    mixed.WriteValue("nAME", uint32_t(2));
    if (mixed.GetValueCount() != 1 || !mixed.IsValueExist("NAME")) return 15;
    return 0;
  });
  EXPECT_EQ(0, status);
}

// FLOAT values as every form writes them.
CFakeRegistry Floats() {
  CFakeRegistry store = NewStore();
  store.WriteValue("half", 2.5);
  store.WriteValue("big", 1234567.0);
  store.WriteValue("small", -0.000125);
  store.WriteValue("pi", 3.14159265);
  store.WriteValue("huge", 1e300);
  store.WriteValue("list", std::vector<stringEx>{S("1,5"), S("2.5")});
  store.GainSubkey("sub").WriteValue("f", 0.75);
  return store;
}

// Where the locale writes "2,5", every form still writes "2.5" and
// "1.23457e+06", the bytes the C locale gives, and reads them back as the C
// locale does: an export made under any locale reads back equal.
TEST(RegLocale, FloatsAreWrittenAndReadInTheCFormUnderEveryLocale) {
  const Folder folder(SharedDir(getpid()) + "-floats");
  ASSERT_TRUE(folder.made);
  std::string missing;
  const std::vector<TestLocale> locales = Locales(
      {{"de_DE", "UTF-8"}, {"tr_TR", "UTF-8"}, {"tr_TR", "ISO-8859-9"}}, folder.path, missing);
  if (locales.empty()) GTEST_SKIP() << "localedef or the sources of" << missing << " are missing";
  if (!missing.empty()) printf("not built, left out:%s\n", missing.c_str());
  CFakeRegistry store = Floats();
  // This process runs under the C locale.
  std::vector<std::string> texts;
  std::vector<CFakeRegistry> expected;
  for (const reg_test::Form& form : reg_test::TextForms()) {
    texts.push_back(form.exportAll(store));
    ASSERT_NE(std::string::npos, texts.back().find("1.23457e+06")) << texts.back();
    expected.push_back(NewStore());
    form.importAll(expected.back(), texts.back());
    double half = 0;
    expected.back().ReadValue("half", half);
    ASSERT_EQ(2.5, half) << form.name;
  }
  for (const TestLocale& locale : locales) {
    const int status = reg_test::RunChild(60, [&] {
      if (!Enter(locale)) return 2;
      if (strcmp(localeconv()->decimal_point, ",") != 0) return 3;
      for (size_t i = 0; i < reg_test::TextForms().size(); ++i) {
        const reg_test::Form& form = reg_test::TextForms()[i];
        const std::string text = form.exportAll(store);
        if (text != texts[i]) {
          fprintf(stderr, "%s wrote:\n%s\n", form.name, text.c_str());
          return 10 + static_cast<int>(i);
        }
        CFakeRegistry back = NewStore();
        form.importAll(back, texts[i]);
        if (!back.IsEqual(expected[i], true)) return 20 + static_cast<int>(i);
      }
      return 0;
    });
    EXPECT_EQ(0, status) << locale.name;
  }
}

// What every case-blind search of store finds, as one text.
std::string SearchResults(CFakeRegistry& store) {
  std::string out;
  const auto add = [&out](const char* what, const std::vector<stringEx>& found) {
    out += what;
    for (const stringEx& f : found) out += " [" + reg_test::Str(f) + "]";
    out += "\n";
  };
  const auto addValues = [&out](const char* what, const CFakeRegistry::ValueList& found) {
    out += what;
    for (const auto& f : found) {
      out += " [" + reg_test::Str(f.first) + reg_test::Str(f.second) + "]";
    }
    out += "\n";
  };
  std::vector<stringEx> found;
  store.FindSubkeys(found, "DIR", true, true, true);
  add("whole DIR:", found);
  found.clear();
  store.FindSubkeys(found, "I", true, true, false);
  add("substring I:", found);
  found.clear();
  store.FindSubkeys(found, "i", true, true, false);
  add("substring i:", found);
  found.clear();
  store.FindSubkeysWildCard(found, "D?R", true, true);
  add("wildcard D?R:", found);
  found.clear();
  store.FindSubkeysWildCard(found, "*I?", true, true);
  add("wildcard *I?:", found);
  found.clear();
  store.FindSubkeysRegEx(found, "^d[I]r$", true, true, Kelu::RX_EXTENDED, false);
  add("regex ^d[I]r$:", found);
  found.clear();
  store.FindSubkeysRegEx(found, "I", true, true, Kelu::RX_EXTENDED, false);
  add("regex I:", found);
  CFakeRegistry::ValueList values;
  store.FindValues(values, "INDEX", -1, true, true, true);
  addValues("values whole INDEX:", values);
  values.clear();
  store.FindValues(values, "dE", -1, true, true, false);
  addValues("values substring dE:", values);
  values.clear();
  store.FindValuesWildCard(values, "iN*", -1, true, true);
  addValues("values wildcard iN*:", values);
  values.clear();
  store.FindValuesRegEx(values, "^in(d|D)EX$", -1, true, true, Kelu::RX_EXTENDED, false);
  addValues("values regex:", values);
  return out;
}

// Names with the letters Turkish folds otherwise than ASCII, and one made of
// the ISO-8859-9 capital I with a dot (0xDD), which that locale folds to "i"
// but the store keeps as a name of its own.
CFakeRegistry TurkishNames() {
  CFakeRegistry store = NewStore();
  for (const char* name : {"Dir", "bin", "\xDD", "TMP"}) {
    store.GainSubkey(name).WriteValue("Index", uint32_t(1));
  }
  store.WriteValue("\xDD", uint32_t(2));
  store.WriteValue("INDEX", uint32_t(3));
  return store;
}

// Under a Turkish locale "I" and "i" are not each other's case (in ISO-8859-9
// "i" goes up to 0xDD): the case-blind searches fold names as the lookup and
// the name order do, ASCII letters only, so "DIR" finds "Dir" as
// IsSubkeyExist does, and "i" never finds the name 0xDD. Type keywords
// written in lower case are read as under the C locale.
TEST(RegLocale, CaseBlindSearchesFoldNamesAsTheLookupDoesInTurkishLocales) {
  const Folder folder(SharedDir(getpid()) + "-turkish");
  ASSERT_TRUE(folder.made);
  std::string missing;
  const std::vector<TestLocale> locales =
      Locales({{"tr_TR", "UTF-8"}, {"tr_TR", "ISO-8859-9"}}, folder.path, missing);
  if (locales.empty()) GTEST_SKIP() << "localedef or the sources of" << missing << " are missing";
  if (!missing.empty()) printf("not built, left out:%s\n", missing.c_str());
  CFakeRegistry store = TurkishNames();
  const std::string expected = SearchResults(store);
  EXPECT_EQ(
      "whole DIR: [Dir]\n"
      "substring I: [bin] [Dir]\n"
      "substring i: [bin] [Dir]\n"
      "wildcard D?R: [Dir]\n"
      "wildcard *I?: [bin] [Dir]\n"
      "regex ^d[I]r$: [Dir]\n"
      "regex I: [bin] [Dir]\n"
      "values whole INDEX: [INDEX] [\xDD\\Index] [bin\\Index] [Dir\\Index] [TMP\\Index]\n"
      "values substring dE: [INDEX] [\xDD\\Index] [bin\\Index] [Dir\\Index] [TMP\\Index]\n"
      "values wildcard iN*: [INDEX] [\xDD\\Index] [bin\\Index] [Dir\\Index] [TMP\\Index]\n"
      "values regex: [INDEX] [\xDD\\Index] [bin\\Index] [Dir\\Index] [TMP\\Index]\n",
      expected);
  for (const TestLocale& locale : locales) {
    const int status = reg_test::RunChild(60, [&] {
      if (!Enter(locale)) return 2;
      if (toupper('i') == 'I') return 3;  // not the Turkish case
      if (!store.IsSubkeyExist("DIR")) return 4;
      const std::string found = SearchResults(store);
      if (found != expected) {
        fprintf(stderr, "%s", found.c_str());
        return 10;
      }
      // The searches' C locale stays with them: a match of the program's own
      // right after one, with the same pattern and flags, folds by the locale.
      std::vector<stringEx> dirs;
      store.FindSubkeysRegEx(dirs, "I", false, true, Kelu::RX_EXTENDED, false);
      if (dirs.size() != 2) return 11;
      if (stringEx("dir").regex_match(stringEx("I"), 0, 0, true, true, Kelu::RX_EXTENDED, 0, false,
                                      false, false)) {
        return 12;
      }
      // Keywords in lower case, as a text written by hand may have them.
      CFakeRegistry typed = NewStore();
      reg_test::TextSource ini("s:string=x\nd:dword=7\nl:string_set=a|b\nb:bool=yes\n");
      typed.ImportIni(ini, true, true, "\n");
      reg_test::TextSource csv(",c,string_exp,%x%\n,e,  blob ,0A");
      Kelu::CCsvParser reader;
      reader.Open(Kelu::CSharedHandle<Kelu::TDataSource>::Borrow(&csv), ',', '"', stringEx("\n"),
                  512);
      typed.ImportCsv(reader, true, true);
      if (typed.GetValueCount() != 6) return 20 + static_cast<int>(typed.GetValueCount());
      if (typed.GetValueType("s") != Kelu::T_STRING ||
          typed.GetValueType("l") != Kelu::T_STRING_SET ||
          typed.GetValueType("c") != Kelu::T_EXP_STR) {
        return 30;
      }
      return 0;
    });
    EXPECT_EQ(0, status) << locale.name;
  }
}

}  // namespace
