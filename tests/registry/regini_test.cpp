#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "data/genericobj.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"
#include "registry/reg_test_util.h"
#include "registry/regtext_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::RegValueType;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Raw;
using reg_test::RecordingSink;
using reg_test::S;
using reg_test::Text;
using reg_test::Lit;
using reg_test::TextSource;

std::string Export(CFakeRegistry& key, bool recursive, const char* lb = "\n") {
  RecordingSink sink;
  key.ExportIni(sink, recursive, stringEx(lb));
  return sink.text;
}

void ImportInto(CFakeRegistry& key, const std::string& text, bool recursive = true,
                bool overwrite = true, const char* lb = "\n") {
  TextSource source(text);
  key.ImportIni(source, recursive, overwrite, stringEx(lb));
}

CFakeRegistry Import(const std::string& text, bool recursive = true, const char* lb = "\n") {
  CFakeRegistry key = NewStore();
  ImportInto(key, text, recursive, true, lb);
  return key;
}

std::string ValueNames(CFakeRegistry& key) {
  std::string names;
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  while (key.EnumValue(cursor, name)) names += "[" + reg_test::Str(name) + "]";
  return names;
}

TEST(RegIni, ExampleIsWrittenByteForByteOneWritePerLine) {
  CFakeRegistry key = NewStore();
  key.WriteValue("n", uint32_t(5));
  key.GainSubkey("a").WriteValue("s", stringEx("x"), false);
  RecordingSink sink;
  key.ExportIni(sink, true, "\n");
  EXPECT_EQ(sink.text, "n:DWORD=5\n\n[a]\ns:STRING=x\n");
  const std::vector<std::string> writes = {"", "n:DWORD=5\n", "\n[a]\n", "s:STRING=x\n"};
  EXPECT_EQ(sink.writes, writes);
  EXPECT_EQ(Export(key, true, "\r\n"), "n:DWORD=5\r\n\r\n[a]\r\ns:STRING=x\r\n");
  EXPECT_EQ(Export(key, false), "n:DWORD=5\n");
  EXPECT_EQ(Export(key, true, ""), "");
  CFakeRegistry empty = NewStore();
  EXPECT_EQ(Export(empty, true), "");
  empty.GainSubkey("p\\q");
  EXPECT_EQ(Export(empty, true), "\n[p]\n\n[p\\q]\n");
  // A first line that begins with a byte-order mark gets a second one, which
  // the reader drops.
  CFakeRegistry marked = NewStore();
  marked.WriteValue("\xEF\xBB\xBFn", uint32_t(1));
  EXPECT_EQ(Export(marked, true), "\xEF\xBB\xBF\xEF\xBB\xBFn:DWORD=1\n");
  EXPECT_TRUE(Import(Export(marked, true)).IsValueExist("\xEF\xBB\xBFn"));
}

