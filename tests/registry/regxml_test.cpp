/*
 * Tests how CFakeRegistry writes a store to XML and reads it back. Export sends ExportXml output
 * to a RecordingSink, which keeps both the joined text and each separate write. Import fills a
 * fresh NewStore with ImportXml. Outcome imports into a store that already holds one value. It
 * turns a code-18 refusal into "refused", but only after checking the store did not change;
 * otherwise it lists what was added. The tests check byte-exact output, escaping, reference
 * decoding, parsing of each type, skipped and refused input, the recursive and overwrite flags,
 * forms that other XML writers produce, random round trips, error codes, and run time on hostile
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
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

// Returns only the joined text. When recursive is false, subkeys are left out and the output is
// just the root key element, as the first test shows.
std::string Export(CFakeRegistry& key, bool recursive) {
  RecordingSink sink;
  key.ExportXml(sink, recursive);
  return sink.text;
}

// Starts from an empty store and passes true as the third argument. RecursiveAndOverwriteRules
// shows that this flag lets imported values replace existing ones.
CFakeRegistry Import(const std::string& text, bool recursive = true) {
  CFakeRegistry key = NewStore();
  key.ImportXml(S(text), recursive, true);
  return key;
}

// Checks two things: the exact bytes of the output and how they are split into writes. A '<' in
// string data becomes &lt;.
TEST(RegXml, ExampleIsWrittenByteForByteOneWritePerElement) {
  CFakeRegistry key = NewStore();
  key.WriteValue("n", uint32_t(5));
  key.GainSubkey("a").WriteValue("s", stringEx("x<y"), false);
  RecordingSink sink;
  key.ExportXml(sink, true);
  EXPECT_EQ(sink.text,
            "<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key>"
            "<key path=\"a\"><value name=\"s\" type=\"STRING\">x&lt;y</value></key></CConfig>");
  // A value element, including its data and end tag, arrives as one write. Key start and end tags
  // are separate writes, so a key with n values takes n+2 writes.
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
  // A store with no values still writes the root key element with an empty path.
  CFakeRegistry empty = NewStore();
  EXPECT_EQ(Export(empty, true), "<CConfig><key path=\"\"></key></CConfig>");
}

// Each stored type has its own keyword and data format. Values whose type has no keyword, here
// T_NONE and type 9, do not appear in the output at all.
TEST(RegXml, EveryTypeHasItsRendering) {
  CFakeRegistry key = NewStore();
  // A blob is written as uppercase hex pairs separated by blanks, so {0x0A, 0xFF} becomes "0A FF".
  // An empty blob becomes an empty element.
  const unsigned char blob[] = {0x0A, 0xFF};
  key.WriteValue("b", byteEx(blob, 2));
  key.WriteValue("b0", byteEx());
  key.WriteValue("d", uint32_t(4294967295u));
  key.WriteValue("e", stringEx("$HOME/&x"), true);
  // A float is written with six significant digits, so 3.14159265 comes out as 3.14159.
  key.WriteValue("f", 3.14159265);
  key.WriteValue("n", false);
  key.WriteValue("q", uint64_t(18446744073709551615ull));
  // Each set member gets its own <string> element. The apostrophe becomes &apos;, and an empty
  // member still writes a start tag and end tag.
  key.WriteValue("set", std::vector<stringEx>{stringEx("a'b"), stringEx()});
  key.WriteRawValue("t0", "zz", 2, Kelu::T_NONE);
  key.WriteRawValue("t9", "zz", 2, static_cast<RegValueType>(9));
  key.WriteValue("y", true);
  // Creating "k\deep" also creates "k". Each key gets its own element, parent first, and the path
  // keeps the backslash.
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

// Control characters become references; so do TAB and LF in attribute
// values and CR anywhere, which XML readers would otherwise turn into blanks
// and LFs.
TEST(RegXml, ControlCharactersBecomeReferencesAndComeBack) {
  // The name is 5 bytes and the data is 9 bytes, including a NUL, so both use length-taking
  // constructors; a plain char* would stop at the NUL.
  CFakeRegistry key = NewStore();
  // In the name attribute, 0x01, TAB, LF and CR all become hex references. In the data, TAB and LF
  // stay raw, while CR, 0x1F and NUL become &#xD;, &#x1F; and &#x0;.
  key.WriteValue(S(std::string("a\x01\t\n\r", 5)), S(std::string("t\tl\nc\r\x1f\0z", 9)), false);
  // A key path with TAB, LF and CR gets the same attribute escaping as a value name.
  key.GainSubkey(S("p\tq\nr\rs"));
  const std::string xml = Export(key, true);
  EXPECT_EQ(
      xml,
      "<CConfig><key path=\"\"><value name=\"a&#x1;&#x9;&#xA;&#xD;\" type=\"STRING\">"
      "t\tl\nc&#xD;&#x1F;&#x0;z</value></key><key path=\"p&#x9;q&#xA;r&#xD;s\"></key></CConfig>");
  // Reading the export back must give an equal tree, NUL byte included.
  CFakeRegistry back = Import(xml);
  EXPECT_TRUE(back.IsEqual(key, true));
  // Earlier exports wrote TAB, LF and CR raw: they stay those bytes.
  CFakeRegistry earlier = Import(
      "<CConfig><key path=\"\"><value name=\"a&#x1;\t\n\r\" type=\"STRING\">t\tl\nc\r&#x1F;&#x0;z"
      "</value></key><key path=\"p\tq\nr\rs\"></key></CConfig>");
  // Older text with raw TAB, LF and CR in attributes and text must still read back to exactly
  // those bytes, not to blanks.
  EXPECT_TRUE(earlier.IsEqual(key, true));
}

TEST(RegXml, ReferencesAreRestoredOnImport) {
  // Both decimal and hex references are decoded, and code points above 0x7F are stored as UTF-8.
  // &#233; gives 2 bytes, &#x20AC; 3 and &#x1F600; 4. &#0065; with a leading zero gives 'A', and
  // &#x0; gives NUL. With the four named entities and the CR, that makes 16 bytes.
  CFakeRegistry key = Import(
      "<CConfig><key path=\"\"><value name=\"a&amp;b&#09;&#10;\" type=\"STRING\">"
      "&lt;&gt;&quot;&apos;&#233;&#x20AC;&#x1F600;&#0065;&#x0;&#13;</value></key></CConfig>");
  const std::string restored("<>\"'\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "A\0\r", 16);
  // The name attribute "a&amp;b&#09;&#10;" decodes to "a&b", then TAB, then LF.
  EXPECT_EQ(Text(key, "a&b\t\n"), restored);
  // An '&' that starts no reference is refused, in text and in attributes.
  const char* const kBad[] = {"&bogus;", "&#xD800;", "&#99999999;", "&#x110000;", "&amp",
                              "a & b",   "&#;",      "&#x;",        "&#X41;",     "&#12a;"};
  // The refused cases are: an unknown entity, a surrogate, a number above 0x10FFFF or far out of
  // range, a missing ';', a bare '&', an empty number, an uppercase 'X', and trailing non-digits.
  // Each is tried once as value data and once as a key path.
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    for (const std::string& text :
         {"<CConfig><key path=\"\"><value name=\"v\" type=\"STRING\">" + std::string(bad) +
              "</value></key></CConfig>",
          "<CConfig><key path=\"" + std::string(bad) + "\"></key></CConfig>"}) {
      CFakeRegistry target = NewStore();
      const reg_test::Failure f = CatchReg([&] { target.ImportXml(S(text), true, true); });
      // Code 18 marks a refused import. The target must stay empty, so nothing is written before
      // the error is thrown.
      EXPECT_EQ(f.code, 18);
      EXPECT_TRUE(target.IsEmpty());
    }
  }
}

TEST(RegXml, ImportReadsTheDataOfEachType) {
  struct Case {
    const char* keyword;
    const char* data;
    RegValueType type;
    std::string bytes;
  };
  // BOOL reads "Yes", "true" and "T" as true, and "1", "no" and "" as false. DWORD reads "0x10"
  // and "x10" as hex and "010" as octal (value 8). 4294967296 is 2^32, which leaves zero in all
  // four little-endian bytes. For STRING_SET, text between <string> elements is ignored, and an
  // empty set is stored as zero bytes.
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
    // Each case wraps its keyword and data in a root key element with one value named "v".
    CFakeRegistry key = Import(std::string("<CConfig><key path=\"\"><value name=\"v\" type=\"") +
                               c.keyword + "\">" + c.data + "</value></key></CConfig>");
    RegValueType type;
    // Raw returns the stored bytes and sets type, so both the encoding and the type the keyword
    // selected are checked.
    EXPECT_EQ(Raw(key, "v", &type), c.bytes);
    EXPECT_EQ(type, c.type);
  }
  // Parsing "3.14159" must give exactly the same double as the literal, so exact equality holds.
  double f = 0;
  Import("<CConfig><key path=\"\"><value name=\"f\" type=\"FLOAT\">3.14159</value></key></CConfig>")
      .ReadValue("f", f);
  EXPECT_EQ(f, 3.14159);
}

// What the import stores of a text: the names of the values, in order, or
// "refused" for a regExp 18 that left the store as it was.
std::string Outcome(const std::string& text, bool recursive = true) {
  // The seeded "kept" value lets a refusal prove the store was untouched: exactly one value and no
  // subkeys afterward.
  CFakeRegistry key = NewStore();
  key.WriteValue("kept", true);
  const reg_test::Failure f = CatchReg([&] { key.ImportXml(S(text), recursive, true); });
  if (f.thrown) {
    EXPECT_EQ(f.code, 18) << f.message;
    // The message must start with this prefix; the reason after it differs from case to case.
    EXPECT_EQ(f.message.find("CFakeRegistry::ImportXml - failed import from xml data\n  reason = "),
              0u)
        << f.message;
    EXPECT_EQ(key.GetValueCount(), 1u);
    EXPECT_EQ(key.GetSubkeyCount(), 0u);
    return "refused";
  }
  // Imported value names come first, in enumeration order: an empty name shows as "<empty>",
  // others in brackets. Subkey paths from GetAllSubkeys follow, in braces.
  std::string names;
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  while (key.EnumValue(cursor, name)) {
    // Leaves out the seeded value so only imported names are counted.
    if (name == "kept") continue;
    names += name.empty() ? "<empty>" : "[" + reg_test::Str(name) + "]";
  }
  std::vector<stringEx> keys;
  key.GetAllSubkeys(keys, true);
  for (const stringEx& path : keys) names += "{" + reg_test::Str(path) + "}";
  return names;
}

TEST(RegXml, ImportSkipsWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* values;
  };
  // These texts import nothing, or only part, without an error. They include an empty or blank
  // text, a text whose root is not CConfig, and values with no type, an empty type, or a lowercase
  // type keyword. A value with no name is stored under the empty name. Attribute order does not
  // matter, unknown attributes are ignored, and comments and PIs before and after the root are
  // allowed. In the last case, only the first CConfig inside <doc> is read: key "x" before it and
  // key "y" in the second CConfig are not imported.
  const Case kCases[] = {
      {"", ""},
      {" \n", ""},
      {"<key path=\"\"><value name=\"a\" type=\"STRING\">x</value></key>", ""},
      {"<CConfig></CConfig>", ""},
      {"<CConfig/>", ""},
      {"<?xml version=\"1.0\"?><!-- c --><CConfig> <key path=\"\" other=\"1\"> "
       "<value type=\"DWORD\" name=\"a\">1</value></key></CConfig>",
       "[a]"},
      {"<CConfig><key path=\"\"><value name=\"a\">x</value><value name=\"b\" type=\"string\">x"
       "</value><value name=\"c\" type=\"\">x<key path=\"k\"/></value></key></CConfig>",
       ""},
      {"<CConfig><key path=\"\"><value type=\"STRING\">x</value></key></CConfig>", "<empty>"},
      {"<CConfig ><key\npath = 'k' ></key ><!-- - --><?pi?></CConfig\n>\n<!-- after -->\n", "{k}"},
      // Other elements and text between elements are passed over.
      {"<doc><key path=\"x\"/><CConfig>text<meta a=\"1\"><b/>t</meta><key path=\"\">t<note/>"
       "<value name=\"a\" type=\"STRING_SET\">junk<string>i</string><other/></value></key>"
       "</CConfig><CConfig><key path=\"y\"/></CConfig></doc>",
       "[a]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // An empty expected string means nothing was imported and nothing was refused.
    EXPECT_EQ(Outcome(c.text), c.values);
  }
}

// A text that is not an XML document the reader takes, or that would store
// markup as data or lose a value, is refused before the store changes,
// however much of it could be read.
TEST(RegXml, TextsTheReaderCannotTakeAreRefusedBeforeTheStoreChanges) {
  // Every refused text starts with this valid key element. That shows the whole text is checked
  // before anything is stored, since otherwise "n" would appear.
  const std::string good = "<key path=\"\"><value name=\"n\" type=\"DWORD\">1</value></key>";
  // The refused cases fall into these groups: broken structure; markup or misplaced elements where
  // only text or keys belong; a non-UTF-8 declaration, or non-ASCII bytes under a us-ascii
  // declaration; UTF-16; a DOCTYPE; an XML declaration inside the root; unterminated comments,
  // CDATA or PIs; duplicate, unquoted, valueless or unseparated attributes; '<' in an attribute;
  // an open quote; and a blank after '<' or '</'.
  const std::string kBad[] = {
      "<CConfig>" + good,                                         // not closed
      "<CConfig>" + good + "<key path=\"k\"></value></CConfig>",  // tags that do not pair
      "<CConfig>" + good + "</CConfig><CConfig/>",                // a second root
      "<CConfig>" + good + "</CConfig>x",                         // text after it
      "x<CConfig>" + good + "</CConfig>",
      "<CConfig>" + good +
          "<key path=\"k\"><value name=\"v\" type=\"STRING\">x<b>y</b>"
          "</value></key></CConfig>",  // markup in a text
      "<CConfig>" + good +
          "<key path=\"k\"><value name=\"v\" type=\"STRING_SET\"><string>"
          "x<b/></string></value></key></CConfig>",
      "<CConfig>" + good + "<key path=\"k\"><key path=\"l\"/></key></CConfig>",  // misplaced
      "<CConfig>" + good + "<value name=\"v\" type=\"DWORD\">1</value></CConfig>",
      "<CConfig>" + good + "<group><key path=\"l\"/></group></CConfig>",
      "<CConfig>" + good + "<key path=\"k\"><string>x</string></key></CConfig>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CConfig>" + good +
          "<key path=\"caf\xE9\"/></CConfig>",  // another encoding
      "<?xml version='1.0' encoding='us-ascii'?><CConfig>" + good +
          "<key path=\"caf\xC3\xA9\"/></CConfig>",
      std::string("\xFF\xFE<\0C\0/\0>\0", 8),  // UTF-16
      "<!DOCTYPE c [<!ENTITY e \"x\">]><CConfig>" + good + "</CConfig>",
      "<CConfig>" + good + "<?xml version=\"1.0\"?></CConfig>",
      "<CConfig>" + good + "<!-- open </CConfig>",
      "<CConfig>" + good + "<![CDATA[ open </CConfig>",
      "<CConfig>" + good + "<?pi open </CConfig>",
      "<CConfig>" + good + "<key path=\"k\" path=\"l\"/></CConfig>",  // attributes
      "<CConfig>" + good + "<key path=k/></CConfig>",
      "<CConfig>" + good + "<key path/></CConfig>",
      "<CConfig>" + good + "<key path=\"k\"other=\"1\"/></CConfig>",
      "<CConfig>" + good + "<key path=\"<\"/></CConfig>",
      "<CConfig>" + good + "<key path=\"k/></CConfig>",
      "<CConfig>" + good + "< key/></CConfig>",
      "<CConfig>" + good + "</ CConfig>",
  };
  for (const std::string& text : kBad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Outcome(text), "refused");
  }
  // The reason and where it was found.
  CFakeRegistry key = NewStore();
  reg_test::Failure f = CatchReg([&] {
    // For an encoding refusal, the message names the declared encoding.
    key.ImportXml(S("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CConfig/>"), true, true);
  });
  EXPECT_EQ(f.message,
            "CFakeRegistry::ImportXml - failed import from xml data\n"
            "  reason = the text's encoding is not UTF-8\n  encoding = ISO-8859-1");
  // Offset 23 is the byte where "</CConfig>" starts: the 9-byte root start tag plus the 14-byte
  // key start tag, whose key was never closed.
  f = CatchReg([&] { key.ImportXml(S("<CConfig><key path=\"a\"></CConfig>"), true, true); });
  EXPECT_EQ(f.message,
            "CFakeRegistry::ImportXml - failed import from xml data\n"
            "  reason = an end tag that closes no open element\n  offset = 23");
  // Declarations of UTF-8 and of plain ASCII are taken.
  for (const char* declaration :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='utf8'?>\n",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='us-ascii'?>",
        "<?xml version = \"1.0\" standalone = 'yes' ?>"}) {
    SCOPED_TRACE(declaration);
    EXPECT_EQ(Outcome(std::string(declaration) + "<CConfig>" + good + "</CConfig>"), "[n]");
  }
}

// Elements written empty, as XML libraries write them, read as empty; CDATA
// sections as their text; comments and processing instructions inside a text
// are no part of it.
TEST(RegXml, EmptyElementsCdataAndCommentsAreReadAsXmlMeansThem) {
  // Self-closing elements read as empty. CDATA is taken word for word, and the split CDATA turns
  // "a<b&c", "d&", "]]" and ">" into "a<b&cd&]]>". In "mixed", the comment and PI drop out,
  // leaving "xyz".
  CFakeRegistry key = Import(
      "<CConfig><key path=\"a\" /><key path=\"b\"><value name=\"empty\" type=\"STRING\" />"
      "<value name=\"port\" type=\"DWORD\">8080</value><value name=\"set\" type=\"STRING_SET\">"
      "<string /><string>x</string><string/></value><value name=\"none\" type=\"STRING_SET\"/>"
      "<value name=\"blob\" type=\"BLOB\"/><value name=\"cdata\" type=\"STRING\">"
      "<![CDATA[a<b&c]]>d&amp;<![CDATA[]]]]><![CDATA[>]]></value><value name=\"mixed\" "
      "type=\"STRING\">x<!-- c -->y<?pi z?>z</value><value name=\"items\" type=\"STRING_SET\">"
      "<string><![CDATA[<i>]]><!-- c --></string></value></key></CConfig>");
  // A self-closing key element still creates its key.
  EXPECT_TRUE(key.IsSubkeyExist("a"));
  CFakeRegistry b = key.ObtainSubkey("b");
  EXPECT_EQ(Text(b, "empty"), "");
  uint32_t port = 0;
  b.ReadValue("port", port);
  EXPECT_EQ(port, 8080u);
  std::vector<stringEx> items;
  b.ReadValue("set", items);
  EXPECT_EQ(items, (std::vector<stringEx>{stringEx(), stringEx("x"), stringEx()}));
  // A self-closing STRING_SET element reads as a set with no members, replacing the three members
  // read into items just before.
  b.ReadValue("none", items);
  EXPECT_TRUE(items.empty());
  RegValueType type;
  // A self-closing BLOB element gives zero bytes but keeps type BLOB.
  EXPECT_EQ(Raw(b, "blob", &type), "");
  EXPECT_EQ(type, Kelu::T_BLOB);
  EXPECT_EQ(Text(b, "cdata"), "a<b&cd&]]>");
  EXPECT_EQ(Text(b, "mixed"), "xyz");
  b.ReadValue("items", items);
  EXPECT_EQ(items, (std::vector<stringEx>{stringEx("<i>")}));
  // Eight values: empty, port, set, none, blob, cdata, mixed and items. Self-closing value
  // elements are stored too, not skipped.
  EXPECT_EQ(b.GetValueCount(), 8u);
}

TEST(RegXml, RecursiveAndOverwriteRules) {
  const std::string text =
      "<CConfig><key path=\"\"><value name=\"top\" type=\"DWORD\">1</value></key>"
      "<key path=\"a\\b\"></key>"
      "<key path=\"\"><value name=\"late\" type=\"DWORD\">2</value></key></CConfig>";
  // When not recursive, only the first key element is read, and its path must be empty. The later
  // root element holding "late" and the "a\b" key are both ignored.
  CFakeRegistry flat = Import(text, false);
  EXPECT_TRUE(flat.IsValueExist("top"));
  EXPECT_FALSE(flat.IsValueExist("late"));
  EXPECT_EQ(flat.GetSubkeyCount(), 0u);
  // When recursive, repeated elements for the same path add to that key, and "a\b" is created with
  // no values.
  CFakeRegistry deep = Import(text, true);
  EXPECT_TRUE(deep.IsValueExist("late"));
  EXPECT_TRUE(deep.IsSubkeyExist("a\\b"));  // a key element without values makes its key
  // A first element with a path: nothing at all.
  EXPECT_TRUE(Import("<CConfig><key path=\"x\"><value name=\"v\" type=\"DWORD\">1</value></key>"
                     "<key path=\"\"><value name=\"w\" type=\"DWORD\">1</value></key></CConfig>",
                     false)
                  .IsEmpty());

  // The store has v="old" and s\w=true before the update is imported.
  CFakeRegistry key = NewStore();
  key.WriteValue("v", stringEx("old"), false);
  key.GainSubkey("s").WriteValue("w", true);
  const stringEx update(
      "<CConfig><key path=\"\"><value name=\"V\" type=\"DWORD\">7</value></key>"
      "<key path=\"s\"><value name=\"w\" type=\"STRING\">new</value></key></CConfig>");
  // With the overwrite flag false, existing values stay as they were. The update's "V" does not
  // get a separate value added next to "v", and s\w keeps its BOOL byte.
  key.ImportXml(update, true, false);
  RegValueType type;
  EXPECT_EQ(Raw(key, "v", &type), "old");
  // This handle is taken before the second import and still sees the new value, so it refers to
  // the store's key rather than a snapshot.
  CFakeRegistry s = key.ObtainSubkey("s");
  EXPECT_EQ(Raw(s, "w", &type), "\x01");
  // With overwrite true, "V" replaces "v" type and all. That shows value names are matched
  // regardless of case.
  key.ImportXml(update, true, true);
  EXPECT_EQ(Raw(key, "v", &type), std::string("\x07\0\0\0", 4));
  EXPECT_EQ(type, Kelu::T_DWORD);
  EXPECT_EQ(Text(s, "w"), "new");
}

TEST(RegXml, NamesThatLookLikeAttributesComeBack) {
  // These names imitate attribute syntax with '=', quotes and '>'. Escaping on export has to keep
  // them from being read as extra attributes.
  CFakeRegistry key = NewStore();
  const char* const kNames[] = {"x type=",   "type=",      " type=\"DWORD\"", "name=",
                                "a name=\"b", "path=\"k\"", "=",              "a > b"};
  for (const char* name : kNames) key.WriteValue(name, stringEx(name), false);
  // The path splits at the backslash into "type=" and "name=\"x", and both levels must survive.
  key.GainSubkey("type=\\name=\"x").WriteValue("path=", uint32_t(1));
  const std::string xml = Export(key, true);
  CFakeRegistry back = Import(xml);
  EXPECT_TRUE(back.IsEqual(key, true)) << xml;
  for (const char* name : kNames) EXPECT_EQ(Text(back, name), name);
}

TEST(RegXml, StartTagsAreReadAttributeByAttribute) {
  struct Case {
    std::string tag;  // what follows "<value "
    const char* outcome;
  };
  // Accepted: blanks around '=', TAB and LF as separators, '>' inside a quoted value, an attribute
  // ending in "name" (xname), single quotes, the other quote character inside a value. "mytype" is
  // not "type", so that value is skipped. Refused: duplicate, unquoted or valueless attributes,
  // and a quote left open.
  const Case kCases[] = {
      {"type = \"STRING\"  name=\"n\">d", "[n]"},
      {"name=\"n\"\ttype=\"STRING\"\n>d", "[n]"},
      {"name=\"a>b\" type=\"STRING\">d", "[a>b]"},  // a '>' inside a value ends nothing
      {"xname=\"x\" name=\"n\" type=\"STRING\">d", "[n]"},
      {"type='STRING' name='n'>d", "[n]"},
      {"name='a type=\"DWORD\"' type=\"STRING\">d", "[a type=\"DWORD\"]"},
      {"name=\"it's\" type=\"STRING\">d", "[it's]"},
      {"name=\"n\" mytype=\"STRING\">d", ""},
      {"name=\"n\">type=\"STRING\"", ""},  // the content is no attribute
      {"name=\"n\" type=\"STRING\" type=\"DWORD\">d", "refused"},
      {"name=\"n\" type=STRING>d", "refused"},
      {"name=\"n\" selected type=\"STRING\">d", "refused"},
      {"name=\"n type=\"STRING\">d", "refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tag);
    // Each tag is put inside a root key element and judged by Outcome.
    EXPECT_EQ(Outcome("<CConfig><key path=\"\"><value " + c.tag + "</value></key></CConfig>"),
              c.outcome);
  }
  // A key's path comes from its own start tag, not from a value inside it.
  CFakeRegistry key = Import(
      "<CConfig><key other=\"1\"><value name=\"path=\" path=\"k\" type=\"DWORD\">1</value>"
      "</key></CConfig>");
  // A key element with no path attribute puts its value into the top key. The value element's own
  // path attribute does not create a subkey.
  EXPECT_EQ(key.GetSubkeyCount(), 0u);
  EXPECT_TRUE(key.IsValueExist("path="));
}

// Names and texts that XML readers would change if they stood raw: blanks,
// line breaks and CRs in attributes, CRs in text, markup characters,
// characters outside ASCII, empty texts, keys and sets.
CFakeRegistry LibrarySample() {
  // Holds one value of every type, plus names and paths that an XML writer would change if they
  // stood raw.
  CFakeRegistry key = NewStore();
  key.WriteValue("empty", stringEx(), false);
  key.WriteValue("port", uint32_t(8080));
  key.WriteValue("text", stringEx("line1\r\nline2\rend\n"), false);
  key.WriteValue("tab\tname", stringEx("\ta\tb "), false);
  key.WriteValue("caf\xC3\xA9", stringEx("na\xC3\xAFve \"q\" 'a' <&> ]]>"), false);
  key.WriteValue("set", std::vector<stringEx>{stringEx(), stringEx("x<y"), stringEx("l1\r\nl2")});
  const unsigned char blob[] = {0x0A, 0xFF};
  key.WriteValue("blob", byteEx(blob, 2));
  key.WriteValue("flag", true);
  key.WriteValue("exp", stringEx("$HOME"), true);
  key.WriteValue("f", 2.5);
  key.WriteValue("q", uint64_t(1) << 40);
  key.GainSubkey("a");
  CFakeRegistry b = key.GainSubkey("b");
  b.WriteValue("empty", stringEx(), false);
  b.WriteValue("port", uint32_t(8080));
  // This name has LF and CR in it, which an attribute must carry as references.
  b.WriteValue("new\nline\r", stringEx(" "), false);
  // This creates the subkey "c d" plus a trailing TAB under "b", holding an empty set.
  key.GainSubkey("b\\c d\t").WriteValue("none", std::vector<stringEx>{});
  return key;
}

// The export of LibrarySample as Python's ElementTree writes it back after
// reading it: tostring() to text and to bytes (characters outside ASCII as
// references), write() with short_empty_elements=False, after indent(), and
// canonicalize(); write() with xml_declaration=True puts a declaration of
// its encoding in front.
const char* const kElementTreeForms[] = {
    // tostring unicode
    "<CConfig><key path=\"\"><value name=\"blob\" type=\"BLOB\">0A FF</value><value name=\"ca"
    "f\xC3\xA9\" type=\"STRING\">na\xC3\xAFve \"q\" 'a' &lt;&amp;&gt; ]]&gt;</value><value na"
    "me=\"empty\" type=\"STRING\" /><value name=\"exp\" type=\"STRING_EXP\">$HOME</value><val"
    "ue name=\"f\" type=\"FLOAT\">2.5</value><value name=\"flag\" type=\"BOOL\">yes</value><v"
    "alue name=\"port\" type=\"DWORD\">8080</value><value name=\"q\" type=\"QWORD\">109951162"
    "7776</value><value name=\"set\" type=\"STRING_SET\"><string /><string>x&lt;y</string><st"
    "ring>l1\r\nl2</string></value><value name=\"tab&#09;name\" type=\"STRING\">\ta\tb </valu"
    "e><value name=\"text\" type=\"STRING\">line1\r\nline2\rend\n</value></key><key path=\"a"
    "\" /><key path=\"b\"><value name=\"empty\" type=\"STRING\" /><value name=\"new&#10;line&"
    "#13;\" type=\"STRING\"> </value><value name=\"port\" type=\"DWORD\">8080</value></key><k"
    "ey path=\"b\\c d&#09;\"><value name=\"none\" type=\"STRING_SET\" /></key></CConfig>",
    // write default
    "<CConfig><key path=\"\"><value name=\"blob\" type=\"BLOB\">0A FF</value><value name=\"ca"
    "f&#233;\" type=\"STRING\">na&#239;ve \"q\" 'a' &lt;&amp;&gt; ]]&gt;</value><value name="
    "\"empty\" type=\"STRING\" /><value name=\"exp\" type=\"STRING_EXP\">$HOME</value><value "
    "name=\"f\" type=\"FLOAT\">2.5</value><value name=\"flag\" type=\"BOOL\">yes</value><valu"
    "e name=\"port\" type=\"DWORD\">8080</value><value name=\"q\" type=\"QWORD\">109951162777"
    "6</value><value name=\"set\" type=\"STRING_SET\"><string /><string>x&lt;y</string><strin"
    "g>l1\r\nl2</string></value><value name=\"tab&#09;name\" type=\"STRING\">\ta\tb </value><"
    "value name=\"text\" type=\"STRING\">line1\r\nline2\rend\n</value></key><key path=\"a\" /"
    "><key path=\"b\"><value name=\"empty\" type=\"STRING\" /><value name=\"new&#10;line&#13;"
    "\" type=\"STRING\"> </value><value name=\"port\" type=\"DWORD\">8080</value></key><key p"
    "ath=\"b\\c d&#09;\"><value name=\"none\" type=\"STRING_SET\" /></key></CConfig>",
    // write no short empty
    "<CConfig><key path=\"\"><value name=\"blob\" type=\"BLOB\">0A FF</value><value name=\"ca"
    "f\xC3\xA9\" type=\"STRING\">na\xC3\xAFve \"q\" 'a' &lt;&amp;&gt; ]]&gt;</value><value na"
    "me=\"empty\" type=\"STRING\"></value><value name=\"exp\" type=\"STRING_EXP\">$HOME</valu"
    "e><value name=\"f\" type=\"FLOAT\">2.5</value><value name=\"flag\" type=\"BOOL\">yes</va"
    "lue><value name=\"port\" type=\"DWORD\">8080</value><value name=\"q\" type=\"QWORD\">109"
    "9511627776</value><value name=\"set\" type=\"STRING_SET\"><string></string><string>x&lt;"
    "y</string><string>l1\r\nl2</string></value><value name=\"tab&#09;name\" type=\"STRING\">"
    "\ta\tb </value><value name=\"text\" type=\"STRING\">line1\r\nline2\rend\n</value></key><"
    "key path=\"a\"></key><key path=\"b\"><value name=\"empty\" type=\"STRING\"></value><valu"
    "e name=\"new&#10;line&#13;\" type=\"STRING\"> </value><value name=\"port\" type=\"DWORD"
    "\">8080</value></key><key path=\"b\\c d&#09;\"><value name=\"none\" type=\"STRING_SET\">"
    "</value></key></CConfig>",
    // indented
    "<CConfig>\n  <key path=\"\">\n    <value name=\"blob\" type=\"BLOB\">0A FF</value>\n    "
    "<value name=\"caf\xC3\xA9\" type=\"STRING\">na\xC3\xAFve \"q\" 'a' &lt;&amp;&gt; ]]&gt;<"
    "/value>\n    <value name=\"empty\" type=\"STRING\" />\n    <value name=\"exp\" type=\"ST"
    "RING_EXP\">$HOME</value>\n    <value name=\"f\" type=\"FLOAT\">2.5</value>\n    <value n"
    "ame=\"flag\" type=\"BOOL\">yes</value>\n    <value name=\"port\" type=\"DWORD\">8080</va"
    "lue>\n    <value name=\"q\" type=\"QWORD\">1099511627776</value>\n    <value name=\"set"
    "\" type=\"STRING_SET\">\n      <string />\n      <string>x&lt;y</string>\n      <string>"
    "l1\r\nl2</string>\n    </value>\n    <value name=\"tab&#09;name\" type=\"STRING\">\ta\tb"
    " </value>\n    <value name=\"text\" type=\"STRING\">line1\r\nline2\rend\n</value>\n  </k"
    "ey>\n  <key path=\"a\" />\n  <key path=\"b\">\n    <value name=\"empty\" type=\"STRING\""
    " />\n    <value name=\"new&#10;line&#13;\" type=\"STRING\"> </value>\n    <value name=\""
    "port\" type=\"DWORD\">8080</value>\n  </key>\n  <key path=\"b\\c d&#09;\">\n    <value n"
    "ame=\"none\" type=\"STRING_SET\" />\n  </key>\n</CConfig>",
    // canonical
    "<CConfig><key path=\"\"><value name=\"blob\" type=\"BLOB\">0A FF</value><value name=\"ca"
    "f\xC3\xA9\" type=\"STRING\">na\xC3\xAFve \"q\" 'a' &lt;&amp;&gt; ]]&gt;</value><value na"
    "me=\"empty\" type=\"STRING\"></value><value name=\"exp\" type=\"STRING_EXP\">$HOME</valu"
    "e><value name=\"f\" type=\"FLOAT\">2.5</value><value name=\"flag\" type=\"BOOL\">yes</va"
    "lue><value name=\"port\" type=\"DWORD\">8080</value><value name=\"q\" type=\"QWORD\">109"
    "9511627776</value><value name=\"set\" type=\"STRING_SET\"><string></string><string>x&lt;"
    "y</string><string>l1&#xD;\nl2</string></value><value name=\"tab&#x9;name\" type=\"STRING"
    "\">\ta\tb </value><value name=\"text\" type=\"STRING\">line1&#xD;\nline2&#xD;end\n</valu"
    "e></key><key path=\"a\"></key><key path=\"b\"><value name=\"empty\" type=\"STRING\"></va"
    "lue><value name=\"new&#xA;line&#xD;\" type=\"STRING\"> </value><value name=\"port\" type"
    "=\"DWORD\">8080</value></key><key path=\"b\\c d&#x9;\"><value name=\"none\" type=\"STRIN"
    "G_SET\"></value></key></CConfig>",
};

TEST(RegXml, WhatXmlLibrariesWriteBackReadsBackTheSame) {
  CFakeRegistry sample = LibrarySample();
  const std::string xml = Export(sample, true);
  // This export quotes ' and " in text even though they are not required there. It writes CR as
  // &#xD; but leaves LF and TAB raw, and '>' in "]]>" as &gt;. The library forms differ from this
  // in quotes, empty elements, reference style and indentation, yet all must read back equal.
  EXPECT_EQ(xml,
            "<CConfig><key path=\"\"><value name=\"blob\" type=\"BLOB\">0A FF</value>"
            "<value name=\"caf\xC3\xA9\" type=\"STRING\">na\xC3\xAFve &quot;q&quot; &apos;a&apos; "
            "&lt;&amp;&gt; ]]&gt;</value><value name=\"empty\" type=\"STRING\"></value>"
            "<value name=\"exp\" type=\"STRING_EXP\">$HOME</value><value name=\"f\" type=\"FLOAT\">"
            "2.5</value><value name=\"flag\" type=\"BOOL\">yes</value><value name=\"port\" "
            "type=\"DWORD\">8080</value><value name=\"q\" type=\"QWORD\">1099511627776</value>"
            "<value name=\"set\" type=\"STRING_SET\"><string></string><string>x&lt;y</string>"
            "<string>l1&#xD;\nl2</string></value><value name=\"tab&#x9;name\" type=\"STRING\">"
            "\ta\tb </value><value name=\"text\" type=\"STRING\">line1&#xD;\nline2&#xD;end\n"
            "</value></key><key path=\"a\"></key><key path=\"b\"><value name=\"empty\" "
            "type=\"STRING\"></value><value name=\"new&#xA;line&#xD;\" type=\"STRING\"> </value>"
            "<value name=\"port\" type=\"DWORD\">8080</value></key><key path=\"b\\c d&#x9;\">"
            "<value name=\"none\" type=\"STRING_SET\"></value></key></CConfig>");
  std::vector<std::string> forms(std::begin(kElementTreeForms), std::end(kElementTreeForms));
  // The us-ascii declaration goes only on forms[1], whose non-ASCII characters are references. Raw
  // UTF-8 under us-ascii is refused, as the previous test shows.
  forms.push_back("<?xml version='1.0' encoding='utf-8'?>\n" + forms[0]);
  forms.push_back("<?xml version='1.0' encoding='us-ascii'?>\n" + forms[1]);
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    CFakeRegistry back = NewStore();
    // The import itself must not throw, and the imported tree must then match the sample. On a
    // mismatch, the export of what was read is printed.
    const reg_test::Failure f = CatchReg([&] { back.ImportXml(S(form), true, true); });
    EXPECT_FALSE(f.thrown) << f.message;
    EXPECT_TRUE(back.IsEqual(sample, true)) << Export(back, true);
  }
}

TEST(RegXml, RoundTripsOverRandomStores) {
  reg_test::RandomSpec spec;
  // The alphabet mixes markup characters, backslash, TAB, LF, CR, low controls, NUL and a two-byte
  // UTF-8 letter, so random names and data hit every escaping path.
  spec.alphabet = reg_test::Lit("aZ09 &<>\"'\\;:#[]|~\t\n\r\x01\x1f\0-") + "\xC3\xA9";
  // Seeds 1 through 200 give stores that repeat from run to run, so a failure can be reproduced
  // from the traced seed.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    CFakeRegistry store = reg_test::RandomStore(seed, spec);
    const std::string xml = Export(store, true);
    CFakeRegistry back = Import(xml);
    ASSERT_TRUE(back.IsEqual(store, true)) << xml;
    // Exporting the imported copy must reproduce the same bytes, not just an equal tree.
    ASSERT_EQ(Export(back, true), xml);
  }
}

TEST(RegXml, FailuresAndClosedHandles) {
  // A closed handle fails with code 1 on both export and import.
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  RecordingSink sink;
  reg_test::Failure f = CatchReg([&] { closed.ExportXml(sink, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - invalid object");
  // The sink gets no writes, so the handle is checked before any output starts.
  EXPECT_TRUE(sink.writes.empty());
  f = CatchReg([&] { closed.ImportXml("<CConfig></CConfig>", true, true); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::ImportXml - invalid object");

  CFakeRegistry key = NewStore();
  key.WriteValue("a", true);
  // This sink keeps two writes and then fails. The export reports code 17 with the sink's message.
  RecordingSink broken(2);
  f = CatchReg([&] { key.ExportXml(broken, true); });
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - failed export to xml data\n@ sink broke");
  EXPECT_EQ(broken.writes.size(), 2u);
  // The locks were left: another thread gets the key at once.
  bool gained = false;
  // A zero-wait exclusive access from another thread succeeds, so the failed export did not keep
  // its lock.
  std::thread([&] { gained = key.BeginExclusiveAccess(0); if (gained) key.EndExclusiveAccess(); })
      .join();
  EXPECT_TRUE(gained);
}

TEST(RegXml, ExportOfACyclicTreeFails) {
  CFakeRegistry key = NewStore();
  key.GainSubkey("a\\b").WriteValue("v", true);
  // Putting the root itself under a\b\loop makes a cycle. A recursive export must detect it
  // instead of following it forever.
  key.Insert("a\\b\\loop", key);
  RecordingSink sink;
  reg_test::Failure f = CatchReg([&] { key.ExportXml(sink, true); });
  // Code 21 names the path where the cycle is found.
  EXPECT_EQ(f.code, 21);
  EXPECT_EQ(f.message, "CFakeRegistry::ExportXml - circular reference\n  subkey = a\\b\\loop");
  // Not recursive: the loop is never followed.
  EXPECT_EQ(Export(key, false), "<CConfig><key path=\"\"></key></CConfig>");
  key.ObtainSubkey("a\\b").ClearSubkeys();  // breaks the loop so the store can go
}

TEST(RegXml, HostileTextIsReadInLinearTime) {
  // Skipped under thread sanitizer, for the reason held in kTsanOneThreadReason.
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  // Each of these would take hours with a search from every start marker to
  // the end of the text, or a comparison of every attribute with every other;
  // a linear reader takes milliseconds. The reader keeps no recursion.
  const size_t n = 200000;
  // Repeats piece count times into one preallocated string.
  auto times = [](const std::string& piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  // 200000 distinct attributes on a single tag are accepted, so the duplicate check must not
  // compare every pair.
  std::string attributes = "<CConfig><key path=\"\"";
  for (size_t i = 0; i < n; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  attributes += "/></CConfig>";
  struct Case {
    std::string text;
    bool refused;
  };
  // These cases cover: unclosed start tags (refused); 200000 balanced nested elements (accepted,
  // with no recursion); the same left open (refused); openers of comments, CDATA and PIs with no
  // end (refused); many references (accepted); and 200000 values named "v" (accepted).
  const Case kCases[] = {
      {"<CConfig>" + times("<key ", n) + "</CConfig>", true},
      {"<CConfig>" + times("<x>", n) + times("</x>", n) + "</CConfig>", false},
      {"<CConfig>" + times("<x>", n) + "</CConfig>", true},
      {"<CConfig>" + times("<!--", n) + "</CConfig>", true},
      {"<CConfig>" + times("<![CDATA[", n) + "</CConfig>", true},
      {"<CConfig>" + times("<?p", n) + "</CConfig>", true},
      {"<CConfig><key path=\"\"><value name=\"v\" type=\"STRING\">" + times("&amp;&#x41;", n) +
           "</value></key></CConfig>",
       false},
      {"<CConfig><key path=\"\">" + times("<value type=\"STRING\" name=\"v\">x</value>", n) +
           "</key></CConfig>",
       false},
      {attributes, false},
  };
  for (const Case& c : kCases) {
    CFakeRegistry key = NewStore();
    const reg_test::Failure f = CatchReg([&] { key.ImportXml(S(c.text), true, true); });
    // Only whether the import threw is checked against the expectation; the message is printed if
    // they differ.
    EXPECT_EQ(f.thrown, c.refused) << f.message;
  }
}

}  // namespace
