#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "registry/reg_test_util.h"
#include "registry/regtext_test_util.h"
#include "registry/registry.h"
#include "registry/rowcodec.h"

namespace {

using Kelu::byteEx;
using Kelu::CCsvParser;
using Kelu::CCsvWriter;
using Kelu::CFakeRegistry;
using Kelu::CJsonParser;
using Kelu::CJsonWriter;
using Kelu::CSharedHandle;
using Kelu::RegValueType;
using Kelu::stringEx;
using Kelu::TDataSink;
using Kelu::TDataSource;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Raw;
using reg_test::RecordingSink;
using reg_test::S;
using reg_test::Text;
using reg_test::TextSource;

std::string ExportCsv(CFakeRegistry& key, bool recursive, const char* lineBreak = "\n") {
  RecordingSink sink;
  {
    CCsvWriter writer(0);
    writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), ',', '"', stringEx(lineBreak), 4096);
    key.ExportCsv(writer, recursive);
    writer.Close();
  }
  return sink.text;
}

// An empty lineEnd is detected by the reader.
void ImportCsvInto(CFakeRegistry& key, const std::string& text, bool recursive = true,
                   bool overwrite = true, const char* lineEnd = "\n") {
  TextSource source(text);
  CCsvParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ',', '"', stringEx(lineEnd), 4096);
  key.ImportCsv(reader, recursive, overwrite);
}

CFakeRegistry ImportCsv(const std::string& text, bool recursive = true,
                        const char* lineEnd = "\n") {
  CFakeRegistry key = NewStore();
  ImportCsvInto(key, text, recursive, true, lineEnd);
  return key;
}

std::string ExportJson(CFakeRegistry& key, bool recursive, uint32_t threshold = 4096) {
  RecordingSink sink;
  {
    CJsonWriter writer;
    writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), true, threshold, stringEx("\n"));
    key.ExportJson(writer, recursive);
    writer.Close();
  }
  return sink.text;
}

void ImportJsonInto(CFakeRegistry& key, const std::string& text, bool recursive = true,
                    bool overwrite = true) {
  TextSource source(text);
  CJsonParser reader;
  reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 4096);
  key.ImportJson(reader, recursive, overwrite);
}

CFakeRegistry ImportJson(const std::string& text, bool recursive = true) {
  CFakeRegistry key = NewStore();
  ImportJsonInto(key, text, recursive);
  return key;
}

std::string ValueNames(CFakeRegistry& key) {
  std::string names;
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  while (key.EnumValue(cursor, name)) names += "[" + reg_test::Str(name) + "]";
  return names;
}

// One value of each type, a key without values and a subkey two levels down.
CFakeRegistry Sample() {
  CFakeRegistry key = NewStore();
  const unsigned char blob[] = {0x0A, 0xFF};
  key.WriteValue("b", byteEx(blob, 2));
  key.WriteValue("d", uint32_t(4294967295u));
  key.WriteValue("e", stringEx("$HOME"), true);
  key.WriteValue("f", 3.14159265);
  key.WriteValue("q", uint64_t(1) << 40);
  key.WriteValue("set", std::vector<stringEx>{stringEx("a;b"), stringEx("c")});
  key.WriteRawValue("t0", "zz", 2, Kelu::T_NONE);
  key.WriteValue("y", true);
  key.GainSubkey("a\\b").WriteValue("s", stringEx("x,\"y\"\n"), false);
  return key;
}