TEST(RegIni, EscapesAndEveryType) {
  CFakeRegistry key = NewStore();
  const unsigned char blob[] = {0x0A, 0xFF};
  key.WriteValue("#x", stringEx("a\nb\r~"), false);
  key.WriteValue("a:b", stringEx("$V"), true);
  key.WriteValue("b", byteEx(blob, 2));
  key.WriteValue("d", uint32_t(4294967295u));
  key.WriteValue("f", 3.14159265);
  key.WriteValue("n", false);
  key.WriteValue("q", uint64_t(1) << 40);
  key.WriteValue("set", std::vector<stringEx>{stringEx("a|b"), stringEx("cd")});
  key.WriteValue("set1", std::vector<stringEx>{stringEx()});
  key.WriteRawValue("t0", "zz", 2, Kelu::T_NONE);
  key.WriteValue(";c", true);
  key.WriteValue("[s", true);
  key.GainSubkey("k~\n]:").WriteValue("v", true);
  EXPECT_EQ(Export(key, true),
            "~#x:STRING=a~nb~r~~\n"
            "~;c:BOOL=yes\n"
            "~[s:BOOL=yes\n"
            "a~:b:STRING_EXP=$V\n"
            "b:BLOB=0A FF\n"
            "d:DWORD=4294967295\n"
            "f:FLOAT=3.14159\n"
            "n:BOOL=no\n"
            "q:QWORD=1099511627776\n"
            "set:STRING_SET=a~|b|cd\n"
            "set1:STRING_SET=~\n"
            "\n[k~~~n]:]\nv:BOOL=yes\n");
  CFakeRegistry back = Import(Export(key, true));
  EXPECT_EQ(Text(back, "#x"), "a\nb\r~");
  EXPECT_EQ(Text(back, "a:b"), "$V");
  std::vector<stringEx> items;
  back.ReadValue("set", items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(reg_test::Str(items[0]), "a|b");
  back.ReadValue("set1", items);
  ASSERT_EQ(items.size(), 1u);  // one empty item: a lone tilde, not no data
  EXPECT_TRUE(items[0].empty());
  EXPECT_TRUE(back.IsSubkeyExist(S("k~\n]:")));
  double f = 0;
  back.ReadValue("f", f);
  EXPECT_EQ(f, 3.14159);
  EXPECT_FALSE(back.IsValueExist("t0"));
}

TEST(RegIni, ImportLineRules) {
  struct Case {
    std::string text;
    const char* name;
    RegValueType type;  // T_NONE: no value of that name
    std::string bytes;
  };
  const Case kCases[] = {
      {"n\n", "n", Kelu::T_STRING, ""},
      {"n:abc\n", "n", Kelu::T_NONE, ""},
      {"n:=abc\n", "n", Kelu::T_STRING, "abc"},
      {"n:dword=0x1F\n", "n", Kelu::T_DWORD, std::string("\x1F\0\0\0", 4)},
      {"n: dword =7", "n", Kelu::T_DWORD, std::string("\x07\0\0\0", 4)},
      {"n:DWORD=\n", "n", Kelu::T_DWORD, std::string("\0\0\0\0", 4)},
      {"n:QWORD=0x100000000", "n", Kelu::T_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8)},
      {"n:BOOL=t\n", "n", Kelu::T_BOOL, "\x01"},
      {"n:BOOL=1\n", "n", Kelu::T_BOOL, std::string("\0", 1)},
      {"n:BLOB=0a ff\n", "n", Kelu::T_BLOB, "\x0A\xFF"},
      {"n:STRING=keeps  inner  \t\n", "n", Kelu::T_STRING, "keeps  inner"},
      {"  spaced:STRING= lead\n", "spaced", Kelu::T_STRING, " lead"},
      {"n:STRING=a~~b~x~\n", "n", Kelu::T_STRING, "a~bx"},
      {std::string("n:STRING=a\0b\n", 13), "n", Kelu::T_STRING, "a"},
      {"n:STRING_SET=a~|b|cd|\n", "n", Kelu::T_STRING_SET,
       std::string("\x02\0\0\0\x03\0\0\0a|b\x02\0\0\0cd", 17)},
      {"[abc\n", "[abc", Kelu::T_STRING, ""},
      {"\xEF\xBB\xBFn:DWORD=1\n", "n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {"\xEF\xBB\xBF\nn:DWORD=1\n", "n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {"x\n\xEF\xBB\xBFn:DWORD=1\n", "\xEF\xBB\xBFn", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {"#n:DWORD=1\n;n:DWORD=1\n\n   \n", "n", Kelu::T_NONE, ""},
      {"~#n:DWORD=1", "#n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CFakeRegistry key = Import(c.text);
    if (c.type == Kelu::T_NONE) {
      EXPECT_FALSE(key.IsValueExist(c.name));
      continue;
    }
    RegValueType type;
    EXPECT_EQ(Raw(key, c.name, &type), c.bytes);
    EXPECT_EQ(type, c.type);
  }
}

TEST(RegIni, SectionsRecursiveAndOverwrite) {
  const std::string text = "top:DWORD=1\n[]\nback:DWORD=2\n[a\\b]\nv:DWORD=3\n[]\nlate:DWORD=4\n";
  CFakeRegistry flat = Import(text, false);
  EXPECT_EQ(ValueNames(flat), "[back][top]");
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);
  CFakeRegistry deep = Import(text, true);
  EXPECT_EQ(ValueNames(deep), "[back][late][top]");
  CFakeRegistry ab = deep.ObtainSubkey("a\\b");
  EXPECT_EQ(ValueNames(ab), "[v]");
  EXPECT_TRUE(Import("[empty]\n").IsSubkeyExist("empty"));
  // A byte-order mark goes before the first line is read: a section still.
  EXPECT_TRUE(Import("\xEF\xBB\xBF[marked]\n").IsSubkeyExist("marked"));

  CFakeRegistry key = NewStore();
  key.WriteValue("v", stringEx("old"), false);
  ImportInto(key, "v:DWORD=7\nw:STRING=new\n", true, false);
  RegValueType type;
  EXPECT_EQ(Raw(key, "v", &type), "old");
  EXPECT_EQ(Text(key, "w"), "new");
  ImportInto(key, "V:DWORD=7\n", true, true);
  EXPECT_EQ(Raw(key, "v", &type), std::string("\x07\0\0\0", 4));
}

TEST(RegIni, LineBreakChoices) {
  // A lone CR inside a CR LF text stays in its line (and is trimmed only at an end).
  CFakeRegistry key = Import("a:STRING=x\ry\r\nb:STRING=z\r\n", true, "\r\n");
  EXPECT_EQ(Text(key, "a"), "x\ry");
  EXPECT_EQ(Text(key, "b"), "z");
  // A long line break whose prefix repeats inside it.
  key = Import("a:STRING=1ababab2ababac", true, "ababac");
  EXPECT_EQ(Text(key, "a"), "1ababab2");
  // Without a line break nothing is read.
  TextSource source("a:STRING=1\n");
  CFakeRegistry none = NewStore();
  none.ImportIni(source, true, true, stringEx());
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(source.reads, 0u);
  // Nor written, though the key holds values: the export returns normally.
  reg_test::RecordingSink sink;
  key.ExportIni(sink, true, stringEx());
  EXPECT_EQ("", sink.text);
}

// Whatever a name, a text or an item holds, export and import give it back
// where it was, or the export fails: nothing moves to another key, becomes a
// comment or a section, or is cut short.
TEST(RegIni, WhatALineCannotCarryIsEscaped) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> items;
  };
  const Case kCases[] = {
      {" [a", "x]", {}},  // was a section header, and took every later value
      {" #x", " lead", {"a "}},
      {"\t;x", "trail \t\v", {"", ""}},
      {"\v[", Lit("a\0b"), {Lit("\0")}},
      {Lit("\0n"), Lit("\0"), {""}},
      {Lit("n\0"), "~ ", {"|", "~"}},
      {"[s]", "[t]", {" ", "b"}},
      {";", " ", {"a", " "}},
  };
  CFakeRegistry key = NewStore();
  for (const Case& c : kCases) {
    std::vector<stringEx> items;
    for (const std::string& item : c.items) items.push_back(S(item));
    key.WriteValue(S(c.name), S(c.text), false);
    key.WriteValue(S(c.name + "-set"), items);
    key.GainSubkey(S(c.name)).WriteValue(S(c.name), S(c.text), true);
  }
  key.WriteValue("z-after", uint32_t(1));  // sorts after every name above
  for (const char* lb : {"\n", "\r\n", "\r", "\n\r\n"}) {
    SCOPED_TRACE(lb);
    const std::string ini = Export(key, true, lb);
    CFakeRegistry back = Import(ini, true, lb);
    EXPECT_TRUE(back.IsEqual(key, true)) << ini;
    EXPECT_EQ(Export(back, true, lb), ini);
  }
  EXPECT_NE(Export(key, false).find("\n~\t;x:STRING=trail \t\v~\n"), std::string::npos);
  // A subkey named with a NUL keeps its values below it.
  CFakeRegistry nul = NewStore();
  nul.GainSubkey(S(Lit("\0k"))).WriteValue("v", true);
  EXPECT_EQ(Export(nul, true), Lit("\n[~\0k]\nv:BOOL=yes\n"));
  EXPECT_TRUE(Import(Export(nul, true)).IsEqual(nul, true));
}

