#include <gtest/gtest.h>

#include <thread>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using reg_test::CatchReg;
using reg_test::NewStore;

const char kDetected[] = "CFakeRegistry::CheckCircularReferernce - circular reference detected\n";

bool FreeForOthers(CFakeRegistry key) {
  bool gained = false;
  std::thread([&] {
    gained = key.BeginExclusiveAccess(0);
    if (gained) key.EndExclusiveAccess();
  }).join();
  return gained;
}

TEST(RegCircular, TreesWithoutLoopsPass) {
  CFakeRegistry key = NewStore();
  key.CheckCircularReferernce();
  key.GainSubkey("a\\b\\c");
  CFakeRegistry shared = NewStore();
  shared.GainSubkey("x\\y");
  key.Insert("a\\one", shared);  // one node under two names and in two places
  key.Insert("a\\b\\two", shared);
  key.Insert("z", shared);
  key.CheckCircularReferernce();
}

TEST(RegCircular, LoopsAreReportedByTheirEntry) {
  struct Case {
    const char* insertAt;  // where the start key is inserted below itself
    const char* entry;
  };
  const Case kCases[] = {
      {"Self", "Self"},
      {"a\\b\\Back", "Back"},  // two levels down: the grandchild's own entry
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.insertAt);
    CFakeRegistry key = NewStore();
    key.GainSubkey("a\\b\\c");
    key.GainSubkey("0first");  // walked before "a", holds nothing
    key.Insert(c.insertAt, key);
    reg_test::Failure f = CatchReg([&] { key.CheckCircularReferernce(); });
    EXPECT_EQ(f.code, 21);
    EXPECT_EQ(f.message, std::string(kDetected) + "  subkey = " + c.entry);
    EXPECT_TRUE(FreeForOthers(key));
    EXPECT_TRUE(FreeForOthers(key.GainSubkey("a\\b")));
    key.Clear();  // breaks the loop
  }
}

TEST(RegCircular, ALoopBelowTheStartKeyEndsTheWalk) {
  CFakeRegistry key = NewStore();
  CFakeRegistry child = key.GainSubkey("c");
  child.Insert("d\\Up", child);  // c\d\Up is c again; key itself is not on the loop
  reg_test::Failure f = CatchReg([&] { key.CheckCircularReferernce(); });
  EXPECT_EQ(f.code, 21);
  EXPECT_EQ(f.message, std::string(kDetected) + "  subkey = Up");
  // From c the same loop passes through the start key.
  f = CatchReg([&] { child.CheckCircularReferernce(); });
  EXPECT_EQ(f.message, std::string(kDetected) + "  subkey = Up");
  child.Clear();
}

TEST(RegCircular, ClosedHandle) {
  CFakeRegistry closed(CFakeRegistry::closed_t{});
  reg_test::Failure f = CatchReg([&] { closed.CheckCircularReferernce(); });
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.message, "CFakeRegistry::CheckCircularReferernce - invalid object");
}

}  // namespace