TEST(RegCsv, ExportWritesTheRowsByteForByte) {
  CFakeRegistry key = Sample();
  EXPECT_EQ(ExportCsv(key, true),
            ",b,BLOB,0A FF\n"
            ",d,DWORD,4294967295\n"
            ",e,STRING_EXP,$HOME\n"
            ",f,FLOAT,3.14159\n"
            ",q,QWORD,1099511627776\n"
            ",set,STRING_SET,`a;b`;c\n"
            ",y,BOOL,yes\n"
            "a,,KEY,\n"
            "a\\b,,KEY,\n"
            "a\\b,s,STRING,\"x,\"\"y\"\"\n\"");
  EXPECT_EQ(ExportCsv(key, false).find("KEY"), std::string::npos);
  CFakeRegistry empty = NewStore();
  EXPECT_EQ(ExportCsv(empty, true), "");
  // A first row whose path begins with a byte-order mark gets a second one,
  // which the reader drops.
  empty.GainSubkey("\xEF\xBB\xBFk").WriteValue("v", true);
  EXPECT_EQ(ExportCsv(empty, true),
            "\xEF\xBB\xBF\xEF\xBB\xBFk,,KEY,\n\xEF\xBB\xBFk,v,BOOL,yes");
  CFakeRegistry back = ImportCsv(ExportCsv(empty, true));
  EXPECT_TRUE(back.IsEqual(empty, true));
  // Quoted, the path starts with the quote and keeps its one mark.
  CFakeRegistry quoted = NewStore();
  quoted.GainSubkey("\xEF\xBB\xBFk,l");
  EXPECT_EQ(ExportCsv(quoted, true), "\"\xEF\xBB\xBFk,l\",,KEY,");
  EXPECT_TRUE(ImportCsv(ExportCsv(quoted, true)).IsEqual(quoted, true));
}

