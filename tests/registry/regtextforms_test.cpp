// What every text form of the store must do alike: import into any handle,
// and read back every value it writes.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "data/genericobj.h"
#include "file/sysfile.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "registry/regtext_test_util.h"
#include "registry/rowcodec.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::CSharedHandle;
using Kelu::RegValueType;
using Kelu::stringEx;
using Kelu::TDataSink;
using Kelu::TDataSource;
using reg_test::NewStore;
using reg_test::Raw;
using reg_test::RecordingSink;
using reg_test::S;
using reg_test::TextSource;

using reg_test::Form;

const std::vector<Form>& kForms = reg_test::TextForms();

// A value of every scalar type written before any text value or subkey, whose
// names sort before them: an import that lets the first writes reach a copy
// of a never-changed handle loses exactly these.
CFakeRegistry ScalarsFirst() {
  CFakeRegistry key = NewStore();
  const unsigned char blob[] = {0x01, 0xAB};
  key.WriteValue("a1", byteEx(blob, 2));
  key.WriteValue("a2", uint32_t(5));
  key.WriteValue("a3", uint64_t(1) << 40);
  key.WriteValue("a4", 2.5);
  key.WriteValue("a5", true);
  key.WriteValue("a6", std::vector<stringEx>{stringEx("x"), stringEx("y")});
  key.WriteValue("b", stringEx("text"), false);
  key.GainSubkey("k").WriteValue("v", uint32_t(7));
  return key;
}

TEST(RegTextForms, ImportIntoADefaultConstructedStoreKeepsEveryValue) {
  CFakeRegistry source = ScalarsFirst();
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string text = form.exportAll(source);
    CFakeRegistry fresh;  // never changed: still on the default store's node
    CFakeRegistry before(fresh);
    form.importAll(fresh, text);
    EXPECT_EQ(fresh.GetValueCount(), 7u);
    EXPECT_TRUE(fresh.IsEqual(source, true)) << text;
    // Only this handle got a node of its own: a copy taken before stays empty.
    EXPECT_TRUE(before.IsEmpty());
  }
  // A lone DWORD, the whole document.
  CFakeRegistry a;
  a.ImportXml("<CConfig><key path=\"\"><value name=\"n\" type=\"DWORD\">5</value></key></CConfig>",
              true, true);
  ASSERT_EQ(a.GetValueCount(), 1u);
  uint32_t n = 0;
  a.ReadValue("n", n);
  EXPECT_EQ(n, 5u);
}

TEST(RegTextForms, InfinitiesAndNaNsReadBackAsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  CFakeRegistry key = NewStore();
  key.WriteValue("inf", inf);
  key.WriteValue("minf", -inf);
  key.WriteValue("nan", std::nan(""));
  key.WriteValue("mnan", -std::nan(""));
  key.WriteValue("big", 1e300);
  key.WriteValue("mzero", -0.0);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string text = form.exportAll(key);
    CFakeRegistry back = NewStore();
    form.importAll(back, text);
    double v = 0;
    back.ReadValue("inf", v);
    EXPECT_EQ(v, inf) << text;
    back.ReadValue("minf", v);
    EXPECT_EQ(v, -inf);
    back.ReadValue("nan", v);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_FALSE(std::signbit(v));
    back.ReadValue("mnan", v);
    EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::signbit(v));
    back.ReadValue("big", v);
    EXPECT_EQ(v, 1e300);
    back.ReadValue("mzero", v);
    EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(std::signbit(v)) << text;
    // And the text is stable from there on.
    EXPECT_EQ(form.exportAll(back), text);
  }
}

// How the forms' FLOAT reader takes the words for infinity and NaN, and what
// it leaves to the number reader.
TEST(RegTextForms, FloatWordsAreReadWholeAndWithoutRegardToCase) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;  // NAN: a NaN
  };
  const Case kCases[] = {
      {"inf", inf},        {"-inf", -inf}, {"+INF", inf}, {" Infinity ", inf},
      {"-infinity", -inf}, {"nan", NAN},   {"NaN", NAN},  {"-nan", NAN},
      {"infinite", 0},     {"nano", 0},    {"in", 0},     {"1.5", 1.5},
      {"-2e3", -2000},     {"", 0},        {"-0", -0.0},  {"-0.0e5", -0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CFakeRegistry key = NewStore();
    key.ImportXml(S(std::string("<CConfig><key path=\"\"><value name=\"f\" type=\"FLOAT\">") +
                    c.text + "</value></key></CConfig>"),
                  true, true);
    double v = -1;
    key.ReadValue("f", v);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    }
  }
}

