// The binary image: exact bytes, reading back, malformed and hostile images.
#include "registry/regimage.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "data/byteio.h"
#include "data/byteorder.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::CollectStamps;
using reg_test::NewStore;
using reg_test::SetStamp;
using reg_test::Stamp;
using reg_test::Str;

std::string Hex(const byteEx& bytes) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += cell;
  }
  return out;
}

byteEx FromHex(const char* text) {
  byteEx out;
  unsigned value;
  int used;
  while (sscanf(text, " %2x%n", &value, &used) == 1) {
    out.push_back(static_cast<unsigned char>(value));
    text += used;
  }
  return out;
}

byteEx Image(CFakeRegistry& store) {
  byteEx image;
  store.Save(image);
  return image;
}

// A store with every type at three depths, each key with its own stamp.
CFakeRegistry RichStore() {
  CFakeRegistry store = NewStore();
  const unsigned char blob[] = {0, 1, 2, 0xFF};
  int64_t stamp = 1000;
  for (const char* path : {"", "a", "a\\b", "a\\b\\c", "z"}) {
    CFakeRegistry key = store.GainSubkey(path);
    key.WriteValue("dword", uint32_t(0xDEADBEEF));
    key.WriteValue("qword", uint64_t(0x0102030405060708ull));
    key.WriteValue("float", 2.5);
    key.WriteValue("true", true);
    key.WriteValue("false", false);
    key.WriteValue("text", stringEx(path), false);
    key.WriteValue("exp", stringEx("$HOME/x"), true);
    key.WriteValue("blob", byteEx(blob, sizeof blob));
    key.WriteValue("list", std::vector<stringEx>{stringEx("x"), stringEx(), stringEx("yz")});
    key.WriteRawValue("none", nullptr, 0, Kelu::T_NONE);
    key.WriteValue("zero", uint32_t(0));
    key.WriteValue("emptylist", std::vector<stringEx>());
  }
  store.GainSubkey("a\\empty");
  for (const char* path : {"", "a", "a\\b", "a\\b\\c", "z", "a\\empty"}) {
    CFakeRegistry key = store.ObtainSubkey(path);
    SetStamp(key, stamp++);
  }
  return store;
}

TEST(RegImage, WorkedExamplesByteForByte) {
  CFakeRegistry store = NewStore();
  SetStamp(store, 0);
  EXPECT_EQ("46 52 84 00 00 00 00 00 84 00 00 00 00", Hex(Image(store)));

  SetStamp(store, 0x0102030405060708ll);
  EXPECT_EQ("46 52 84 00 00 00 00 05 08 07 06 05 04 03 02 01 84 00 00 00 00", Hex(Image(store)));

  store.WriteValue("a", uint32_t(1));
  SetStamp(store, 0);
  EXPECT_EQ("46 52 84 01 00 00 00 00 0A 01 00 00 00 61 8A 04 03 01 00 00 00 84 00 00 00 00",
            Hex(Image(store)));
}

TEST(RegImage, NumbersListsAndLengthsAreLittleEndianOnEveryHost) {
  CFakeRegistry store = NewStore();
  store.WriteValue("d", uint32_t(0x01020304));
  store.WriteValue("f", -2.5);
  store.WriteValue("l", std::vector<stringEx>{stringEx("ab"), stringEx("c")});
  store.WriteValue("q", uint64_t(0x0102030405060708ull));
  SetStamp(store, 0x0102030405060708ll);
  const char* kImage =
      "46 52 84 04 00 00 00 05 08 07 06 05 04 03 02 01 "
      "0A 01 00 00 00 64 8A 04 03 04 03 02 01 "                 // d: dword
      "0A 01 00 00 00 66 8A 07 07 00 00 00 00 00 00 04 C0 "     // f: -2.5
      "0A 01 00 00 00 6C 8A 06 0C 05 00 00 00 61 62 00 63 00 "  // l: ab, c
      "0A 01 00 00 00 71 8A 05 05 08 07 06 05 04 03 02 01 "     // q: qword
      "84 00 00 00 00";
  EXPECT_EQ(kImage, Hex(Image(store)));
  // The same bytes read on any host give the same store; the list's raw form
  // holds its count and lengths least significant byte first too.
  CFakeRegistry back = NewStore();
  back.Open(FromHex(kImage));
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_EQ(Stamp(store), Stamp(back));
  byteEx raw;
  Kelu::RegValueType type;
  back.ReadRawValue("l", raw, type);
  EXPECT_EQ("02 00 00 00 02 00 00 00 61 62 01 00 00 00 63", Hex(raw));

  // A blob of 64 KiB, whose length read in the other byte order (256) would
  // fit the bound as well.
  byteEx big = FromHex("46 52 84 01 00 00 00 00 0A 01 00 00 00 62 8A 03 0C 00 00 01 00");
  big.append(byteEx(0x10000, 'x'));
  big.append(FromHex("84 00 00 00 00"));
  back.Open(big);
  byteEx blob;
  back.ReadValue("b", blob);
  EXPECT_EQ(0x10000u, blob.size());
  EXPECT_EQ(0, big.compare(Image(back)));
}