TEST(RegCsv, RowRules) {
  struct Case {
    std::string text;
    const char* name;
    RegValueType type;  // T_NONE: no such value
    std::string bytes;
  };
  const Case kCases[] = {
      {"\xEF\xBB\xBFp,n,DWORD,1", "n", Kelu::T_NONE, ""},  // the mark goes, the path stays
      {"\xEF\xBB\xBF,n,DWORD,1", "n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {"x\n\xEF\xBB\xBF,n,DWORD,1", "n", Kelu::T_NONE, ""},  // kept on a later row: a path
      // The mark goes before a quoted first field is read: no quotes in the path.
      {"\xEF\xBB\xBF\"\",\"n\",\"DWORD\",\"1\"", "n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {",n,DWORD,4294967297", "n", Kelu::T_DWORD, std::string("\x01\0\0\0", 4)},
      {",n,DWORD,0x10", "n", Kelu::T_DWORD, std::string("\x10\0\0\0", 4)},
      {",n,QWORD,0x100000000", "n", Kelu::T_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8)},
      {",n,BLOB, 0a ff ", "n", Kelu::T_BLOB, "\x0A\xFF"},
      {",n,BOOL,yes", "n", Kelu::T_BOOL, "\x01"},
      {",n,BOOL, True", "n", Kelu::T_BOOL, "\x01"},
      {",n,BOOL,t", "n", Kelu::T_BOOL, "\x01"},
      {",n,BOOL,1", "n", Kelu::T_BOOL, std::string("\0", 1)},
      {",n,BOOL,", "n", Kelu::T_BOOL, std::string("\0", 1)},
      {",n, string_set ,a;`b;c`", "n", Kelu::T_STRING_SET,
       std::string("\x02\0\0\0\x01\0\0\0a\x03\0\0\0b;c", 16)},
      {",n,STRING_SET,", "n", Kelu::T_STRING_SET, ""},
      {",n,STRING_SET,``", "n", Kelu::T_STRING_SET, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {",n,STRINGS,x", "n", Kelu::T_NONE, ""},
      {",n,STRING", "n", Kelu::T_NONE, ""},
      {"\n\n,n,STRING,x,extra", "n", Kelu::T_STRING, "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CFakeRegistry key = ImportCsv(c.text);
    if (c.type == Kelu::T_NONE) {
      EXPECT_FALSE(key.IsValueExist(c.name));
      continue;
    }
    RegValueType type;
    EXPECT_EQ(Raw(key, c.name, &type), c.bytes);
    EXPECT_EQ(type, c.type);
  }
  // A set of one empty string is written so that it reads back as one.
  CFakeRegistry one = NewStore();
  one.WriteValue("n", std::vector<stringEx>{stringEx()});
  EXPECT_EQ(ExportCsv(one, false), ",n,STRING_SET,``");
  EXPECT_TRUE(ImportCsv(ExportCsv(one, false)).IsEqual(one, false));
  EXPECT_TRUE(ImportCsv("\xEF\xBB\xBFp,n,DWORD,1").IsSubkeyExist("p"));
  CFakeRegistry quoted = ImportCsv("\xEF\xBB\xBF\"a,b\",,KEY,\n\"c\",,KEY,");
  EXPECT_TRUE(quoted.IsSubkeyExist("a,b"));
  EXPECT_EQ(quoted.GetSubkeyCount(), 2u);
  EXPECT_TRUE(ImportCsv(",,KEY,").IsEmpty());
  EXPECT_TRUE(ImportCsv("x\\y,n,DWORD,1").IsSubkeyExist("x\\y"));
}

TEST(RegCsv, RecursiveAndOverwrite) {
  const std::string text = ",top,DWORD,1\nk,,KEY,\nk,v,DWORD,2\n,late,DWORD,3";
  CFakeRegistry flat = ImportCsv(text, false);
  EXPECT_EQ(ValueNames(flat), "[late][top]");
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);
  CFakeRegistry deep = ImportCsv(text, true);
  EXPECT_TRUE(deep.IsSubkeyExist("k"));

  CFakeRegistry key = NewStore();
  key.WriteValue("v", stringEx("old"), false);
  ImportCsvInto(key, ",V,DWORD,7\n,w,STRING,new", true, false);
  RegValueType type;
  EXPECT_EQ(Raw(key, "v", &type), "old");
  EXPECT_EQ(Text(key, "w"), "new");
  ImportCsvInto(key, ",V,DWORD,7", true, true);
  EXPECT_EQ(Raw(key, "v", &type), std::string("\x07\0\0\0", 4));
}

TEST(RegCsv, FailuresAndCycles) {
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  RecordingSink sink;
  CCsvWriter writer(0);
  writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), ',', '"', stringEx("\n"), 8);
  reg_test::Failure f = CatchReg([&] { closed.ExportCsv(writer, true); });
  EXPECT_EQ(f.message, "CFakeRegistry::ExportCsv - invalid object");
  EXPECT_EQ(f.code, 1);
  CCsvParser reader;
  f = CatchReg([&] { closed.ImportCsv(reader, true, true); });
  EXPECT_EQ(f.message, "CFakeRegistry::ImportCsv - invalid object");

  CFakeRegistry target = NewStore();
  f = CatchReg([&] { ImportCsvInto(target, ",a,DWORD,1\n,b,DWORD,\"2\"x\n,c,DWORD,3"); });
  EXPECT_EQ(f.code, 18);
  EXPECT_EQ(f.message.find("CFakeRegistry::ImportCsv - failed import from csv\n@ "), 0u);
  EXPECT_NE(f.message.find("CCsvParser::GetNextRow"), std::string::npos);
  EXPECT_EQ(ValueNames(target), "[a]");

  RecordingSink broken(0);
  CCsvWriter tiny(0);
  tiny.Open(CSharedHandle<TDataSink>::Borrow(&broken), ',', '"', stringEx("\n"), 4);
  CFakeRegistry key = Sample();
  f = CatchReg([&] { key.ExportCsv(tiny, true); });
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportCsv - failed export to csv\n@ sink broke");

  key.Insert("a\\b\\loop", key);
  f = CatchReg([&] { ExportCsv(key, true); });
  EXPECT_EQ(f.code, 21);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportCsv - circular reference\n  subkey = a\\b\\loop");
  key.ObtainSubkey("a\\b").ClearSubkeys();
}

// Every line break an export can write reads back with the line end given
// and with the line end detected.
TEST(RegCsv, RoundTripsOverRandomStores) {
  reg_test::RandomSpec spec;
  spec.alphabet = reg_test::Lit("aZ09 ,;`\"'\\:#[]|~\t\n\r\x01\x1f\0-") + "\xC3\xA9";
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    CFakeRegistry store = reg_test::RandomStore(seed, spec);
    for (const char* lineBreak : {"\n", "\r\n", "\r"}) {
      const std::string csv = ExportCsv(store, true, lineBreak);
      for (const char* lineEnd : {lineBreak, ""}) {
        CFakeRegistry back = ImportCsv(csv, true, lineEnd);
        ASSERT_TRUE(back.IsEqual(store, true)) << "[" << lineEnd << "] " << csv;
        ASSERT_EQ(ExportCsv(back, true, lineBreak), csv);
      }
    }
  }
}

