// Store files named with a NUL: a load (regExp 4) or a save (regExp 5) by such
// a name is refused, and the file or folder named by the part before the NUL,
// which the system would have been handed, is neither read, written nor made.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "common/snapshot.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::Failure;
using reg_test::NewStore;
using reg_test::TempDir;

// Passes the length with the bytes, so a NUL inside text stays part of the name instead of ending
// it there.
stringEx S(const std::string& text) { return stringEx(text.data(), text.size()); }

// For example, WithNul(dir / "store", "x") gives the existing store's path, then a NUL, then "x",
// so the part before the NUL names a real file.
std::string WithNul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

TEST(StoreFileNames, HoldingANulAreRefusedAndTheFileBeforeTheNulIsLeftAlone) {
  TempDir dir;
  {
    CFakeRegistry store = NewStore();
    store.WriteValue("top", uint32_t(1));
    // This saved file is what the names before the NUL point at, and it must come out of every
    // case byte for byte unchanged.
    store.Save(S(dir / "store"), 0);
  }
  const char* home = getenv("HOME");
  const bool hadHome = home != nullptr;
  const std::string savedHome = hadHome ? home : "";
  // HOME is pointed at dir so that whatever the home-configuration load might reach under HOME
  // lies inside the snapshotted tree.
  setenv("HOME", dir.path().c_str(), 1);

  struct Case {
    const char* what;
    int code;
    std::function<void(CFakeRegistry&)> call;
  };
  // The cases cover a trailing NUL with nothing after it, the -4 and 4 offsets, and a name whose
  // part before the NUL is the folder "new", which must not be made.
  const Case kCases[] = {
      {"load", 4, [&](CFakeRegistry& s) { s.Open(S(WithNul(dir / "store", "x")), 0); }},
      {"load of a tail", 4, [&](CFakeRegistry& s) { s.Open(S(WithNul(dir / "store", "")), -4); }},
      {"load in a new folder", 4,
       [&](CFakeRegistry& s) { s.Open(S(WithNul(dir / "new", "x/store")), 0); }},
      {"load of the home configuration", 4,
       [&](CFakeRegistry& s) { s.OpenHomeConfig(S(WithNul("store", "x"))); }},
      {"save", 5, [&](CFakeRegistry& s) { s.Save(S(WithNul(dir / "store", "x")), 0); }},
      {"save at an offset", 5,
       [&](CFakeRegistry& s) { s.Save(S(WithNul(dir / "store", "")), 4); }},
      {"save in a new folder", 5,
       [&](CFakeRegistry& s) { s.Save(S(WithNul(dir / "new", "x/store")), 0); }},
  };
  // Taken once, so a file touched by one case also fails every later comparison.
  const std::string before = kelu_test::TreeSnapshot(dir.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CFakeRegistry store = NewStore();
    store.WriteValue("other", uint32_t(2));
    const Failure failure = CatchReg([&] { c.call(store); });
    EXPECT_TRUE(failure.thrown) << "the name was passed on";
    EXPECT_EQ(c.code, failure.code);
    EXPECT_NE(std::string::npos, failure.message.find("the name holds a NUL character"))
        << failure.message;
    // The refusal must not copy the raw NUL into its message text.
    EXPECT_EQ(std::string::npos, failure.message.find('\0')) << failure.message;
    // A refused name leaves the store with no working file attached.
    EXPECT_FALSE(store.HasWorkingFile());
    EXPECT_EQ(before, kelu_test::TreeSnapshot(dir.path())) << "another file was touched";
  }
  // Puts HOME back as it was, or removes it if it was unset before.
  if (hadHome) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
