// The shared handle.
#include "string/sharedhandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Kelu::CSharedHandle;

// Counts live instances through the caller's int, so a test can see exactly when the handle
// deletes its object.
struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

TEST(SharedHandle, CopiesShareAndTheLastReleaseDeletes) {
  int live = 0;
  {
    CSharedHandle<Counted> a(new Counted(&live));
    EXPECT_EQ(1, a.GetRefCount());
    CSharedHandle<Counted> b = a;
    EXPECT_EQ(2, a.GetRefCount());
    EXPECT_EQ(a.Get(), b.Get());
    // Release empties only this handle. b still holds the object, so it stays alive with a count
    // of 1.
    a.Release();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(0, a.GetRefCount());
    EXPECT_EQ(1, live);
    EXPECT_EQ(1, b.GetRefCount());
  }
  // Leaving the scope drops b, the last reference, which deletes the object.
  EXPECT_EQ(0, live);
}

TEST(SharedHandle, EmptyAndNullHandles) {
  CSharedHandle<Counted> empty;
  // A handle built from nullptr is as empty as a default one, and copying an empty handle keeps
  // the count at 0.
  CSharedHandle<Counted> null(nullptr);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(null.IsEmpty());
  EXPECT_FALSE(static_cast<bool>(null));
  CSharedHandle<Counted> copy = empty;
  EXPECT_EQ(0, copy.GetRefCount());
}

TEST(SharedHandle, AssignmentReleasesTheOldAndSharesTheNew) {
  int live = 0;
  CSharedHandle<Counted> a(new Counted(&live));
  CSharedHandle<Counted> b(new Counted(&live));
  EXPECT_EQ(2, live);
  a = b;
  EXPECT_EQ(1, live);
  EXPECT_EQ(2, b.GetRefCount());
  // Reassigning a handle that already shares the object, and self-assignment, both leave the count
  // at 2.
  a = b;  // the same object: nothing changes
  const CSharedHandle<Counted>& self = a;
  a = self;
  EXPECT_EQ(2, b.GetRefCount());
  // Moving hands the reference over without touching the count and leaves the source empty.
  CSharedHandle<Counted> moved = std::move(a);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(2, moved.GetRefCount());
}

TEST(SharedHandle, ExplicitReferencesKeepTheObjectUntilTheLastDrop) {
  int live = 0;
  CSharedHandle<Counted> owner(new Counted(&live));
  // The count goes to 2 without a second handle. The first __DropRef returns false because one
  // reference remains. The second returns true, deletes the object and empties owner.
  owner.__AddRef();  // a reference held elsewhere
  EXPECT_FALSE(owner.__DropRef());
  EXPECT_FALSE(owner.IsEmpty());
  EXPECT_EQ(1, live);
  EXPECT_TRUE(owner.__DropRef());
  EXPECT_TRUE(owner.IsEmpty());
  EXPECT_EQ(0, live);
}

TEST(SharedHandle, ThreadsCopyAndReleaseOneObject) {
  std::atomic<int> live{0};
  struct Object {
    explicit Object(std::atomic<int>* live) : live(live) { ++*live; }
    ~Object() { --*live; }
    std::atomic<int>* live;
  };
  CSharedHandle<Object> shared(new Object(&live));
  std::vector<std::thread> threads;
  // Four threads each create and destroy 2000 copies. The count can return to exactly 1 only if no
  // increment or decrement is lost.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&shared] {
      for (int n = 0; n < 1000; ++n) {
        CSharedHandle<Object> copy = shared;
        CSharedHandle<Object> another = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, shared.GetRefCount());
  shared.Release();
  EXPECT_EQ(0, live.load());
}

}  // namespace