// Files as Python's csv module writes the store's rows: CR LF after each row,
// a line break inside a field kept as it is in the quoted field; with
// "utf-8-sig" a byte-order mark in front. Read with the line end detected.
TEST(RegCsv, FilesThatPythonsCsvWritesReadBackWithDetection) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::string minimal =
      ",greeting,STRING,\"line1\nline2\"\r\napp,,KEY,\r\napp,cr,STRING,\"x\ry\rz\"\r\n"
      "app,crlf,STRING,\"a\r\nb\"\r\napp,port,DWORD,8080\r\napp,set,STRING_SET,`a;b`;c\r\n";
  const std::string all =
      "\"\",\"greeting\",\"STRING\",\"line1\nline2\"\r\n\"app\",\"\",\"KEY\",\"\"\r\n"
      "\"app\",\"cr\",\"STRING\",\"x\ry\rz\"\r\n\"app\",\"crlf\",\"STRING\",\"a\r\nb\"\r\n"
      "\"app\",\"port\",\"DWORD\",\"8080\"\r\n\"app\",\"set\",\"STRING_SET\",\"`a;b`;c\"\r\n";
  const std::string allKeyFirst =
      "\"app\",\"\",\"KEY\",\"\"\r\n\"app\",\"cr\",\"STRING\",\"x\ry\rz\"\r\n"
      "\"app\",\"crlf\",\"STRING\",\"a\r\nb\"\r\n\"app\",\"port\",\"DWORD\",\"8080\"\r\n"
      "\"app\",\"set\",\"STRING_SET\",\"`a;b`;c\"\r\n\"\",\"greeting\",\"STRING\","
      "\"line1\nline2\"\r\n";
  const Case kCases[] = {
      {"QUOTE_MINIMAL", minimal},
      {"QUOTE_ALL", all},
      {"utf-8-sig, QUOTE_MINIMAL", bom + minimal},
      {"utf-8-sig, QUOTE_ALL", bom + all},
      {"utf-8-sig, QUOTE_ALL, a path first", bom + allKeyFirst},
  };
  CFakeRegistry want = NewStore();
  want.WriteValue("greeting", stringEx("line1\nline2"), false);
  CFakeRegistry app = want.GainSubkey("app");
  app.WriteValue("cr", stringEx("x\ry\rz"), false);
  app.WriteValue("crlf", stringEx("a\r\nb"), false);
  app.WriteValue("port", uint32_t(8080));
  app.WriteValue("set", std::vector<stringEx>{stringEx("a;b"), stringEx("c")});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CFakeRegistry back = NewStore();
    const reg_test::Failure f = CatchReg([&] { ImportCsvInto(back, c.bytes, true, true, ""); });
    EXPECT_FALSE(f.thrown) << f.message;
    EXPECT_TRUE(back.IsEqual(want, true)) << ExportCsv(back, true);
  }
}

TEST(RegJson, ExportWritesTheRowsByteForByte) {
  CFakeRegistry key = Sample();
  const std::string expected =
      "[\n"
      "[\"\",\"b\",\"BLOB\",\"0A FF\"],\n"
      "[\"\",\"d\",\"DWORD\",\"4294967295\"],\n"
      "[\"\",\"e\",\"STRING_EXP\",\"$HOME\"],\n"
      "[\"\",\"f\",\"FLOAT\",\"3.14159\"],\n"
      "[\"\",\"q\",\"QWORD\",\"1099511627776\"],\n"
      "[\"\",\"set\",\"STRING_SET\",\"[\\\"a;b\\\",\\\"c\\\"]\"],\n"
      "[\"\",\"y\",\"BOOL\",\"yes\"],\n"
      "[\"a\",\"\",\"KEY\",\"\"],\n"
      "[\"a\\\\b\",\"\",\"KEY\",\"\"],\n"
      "[\"a\\\\b\",\"s\",\"STRING\",\"x,\\\"y\\\"\\n\"]\n"
      "]";
  EXPECT_EQ(ExportJson(key, true), expected);
  EXPECT_EQ(ExportJson(key, true, 8), expected);
  CFakeRegistry back = ImportJson(expected);
  CFakeRegistry want = Sample();
  want.RemoveValue("t0");
  want.WriteValue("f", 3.14159);
  EXPECT_TRUE(back.IsEqual(want, true));
}