// A FLOAT text reads as strtod reads it in the C locale, to the bit, in every
// form: the texts "%g" writes for subnormals (DBL_MIN and the smallest
// denormal among them), which were read as 0, values at the top of the range,
// texts that were read one unit in the last place off, negative zero, huge
// exponents and overflow.
TEST(RegTextForms, FloatTextsReadAsStrtodInTheCLocale) {
  const char* const kTexts[] = {
      "2.22507e-308",
      "-2.22507e-308",
      "4.94066e-324",
      "-4.94066e-324",
      "1e-320",
      "2.4703282292062328e-324",
      "2.225e-310",
      "2.2250738585072014e-308",
      "1.79769e+308",
      "-1.79769e+308",
      "1.7976931348623158e+308",
      "4.43943e-44",
      "-1.1058e-38",
      "1.70405e+209",
      "4.35401e+294",
      "2.51099e-63",
      "-0",
      "-0.0e-400",
      "1e-99999999999999999999",
      "-1e99999999999999999999",
      "1e400",
      "-1.7976931348623159e308",
  };
  // Each text as a STRING value f<n>, exported and retyped FLOAT.
  CFakeRegistry texts = NewStore();
  const size_t count = sizeof kTexts / sizeof kTexts[0];
  for (size_t n = 0; n < count; ++n) {
    texts.WriteValue(S("f" + std::to_string(n)), stringEx(kTexts[n]), false);
  }
  const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(static_cast<locale_t>(0), c);
  // What stands around the keyword STRING in each form.
  const std::map<std::string, std::pair<std::string, std::string>> kAround = {
      {"xml", {"type=\"", "\""}}, {"ini", {":", "="}}, {"csv", {",", ","}}, {"json", {"\"", "\""}}};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const auto& around = kAround.at(form.name);
    const std::string from = around.first + "STRING" + around.second;
    const std::string to = around.first + "FLOAT" + around.second;
    std::string text = form.exportAll(texts);
    size_t retyped = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      ++retyped;
    }
    ASSERT_EQ(count, retyped) << text;
    CFakeRegistry back = NewStore();
    form.importAll(back, text);
    for (size_t n = 0; n < count; ++n) {
      SCOPED_TRACE(kTexts[n]);
      const double expected = strtod_l(kTexts[n], nullptr, c);
      double v = -1;
      back.ReadValue(S("f" + std::to_string(n)), v);
      uint64_t bits[2];
      memcpy(&bits[0], &expected, sizeof expected);
      memcpy(&bits[1], &v, sizeof v);
      EXPECT_EQ(bits[0], bits[1]) << expected << " read as " << v;
    }
  }
  freelocale(c);
}

// The values every store below holds, and a subkey.
void Good(CFakeRegistry& key) {
  key.WriteValue("a", uint32_t(5));
  key.WriteValue("m", stringEx("text"), false);
  key.WriteValue("set", std::vector<stringEx>{stringEx("x"), stringEx("y")});
  key.GainSubkey("k").WriteValue("v", true);
}

// A value whose bytes do not fit its type, which the typed reads refuse as
// not a value of that type (a DWORD of one byte, a string set cut inside an
// item, ...), is one the forms cannot write, as they do not write a T_NONE
// value: every export passes it over and writes the rest, which reads back
// whole. (It used to fail every export with the reads' regExp 11.)
TEST(RegTextForms, AMalformedValueIsPassedOverAndTheRestIsWritten) {
  CFakeRegistry store = NewStore();
  Good(store);
  store.WriteRawValue("dw", "\x01", 1, Kelu::T_DWORD);
  store.WriteRawValue("qw", "1234567", 7, Kelu::T_QWORD);
  store.WriteRawValue("f8", "", 0, Kelu::T_FLOAT8);
  store.WriteRawValue("b", "", 0, Kelu::T_BOOL);
  store.WriteRawValue("cut", "\x02\x00\x00\x00\x01\x00\x00\x00x", 9, Kelu::T_STRING_SET);
  store.WriteRawValue("tail", "\x01\x00\x00\x00\x01\x00\x00\x00xy", 10, Kelu::T_STRING_SET);
  store.ObtainSubkey("k").WriteRawValue("dw", "\x01\x02\x03", 3, Kelu::T_DWORD);
  CFakeRegistry expected = NewStore();
  Good(expected);
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    std::string text;
    const reg_test::Failure f = reg_test::CatchReg([&] { text = form.exportAll(store); });
    ASSERT_FALSE(f.thrown) << f.code << ": " << f.message;
    EXPECT_EQ(form.exportAll(expected), text);
    CFakeRegistry back = NewStore();
    form.importAll(back, text);
    EXPECT_TRUE(back.IsEqual(expected, true)) << text;
  }
}