TEST(RegImage, ValuesInNameOrderZerosAsVoidAndListForms) {
  CFakeRegistry store = NewStore();
  store.WriteValue("b", uint32_t(0));
  store.WriteValue("A", uint64_t(0));
  store.WriteValue("c", 0.0);
  store.WriteValue("d", false);
  store.WriteValue("e", stringEx(), false);
  store.WriteValue("f", byteEx());
  store.WriteValue("g", std::vector<stringEx>());
  store.WriteRawValue("h", nullptr, 0, Kelu::T_NONE);
  store.WriteValue("i", std::vector<stringEx>{stringEx("a"), stringEx(), stringEx("b")});
  store.WriteValue("j", std::vector<stringEx>{stringEx()});
  SetStamp(store, 0);
  EXPECT_EQ(
      "46 52 84 0A 00 00 00 00 "
      "0A 01 00 00 00 41 8A 05 00 "                             // A: qword 0
      "0A 01 00 00 00 62 8A 04 00 "                             // b: dword 0
      "0A 01 00 00 00 63 8A 07 00 "                             // c: +0.0
      "0A 01 00 00 00 64 8A 08 00 "                             // d: false
      "0A 01 00 00 00 65 8A 01 00 "                             // e: empty text
      "0A 01 00 00 00 66 8A 03 00 "                             // f: empty blob
      "0A 01 00 00 00 67 8A 06 00 "                             // g: empty list
      "0A 01 00 00 00 68 8A 00 "                                // h: no payload
      "0A 01 00 00 00 69 8A 06 0C 05 00 00 00 61 00 00 62 00 "  // i: a, "", b
      "0A 01 00 00 00 6A 8A 06 0C 01 00 00 00 00 "              // j: one empty item
      "84 00 00 00 00",
      Hex(Image(store)));

  // Read back: the zeros come back as zeros, the lists as they were.
  CFakeRegistry back = NewStore();
  back.Open(Image(store));
  double c = 1;
  back.ReadValue("c", c);
  EXPECT_EQ(0.0, c);
  EXPECT_FALSE(signbit(c));
  std::vector<stringEx> items;
  back.ReadValue("i", items);
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ("", Str(items[1]));
  back.ReadValue("j", items);
  EXPECT_EQ(1u, items.size());
  byteEx raw;
  Kelu::RegValueType type;
  back.ReadRawValue("g", raw, type);
  EXPECT_EQ(Kelu::T_STRING_SET, type);
  EXPECT_TRUE(raw.empty());
}

// Only a float whose bits are all zero is void: -0.0 compares equal to zero
// but is written, and read back, with its sign.
TEST(RegImage, FloatsAreVoidOnlyWhenEveryBitIsZero) {
  struct Case {
    double value;
    const char* payload;
  } const kCases[] = {
      {0.0, "00"},
      {-0.0, "07 00 00 00 00 00 00 00 80"},
      {1.0, "07 00 00 00 00 00 00 F0 3F"},
  };
  for (const Case& c : kCases) {
    CFakeRegistry store = NewStore();
    store.WriteValue("f", c.value);
    SetStamp(store, 0);
    EXPECT_EQ(std::string("46 52 84 01 00 00 00 00 0A 01 00 00 00 66 8A 07 ") + c.payload +
                  " 84 00 00 00 00",
              Hex(Image(store)));
    CFakeRegistry back = NewStore();
    back.Open(Image(store));
    EXPECT_TRUE(back.IsEqual(store, true)) << c.payload;
    double v = 2;
    back.ReadValue("f", v);
    EXPECT_EQ(signbit(c.value), signbit(v)) << c.payload;
  }
}