TEST(RegJson, StringSetsAndForeignText) {
  struct Case {
    std::vector<stringEx> items;
    const char* field;  // as the outer row holds it
  };
  const Case kCases[] = {
      {{}, "\"[]\""},  // read back as no items, not as one empty string
      {{stringEx()}, "\"[\\\"\\\"]\""},
      {{stringEx("q\"b\\l\nt\t")}, "\"[\\\"q\\\\\\\"b\\\\\\\\l\\\\nt\\\\t\\\"]\""},
  };
  for (const Case& c : kCases) {
    CFakeRegistry key = NewStore();
    key.WriteValue("v", c.items);
    const std::string json = ExportJson(key, false);
    EXPECT_NE(json.find(c.field), std::string::npos) << json;
    CFakeRegistry back = ImportJson(json);
    std::vector<stringEx> items;
    back.ReadValue("v", items);
    ASSERT_EQ(items.size(), c.items.size()) << json;
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], c.items[i]);
  }
  // What other JSON tools write: spaces, escapes of every kind, lower-case keywords.
  CFakeRegistry key = ImportJson(
      "[ [\"\", \"t\", \" string \", \"a\\tb\\u00e9\\ud83d\\ude00\\/\\b\\f\"] ,\n"
      "  [\"k\", \"n\", \"dword\", \"7\"], [\"only three\", \"\", \"KEY\"] ]");
  EXPECT_EQ(Text(key, "t"), "a\tb\xC3\xA9\xF0\x9F\x98\x80/\b\f");
  uint32_t n = 0;
  key.ObtainSubkey("k").ReadValue("n", n);
  EXPECT_EQ(n, 7u);
  EXPECT_FALSE(key.IsSubkeyExist("only three"));
  // A byte-order mark in front of the document is not part of the first row.
  CFakeRegistry marked = ImportJson("\xEF\xBB\xBF[ [\"\",\"n\",\"STRING\",\"5\"] ]");
  EXPECT_EQ(Text(marked, "n"), "5");
  EXPECT_EQ(marked.GetSubkeyCount(), 0u);
}

TEST(RegJson, FailuresAndRoundTrips) {
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  CJsonWriter writer;
  reg_test::Failure f = CatchReg([&] { closed.ExportJson(writer, true); });
  EXPECT_EQ(f.message, "CFakeRegistry::ExportJson - invalid object");
  CJsonParser reader;
  f = CatchReg([&] { closed.ImportJson(reader, true, true); });
  EXPECT_EQ(f.message, "CFakeRegistry::ImportJson - invalid object");
  CFakeRegistry target = NewStore();
  f = CatchReg([&] { ImportJsonInto(target, "[[\"\",\"a\",\"DWORD\",\"1\"],[\"\",\"b"); });
  EXPECT_EQ(f.code, 18);
  EXPECT_EQ(f.message.find("CFakeRegistry::ImportJson - failed import from json array\n@ "), 0u);
  EXPECT_EQ(ValueNames(target), "[a]");

  reg_test::RandomSpec spec;
  spec.alphabet = reg_test::Lit("aZ09 ,;`\"'\\/[]{}:#|~\t\n\r\b\f\x01\x1f\0-") + "\xC3\xA9";
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    CFakeRegistry store = reg_test::RandomStore(seed, spec);
    const std::string json = ExportJson(store, true);
    CFakeRegistry back = ImportJson(json);
    ASSERT_TRUE(back.IsEqual(store, true)) << json;
    ASSERT_EQ(ExportJson(back, true), json);
  }
}

// One row form: an export through a writer with a threshold and an import
// with a reader made without a quota.
struct RowForm {
  const char* name;
  std::function<void(CFakeRegistry&, RecordingSink&, uint32_t threshold)> exportTo;
  std::function<void(CFakeRegistry&, const std::string&)> importWithDefaultReader;
};