// What an export could not finish fails it before it writes anything: a
// tree that contains itself (regExp 21) or goes deeper than a walk goes
// (regExp 2) leaves no part of a text behind (a JSON writer closes its
// empty enclosing array).
TEST(RegTextForms, ALoopOrATreeTooDeepFailsTheExportBeforeItWritesAnything) {
  CFakeRegistry looped = NewStore();
  Good(looped);
  looped.GainSubkey("z").Insert("loop", looped);
  CFakeRegistry deep = NewStore();
  Good(deep);
  {
    CFakeRegistry key = deep.GainSubkey("z");
    for (size_t level = 0; level < Kelu::REG_MAX_PATH_DEPTH; ++level) key = key.GainSubkey("d");
    key.WriteValue("bottom", true);
  }
  struct Case {
    CFakeRegistry* store;
    int32_t code;
  };
  const Case kCases[] = {{&looped, 21}, {&deep, 2}};
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    for (const Case& c : kCases) {
      RecordingSink sink;
      const reg_test::Failure f = reg_test::CatchReg([&] { form.exportTo(*c.store, sink); });
      EXPECT_EQ(c.code, f.code) << f.message;
      EXPECT_EQ(std::string(form.name) == "json" ? "[\n\n]" : "", sink.text);
    }
  }
  looped.ObtainSubkey("z").ClearSubkeys();  // breaks the loop so the store can go
}

// A store whose text takes some kilobytes in every form: many lines,
// elements and rows (the row forms' writers hand them over 512 bytes at a
// time), nested texts of string sets, texts to escape.
CFakeRegistry Sizeable() {
  CFakeRegistry key = ScalarsFirst();
  for (int i = 0; i < 60; ++i) {
    key.GainSubkey(S("key" + std::to_string(i % 6)))
        .WriteValue(S("v" + std::to_string(i)),
                    S(std::string(40 + i, static_cast<char>('a' + i % 26)) + "<&\"';|"), false);
  }
  return key;
}

// The first line of each export's failure, with the "@ " of the failure it
// wraps.
std::string FailureLine(const std::string& form) {
  if (form == "xml") return "CFakeRegistry::ExportXml - failed export to xml data\n@ ";
  if (form == "ini") return "CFakeRegistry::ExportIni - failed export to ini\n@ ";
  if (form == "csv") return "CFakeRegistry::ExportCsv - failed export to csv\n@ ";
  return "CFakeRegistry::ExportJson - failed export to json array\n@ ";
}

// A sink may take fewer bytes than it is given (a pipe whose writer a signal
// interrupts, a disk nearly full): every export, and the row writers under
// the CSV and JSON forms, give it the rest until the text is whole. A sink
// that takes nothing more fails the export with its own failure, never a
// success over a cut text.
TEST(RegTextForms, ShortWritesAreCompletedAndASinkThatTakesNothingFailsTheExport) {
  CFakeRegistry store = Sizeable();
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string whole = form.exportAll(store);
    ASSERT_GT(whole.size(), 4096u);

    RecordingSink trickle;
    trickle.take = [](size_t call) { return 1 + call % 13; };
    form.exportTo(store, trickle);
    EXPECT_TRUE(whole == trickle.text) << trickle.text.size() << " of " << whole.size();

    RecordingSink full;  // takes 5 writes' bytes, then nothing
    full.take = [](size_t call) { return call < 5 ? size_t(-1) : 0; };
    const reg_test::Failure f = reg_test::CatchReg([&] { form.exportTo(store, full); });
    EXPECT_EQ(17, f.code) << f.message;
    EXPECT_EQ(0u, f.message.find(FailureLine(form.name) +
                                 "WriteAll - the data sink takes no more bytes\n"))
        << f.message;
    EXPECT_LT(full.text.size(), whole.size());
    EXPECT_EQ(0, whole.compare(0, full.text.size(), full.text));
  }
}

// The same through a file that takes only part of the last write (a file
// size limit in a child stands for a disk with little room left; the
// library's handlers ignore SIGXFSZ, so the write is short and the next one
// fails with EFBIG): the export fails, or for the row forms the closing write
// of the writer, which the caller closes after the export.
TEST(RegTextForms, AFileThatTakesPartOfTheLastWriteFailsTheExport) {
  CFakeRegistry store = Sizeable();
  reg_test::TempDir dir;
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string whole = form.exportAll(store);
    const std::string path = dir / form.name;
    const int status = reg_test::RunChild(60, [&] {
      struct rlimit cap;
      cap.rlim_cur = cap.rlim_max = whole.size() - 1;
      if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return 3;
      Kelu::CSysFile file;
      file.Open(S(path), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS, Kelu::FILE_SHARE_NONE,
                0600, 0);
      Kelu::CGenericSeekableSink<Kelu::CSysFile> sink(file);
      try {
        form.exportTo(store, sink);
      } catch (Kelu::regExp& e) {
        return e.code == 17 && reg_test::Str(e.message).find(FailureLine(form.name)) == 0 ? 17 : 4;
      } catch (Kelu::sysfileExp& e) {
        return e.code == Kelu::SYSFILE_ERR_WRITE ? 9 : 5;
      }
      return 0;
    });
    const bool rows = std::string(form.name) == "csv" || std::string(form.name) == "json";
    EXPECT_EQ(rows ? 9 : 17, status);
    EXPECT_EQ(whole.substr(0, whole.size() - 1), reg_test::ReadFile(path));
  }
}

}  // namespace