TEST(RegIni, LineBreakThatANameOrTextHoldsFailsTheExport) {
  CFakeRegistry key = NewStore();
  key.WriteValue("a", stringEx("one;two"), false);
  reg_test::Failure f = CatchReg([&] { Export(key, true, ";"); });
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.message,
            "CFakeRegistry::ExportIni - a name or text holds the line break\n"
            "  line break = ;\n"
            "  line       = a:STRING=one;two");
  // Also where the line break runs over the end of a line into its own break,
  // is made up by an escape, or by the keyword.
  for (const char* lb : {"oo", "~n", ":S"}) {
    SCOPED_TRACE(lb);
    CFakeRegistry other = NewStore();
    other.WriteValue("n", stringEx(strcmp(lb, "~n") == 0 ? "\n" : "o"), false);
    EXPECT_EQ(CatchReg([&] { Export(other, true, lb); }).code, 17);
  }
  // A section path is checked as well.
  CFakeRegistry sub = NewStore();
  sub.GainSubkey("k;k");
  EXPECT_EQ(CatchReg([&] { Export(sub, true, ";"); }).code, 17);
  // A line break the lines do not hold is fine.
  EXPECT_EQ(Export(key, true, "||"), "a:STRING=one;two||");
  // The lines are checked before any is written: no part of a text is left.
  CFakeRegistry later = NewStore();
  later.WriteValue("a", stringEx("fine"), false);
  later.GainSubkey("k").WriteValue("z", stringEx("x;y"), false);
  RecordingSink sink;
  EXPECT_EQ(CatchReg([&] { later.ExportIni(sink, true, ";"); }).code, 17);
  EXPECT_EQ("", sink.text);
}