TEST(RegImage, SubkeysNestAsCompleteImages) {
  CFakeRegistry store = NewStore();
  SetStamp(store, 0);
  CFakeRegistry sub = store.GainSubkey("k");
  SetStamp(store, 0);
  SetStamp(sub, 0);
  EXPECT_EQ(
      "46 52 84 00 00 00 00 00 84 01 00 00 00 0A 01 00 00 00 6B "
      "0C 0D 00 00 00 46 52 84 00 00 00 00 00 84 00 00 00 00",
      Hex(Image(store)));
  // A void in place of the nested image is an empty subkey.
  CFakeRegistry back = NewStore();
  back.Open(FromHex("46 52 84 00 00 00 00 00 84 01 00 00 00 0A 01 00 00 00 6B 00"));
  EXPECT_TRUE(back.IsSubkeyExist("k"));
  EXPECT_TRUE(back.ObtainSubkey("k").IsEmpty());
}

TEST(RegImage, SaveThenOpenIsEqualAtEveryDepthWithStamps) {
  CFakeRegistry store = RichStore();
  const double nan = NAN;
  store.GainSubkey("a\\b").WriteValue("nan", nan);
  const byteEx image = Image(store);
  CFakeRegistry back = NewStore();
  back.Open(image);
  EXPECT_TRUE(back.IsEqual(store, true));
  std::vector<int64_t> want, got;
  CollectStamps(store, want);
  CollectStamps(back, got);
  EXPECT_EQ(want, got);
  double v = 0;
  back.ObtainSubkey("a\\b").ReadValue("nan", v);
  EXPECT_TRUE(isnan(v));
  // Nothing is changed or bound after loading, at any depth.
  EXPECT_FALSE(back.HasChanged(true));
  EXPECT_FALSE(back.HasWorkingFile());
  // The same image again, and the memory and cursor forms agree.
  EXPECT_EQ(Hex(image), Hex(Image(back)));
  CFakeRegistry raw = NewStore();
  raw.Open(image.data(), image.size());
  EXPECT_TRUE(raw.IsEqual(store, true));
}

TEST(RegImage, SavingClearsChangedFlagsAndWorkingFilesBelow) {
  CFakeRegistry store = NewStore();
  CFakeRegistry sub = store.GainSubkey("a\\b");
  sub.WriteValue("v", true);
  sub.SetWorkingFile("/tmp/kelu-never-written.bin");
  store.SetWorkingFile("/tmp/kelu-never-written-either.bin");
  ASSERT_TRUE(store.HasChanged(true));
  byteEx image;
  store.Save(image);
  EXPECT_FALSE(store.HasChanged(true));
  EXPECT_FALSE(store.HasWorkingFile());
  EXPECT_FALSE(sub.HasWorkingFile());
}

TEST(RegImage, DuplicateNamesLaterValueWinsFirstSubkeyStays) {
  // Values X (dword 1) and x (text "t"); subkeys A (one value) and a (empty).
  const byteEx image = FromHex(
      "46 52 84 02 00 00 00 00 "
      "0A 01 00 00 00 58 8A 04 03 01 00 00 00 "
      "0A 01 00 00 00 78 8A 01 0A 01 00 00 00 74 "
      "84 02 00 00 00 "
      "0A 01 00 00 00 41 0C 1A 00 00 00 "
      "46 52 84 01 00 00 00 00 0A 01 00 00 00 76 8A 04 03 07 00 00 00 84 00 00 00 00 "
      "0A 01 00 00 00 61 00");
  CFakeRegistry store = NewStore();
  store.Open(image);
  EXPECT_EQ(1u, store.GetValueCount());
  stringEx name;
  store.stValueName(0, name);
  EXPECT_EQ("X", Str(name));
  stringEx text;
  store.ReadValue("x", text, false);
  EXPECT_EQ("t", Str(text));
  ASSERT_EQ(1u, store.GetSubkeyCount());
  store.EnumSubkey(0, name);
  EXPECT_EQ("A", Str(name));
  uint32_t v = 0;
  store.ObtainSubkey("a").ReadValue("v", v);
  EXPECT_EQ(7u, v);
}

