// The charset groups and the compatibility queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextConv/conv_test_util.h"
#include "TextConv/textconv.h"

namespace {

using Kelu::CharsetGroup;
using Kelu::CharsetGroupCursor;
using Kelu::stringEx;
using Kelu::TTextConv;
using kelu_test::Str;

// The group that admits the pair, "" for none.
std::string GroupOf(const char* from, const char* to) {
  // A marker value shows that a false answer leaves the group name unwritten; the helper then
  // returns "" for the pair.
  stringEx group("untouched");
  if (!TTextConv::IsCharsetCompatible(stringEx(from), stringEx(to), &group)) {
    EXPECT_EQ("untouched", Str(group));
    return "";
  }
  return Str(group);
}

// The code-page form starts from an empty group, so a false answer also yields "", but the group
// is not checked to stay unwritten.
std::string GroupOf(uint32_t from, uint32_t to) {
  stringEx group;
  return TTextConv::IsCharsetCompatible(from, to, &group) ? Str(group) : "";
}

// Name matching ignores case, and direction matters: KOI8-R to UTF-8 has a group while UTF-8 to
// KOI8-R has none. An unknown name can still pair with a Unicode or ASCII partner, but not with
// ISO-8859-1.
TEST(CharsetGroups, ByNames) {
  struct Case {
    const char* from;
    const char* to;
    const char* group;
  } const kCases[] = {
      {"ISO-8859-1", "ANSI-LatinI", "West European"},
      {"iso-8859-1", "ansi-latini", "West European"},
      {"ISO-8859-9", "ANSI-Turkish", "South European"},
      {"ISO-8859-9", "ISO-8859-1", "West European"},
      {"KOI8-R", "UTF-8", "Unicode Charset"},
      {"UTF-8", "KOI8-R", ""},
      {"US-ASCII", "SHIFT_JIS", "Standard English"},
      {"EUC-JP", "GB18030", "Unicode Charset"},
      {"ISO-8859-5", "GB2312", "GB Special"},
      {"BIG5", "GBK", "CJK Charset"},
      {"BIG5", "GB2312", ""},
      {"ANSI-Cyrillic", "KOI8-R", ""},
      {"CP1252", "ISO-8859-1", "West European"},
      {"NO-SUCH-NAME", "UTF-16", "Unicode Charset"},
      {"US-ASCII", "NO-SUCH-NAME", "Standard English"},
      {"NO-SUCH-NAME", "ISO-8859-1", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.group, GroupOf(c.from, c.to)) << c.from << " " << c.to;
}

TEST(CharsetGroups, ByCodePages) {
  EXPECT_EQ("", GroupOf(1251, 20866));
  EXPECT_EQ("Unicode Charset", GroupOf(1252, 65001));
  EXPECT_EQ("North European", GroupOf(28594, 28603));
}

// With a null group pointer the answer is still computed; only the name is not reported.
TEST(CharsetGroups, NullGroupNameStillAnswers) {
  EXPECT_TRUE(TTextConv::IsCharsetCompatible(stringEx("BIG5"), stringEx("GBK"), nullptr));
  EXPECT_FALSE(TTextConv::IsCharsetCompatible(stringEx("BIG5"), stringEx("GB2312"), nullptr));
}

// Each successful call fills the group and advances the cursor. The first group has no members,
// only 15 targets. After the 19th group the call returns false, empties the cursor and clears
// every field of the group. Member counts summed over all groups come to 218.
TEST(CharsetGroups, WalkYieldsNineteenGroupsThenResets) {
  CharsetGroupCursor cursor;
  CharsetGroup group;
  std::vector<std::string> names;
  size_t members = 0;
  while (TTextConv::EnumCharsetGroup(cursor, group)) {
    names.push_back(Str(group.name));
    members += group.members.size();
    if (names.size() == 1) {
      EXPECT_FALSE(group.symmetric);
      EXPECT_TRUE(group.members.empty());
      EXPECT_EQ(15u, group.targets.size());
    }
    if (names.size() == 3) {
      EXPECT_TRUE(group.symmetric);
    }
  }
  ASSERT_EQ(19u, names.size());
  EXPECT_EQ("Unicode Charset", names.front());
  EXPECT_EQ("Korean", names[12]);
  EXPECT_EQ("CJK Charset", names.back());
  EXPECT_EQ(218u, members);
  EXPECT_TRUE(cursor.IsEmpty());
  EXPECT_FALSE(group.symmetric);
  EXPECT_TRUE(group.name.empty());
  EXPECT_TRUE(group.members.empty() && group.targets.empty());
}

// Each member and target name must resolve through EncToCP without throwing.
TEST(CharsetGroups, EveryMemberIsAKnownEncoding) {
  CharsetGroupCursor cursor;
  CharsetGroup group;
  while (TTextConv::EnumCharsetGroup(cursor, group)) {
    for (const stringEx& name : group.members)
      EXPECT_NO_THROW(TTextConv::EncToCP(name)) << Str(name);
    for (const stringEx& name : group.targets)
      EXPECT_NO_THROW(TTextConv::EncToCP(name)) << Str(name);
  }
}

}  // namespace
