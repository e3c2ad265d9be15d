#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

std::string Export(CFakeRegistry& key, bool recursive) {
  RecordingSink sink;
  key.ExportXml(sink, recursive);
  return sink.text;
}

CFakeRegistry Import(const std::string& text, bool recursive = true) {
  CFakeRegistry key = NewStore();
  key.ImportXml(S(text), recursive, true);
  return key;
}

TEST(RegXml, ExampleIsWrittenByteForByteOneWritePerElement) {
  CFakeRegistry key = NewStore();
  key.WriteValue("n", uint32_t(5));
  key.GainSubkey("a").WriteValue("s", stringEx("x<y"), false);
  RecordingSink sink;
  key.ExportXml(sink, true);
  EXPECT_EQ(sink.text,
            "<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key>"
            "<key path=\"a\"><value name=\"s\" type=\"STRING\">x&lt;y</value></key></CConfig>");
  const std::vector<std::string> writes = {"<CConfig>",
                                           "<key path=\"\">",
                                           "<value name=\"n\" type=\"DWORD\">5</value>",
                                           "</key>",
                                           "<key path=\"a\">",
                                           "<value name=\"s\" type=\"STRING\">x&lt;y</value>",
                                           "</key>",
                                           "</CConfig>"};
  EXPECT_EQ(sink.writes, writes);
  // Not recursive: the key's own element only.
  EXPECT_EQ(Export(key, false),
            "<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key></CConfig>");
  CFakeRegistry empty = NewStore();
  EXPECT_EQ(Export(empty, true), "<CConfig><key path=\"\"></key></CConfig>");
}

TEST(RegXml, EveryTypeHasItsRendering) {
  CFakeRegistry key = NewStore();
  const unsigned char blob[] = {0x0A, 0xFF};
  key.WriteValue("b", byteEx(blob, 2));
  key.WriteValue("b0", byteEx());
  key.WriteValue("d", uint32_t(4294967295u));
  key.WriteValue("e", stringEx("$HOME/&x"), true);
  key.WriteValue("f", 3.14159265);
  key.WriteValue("n", false);
  key.WriteValue("q", uint64_t(18446744073709551615ull));
  key.WriteValue("set", std::vector<stringEx>{stringEx("a'b"), stringEx()});
  key.WriteRawValue("t0", "zz", 2, Kelu::T_NONE);
  key.WriteRawValue("t9", "zz", 2, static_cast<RegValueType>(9));
  key.WriteValue("y", true);
  key.GainSubkey("k\\deep");
  EXPECT_EQ(Export(key, true),
            "<CConfig><key path=\"\">"
            "<value name=\"b\" type=\"BLOB\">0A FF</value>"
            "<value name=\"b0\" type=\"BLOB\"></value>"
            "<value name=\"d\" type=\"DWORD\">4294967295</value>"
            "<value name=\"e\" type=\"STRING_EXP\">$HOME/&amp;x</value>"
            "<value name=\"f\" type=\"FLOAT\">3.14159</value>"
            "<value name=\"n\" type=\"BOOL\">no</value>"
            "<value name=\"q\" type=\"QWORD\">18446744073709551615</value>"
            "<value name=\"set\" type=\"STRING_SET\"><string>a&apos;b</string><string></string>"
            "</value>"
            "<value name=\"y\" type=\"BOOL\">yes</value></key>"
            "<key path=\"k\"></key><key path=\"k\\deep\"></key></CConfig>");
}

TEST(RegXml, ControlCharactersBecomeReferencesAndComeBack) {
  CFakeRegistry key = NewStore();
  key.WriteValue(S(std::string("a\x01", 2)), S(std::string("t\tl\nc\r\x1f\0z", 9)), false);
  const std::string xml = Export(key, false);
  EXPECT_EQ(xml,
            "<CConfig><key path=\"\"><value name=\"a&#x1;\" type=\"STRING\">t\tl\nc\r&#x1F;&#x0;z"
            "</value></key></CConfig>");
  CFakeRegistry back = Import(xml);
  EXPECT_TRUE(back.IsEqual(key, true));
}