TEST(RegImage, BadTagsTypesAndShortImages) {
  struct Case {
    const char* hex;
    int code;
    const char* message;  // the whole text, or its start when it ends in '@'
  };
  const Case kCases[] = {
      {"46", 3, "RegParse - invalid tag"},
      {"52 46 84 00 00 00 00 00 84 00 00 00 00", 3, "RegParse - invalid tag"},
      {"46 52 84 01 00 00 00 00 0A 01 00 00 00 61 8A 09 84 00 00 00 00", 3,
       "RegParseValues - invalid type : 9"},
      {"46 52 84 01 00 00 00 00 0A 01 00 00 00 61 8A FF", 3, "RegParseValues - invalid type : 255"},
      // The count promises a value the image does not hold.
      {"46 52 84 02 00 00 00 00 0A 01 00 00 00 61 8A 00 84 00 00 00 00", 4,
       "RegParse - io failed when trying parsing fake registry\n@"},
      // A void count, a void type.
      {"46 52 00 00 84 00 00 00 00", 4,
       "RegParse - io failed when trying parsing fake registry\n@"},
      {"46 52 84 01 00 00 00 00 00 00 84 00 00 00 00", 4,
       "RegParse - io failed when trying parsing fake registry\n@"},
      // A nested image with a bad tag is reported by its own reading.
      {"46 52 84 00 00 00 00 00 84 01 00 00 00 0A 01 00 00 00 6B 0C 02 00 00 00 52 46", 3,
       "RegParse - invalid tag"},
  };
  for (const Case& c : kCases) {
    CFakeRegistry store = NewStore();
    const reg_test::Failure f = CatchReg([&] { store.Open(FromHex(c.hex)); });
    ASSERT_TRUE(f.thrown) << c.hex;
    EXPECT_EQ(c.code, f.code) << c.hex;
    const std::string want(c.message);
    if (!want.empty() && want.back() == '@') {
      EXPECT_EQ(0u, f.message.find(want + " ")) << f.message;
    } else {
      EXPECT_EQ(want, f.message);
    }
    EXPECT_TRUE(store.IsOpen());  // on its new node all the same
  }
  // Bytes after a complete image are not read.
  CFakeRegistry store = NewStore();
  store.Open(FromHex("46 52 84 00 00 00 00 00 84 00 00 00 00 FF FF FF"));
  EXPECT_TRUE(store.IsEmpty());
}

TEST(RegImage, EveryTruncationFailsCleanlyKeepingWhatWasComplete) {
  CFakeRegistry store = RichStore();
  const byteEx image = Image(store);
  std::vector<stringEx> allKeys;
  store.GetAllSubkeys(allKeys, true);
  for (size_t cut = 0; cut < image.size(); ++cut) {
    // A buffer of exactly cut bytes, so a reader that overreads shows
    // under the address sanitizer.
    std::vector<unsigned char> bytes(image.data(), image.data() + cut);
    CFakeRegistry back = NewStore();
    const reg_test::Failure f =
        CatchReg([&] { back.Open(bytes.empty() ? nullptr : bytes.data(), bytes.size()); });
    if (cut == 0) {
      EXPECT_FALSE(f.thrown);  // nothing to read: an empty store
      continue;
    }
    ASSERT_TRUE(f.thrown) << cut;
    EXPECT_EQ(cut < 2 ? 3 : 4, f.code) << cut << ": " << f.message;
    // Every value held is the original one, every subkey held is complete.
    CFakeRegistry::ValueList values;
    back.GetAllValues(values, true);
    for (const auto& v : values) {
      byteEx want, got;
      Kelu::RegValueType wt, gt;
      back.ObtainSubkey(v.first).ReadRawValue(v.second, got, gt);
      store.ObtainSubkey(v.first).ReadRawValue(v.second, want, wt);
      EXPECT_EQ(wt, gt);
      EXPECT_EQ(Hex(want), Hex(got)) << cut << " " << Str(v.first) << Str(v.second);
    }
    std::vector<stringEx> top;
    back.GetAllSubkeys(top, false);
    for (const stringEx& name : top) {
      EXPECT_TRUE(back.ObtainSubkey(name).IsEqual(store.ObtainSubkey(name), true)) << cut;
    }
  }
}

