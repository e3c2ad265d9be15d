#include <gtest/gtest.h>

#include <thread>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::REG_KEY_INFO;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::Stamp;

TEST(RegState, IsEqualComparesValuesAndOptionallySubkeys) {
  CFakeRegistry a = NewStore();
  CFakeRegistry b = NewStore();
  b.SetQuota(5);
  b.SetWorkingFile("elsewhere");
  EXPECT_TRUE(a.IsEqual(b, true));
  b.SetWorkingFile("");
  a.WriteValue("Name", uint32_t(1));
  b.WriteValue("nAME", uint32_t(1));
  EXPECT_TRUE(a.IsEqual(b, true));
  b.WriteValue("name", uint32_t(2));
  EXPECT_FALSE(a.IsEqual(b, false));
  b.WriteRawValue("name", "\x01\x00\x00\x00", 4, Kelu::T_BLOB);
  EXPECT_FALSE(a.IsEqual(b, false));
  b.WriteValue("name", uint32_t(1));
  a.GainSubkey("x\\y").WriteValue("v", true);
  b.GainSubkey("q");
  EXPECT_TRUE(a.IsEqual(b, false));
  EXPECT_FALSE(a.IsEqual(b, true));
  b.ClearSubkeys();
  b.GainSubkey("X\\Y").WriteValue("v", true);
  EXPECT_TRUE(a.IsEqual(b, true));
  b.ObtainSubkey("x\\y").WriteValue("v", false);
  EXPECT_FALSE(a.IsEqual(b, true));

  CFakeRegistry closed1 = NewStore();
  CFakeRegistry closed2 = NewStore();
  closed1.Close(false);
  closed2.Close(false);
  EXPECT_TRUE(closed1.IsEqual(closed2, true));
  EXPECT_FALSE(closed1.IsEqual(a, true));
  EXPECT_FALSE(a.IsEqual(closed1, true));
}

TEST(RegState, OppositeComparisonsDoNotDeadlock) {
  CFakeRegistry a = NewStore();
  CFakeRegistry b = NewStore();
  for (const char* k : {"k1\\x", "k2\\y", "k3"}) {
    a.GainSubkey(k).WriteValue("v", true);
    b.GainSubkey(k).WriteValue("v", true);
  }
  auto run = [](CFakeRegistry x, CFakeRegistry y) {
    for (int i = 0; i < 3000; ++i) EXPECT_TRUE(x.IsEqual(y, true));
  };
  std::thread t1([&] { run(a, b); });
  std::thread t2([&] { run(b, a); });
  t1.join();
  t2.join();
}

TEST(RegState, KeyInfoCountsAndMaxima) {
  CFakeRegistry key = NewStore();
  REG_KEY_INFO info;
  key.GetKeyInfo(info);
  EXPECT_EQ(0u, info.SubkeyCount + info.MaxSubkeyNameLen + info.ValueCount + info.MaxValueNameLen +
                    info.MaxValueDataLen);
  EXPECT_EQ(Stamp(key), info.TimeStamp.GetValue());
  key.WriteRawValue("a", "123", 3, Kelu::T_BLOB);
  key.WriteRawValue("abc", "0123456789", 10, Kelu::T_BLOB);
  key.GainSubkey("xy");
  key.GetKeyInfo(info);
  EXPECT_EQ(1u, info.SubkeyCount);
  EXPECT_EQ(2u, info.MaxSubkeyNameLen);
  EXPECT_EQ(2u, info.ValueCount);
  EXPECT_EQ(3u, info.MaxValueNameLen);
  EXPECT_EQ(10u, info.MaxValueDataLen);
}

TEST(RegState, ChangeFlagsOverASubtree) {
  CFakeRegistry store = NewStore();
  CFakeRegistry child = store.GainSubkey("c");
  CFakeRegistry grandchild = child.GainSubkey("g");
  store.ResetChangeFlag(false, true);
  EXPECT_FALSE(store.HasChanged(true));
  store.ResetChangeFlag(true, false);
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_FALSE(child.HasChanged(false));
  store.ResetChangeFlag(false, true);
  grandchild.ResetChangeFlag(true, false);
  EXPECT_FALSE(store.HasChanged(false));
  EXPECT_TRUE(store.HasChanged(true));
}

TEST(RegState, RemoveValueEmptinessAndQuota) {
  CFakeRegistry store = NewStore();
  store.WriteValue("name", true);
  store.ResetChangeFlag(false, false);
  reg_test::SetStamp(store, 0);
  store.RemoveValue("missing");
  EXPECT_FALSE(store.HasChanged(false));
  EXPECT_EQ(0, Stamp(store));
  store.RemoveValue("NAME");
  EXPECT_FALSE(store.IsValueExist("name"));
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_NE(0, Stamp(store));
  EXPECT_TRUE(store.IsEmpty());
  store.GainSubkey("empty");
  EXPECT_FALSE(store.IsEmpty());
  EXPECT_EQ(1073741824, NewStore().GetQuota());
}

}  // namespace