TEST(RegXml, ReferencesAreRestoredOnImport) {
  CFakeRegistry key = Import(
      "<CConfig><key path=\"\">"
      "<value name=\"a&amp;b\" type=\"STRING\">&lt;&#233;&#x20AC;&#x1F600;&bogus;&#xD800;&#99999999;"
      "&amp</value></key></CConfig>");
  EXPECT_EQ(Text(key, "a&b"), "<\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80&bogus;&#xD800;&#99999999;&amp");
}

TEST(RegXml, ImportReadsTheDataOfEachType) {
  struct Case {
    const char* keyword;
    const char* data;
    RegValueType type;
    std::string bytes;
  };
  const Case kCases[] = {
      {"BLOB", "0A-1B", Kelu::T_BLOB, "\x0A\x1B"},
      {"BLOB", "0A1B", Kelu::T_BLOB, std::string("\x0A\0", 2)},
      {"BLOB", "", Kelu::T_BLOB, ""},
      {"BOOL", "Yes", Kelu::T_BOOL, "\x01"},
      {"BOOL", "true", Kelu::T_BOOL, "\x01"},
      {"BOOL", "T", Kelu::T_BOOL, "\x01"},
      {"BOOL", "1", Kelu::T_BOOL, std::string("\0", 1)},
      {"BOOL", "no", Kelu::T_BOOL, std::string("\0", 1)},
      {"BOOL", "", Kelu::T_BOOL, std::string("\0", 1)},
      {"DWORD", "0x10", Kelu::T_DWORD, std::string("\x10\0\0\0", 4)},
      {"DWORD", "010", Kelu::T_DWORD, std::string("\x08\0\0\0", 4)},
      {"DWORD", "x10", Kelu::T_DWORD, std::string("\x10\0\0\0", 4)},
      {"DWORD", "4294967296", Kelu::T_DWORD, std::string("\0\0\0\0", 4)},
      {"QWORD", "0x100000000", Kelu::T_QWORD, std::string("\0\0\0\0\x01\0\0\0", 8)},
      {"STRING", "\n  indented\n", Kelu::T_STRING, "\n  indented\n"},
      {"STRING_EXP", "$X", Kelu::T_EXP_STR, "$X"},
      {"STRING_SET", "<string>a</string>junk<string>&lt;</string>", Kelu::T_STRING_SET,
       std::string("\x02\0\0\0\x01\0\0\0a\x01\0\0\0<", 14)},
      {"STRING_SET", "", Kelu::T_STRING_SET, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.data);
    CFakeRegistry key = Import(std::string("<CConfig><key path=\"\"><value name=\"v\" type=\"") +
                               c.keyword + "\">" + c.data + "</value></key></CConfig>");
    RegValueType type;
    EXPECT_EQ(Raw(key, "v", &type), c.bytes);
    EXPECT_EQ(type, c.type);
  }
  double f = 0;
  Import("<CConfig><key path=\"\"><value name=\"f\" type=\"FLOAT\">3.14159</value></key></CConfig>")
      .ReadValue("f", f);
  EXPECT_EQ(f, 3.14159);
}

TEST(RegXml, ImportSkipsWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* values;  // names of the values stored, in order
  };
  const Case kCases[] = {
      {"", ""},
      {"<key path=\"\"><value name=\"a\" type=\"STRING\">x</value></key>", ""},
      {"<CConfig><key path=\"\"><value name=\"a\" type=\"STRING\">x</value></key>", ""},
      {"<CConfig></CConfig>", ""},
      {"<?xml version=\"1.0\"?><!-- c --><CConfig> <key path=\"\" other=\"1\"> "
       "<value type=\"DWORD\" name=\"a\">1</value></key></CConfig>",
       "a"},
      {"<CConfig><key path=\"\"><value name=\"a\">x</value><value name=\"b\" type=\"string\">x"
       "</value><value name=\"c\" type=\"\">x</value></key></CConfig>",
       ""},
      {"<CConfig><key path=\"\"><value name='d' type=\"STRING\">x</value></key></CConfig>",
       "<empty>"},
      {"<CConfig><key path=\"\"><value type=\"STRING\">x</value></key></CConfig>", "<empty>"},
      {"<CConfig><key path=\"\"><value name=\"a\" type=\"STRING\">x</key></CConfig>", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CFakeRegistry key = Import(c.text);
    std::string names;
    CFakeRegistry::EnumCursor cursor;
    stringEx name;
    while (key.EnumValue(cursor, name)) names += name.empty() ? "<empty>" : reg_test::Str(name);
    EXPECT_EQ(names, c.values);
  }
}