TEST(RegImage, HostileImagesFailWithoutHugeWork) {
  // A blob length of almost 4 GiB in a 30-byte image, a value count of
  // 2^32 - 1 and a subkey count of 2^32 - 1 with nothing behind them.
  const char* kHostile[] = {
      "46 52 84 01 00 00 00 00 0A 01 00 00 00 61 8A 03 0C F0 FF FF FF 00",
      "46 52 84 FF FF FF FF 00",
      "46 52 84 00 00 00 00 00 84 FF FF FF FF",
      "46 52 84 00 00 00 00 00 84 01 00 00 00 0A FF FF FF FF 61",
  };
  for (const char* hex : kHostile) {
    CFakeRegistry store = NewStore();
    const reg_test::Failure f = CatchReg([&] { store.Open(FromHex(hex)); });
    EXPECT_EQ(4, f.code) << hex << f.message;
  }

  // Images nested deeper than the limit: each level one subkey holding the
  // next; built from the inside out.
  byteEx inner = FromHex("46 52 84 00 00 00 00 00 84 00 00 00 00");
  for (int level = 1; level < Kelu::REG_MAX_IMAGE_DEPTH + 10; ++level) {
    byteEx outer = FromHex("46 52 84 00 00 00 00 00 84 01 00 00 00 0A 01 00 00 00 6B 0C");
    unsigned char length[4];
    Kelu::StoreLittleEndian(length, static_cast<uint32_t>(inner.size()));
    outer.append(length, 4);
    outer.append(inner);
    inner = outer;
    if (level == Kelu::REG_MAX_IMAGE_DEPTH - 1) {
      CFakeRegistry ok = NewStore();
      EXPECT_FALSE(CatchReg([&] { ok.Open(inner); }).thrown) << "the limit itself is allowed";
    }
  }
  CFakeRegistry store = NewStore();
  const reg_test::Failure f = CatchReg([&] { store.Open(inner); });
  EXPECT_EQ(4, f.code);
  EXPECT_NE(std::string::npos, f.message.find("images nested too deep")) << f.message;
}

TEST(RegImage, QuotaBoundsEachImage) {
  CFakeRegistry store = NewStore();
  store.WriteValue("text", stringEx("0123456789"), false);
  // 5 + 9 + (9 + 2 + 15) + 5 = 45 bytes after the tag.
  store.SetQuota(44);
  reg_test::Failure f = CatchReg([&] { Image(store); });
  EXPECT_EQ(5, f.code);
  EXPECT_EQ(0u, f.message.find("RegCompile - io failed when trying compile fake registry@ "))
      << f.message;
  store.SetQuota(45);
  EXPECT_FALSE(CatchReg([&] { Image(store); }).thrown);
  store.__GetNode()->Quota = INT64_MIN;  // unbounded (SetQuota takes no negative quota)
  store.WriteValue("big", byteEx(1 << 20, 'x'));
  EXPECT_FALSE(CatchReg([&] { Image(store); }).thrown);

  // A subkey is held to its own quota, whatever its parent allows.
  CFakeRegistry sub = store.GainSubkey("s");
  sub.WriteValue("v", uint32_t(7));
  sub.SetQuota(10);
  f = CatchReg([&] { Image(store); });
  EXPECT_EQ(5, f.code);
  EXPECT_EQ(0u, f.message.find("RegCompile - io failed when trying compile fake registry@ "));
}

TEST(RegImage, BadStoredTypesAndShortData) {
  CFakeRegistry store = NewStore();
  store.WriteRawValue("odd", "x", 1, static_cast<Kelu::RegValueType>(12));
  const reg_test::Failure f = CatchReg([&] { Image(store); });
  EXPECT_EQ(3, f.code);
  EXPECT_EQ("RegCompileValues - invalid type : 12", f.message);

  // Data shorter than its type is taken as its low bytes, never read past.
  CFakeRegistry shortData = NewStore();
  const unsigned char two[] = {0x34, 0x12};
  shortData.WriteRawValue("dw", two, 2, Kelu::T_DWORD);
  shortData.WriteRawValue("qw", two, 2, Kelu::T_QWORD);
  shortData.WriteRawValue("f8", two, 0, Kelu::T_FLOAT8);
  shortData.WriteRawValue("b", two, 0, Kelu::T_BOOL);
  CFakeRegistry back = NewStore();
  back.Open(Image(shortData));
  uint32_t dw = 0;
  back.ReadValue("dw", dw);
  EXPECT_EQ(0x1234u, dw);
  uint64_t qw = 0;
  back.ReadValue("qw", qw);
  EXPECT_EQ(0x1234u, qw);
  bool b = true;
  back.ReadValue("b", b);
  EXPECT_FALSE(b);
}

