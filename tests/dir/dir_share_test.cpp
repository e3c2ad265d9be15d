// The sharing locks of copies, moves and whole-file reads and writes end
// with the operation, also where a child forked meanwhile (by another
// thread, starting a process) still holds copies of their descriptors; a
// file the caller keeps open keeps its lock with whoever holds it.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/copy_holder.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "file/posix_file.h"
#include "process/process.h"
#include "string/klexp.h"

namespace {

using Kelu::CDir;
using Kelu::CProcess;
using Kelu::CSysFile;
using Kelu::stringEx;
using kelu_test::CopyHolder;
using kelu_test::kFree;
using kelu_test::kLocked;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::SharingOf;
using kelu_test::Str;
using kelu_test::TempDir;

// The child forked by an operation's first read of a file's bytes (not of
// what /proc shows, which it may read first): it holds every descriptor open
// at that moment until the case ends.
std::unique_ptr<CopyHolder> g_holder;

ssize_t ForkAtFirstRead(int fd, void* buffer, size_t length) {
  struct stat st;
  if (!g_holder && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    g_holder.reset(new CopyHolder);
  }
  return read(fd, buffer, length);
}

void Write(const std::string& path, const std::string& content) {
  CDir::WriteFile(S(path), S(content), false, false);
}

TEST(DirSharing, LocksEndWithTheOperationThoughAChildForkedMidwayHoldsThem) {
  TempDir tmp;
  TempDir shm("/dev/shm/kelu_share_XXXXXX");
  ASSERT_FALSE(tmp.path().empty());
  struct stat a = {};
  struct stat b = {};
  const bool otherFs = !shm.path().empty() && stat(tmp.path().c_str(), &a) == 0 &&
                       stat(shm.path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  const std::string t = tmp.path();
  const std::string s = shm.path();
  std::string temp;  // the temporary file's path
  struct Case {
    const char* what;
    bool crossFs;
    std::function<void()> run;
    // Each free afterwards. A file replaced or moved keeps another name, by
    // which its lock can still be met.
    std::vector<std::string> files;
    // The caller kept the file open (and let go of it): its lock stays with
    // the child until the child goes.
    bool callerHeld;
  };
  const std::vector<Case> cases = {
      {"copy to a new name",
       false,
       [&] { CDir::DuplicateFile(S(t + "/src"), S(t + "/new"), false, false); },
       {t + "/src", t + "/new"},
       false},
      {"copy over a file",
       false,
       [&] { CDir::DuplicateFile(S(t + "/src"), S(t + "/old"), true, true); },
       {t + "/src", t + "/old", t + "/oldlink"},
       false},
      {"copy of a tree",
       false,
       [&] { CDir::DuplicateDir(S(t + "/tree"), S(t + "/treecopy"), true, true, true, true); },
       {t + "/tree/a", t + "/treecopy/a"},
       false},
      {"copy of a tree over its files",
       false,
       [&] { CDir::DuplicateDir(S(t + "/tree"), S(t + "/treecopy"), true, true, true, false); },
       {t + "/tree/a", t + "/treecopy/a"},
       false},
      {"whole-file read",
       false,
       [&] {
         stringEx out;
         CDir::ReadFile(S(t + "/src"), out);
       },
       {t + "/src"},
       false},
      {"temporary file kept open",
       false,
       [&] {
         CDir dir;
         dir.Open(S(t), false, false);
         CSysFile file;
         temp = Str(dir.GenTempFile(file, Kelu::FILE_ACCESS_READWRITE, 0));
         char c = 'x';
         file.Write(&c, 1);
         file.SeekBegin(0);
         file.Read(&c, 1);
         file.Close();
       },
       {},
       true},
      {"move to another file system",
       true,
       [&] { CDir::TransferFile(S(t + "/moved"), S(s + "/moved"), false, false, true); },
       {s + "/moved", t + "/movedlink"},
       false},
      {"move of a tree to another file system",
       true,
       [&] { CDir::TransferDir(S(t + "/movedtree"), S(s + "/movedtree"), true); },
       {s + "/movedtree/a"},
       false},
  };
  Write(t + "/src", "source bytes");
  Write(t + "/old", "old bytes");
  ASSERT_EQ(0, link((t + "/old").c_str(), (t + "/oldlink").c_str()));
  ASSERT_EQ(0, mkdir((t + "/tree").c_str(), 0700));
  Write(t + "/tree/a", "tree bytes");
  Write(t + "/moved", "moved bytes");
  ASSERT_EQ(0, link((t + "/moved").c_str(), (t + "/movedlink").c_str()));
  ASSERT_EQ(0, mkdir((t + "/movedtree").c_str(), 0700));
  Write(t + "/movedtree/a", "moved tree bytes");
  for (const Case& c : cases) {
    if (c.crossFs && !otherFs) continue;
    {
      ScopedSeam<ssize_t (*)(int, void*, size_t)> seam(Kelu::GetFilePosixCalls().read,
                                                       ForkAtFirstRead);
      c.run();
    }
    ASSERT_TRUE(g_holder) << c.what << ": nothing read";
    const std::vector<std::string> files =
        c.files.empty() ? std::vector<std::string>{temp} : c.files;
    for (const std::string& f : files) {
      EXPECT_EQ(c.callerHeld ? kLocked : kFree, SharingOf(f)) << c.what << ": " << f;
    }
    g_holder.reset();
    for (const std::string& f : files) {
      if (c.callerHeld) {
        EXPECT_EQ(kFree, SharingOf(f)) << c.what << ", the child gone: " << f;
      }
    }
  }
}

// The shape in which programs meet it: worker threads copy and read files
// while another thread starts processes, some of which take their time
// before they replace their image (here: started suspended, resumed a
// moment later). No copy or read may meet the lock of a file that nobody
// has open any more.
TEST(DirSharing, CopiesAndReadsBesideAThreadStartingProcessesMeetNoConflict) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const int kWorkers = 3;
  const int kFiles = 3;
  const int kStarts = 40;
  for (int i = 0; i < kFiles; ++i) {
    Write(tmp / ("src" + std::to_string(i)), std::string(3000, static_cast<char>('a' + i)));
  }
  std::atomic<bool> starting(true);
  std::atomic<int> conflicts(0);
  std::atomic<int> rounds(0);
  std::mutex failuresLock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; starting.load() || round < 20; ++round) {
        const int i = round % kFiles;
        const std::string src = tmp / ("src" + std::to_string(i));
        const std::string dst = tmp / ("dst" + std::to_string(w) + "_" + std::to_string(i));
        try {
          CDir::DuplicateFile(S(src), S(dst), true, false);
          stringEx out;
          CDir::ReadFile(S(dst), out);
          CDir::ReadFile(S(src), out);
          rounds.fetch_add(1);
        } catch (const Kelu::klExp& e) {
          const std::string text = Str(e.message);
          if (text.find("sharing mode conflict") != std::string::npos) {
            conflicts.fetch_add(1);
          } else {
            std::lock_guard<std::mutex> guard(failuresLock);
            failures.push_back(text);
          }
        }
      }
    });
  }
  std::string startFailure;
  try {
    for (int n = 0; n < kStarts; ++n) {
      CProcess child;
      const bool suspended = n % 2 == 0;
      child.Create(S("/bin/true"), stringEx(), {}, -1, suspended, false);
      if (suspended) {
        usleep(2000);
        child.ResumeMainThread();
      }
      child.Wait();
    }
  } catch (const Kelu::klExp& e) {
    startFailure = Str(e.message);
  }
  starting.store(false);
  for (std::thread& t : workers) t.join();
  EXPECT_EQ("", startFailure);
  EXPECT_LT(0, rounds.load());
  EXPECT_EQ(0, conflicts.load()) << "of " << rounds.load() + conflicts.load() << " rounds";
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