TEST(RegXml, RecursiveAndOverwriteRules) {
  const std::string text =
      "<CConfig><key path=\"\"><value name=\"top\" type=\"DWORD\">1</value></key>"
      "<key path=\"a\\b\"></key>"
      "<key path=\"\"><value name=\"late\" type=\"DWORD\">2</value></key></CConfig>";
  CFakeRegistry flat = Import(text, false);
  EXPECT_TRUE(flat.IsValueExist("top"));
  EXPECT_FALSE(flat.IsValueExist("late"));
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);
  CFakeRegistry deep = Import(text, true);
  EXPECT_TRUE(deep.IsValueExist("late"));
  EXPECT_TRUE(deep.IsSubkeyExist("a\\b"));  // a key element without values makes its key
  // A first element with a path: nothing at all.
  EXPECT_TRUE(Import("<CConfig><key path=\"x\"><value name=\"v\" type=\"DWORD\">1</value></key>"
                     "<key path=\"\"><value name=\"w\" type=\"DWORD\">1</value></key></CConfig>",
                     false)
                  .IsEmpty());

  CFakeRegistry key = NewStore();
  key.WriteValue("v", stringEx("old"), false);
  key.GainSubkey("s").WriteValue("w", true);
  const stringEx update(
      "<CConfig><key path=\"\"><value name=\"V\" type=\"DWORD\">7</value></key>"
      "<key path=\"s\"><value name=\"w\" type=\"STRING\">new</value></key></CConfig>");
  key.ImportXml(update, true, false);
  RegValueType type;
  EXPECT_EQ(Raw(key, "v", &type), "old");
  CFakeRegistry s = key.ObtainSubkey("s");
  EXPECT_EQ(Raw(s, "w", &type), "\x01");
  key.ImportXml(update, true, true);
  EXPECT_EQ(Raw(key, "v", &type), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(type, Kelu::T_DWORD);
  EXPECT_EQ(Text(s, "w"), "new");
}

TEST(RegXml, NamesThatLookLikeAttributesComeBack) {
  CFakeRegistry key = NewStore();
  const char* const kNames[] = {"x type=",   "type=",      " type=\"DWORD\"", "name=",
                                "a name=\"b", "path=\"k\"", "=",              "a > b"};
  for (const char* name : kNames) key.WriteValue(name, stringEx(name), false);
  key.GainSubkey("type=\\name=\"x").WriteValue("path=", uint32_t(1));
  const std::string xml = Export(key, true);
  CFakeRegistry back = Import(xml);
  EXPECT_TRUE(back.IsEqual(key, true)) << xml;
  for (const char* name : kNames) EXPECT_EQ(Text(back, name), name);
}