// The CSV form written with CR LF and read with lineEnd (empty: detected).
RowForm CsvRowForm(const char* name, const char* lineEnd) {
  return {
      name,
      [](CFakeRegistry& key, RecordingSink& sink, uint32_t threshold) {
        CCsvWriter writer(0);
        writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), ',', '"', stringEx("\r\n"), threshold);
        key.ExportCsv(writer, true);
      },
      [lineEnd](CFakeRegistry& key, const std::string& text) {
        TextSource source(text);
        CCsvParser reader;
        reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ',', '"', stringEx(lineEnd), 4096);
        key.ImportCsv(reader, true, true);
      }};
}

const RowForm kRowForms[] = {
    CsvRowForm("csv", "\r\n"),
    CsvRowForm("csv, line end detected", ""),
    {"json",
     [](CFakeRegistry& key, RecordingSink& sink, uint32_t threshold) {
       CJsonWriter writer;
       writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), true, threshold, stringEx("\n"));
       key.ExportJson(writer, true);
     },
     [](CFakeRegistry& key, const std::string& text) {
       TextSource source(text);
       CJsonParser reader;
       reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 4096);
       key.ImportJson(reader, true, true);
     }},
};

// n bytes cycling through letters and what the row forms quote and escape.
std::string Filler(size_t n, size_t seed) {
  static const char kBytes[] = "abc;`\"\\,\n\r\tXYZ[]\x01 ";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kBytes[(i + seed) % (sizeof kBytes - 1)];
  return s;
}

// Rows far longer than 65,535 characters, the bound the readers had, which
// both the outer reader and the one that reads a string set's nested row
// kept whatever the caller's reader allowed: what the exports write reads
// back whole with readers made without a quota.
TEST(RegRows, LongTextsAndLargeSetsReadBackWithTheDefaultReaders) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  CFakeRegistry store = NewStore();
  std::vector<stringEx> items;
  for (size_t i = 0; i < 200; ++i) items.push_back(S(Filler(700, i)));
  store.WriteValue("a", uint32_t(1));
  store.WriteValue("set", items);
  store.WriteValue("text", S(Filler(100000, 7)), false);
  store.GainSubkey("sub").WriteValue("after", true);
  // Plain bytes up to 64 short of the default quota: the longest rows the
  // exports write are the longest the readers take.
  CFakeRegistry nearLimit = NewStore();
  nearLimit.WriteValue("t", S(std::string(Kelu::CSV_DEFAULT_ROW_QUOTA - 64, 'x')), false);
  for (const RowForm& form : kRowForms) {
    SCOPED_TRACE(form.name);
    for (CFakeRegistry* key : {&store, &nearLimit}) {
      RecordingSink sink;
      form.exportTo(*key, sink, 1 << 20);
      sink.writes.clear();
      CFakeRegistry back = NewStore();
      form.importWithDefaultReader(back, sink.text);
      EXPECT_TRUE(back.IsEqual(*key, true));
    }
  }
}

// A row that a reader made without a quota would refuse fails the export
// with regExp 17 before any row reaches the writer: no partial text.
TEST(RegRows, ARowLongerThanTheDefaultReadersTakeFailsTheExportBeforeAnyRow) {
  CFakeRegistry store = NewStore();
  store.WriteValue("a", uint32_t(1));
  CFakeRegistry key = store.GainSubkey("k");
  key.WriteValue("s", stringEx("short"), false);
  // Written as 3 bytes each ("XX "): past the quota.
  key.WriteValue("z", byteEx(Kelu::CSV_DEFAULT_ROW_QUOTA / 3 + 1, 0xAB));
  store.GainSubkey("later").WriteValue("v", true);
  for (const RowForm& form : kRowForms) {
    SCOPED_TRACE(form.name);
    RecordingSink sink;
    // Each row would reach the sink as it is written.
    const reg_test::Failure f = CatchReg([&] { form.exportTo(store, sink, 8); });
    EXPECT_EQ(17, f.code);
    EXPECT_EQ(0u, f.message.find(std::string("CFakeRegistry::Export") +
                                 (form.name[0] == 'c' ? "Csv" : "Json") +
                                 " - a row is longer than the row readers take by default\n"
                                 "  key path   = k\n  value name = z\n  row length = "))
        << f.message;
    EXPECT_EQ(form.name[0] == 'c' ? "" : "[\n\n]", sink.text);
  }
}

}  // namespace