TEST(RegImage, StoreInsertedIntoItselfFailsToSave) {
  CFakeRegistry store = NewStore();
  store.WriteValue("v", true);
  store.Insert("loop", store);
  const reg_test::Failure f = CatchReg([&] { Image(store); });
  EXPECT_EQ(5, f.code);
  EXPECT_NE(std::string::npos, f.message.find("images nested too deep"))
      << f.message.substr(0, 300);
  store.RemoveSubkey("loop", true);
}

TEST(RegImage, ListFormsConvertBothWays) {
  using Kelu::RegStringSetFromImage;
  using Kelu::RegStringSetToImage;
  const std::vector<stringEx> items{stringEx("x"), stringEx(), stringEx("y")};
  EXPECT_EQ("78 00 00 79 00", Hex(RegStringSetToImage(Kelu::RegMakeStringSet(items))));
  EXPECT_EQ("03 00 00 00 01 00 00 00 78 00 00 00 00 01 00 00 00 79",
            Hex(RegStringSetFromImage(FromHex("78 00 00 79 00"))));
  std::vector<stringEx> back;
  Kelu::RegParseStringSet(RegStringSetFromImage(FromHex("78 00 00 79 00")), back);
  ASSERT_EQ(3u, back.size());
  EXPECT_EQ("y", Str(back[2]));
  // No final 0x00: the last piece stays; an item holding 0x00 comes back split.
  Kelu::RegParseStringSet(RegStringSetFromImage(FromHex("61 00 62")), back);
  EXPECT_EQ(2u, back.size());
  const std::vector<stringEx> withZero{stringEx("a\0b", 3)};
  Kelu::RegParseStringSet(
      RegStringSetFromImage(RegStringSetToImage(Kelu::RegMakeStringSet(withZero))), back);
  EXPECT_EQ(2u, back.size());
  EXPECT_TRUE(RegStringSetFromImage(byteEx()).empty());
}

// A list of 16 Mi empty items fits a 16 MiB image. Loading it must cost a
// few times the image, not a hundred, so under a memory limit it loads (or
// fails with regExp) instead of ending in the out-of-memory handler; saving
// it back must not blow up either.
void LoadAndSaveHugeList() {
  const uint32_t kItems = kelu_test::kSanitized ? 1u << 20 : 16u << 20;
  byteEx image = FromHex("46 52 84 01 00 00 00 00 0A 01 00 00 00 6C 8A 06 0C");
  unsigned char length[4];
  Kelu::StoreLittleEndian(length, kItems);
  image.append(length, 4);
  image.append(byteEx(kItems, 0));
  image.append(FromHex("84 00 00 00 00"));
  CFakeRegistry store(CFakeRegistry::closed_t{});
  store.Open(image);
  byteEx raw;
  Kelu::RegValueType type;
  store.ReadRawValue("l", raw, type);
  ASSERT_EQ(Kelu::T_STRING_SET, type);
  ASSERT_EQ(4 + 4 * size_t{kItems}, raw.size());
  EXPECT_EQ(kItems, Kelu::LoadLittleEndian<uint32_t>(raw.data()));
  raw.release();
  EXPECT_EQ(image.size(), Image(store).size());
}

#ifdef KELU_TEST_SANITIZED
TEST(RegImage, HostileListLoadsInBoundedMemory) { LoadAndSaveHugeList(); }
#else
// The child's work: a cap of 512 MiB above what the process holds now.
void LoadAndSaveHugeListUnderALimit() {
  if (!reg_test::LeaveAddressSpace(512u << 20)) _exit(3);
  LoadAndSaveHugeList();
  _exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(RegImageDeathTest, HostileListLoadsInBoundedMemory) {
  EXPECT_EXIT(LoadAndSaveHugeListUnderALimit(), testing::ExitedWithCode(0), "");
}
#endif

TEST(RegImage, TextOutsideAsciiRoundTrips) {
  CFakeRegistry store = NewStore();
  const stringEx name("caf\xC3\xA9");
  store.WriteValue(name, stringEx("\xE2\x82\xAC 5"), false);
  store.GainSubkey(stringEx("\xC3\xBC")).WriteValue("v", uint32_t(1));
  CFakeRegistry back = NewStore();
  back.Open(Image(store));
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_NE(std::string::npos, Hex(Image(store)).find("63 61 66 C3 A9"));
}

}  // namespace