TEST(RegXml, StartTagsAreReadAttributeByAttribute) {
  struct Case {
    std::string tag;    // what follows "<value "
    const char* name;   // the value stored ("" for the empty name), nullptr: none
    std::string data;
  };
  const Case kCases[] = {
      {"type = \"STRING\"  name=\"n\">d", "n", "d"},
      {"name=\"n\"\ttype=\"STRING\"\n>d", "n", "d"},
      {"name=\"a>b\" type=\"STRING\">d", "a>b", "d"},  // a '>' inside a value ends nothing
      {"name=\"n\" type=\"STRING\" type=\"DWORD\">d", "n", "d"},  // the first one counts
      {"xname=\"x\" name=\"n\" type=\"STRING\">d", "n", "d"},
      {"name='a type=\"DWORD\"' type=\"STRING\">d", "", "d"},  // apostrophes: not taken
      {"name=\"n\" mytype=\"STRING\">d", nullptr, ""},
      {"name=\"n\">type=\"STRING\"", nullptr, ""},  // the content is no attribute
      {"name=\"n\" type=STRING>d", nullptr, ""},
      {"name=\"n\" selected type=\"STRING\"/>d", "n", "d"},
      {"name=\"n type=\"STRING\">d", nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    CFakeRegistry key = Import("<CConfig><key path=\"\"><value " + c.tag + "</value></key></CConfig>");
    if (c.name == nullptr) {
      EXPECT_EQ(key.GetValueCount(), 0u);
      continue;
    }
    ASSERT_EQ(key.GetValueCount(), 1u);
    EXPECT_EQ(Text(key, c.name), c.data);
  }
  // A key's path comes from its own start tag, not from a value inside it.
  CFakeRegistry key = Import(
      "<CConfig><key other=\"1\"><value name=\"path=\" path=\"k\" type=\"DWORD\">1</value>"
      "</key></CConfig>");
  EXPECT_EQ(key.GetSubkeyCount(), 0u);
  EXPECT_TRUE(key.IsValueExist("path="));
}

TEST(RegXml, RoundTripsOverRandomStores) {
  reg_test::RandomSpec spec;
  spec.alphabet = reg_test::Lit("aZ09 &<>\"'\\;:#[]|~\t\n\r\x01\x1f\0-") + "\xC3\xA9";
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    CFakeRegistry store = reg_test::RandomStore(seed, spec);
    const std::string xml = Export(store, true);
    CFakeRegistry back = Import(xml);
    ASSERT_TRUE(back.IsEqual(store, true)) << xml;
    ASSERT_EQ(Export(back, true), xml);
  }
}

TEST(RegXml, FailuresAndClosedHandles) {
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  RecordingSink sink;
  reg_test::Failure f = CatchReg([&] { closed.ExportXml(sink, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - invalid object");
  EXPECT_TRUE(sink.writes.empty());
  f = CatchReg([&] { closed.ImportXml("<CConfig></CConfig>", true, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ImportXml - invalid object");

  CFakeRegistry key = NewStore();
  key.WriteValue("a", true);
  RecordingSink broken(2);
  f = CatchReg([&] { key.ExportXml(broken, true); });
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - failed export to xml data\n@ sink broke");
  EXPECT_EQ(broken.writes.size(), 2u);
  // The locks were left: another thread gets the key at once.
  bool gained = false;
  std::thread([&] { gained = key.BeginExclusiveAccess(0); if (gained) key.EndExclusiveAccess(); })
      .join();
  EXPECT_TRUE(gained);
}

TEST(RegXml, ExportOfACyclicTreeFails) {
  CFakeRegistry key = NewStore();
  key.GainSubkey("a\\b").WriteValue("v", true);
  key.Insert("a\\b\\loop", key);
  RecordingSink sink;
  reg_test::Failure f = CatchReg([&] { key.ExportXml(sink, true); });
  EXPECT_EQ(f.code, 21);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - circular reference\n  subkey = a\\b\\loop");
  // Not recursive: the loop is never followed.
  EXPECT_EQ(Export(key, false), "<CConfig><key path=\"\"></key></CConfig>");
  key.ObtainSubkey("a\\b").ClearSubkeys();  // breaks the loop so the store can go
}

TEST(RegXml, HostileTextIsReadInLinearTime) {
  // Each of these would take hours with a search from every start marker to
  // the end of the text; a linear reader takes milliseconds.
  const size_t n = 200000;
  std::string opens = "<CConfig>";
  for (size_t i = 0; i < n; ++i) opens += "<key ";
  opens += "</CConfig>";
  std::string values = "<CConfig><key path=\"\">";
  for (size_t i = 0; i < n; ++i) values += "<value type=\"STRING\" name=\"";
  values += "</key></CConfig>";
  std::string nested = "<CConfig>";
  for (size_t i = 0; i < n; ++i) nested += "<key path=\"\"><value name=\"v\" type=\"STRING_SET\">";
  for (size_t i = 0; i < n; ++i) nested += "<string>&&#x;&#";
  nested += "</value></key></CConfig>";
  for (const std::string* text : {&opens, &values, &nested}) {
    CFakeRegistry key = NewStore();
    key.ImportXml(S(*text), true, true);
  }
  CFakeRegistry key = NewStore();
  key.ImportXml(S(nested), true, true);
  std::vector<stringEx> items;
  key.ReadValue("v", items);
  EXPECT_EQ(items.size(), 0u);  // no "</string>" anywhere
}

}  // namespace
