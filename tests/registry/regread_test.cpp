/*
 * Checks that typed reads of a store made by NewStore return what was stored and fail in fixed
 * ways otherwise. Values go in through WriteValue, or as bytes with a chosen type through
 * WriteRawValue, and come back through the ReadValue overload for the target's type. Expandable
 * text is expanded only when it was stored as expandable and the read asks for it. Type
 * mismatches, data too short for its type and missing values throw regExp; CatchReg turns that
 * into a Failure whose code and message are compared, and reads with a default fall back only when
 * the value is absent.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <vector>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::RegValueType;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Str;

TEST(RegRead, TypedReadsReturnWhatWasWritten) {
  CFakeRegistry store = NewStore();
  const std::vector<stringEx> items = {stringEx("a"), stringEx(""), stringEx("ccc")};
  store.WriteValue("dw", uint32_t(0xDEADBEEF));
  store.WriteValue("qw", uint64_t(0x1122334455667788ull));
  store.WriteValue("f8", -2.25);
  store.WriteValue("b", true);
  store.WriteValue("set", items);
  store.WriteValue("none", std::vector<stringEx>());
  store.WriteValue("blob", byteEx(reinterpret_cast<const unsigned char*>("xy"), 2));
  // A bool stored as the single byte 7 still reads as true, so any nonzero byte counts.
  store.WriteRawValue("b2", "\x07", 1, Kelu::T_BOOL);
  // Numbers written raw least significant byte first, on every host.
  store.WriteRawValue("dw5", "\x05\x00\x00\x00", 4, Kelu::T_DWORD);
  // Stored least significant byte first, 08 07 … 01 must read back as 0x0102030405060708 whatever
  // the host's byte order.
  store.WriteRawValue("qw5", "\x08\x07\x06\x05\x04\x03\x02\x01", 8, Kelu::T_QWORD);
  store.WriteRawValue("f85", "\x00\x00\x00\x00\x00\x00\xF8\x3F", 8, Kelu::T_FLOAT8);
  uint32_t dw = 0, dw5 = 0;
  uint64_t qw = 0, qw5 = 0;
  double f8 = 0, f85 = 0;
  bool b = false, b2 = false;
  // none starts with one item, so the empty result below shows that a stored empty list replaces
  // the target's contents.
  std::vector<stringEx> set, none = {stringEx("junk")};
  byteEx blob;
  // Written as "dw" and read as "DW": value names match without regard to case.
  store.ReadValue("DW", dw);
  store.ReadValue("qw", qw);
  store.ReadValue("f8", f8);
  store.ReadValue("b", b);
  store.ReadValue("b2", b2);
  store.ReadValue("set", set);
  store.ReadValue("none", none);
  store.ReadValue("blob", blob);
  store.ReadValue("dw5", dw5);
  store.ReadValue("qw5", qw5);
  store.ReadValue("f85", f85);
  EXPECT_EQ(5u, dw5);
  EXPECT_EQ(0x0102030405060708ull, qw5);
  EXPECT_EQ(1.5, f85);
  EXPECT_EQ(0xDEADBEEFu, dw);
  EXPECT_EQ(0x1122334455667788ull, qw);
  EXPECT_EQ(-2.25, f8);
  EXPECT_TRUE(b);
  EXPECT_TRUE(b2);
  ASSERT_EQ(3u, set.size());
  EXPECT_EQ("ccc", Str(set[2]));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(2u, blob.size());
}

TEST(RegRead, ExpandableTextsExpandOnlyWhenAskedAndStored) {
  // Overwrite is 1, so a value already in the environment does not change the outcome.
  setenv("KELU_REG_READ_VAR", "expanded", 1);
  CFakeRegistry store = NewStore();
  store.WriteValue("plain", stringEx("$KELU_REG_READ_VAR"), false);
  store.WriteValue("exp", stringEx("$KELU_REG_READ_VAR"), true);
  struct Case {
    const char* name;
    bool expand;
    const char* out;
  };
  // Only a value stored expandable and read with expand true comes back expanded; the other two
  // keep the variable's name.
  const Case kCases[] = {{"plain", true, "$KELU_REG_READ_VAR"},
                         {"exp", true, "expanded"},
                         {"exp", false, "$KELU_REG_READ_VAR"}};
  for (const Case& c : kCases) {
    stringEx out;
    store.ReadValue(c.name, out, c.expand);
    EXPECT_EQ(c.out, Str(out)) << c.name << c.expand;
  }
  // A text of a megabyte and more expands fully, however long it becomes.
  setenv("KELU_REG_READ_DIR", "/srv/projects/kestrum/work", 1);
  // The text is 1,200,000 bytes, and the variable sits after all of it, so a cut-off expansion
  // would lose the replaced tail.
  const std::string script(1200 * 1000, '#');
  store.WriteValue("long", stringEx((script + "\ncd $KELU_REG_READ_DIR").c_str()), true);
  stringEx out;
  store.ReadValue("long", out, true);
  // EXPECT_TRUE keeps a failure from printing both megabyte strings.
  EXPECT_TRUE(Str(out) == script + "\ncd /srv/projects/kestrum/work");
  // A value whose expansion keeps growing (each pass doubles it) is refused
  // whole: regExp 22, and the text as stored.
  setenv("KELU_REG_READ_DOUBLE",
         (std::string(4096, '.') + "$KELU_REG_READ_DOUBLE$KELU_REG_READ_DOUBLE").c_str(), 1);
  // The variable's value names itself twice, so each expansion pass doubles the text until the
  // bound is reached.
  store.WriteValue("runaway", stringEx("$KELU_REG_READ_DOUBLE"), true);
  const reg_test::Failure f = CatchReg([&] { store.ReadValue("runaway", out, true); });
  EXPECT_EQ(22, f.code);
  // A find result of 0 only requires the message to begin with this line; more text may follow.
  EXPECT_EQ(0u, f.message.find("RegExpandString - expansion grows the text past its bound\n"))
      << f.message;
  EXPECT_EQ("$KELU_REG_READ_DOUBLE", Str(out));
}

TEST(RegRead, MismatchMessagesNameBothTypes) {
  CFakeRegistry store = NewStore();
  store.WriteValue("dw", uint32_t(1));
  store.WriteValue("b", true);
  // Type 42 has no name of its own, so the message reports it as "42 (unknown)".
  store.WriteRawValue("odd", "abc", 3, static_cast<RegValueType>(42));
  store.WriteValue("s", stringEx("t"), false);
  uint64_t q;
  double d;
  stringEx s;
  byteEx blob;
  std::vector<stringEx> list;
  uint32_t u;
  bool b;
  struct Case {
    std::function<void()> read;
    const char* first;
    const char* name;
    const char* expect;
    const char* stored;
  };
  // The double and bool reads report ReadValueEx as the failing function; every other read reports
  // ReadValue.
  const Case kCases[] = {
      {[&] { store.ReadValue("dw", q); }, "ReadValue", "dw", "T_QWORD", "4 (dword)"},
      {[&] { store.ReadValue("b", d); }, "ReadValueEx", "b", "T_FLOAT8", "8 (bool)"},
      {[&] { store.ReadValue("odd", s, false); }, "ReadValue", "odd", "T_STRING or T_EXP_STR",
       "42 (unknown)"},
      {[&] { store.ReadValue("s", blob); }, "ReadValue", "s", "T_BLOB", "1 (string)"},
      {[&] { store.ReadValue("s", list); }, "ReadValue", "s", "T_STRING_SET", "1 (string)"},
      {[&] { store.ReadValue("s", u); }, "ReadValue", "s", "T_DWORD", "1 (string)"},
      {[&] { store.ReadValue("dw", b); }, "ReadValueEx", "dw", "T_BOOL", "4 (dword)"},
  };
  for (const Case& c : kCases) {
    const reg_test::Failure f = CatchReg(c.read);
    EXPECT_EQ(11, f.code);
    // The whole message is compared, including the value name and both type names.
    EXPECT_EQ(std::string("CFakeRegistry::") + c.first + " - value type missmatch\n" +
                  "  value name   = " + c.name + "\n  expect type  = " + c.expect +
                  "\n  value's type = " + c.stored,
              f.message);
  }
  // After a mismatch the text read holds the other type's bytes, the byte
  // read is empty and the numeric reads are left alone.
  EXPECT_EQ("abc", Str(s));
  EXPECT_TRUE(blob.empty());
  // q is set to 77 first, so an unchanged q proves that the failed numeric read did not write to
  // it.
  q = 77;
  CatchReg([&] { store.ReadValue("dw", q); });
  EXPECT_EQ(77u, q);
}

// Each raw value is shorter than its type needs, or is a set whose bytes do not hold what they
// announce; every read must fail with code 11.
TEST(RegRead, ShortOrMalformedDataIsATypeMismatch) {
  CFakeRegistry store = NewStore();
  store.WriteRawValue("dw", "\x01", 1, Kelu::T_DWORD);
  store.WriteRawValue("qw", "1234567", 7, Kelu::T_QWORD);
  store.WriteRawValue("f8", "", 0, Kelu::T_FLOAT8);
  store.WriteRawValue("b", "", 0, Kelu::T_BOOL);
  store.WriteRawValue("set", "\x02\x00\x00\x00\x01\x00\x00\x00x", 9, Kelu::T_STRING_SET);
  uint32_t u = 5;
  uint64_t q = 5;
  double d = 5;
  bool b = true;
  std::vector<stringEx> list = {stringEx("x")};
  for (const reg_test::Failure& f :
       {CatchReg([&] { store.ReadValue("dw", u); }), CatchReg([&] { store.ReadValue("qw", q); }),
        CatchReg([&] { store.ReadValue("f8", d); }), CatchReg([&] { store.ReadValue("b", b); }),
        CatchReg([&] { store.ReadValue("set", list); })}) {
    EXPECT_EQ(11, f.code);
    EXPECT_NE(std::string::npos, f.message.find("value type missmatch")) << f.message;
  }
  EXPECT_EQ(5u, u);
  EXPECT_TRUE(b);
  EXPECT_TRUE(list.empty());
}

// Each kind of read names its own function when a value is missing; GetValueType reports code 19
// rather than 11.
TEST(RegRead, MissingValuesAndTheirTexts) {
  CFakeRegistry store = NewStore();
  uint32_t u;
  byteEx blob;
  const reg_test::Failure typed = CatchReg([&] { store.ReadValue("Nope", u); });
  EXPECT_EQ(11, typed.code);
  EXPECT_EQ(
      "CFakeRegistry::__ReadInternalValue - failed found specified value\n"
      "  value name = Nope",
      typed.message);
  const reg_test::Failure raw = CatchReg([&] { store.ReadValue("Nope", blob); });
  EXPECT_EQ(11, raw.code);
  EXPECT_EQ("CFakeRegistry::ReadRawValue - failed found specified value\n  value name = Nope",
            raw.message);
  const reg_test::Failure type = CatchReg([&] { store.GetValueType("Nope"); });
  EXPECT_EQ(19, type.code);
  EXPECT_EQ("CFakeRegistry::GetValueType - failed found specified value\n  value name = Nope",
            type.message);
}

TEST(RegRead, ReadsWithDefaultsForEveryType) {
  CFakeRegistry store = NewStore();
  store.WriteValue("b", true);
  store.WriteValue("d", 2.5);
  store.WriteValue("q", uint64_t(9));
  store.WriteValue("u", uint32_t(8));
  store.WriteValue("blob", byteEx(reinterpret_cast<const unsigned char*>("z"), 1));
  store.WriteValue("t", stringEx("txt"), false);
  store.WriteValue("emptyset", std::vector<stringEx>());
  bool b = false;
  double d = 0;
  uint64_t q = 0;
  uint32_t u = 0;
  byteEx blob;
  stringEx t;
  std::vector<stringEx> set;
  const std::vector<stringEx> fallback = {stringEx("def")};
  // Stored values win.
  store.ReadValue("b", b, false);
  store.ReadValue("d", d, 1.0);
  store.ReadValue("q", q, uint64_t(1));
  store.ReadValue("u", u, 1u);
  store.ReadValue("blob", blob, byteEx());
  store.ReadValue("t", t, stringEx("def"), false, false);
  store.ReadValue("emptyset", set, fallback);
  EXPECT_TRUE(b);
  EXPECT_EQ(2.5, d);
  EXPECT_EQ(9u, q);
  EXPECT_EQ(8u, u);
  EXPECT_EQ(1u, blob.size());
  EXPECT_EQ("txt", Str(t));
  EXPECT_TRUE(set.empty());  // an empty stored list is not the default
  // Missing values give the defaults.
  store.ReadValue("x", b, false);
  store.ReadValue("x", d, 1.0);
  store.ReadValue("x", q, uint64_t(1));
  store.ReadValue("x", u, 1u);
  store.ReadValue("x", blob, byteEx());
  store.ReadValue("x", set, fallback);
  // "x" was never written, so each read returns its default.
  EXPECT_FALSE(b);
  EXPECT_EQ(1.0, d);
  EXPECT_EQ(1u, q);
  EXPECT_EQ(1u, u);
  EXPECT_TRUE(blob.empty());
  ASSERT_EQ(1u, set.size());
  // A stored value of another type is an error, not the default.
  EXPECT_EQ(11, CatchReg([&] { store.ReadValue("t", u, 1u); }).code);
  setenv("KELU_REG_DEF_VAR", "E", 1);
  struct Case {
    bool defaultExpandable;
    bool expand;
    const char* out;
  };
  // "x" is missing, so each case takes the default text; it is expanded only when both
  // defaultExpandable and expand are true.
  const Case kCases[] = {
      {true, true, "E"}, {false, true, "$KELU_REG_DEF_VAR"}, {true, false, "$KELU_REG_DEF_VAR"}};
  for (const Case& c : kCases) {
    store.ReadValue("x", t, stringEx("$KELU_REG_DEF_VAR"), c.defaultExpandable, c.expand);
    EXPECT_EQ(c.out, Str(t));
  }
}

}  // namespace
