/*
 * Tests for parsing comma-separated processor lists into a CCpuMask, and for the mask's bit
 * operations. ParseCpuList replaces the mask's contents, takes ranges in either order, and drops
 * numbers at or past the mask's size, clipping ranges there. When nothing valid remains, it
 * returns false and selects every processor. Members turns a mask into its ascending list of set
 * bits, so results compare as vectors.
 */
#include "thread/cpumask.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kelu::CCpuMask;
using Kelu::ParseCpuList;
using Kelu::stringEx;

std::vector<unsigned> Members(const CCpuMask& mask) {
  std::vector<unsigned> out;
  for (unsigned n = 0; n < CCpuMask::BITS; ++n)
    if (mask.Test(n)) out.push_back(n);
  return out;
}

TEST(ParseCpuList, ReadsNumbersAndRanges) {
  const struct {
    const char* text;
    std::vector<unsigned> members;
  } kCases[] = {
      {"0,2-3", {0, 2, 3}}, {"5-2", {2, 3, 4, 5}}, {"7", {7}},        {",,3,,", {3}},
      {"x", {0}},           {"1-2-9", {1, 2}},     {" 4, 6", {4, 6}}, {"1023,1024", {1023}},
      {"2000,1", {1}},
      // Numbers beyond 32 and 64 bits are large, never small.
      {"4294967296,5", {5}},        {"4294967297-4294967299,6", {6}},
      {"1022-4294967296", {1022, 1023}}, {"99999999999999999999999-1021", {1021, 1022, 1023}},
  };
  for (const auto& c : kCases) {
    CCpuMask mask;
    // Bit 500 appears in no expected list, so each case also proves that the parse starts from an
    // empty mask.
    mask.Set(500);
    EXPECT_TRUE(ParseCpuList(mask, stringEx(c.text))) << c.text;
    EXPECT_EQ(c.members, Members(mask)) << c.text;
  }
}

TEST(ParseCpuList, RangeStopsAtTheLastProcessor) {
  CCpuMask mask;
  EXPECT_TRUE(ParseCpuList(mask, stringEx("1000-2000")));
  // Clipping keeps 1000 through 1023, which is 24 processors.
  EXPECT_EQ(24u, mask.Count());
  EXPECT_TRUE(mask.Test(1000) && mask.Test(1023));
}

TEST(ParseCpuList, NothingValidSelectsEveryProcessor) {
  for (const char* text : {"", "2000", ",,", "1024-1030", "4294967296", "4294967297-4294967299",
                           "18446744073709551616"}) {
    CCpuMask mask;
    EXPECT_FALSE(ParseCpuList(mask, stringEx(text))) << text;
    EXPECT_EQ(CCpuMask::BITS, mask.Count()) << text;
  }
}

TEST(CpuMask, SetOperations) {
  CCpuMask a, b;
  EXPECT_TRUE(a.IsEmpty());
  a.Set(1);
  a.Set(64);
  a.Set(1023);
  a.Set(1024);  // ignored
  EXPECT_EQ(3u, a.Count());
  // Bit 1 is the value 2 in the first word, and bit 64 is the lowest bit of the second.
  EXPECT_EQ(uint64_t(2), a.words[0]);
  EXPECT_EQ(uint64_t(1), a.words[1]);
  b.Set(64);
  b.Set(5);
  a &= b;
  EXPECT_EQ(std::vector<unsigned>{64}, Members(a));
  a.Clear(64);
  EXPECT_TRUE(a.IsEmpty());
  a.SetAll();
  EXPECT_EQ(CCpuMask::BITS, a.Count());
  EXPECT_TRUE(a != b);
}

}  // namespace
