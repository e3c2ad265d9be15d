/*
 * Tests how CFakeRegistry handles behave: the shared DEFAULT store and when a handle gets a node
 * of its own, reference-counted copies and repointing, errors from closed handles, saving on last
 * release, saving of keys bound to their own files, concurrent release, exclusive access and its
 * lock guard, and the release of DEFAULT at exit. Failures are read through CatchReg, whose result
 * gives thrown, code and message. An unwritable working file turns each save into a code 5
 * failure, so a test can see which release saved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::CFakeRegistryLockGuard;
using Kelu::regExp;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::Str;
using reg_test::UnwritablePath;

// A default-constructed handle denotes DEFAULT's static node, which has no reference count. Only a
// write moves the writing handle onto a node of its own. Handles made before the write, including
// a copy of the writer, stay on DEFAULT and stay empty.
TEST(RegHandle, DefaultStoreMaterialisesOnFirstChangeOnly) {
  CFakeRegistry before;
  EXPECT_TRUE(before.IsOpen());
  EXPECT_TRUE(before.IsEmpty());
  // before shares DEFAULT's node, and the null count shows the static node is not reference
  // counted.
  EXPECT_EQ(CFakeRegistry::DEFAULT.__GetNode(), before.__GetNode());
  EXPECT_EQ(nullptr, before.__GetRefCount());

  CFakeRegistry writer;
  // earlyCopy is taken before the write, so it stays on DEFAULT instead of following writer to its
  // new node.
  CFakeRegistry earlyCopy(writer);
  writer.WriteValue("v", uint32_t(7));
  EXPECT_NE(CFakeRegistry::DEFAULT.__GetNode(), writer.__GetNode());
  EXPECT_TRUE(writer.IsValueExist("v"));
  // DEFAULT must be left untouched, which is why the handle made afterwards still starts empty.
  for (CFakeRegistry* other : {&before, &earlyCopy, &CFakeRegistry::DEFAULT}) {
    EXPECT_FALSE(other->IsValueExist("v"));
    EXPECT_TRUE(other->IsEmpty());
  }
  CFakeRegistry after;
  EXPECT_TRUE(after.IsEmpty());
  // Removals do not materialise: they find nothing on the static node.
  CFakeRegistry remover;
  remover.Clear();
  remover.RemoveValue("v");
  EXPECT_EQ(CFakeRegistry::DEFAULT.__GetNode(), remover.__GetNode());
}

// Reset gives a handle a private counted node, and copies share it. Names match without regard to
// case: "x" is found as "X", and "k" gained is obtained as "K". Assignment moves a handle onto the
// other node and adjusts the counts.
TEST(RegHandle, CopiesShareAndAssignmentRepoints) {
  CFakeRegistry a;
  a.Reset();
  CFakeRegistry b(a);
  // The count is 2, one for a and one for b.
  EXPECT_EQ(2, a.__GetRefCount()->load());
  b.WriteValue("x", true);
  EXPECT_TRUE(a.IsValueExist("X"));
  // child refers to subkey "k"; a value written through ObtainSubkey("K") appears in child, so
  // both reach the same subkey.
  CFakeRegistry child = a.GainSubkey("k");
  a.ObtainSubkey("K").WriteValue("y", uint32_t(1));
  EXPECT_TRUE(child.IsValueExist("y"));

  CFakeRegistry c;
  c.Reset();
  c = a;
  EXPECT_EQ(a.__GetNode(), c.__GetNode());
  // c gives up its own Reset node and joins a's, so a, b and c make 3.
  EXPECT_EQ(3, a.__GetRefCount()->load());
  CFakeRegistry& self = c;  // self-assignment, spelled so compilers do not object
  // Self-assignment must leave the count at 3, with no reference released or added.
  c = self;
  EXPECT_EQ(3, a.__GetRefCount()->load());
  // Close(false) gives up b's reference without saving, so only a and c are counted.
  b.Close(false);
  EXPECT_FALSE(b.IsOpen());
  EXPECT_EQ(2, a.__GetRefCount()->load());
  // A copy of a closed handle is closed too.
  CFakeRegistry closedCopy(b);
  EXPECT_FALSE(closedCopy.IsOpen());
}

// Every operation listed below throws regExp code 1 with the text "<name> - invalid object" on a
// closed handle. Closing again and Flush are expected not to throw.
TEST(RegHandle, ClosedHandleOperationsFailWithInvalidObject) {
  CFakeRegistry h;
  h.Close(false);
  h.Close(true);  // nothing to do
  h.Flush();
  struct Case {
    const char* text;
    std::function<void()> op;
  };
  stringEx s;
  uint32_t u = 0;
  // Overloads share a message. Some calls report the name of the routine they reach: WriteValue
  // reports WriteRawValue, WriteSubkeyValue with a path reports GainSubkey, and GetKeyInfo reports
  // IsValueExist.
  const Case kCases[] = {
      {"CFakeRegistry::Clear - invalid object", [&] { h.Clear(); }},
      {"CFakeRegistry::ClearSubkeys - invalid object", [&] { h.ClearSubkeys(); }},
      {"CFakeRegistry::WriteRawValue - invalid object", [&] { h.WriteValue("a", u); }},
      {"CFakeRegistry::SetQuota - invalid object", [&] { h.SetQuota(5); }},
      {"CFakeRegistry::SetWorkingFile - invalid object", [&] { h.SetWorkingFile("x"); }},
      {"CFakeRegistry::Export - invalid object", [&] { h.Export(true); }},
      {"CFakeRegistry::Insert - invalid object", [&] { h.Insert("a", CFakeRegistry()); }},
      {"CFakeRegistry::Replace - invalid object", [&] { h.Replace(CFakeRegistry(), true); }},
      {"CFakeRegistry::ObtainSubkey - invalid object", [&] { h.ObtainSubkey("a"); }},
      {"CFakeRegistry::GainSubkey - invalid object", [&] { h.GainSubkey("a"); }},
      {"CFakeRegistry::WriteRawValue - invalid object",
       [&] { h.WriteSubkeyValue("", "n", "t", false); }},
      {"CFakeRegistry::GainSubkey - invalid object",
       [&] { h.WriteSubkeyValue("p", "n", "t", false); }},
      {"CFakeRegistry::ReadValue - invalid object", [&] { h.ReadValue("a", u); }},
      {"CFakeRegistry::ReadValue - invalid object", [&] { h.ReadValue("a", s, true); }},
      {"CFakeRegistry::ReadRawValue - invalid object",
       [&] {
         Kelu::byteEx b;
         h.ReadValue("a", b);
       }},
      {"CFakeRegistry::GetValueType - invalid object", [&] { h.GetValueType("a"); }},
      {"CFakeRegistry::GetAllSubkeys - invalid object",
       [&] {
         std::vector<stringEx> v;
         h.GetAllSubkeys(v, true);
       }},
      {"CFakeRegistry::FindSubkeys - invalid object",
       [&] {
         std::vector<stringEx> v;
         h.FindSubkeys(v, "a", true, true, true);
       }},
      {"CFakeRegistry::FindSubkeysWildCard - invalid object",
       [&] {
         std::vector<stringEx> v;
         h.FindSubkeysWildCard(v, "a", true, true);
       }},
      {"CFakeRegistry::FindSubkeysRegEx - invalid object",
       [&] {
         std::vector<stringEx> v;
         h.FindSubkeysRegEx(v, "a", true, true, 1, false);
       }},
      {"CFakeRegistry::FindValuesRegEx - invalid object",
       [&] {
         CFakeRegistry::ValueList v;
         h.FindValuesRegEx(v, "a", -1, true, true, 1, false);
       }},
      {"CFakeRegistry::EnumSubkey - invalid object", [&] { h.EnumSubkey(0, s); }},
      {"CFakeRegistry::EnumSubkey - invalid object",
       [&] {
         CFakeRegistry::EnumCursor c;
         h.EnumSubkey(c, s);
       }},
      {"CFakeRegistry::GetSubkeyCount - invalid object", [&] { h.GetSubkeyCount(); }},
      {"CFakeRegistry::GetAllValues - invalid object",
       [&] {
         CFakeRegistry::ValueList v;
         h.GetAllValues(v, true);
       }},
      {"CFakeRegistry::FindValues - invalid object",
       [&] {
         CFakeRegistry::ValueList v;
         h.FindValues(v, "a", -1, true, true, true);
       }},
      {"CFakeRegistry::FindValuesWildCard - invalid object",
       [&] {
         CFakeRegistry::ValueList v;
         h.FindValuesWildCard(v, "a", -1, true, true);
       }},
      {"CFakeRegistry::EnumValue - invalid object",
       [&] {
         CFakeRegistry::EnumCursor c;
         h.EnumValue(c, s);
       }},
      {"CFakeRegistry::stValueName - invalid object", [&] { h.stValueName(0, s); }},
      {"CFakeRegistry::GetValueCount - invalid object", [&] { h.GetValueCount(); }},
      {"CFakeRegistry::IsValueExist - invalid object",
       [&] {
         Kelu::REG_KEY_INFO i;
         h.GetKeyInfo(i);
       }},
      {"CFakeRegistry::RemoveValue - invalid object", [&] { h.RemoveValue("a"); }},
      {"CFakeRegistry::ResetChangeFlag - invalid object", [&] { h.ResetChangeFlag(true, true); }},
      {"CFakeRegistry::HasChanged - invalid object", [&] { h.HasChanged(true); }},
      {"CFakeRegistry::GetWorkingFile - invalid object", [&] { h.GetWorkingFile(); }},
      {"CFakeRegistry::GetQuota - invalid object", [&] { h.GetQuota(); }},
      {"CFakeRegistry::BeginExclusiveAccess - invalid object", [&] { h.BeginExclusiveAccess(); }},
      {"CFakeRegistry::BeginExclusiveAccess - invalid object", [&] { h.BeginExclusiveAccess(0u); }},
  };
  // Each case must throw, with code 1 and the exact message text.
  for (const Case& c : kCases) {
    const reg_test::Failure f = CatchReg(c.op);
    EXPECT_TRUE(f.thrown) << c.text;
    EXPECT_EQ(1, f.code) << c.text;
    EXPECT_EQ(c.text, f.message);
  }
  // The silent queries.
  EXPECT_FALSE(h.IsEmpty());
  EXPECT_FALSE(h.HasWorkingFile());
  EXPECT_FALSE(h.IsValueExist("a"));
  EXPECT_FALSE(h.IsSubkeyExist(""));
  EXPECT_FALSE(h.IsSubkeyValueExist("a", "b"));
  EXPECT_TRUE(h.IsEqual(CFakeRegistry(h), true));
  // The ReadValue overload that takes a default stores 9 instead of throwing.
  h.ReadValue("a", u, 9u);
  EXPECT_EQ(9u, u);
}

// A store bound to a file it cannot write: a save shows as a regExp 5 from
// the handle that performs it, so each release tells whether it saved.
CFakeRegistry ChangedStoreWithFile() {
  CFakeRegistry store;
  // The file is bound before the write, so the handle returned is changed, and its save targets a
  // path that cannot be opened.
  store.SetWorkingFile(UnwritablePath());
  store.WriteValue("v", uint32_t(1));
  return store;
}

// A store saves on its last release only when it is bound to a working file and it or a subkey has
// changed since ResetChangeFlag. The "unchanged, bound" case shows that creating "s" no longer
// counts as a change once the flag is reset.
TEST(RegHandle, SaveOnLastReleaseFollowsChangedAndWorkingFile) {
  struct Case {
    const char* what;
    bool bind;
    bool change;
    bool changeSubkeyOnly;
    bool saves;
  };
  const Case kCases[] = {
      {"changed, bound", true, true, false, true},
      {"subkey changed, bound", true, false, true, true},
      {"unchanged, bound", true, false, false, false},
      {"changed, not bound", false, true, false, false},
  };
  for (const Case& c : kCases) {
    // store and sub go out of scope at the end of the lambda. The save made by the last release
    // throws out of the lambda, and CatchReg records it.
    reg_test::Failure f = CatchReg([&] {
      CFakeRegistry store;
      store.Reset();
      CFakeRegistry sub = store.GainSubkey("s");
      store.ResetChangeFlag(false, true);
      if (c.bind) store.SetWorkingFile(UnwritablePath());
      if (c.change) store.WriteValue("v", true);
      if (c.changeSubkeyOnly) sub.WriteValue("v", true);
    });
    EXPECT_EQ(c.saves, f.thrown) << c.what;
    if (c.saves) {
      EXPECT_EQ(5, f.code);
      // The message starts with this line, and more detail follows the newline.
      EXPECT_EQ(0u, f.message.find("CFakeRegistry::Save - failed open file\n")) << f.message;
    }
  }
}

// Releases other than the last never save. Assignment, Reset and Close(false) drop the last
// reference without a save; only the destructor and Close(true) are expected to save.
TEST(RegHandle, OnlyTheLastHandleSavesAndAssignmentDropsWithoutSave) {
  CFakeRegistry* store = new CFakeRegistry(ChangedStoreWithFile());
  CFakeRegistry* copy = new CFakeRegistry(*store);
  // store still holds a reference, so deleting copy does not save.
  EXPECT_FALSE(CatchReg([&] { delete copy; }).thrown);
  // store is now the last reference, so its destructor saves and throws code 5.
  EXPECT_EQ(5, CatchReg([&] { delete store; }).code);

  CFakeRegistry last = ChangedStoreWithFile();
  EXPECT_FALSE(CatchReg([&] { last = CFakeRegistry(); }).thrown);
  CFakeRegistry reset = ChangedStoreWithFile();
  EXPECT_FALSE(CatchReg([&] { reset.Reset(); }).thrown);
  CFakeRegistry closed = ChangedStoreWithFile();
  EXPECT_FALSE(CatchReg([&] { closed.Close(false); }).thrown);
  // Close with a save keeps the reference when the save fails.
  CFakeRegistry flushing = ChangedStoreWithFile();
  // The failed save leaves the handle open and holding its reference, so a later close can try
  // again.
  EXPECT_EQ(5, CatchReg([&] { flushing.Close(true); }).code);
  EXPECT_TRUE(flushing.IsOpen());
  // An empty path unbinds the file, so the Close(true) below has no target to write to.
  flushing.SetWorkingFile("");
  // An unbound working file writes nothing any more.
  EXPECT_FALSE(CatchReg([&] { flushing.Close(true); }).thrown);
}

// A save that fails while the stack unwinds from another exception must not escape. Reaching the
// catch of Other shows that the code 5 failure was dropped and did not end the process.
TEST(RegHandle, FailedSaveDuringUnwindingIsDropped) {
  struct Other {};
  bool otherCaught = false;
  try {
    CFakeRegistry store = ChangedStoreWithFile();
    throw Other();
  } catch (Other&) {
    otherCaught = true;
  }
  EXPECT_TRUE(otherCaught);
}

// A key bound to a file of its own is saved when its last reference goes
// with the tree, whichever operation lets it go: the key one level below the
// store (the entry the operation drops) and two levels below (inside the
// dropped entry's tree); a failure of that save is thrown by the operation
// once the tree is freed.
TEST(RegHandle, AKeyBelowSavesWhenItsTreeGoesAndItsFailureIsTold) {
  // TempDir provides a writable place for the cases where the save succeeds.
  reg_test::TempDir dir;
  const stringEx file((dir / "k.bin").c_str());
  struct Case {
    const char* what;
    // root is passed by reference so the destructor case can set it to null. That keeps the checks
    // and the final delete away from the freed handle.
    std::function<void(CFakeRegistry*& root)> release;
  };
  const Case kCases[] = {
      {"Close(false)", [](CFakeRegistry*& root) { root->Close(false); }},
      {"Close(true)", [](CFakeRegistry*& root) { root->Close(true); }},
      {"destructor",
       [](CFakeRegistry*& root) {
         CFakeRegistry* gone = root;
         root = nullptr;
         delete gone;
       }},
      {"assignment", [](CFakeRegistry*& root) { *root = reg_test::NewStore(); }},
      {"Reset", [](CFakeRegistry*& root) { root->Reset(); }},
      {"Open", [](CFakeRegistry*& root) { root->Open(Kelu::byteEx()); }},
      {"Clear", [](CFakeRegistry*& root) { root->Clear(); }},
      {"ClearSubkeys", [](CFakeRegistry*& root) { root->ClearSubkeys(); }},
      {"Replace", [](CFakeRegistry*& root) { root->Replace(reg_test::NewStore(), true); }},
      {"Insert of another store over the parent",
       [](CFakeRegistry*& root) {
         CFakeRegistry other = reg_test::NewStore();
         other.WriteValue("x", uint32_t(1));
         root->Insert("a", other);
       }},
      {"Insert of a closed handle over the parent",
       [](CFakeRegistry*& root) { root->Insert("a", CFakeRegistry(CFakeRegistry::closed_t{})); }},
      {"Insert of the default store over the parent",
       [](CFakeRegistry*& root) { root->Insert("a", CFakeRegistry()); }},
      {"Insert over the store",
       [](CFakeRegistry*& root) { root->Insert("", reg_test::NewStore()); }},
      {"RemoveSubkey", [](CFakeRegistry*& root) { root->RemoveSubkey("a", true); }},
  };
  // Path "a" puts the key directly below the store, and "a\\k" puts it inside a's tree. Each
  // release case runs once with a writable file and once with an unwritable one.
  for (const char* path : {"a", "a\\k"}) {
    for (const Case& c : kCases) {
      for (const bool room : {true, false}) {
        SCOPED_TRACE(std::string(path) + ": " + c.what + (room ? ", saved" : ", failing"));
        // Removing any file left by an earlier pass means the value loaded below can only come
        // from this pass's save.
        unlink(file.c_str());
        CFakeRegistry* root = new CFakeRegistry(reg_test::NewStore());
        {
          CFakeRegistry key = root->GainSubkey(path);
          key.SetWorkingFile(room ? file : UnwritablePath());
          key.WriteValue("v", uint32_t(2));
        }
        const reg_test::Failure f = CatchReg([&] { c.release(root); });
        // The operation went through whole: the key is gone from the store.
        EXPECT_TRUE(root == nullptr || !root->IsSubkeyValueExist(path, "v"));
        if (room) {
          EXPECT_FALSE(f.thrown) << f.message;
          CFakeRegistry loaded = reg_test::NewStore();
          // After the saved file is loaded, its working file is cleared, so loaded has nothing to
          // save when it goes.
          loaded.Open(file, 0);
          loaded.SetWorkingFile(stringEx());
          uint32_t v = 0;
          // With a default of 0, a missing value fails the check against 2 instead of throwing.
          loaded.ReadValue("v", v, uint32_t(0));
          EXPECT_EQ(2u, v);
        } else {
          EXPECT_EQ(5, f.code);
          EXPECT_EQ(0u, f.message.find("CFakeRegistry::Save - failed open file\n")) << f.message;
        }
        delete root;
      }
    }
  }
}

// Two threads release the last two references at once. The count must let exactly one of them find
// itself last and save. The test runs 200 rounds to make an overlap likely.
TEST(RegHandle, ExactlyOneOfTwoConcurrentLastHandlesSaves) {
  for (int round = 0; round < 200; ++round) {
    CFakeRegistry* a = new CFakeRegistry(ChangedStoreWithFile());
    CFakeRegistry* b = new CFakeRegistry(*a);
    std::atomic<int> saves(0);
    std::atomic<int> ready(0);
    auto release = [&](CFakeRegistry* h) {
      // This is a spin barrier: each thread waits until both are ready, so the two deletes run
      // close together.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      try {
        delete h;
      } catch (regExp& e) {
        // Only code 5, the failed save, is counted.
        if (e.code == 5) saves.fetch_add(1);
      }
    };
    std::thread t1(release, a);
    std::thread t2(release, b);
    t1.join();
    t2.join();
    ASSERT_EQ(1, saves.load()) << "round " << round;
  }
}

// Exclusive access nests for the thread that holds it and blocks other threads using handles on
// the same node. The reader's ReadValue waits until both begins are ended, and a zero-timeout
// begin from another thread fails.
TEST(RegHandle, ExclusiveAccessBlocksOtherThreadsAndNests) {
  CFakeRegistry store;
  store.Reset();
  CFakeRegistry other(store);
  store.BeginExclusiveAccess();
  store.BeginExclusiveAccess();
  store.WriteValue("a", uint32_t(1));  // passes through its own locks
  std::atomic<bool> read(false);
  // This read runs on another thread and cannot finish while this thread holds exclusive access.
  std::thread reader([&] {
    CFakeRegistry mine(other);
    uint32_t v = 0;
    mine.ReadValue("a", v);
    read.store(true);
  });
  bool timedOut = true;
  // BeginExclusiveAccess(0u) returns false at once while another thread holds the node.
  std::thread tryer([&] { timedOut = !CFakeRegistry(other).BeginExclusiveAccess(0u); });
  tryer.join();
  EXPECT_TRUE(timedOut);
  store.EndExclusiveAccess();
  // The pause gives the reader time to finish if the first end had released the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(read.load());  // still held once
  store.EndExclusiveAccess();
  reader.join();
  EXPECT_TRUE(read.load());
  bool gained = false;
  std::thread again([&] {
    CFakeRegistry mine(other);
    gained = mine.BeginExclusiveAccess(0u);
    if (gained) mine.EndExclusiveAccess();
  });
  again.join();
  EXPECT_TRUE(gained);
  // An end without a begin releases nothing.
  const reg_test::Failure f = CatchReg([&] { store.EndExclusiveAccess(); });
  EXPECT_EQ(2, f.code);
}

// Reads, walks and enumerations, run with both locks free or under this
// thread's exclusive access, leave the locks as they found them: while the
// process has one thread, and once it has had another.
TEST(RegHandle, OperationsLeaveTheLocksAsTheyFoundThem) {
  // run is measured with 0, 1 and 2 nested begins. The lock counts must match before and after,
  // and the node's recursion must equal the number of begins. Both counts must read -1 once every
  // begin is ended.
  CFakeRegistry store = reg_test::NewStore();
  store.GainSubkey("k\\j").WriteValue("v", uint32_t(1));
  store.WriteValue("v", uint32_t(2));
  Kelu::CFastLock& handle = store.__GetHandleLock();
  Kelu::CFastLock& node = store.__GetNode()->Lock;
  // k has no values of its own (v lives in k\\j), so each subkey found must report 0 values.
  const auto run = [&] {
    CFakeRegistry::EnumCursor cursor;
    stringEx name;
    uint32_t v = 0;
    while (store.EnumValue(cursor, name)) store.ReadValue(name, v);
    while (store.EnumSubkey(cursor, name)) EXPECT_EQ(0u, store.ObtainSubkey(name).GetValueCount());
    store.ReadSubkeyValue("k\\j", "v", v, uint32_t(0));
    EXPECT_EQ(1u, v);
    EXPECT_TRUE(store.IsSubkeyExist("k\\j"));
    EXPECT_TRUE(store.IsValueExist("v"));
  };
  for (bool threaded : {false, true}) {
    // Starting and joining an empty thread makes the second pass run after the process has had
    // another thread.
    if (threaded) std::thread([] {}).join();
    for (int held = 0; held <= 2; ++held) {
      for (int i = 0; i < held; ++i) store.BeginExclusiveAccess();
      const int64_t handleCount = handle.GetCount();
      const int64_t nodeCount = node.GetCount();
      run();
      EXPECT_EQ(handleCount, handle.GetCount()) << threaded << held;
      EXPECT_EQ(nodeCount, node.GetCount()) << threaded << held;
      EXPECT_EQ(held, node.GetRecursion()) << threaded << held;
      for (int i = 0; i < held; ++i) store.EndExclusiveAccess();
    }
    EXPECT_EQ(-1, handle.GetCount());
    EXPECT_EQ(-1, node.GetCount());
  }
}

// A guard built from a handle takes exclusive access. A guard given a timeout (30 here) on another
// thread gives up, and one given 1000 succeeds once the first guard is unlocked.
TEST(RegHandle, LockGuardTimedAndUnlock) {
  CFakeRegistry store;
  store.Reset();
  CFakeRegistry other(store);
  {
    CFakeRegistryLockGuard held(&store);
    EXPECT_TRUE(held.IsLocked());
    std::thread t([&] {
      CFakeRegistry mine(other);
      CFakeRegistryLockGuard timed(&mine, 30);
      EXPECT_FALSE(timed.IsLocked());
    });
    t.join();
    held.Unlock();
    EXPECT_FALSE(held.IsLocked());
    // A second Unlock must not throw.
    held.Unlock();
    std::thread t2([&] {
      CFakeRegistry mine(other);
      CFakeRegistryLockGuard timed(&mine, 1000);
      EXPECT_TRUE(timed.IsLocked());
    });
    t2.join();
  }
  // A begin on a closed handle leaves nothing held for others.
  CFakeRegistry closed;
  closed.Close(false);
  EXPECT_EQ(1, CatchReg([&] { closed.BeginExclusiveAccess(); }).code);
  // A zero-timeout begin from another thread succeeds, which shows the failed begin left other's
  // node free.
  std::thread t3([&] {
    CFakeRegistry mine(other);
    EXPECT_TRUE(mine.BeginExclusiveAccess(0u));
    mine.EndExclusiveAccess();
  });
  t3.join();
}

// EndExclusiveAccess releases the node that was locked when access began, even after the handle
// has moved to another node.
TEST(RegHandle, EndReleasesTheNodeLockedEvenAfterRepointing) {
  CFakeRegistry store;
  store.Reset();
  CFakeRegistry watcher(store);
  store.BeginExclusiveAccess();
  store.Reset();  // the handle now denotes a new node; the old one stays locked
  bool gained = true;
  // watcher still refers to the old node, which must still be locked.
  std::thread t([&] { gained = CFakeRegistry(watcher).BeginExclusiveAccess(0u); });
  t.join();
  EXPECT_FALSE(gained);
  // This end must unlock the old node, not the one store refers to now.
  store.EndExclusiveAccess();
  std::thread t2([&] {
    CFakeRegistry mine(watcher);
    gained = mine.BeginExclusiveAccess(0u);
    if (gained) mine.EndExclusiveAccess();
  });
  t2.join();
  EXPECT_TRUE(gained);
}

}  // namespace

namespace {

using Kelu::CFakeRegistry;

// DEFAULT is released by an exit handler: given a node of its own, a working
// file and a change, it is saved then, and a failed save ends the process
// through the terminate handler.
TEST(RegHandleExit, DefaultIsReleasedAtExit) {
  // Each EXPECT_EXIT body runs in a child process, so the changes it makes to DEFAULT do not reach
  // the other tests. Here the exit handler's failed save ends the child with code 255.
  EXPECT_EXIT(
      {
        CFakeRegistry::DEFAULT.SetWorkingFile(reg_test::UnwritablePath());
        CFakeRegistry::DEFAULT.WriteValue("v", true);
        exit(0);
      },
      ::testing::ExitedWithCode(255), "");
  // Here the write goes through DEFAULT itself, which gets its own node. Unlike the first test, a
  // default handle made afterwards sees "v".
  EXPECT_EXIT(
      {
        CFakeRegistry::DEFAULT.WriteValue("v", true);  // no working file: nothing to save
        CFakeRegistry fresh;
        if (!fresh.IsValueExist("v")) exit(3);  // later copies share DEFAULT's own node
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