TEST(RegIni, RoundTripsOverRandomStores) {
  reg_test::RandomSpec spec;
  spec.alphabet =
      reg_test::Lit("aZ09 &<>\"'\\;:#[]|~=\t\v\n\r\x01\x1f\0-") + "\xC3\xA9";
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    CFakeRegistry store = reg_test::RandomStore(seed, spec);
    const std::string ini = Export(store, true, "\r\n");
    CFakeRegistry back = Import(ini, true, "\r\n");
    ASSERT_TRUE(back.IsEqual(store, true)) << ini << "\n----\n" << Export(back, true, "\r\n");
    ASSERT_EQ(Export(back, true, "\r\n"), ini);
  }
}

TEST(RegIni, FailuresAndClosedHandles) {
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  RecordingSink sink;
  reg_test::Failure f = CatchReg([&] { closed.ExportIni(sink, true, "\n"); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportIni - invalid object");
  TextSource source("a\n");
  f = CatchReg([&] { closed.ImportIni(source, true, true, "\n"); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ImportIni - invalid object");

  CFakeRegistry key = NewStore();
  key.WriteValue("a", true);
  key.WriteValue("b", true);
  RecordingSink broken(2);
  f = CatchReg([&] { key.ExportIni(broken, true, "\n"); });
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportIni - failed export to ini\n@ sink broke");

  CFakeRegistry target = NewStore();
  TextSource failing("a:DWORD=1\nb:DWORD=2\n", 12);
  f = CatchReg([&] { target.ImportIni(failing, true, true, "\n"); });
  EXPECT_EQ(f.code, 18);
  EXPECT_EQ(f.message, "CFakeRegistry::ImportIni - failed import from ini\n@ source broke");
  EXPECT_EQ(ValueNames(target), "[a]");  // what came before stays

  key.Insert("x\\loop", key);
  f = CatchReg([&] { key.ExportIni(sink, true, "\n"); });
  EXPECT_EQ(f.code, 21);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportIni - circular reference\n  subkey = x\\loop");
  key.ObtainSubkey("x").Clear();
}

// A file whose reported size is not its content (0 for /proc): its source
// answers IsEof at once, and its lines are imported all the same, as those of
// the same bytes in an ordinary file.
TEST(RegIni, AProcFileIsReadToItsEnd) {
  const std::string proc = "/proc/self/cmdline";
  kelu_test::ScratchDir dir;
  const std::string copy = dir.File("cmdline");
  kelu_test::WriteFile(copy, kelu_test::ReadFile(proc));
  auto importFrom = [](const std::string& path) {
    Kelu::CSysFile file;
    file.Open(S(path), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_SHARED,
              0666, 0);
    Kelu::CGenericSeekableSource<Kelu::CSysFile> source(file);
    CFakeRegistry key = NewStore();
    key.ImportIni(source, true, true, S(std::string(1, '\0')));
    return ValueNames(key);
  };
  const std::string expected = importFrom(copy);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected, importFrom(proc));
}

TEST(RegIni, HostileTextIsReadInLinearTime) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  const size_t n = 1 << 20;
  const std::string tildes(n, '~');
  const std::string longLine = "n:STRING_SET=" + std::string(n, '|') + tildes + "\n[" + tildes + "]";
  CFakeRegistry key = Import(longLine);
  std::vector<stringEx> items;
  key.ReadValue("n", items);
  EXPECT_EQ(items.size(), n + 1);  // n empty items, then the tildes
  // A line break of many equal bytes over a text of that byte.
  const std::string mark(4096, 'a');
  CFakeRegistry other = NewStore();
  TextSource source(std::string(n, 'a'));
  other.ImportIni(source, true, true, S(mark));
  EXPECT_TRUE(other.IsEmpty());
}

}  // namespace
