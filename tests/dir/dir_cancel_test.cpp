// Threads cancelled in the middle of the long operations of the directory
// component (pthread_cancel, TThread::Kill): the operation stops between
// blocks or entries, the thread unwinds out of it (the body never returns),
// and what is left is what a failure at that point leaves: no partial file
// under a final name, no temporary file, a move's source whole, a replaced
// file kept, no descriptor open. A thread that lists over and over, or loops
// over the short operations, ends too.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "thread/thread.h"

namespace {

using Kelu::CDir;
using kelu_test::Exists;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::WriteText;

// -- The pause ---------------------------------------------------------------
// A call of the worker thread that stops there, once, until its cancellation
// has been asked for, so that the request is made midway, while the
// operation is inside the library; then the call goes on as the system's.

thread_local bool t_worker = false;
std::atomic<bool> g_paused{false};  // the worker reached the pause
std::atomic<bool> g_asked{false};   // its cancellation was asked for
std::atomic<bool> g_pauseTaken{false};
std::atomic<int> g_readsAfter{0};  // reads of the worker after the pause

// Waits for the request without a cancellation point (the pause may sit in
// a call that does not hold cancellation off).
void PauseOnce() {
  if (!t_worker || g_pauseTaken.exchange(true)) return;
  g_paused = true;
  const kelu_test::Stopwatch clock;
  while (!g_asked.load() && clock.Seconds() < kelu_test::HangBound(10)) sched_yield();
}

ssize_t PausingRead(int fd, void* buffer, size_t length) {
  if (t_worker && g_pauseTaken.load()) ++g_readsAfter;
  PauseOnce();
  return ::read(fd, buffer, length);
}

int PausingFsync(int fd) {
  PauseOnce();
  return ::fsync(fd);
}

int PausingRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  PauseOnce();
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int PausingUnlinkAt(int dirFd, const char* name, int flags) {
  PauseOnce();
  return ::unlinkat(dirFd, name, flags);
}

int PausingMkdirAt(int dirFd, const char* name, mode_t mode) {
  PauseOnce();
  return ::mkdirat(dirFd, name, mode);
}

// Not the look at whether the call is there (no descriptor).
int PausingSyncFs(int fd) {
  if (fd >= 0) PauseOnce();
  return ::syncfs(fd);
}

// Where an operation is paused; a flush is a file's (fsync) or a file
// system's (syncfs), whichever the system lets the copy make.
enum class At { kRead, kFlush, kRename, kUnlink, kMkdir };

// The pause at one call for the life of the object.
class CPauseAt {
 public:
  explicit CPauseAt(At at)
      : read_(Kelu::GetFilePosixCalls().read, at == At::kRead ? PausingRead : ::read),
        fsync_(Kelu::GetFilePosixCalls().fsync, at == At::kFlush ? PausingFsync : ::fsync),
        rename_(Kelu::GetDirPosixCalls().renameat2,
                at == At::kRename ? PausingRename : Kelu::GetDirPosixCalls().renameat2),
        unlink_(Kelu::GetDirPosixCalls().unlinkat,
                at == At::kUnlink ? PausingUnlinkAt : Kelu::GetDirPosixCalls().unlinkat),
        syncfs_(Kelu::GetDirPosixCalls().syncfs,
                at == At::kFlush ? PausingSyncFs : Kelu::GetDirPosixCalls().syncfs),
        mkdir_(Kelu::GetDirPosixCalls().mkdirat,
               at == At::kMkdir ? PausingMkdirAt : Kelu::GetDirPosixCalls().mkdirat) {
    g_paused = false;
    g_asked = false;
    g_pauseTaken = false;
    g_readsAfter = 0;
  }

 private:
  ScopedSeam<ssize_t (*)(int, void*, size_t)> read_;
  ScopedSeam<int (*)(int)> fsync_;
  ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename_;
  ScopedSeam<int (*)(int, const char*, int)> unlink_;
  ScopedSeam<int (*)(int)> syncfs_;
  ScopedSeam<int (*)(int, const char*, mode_t)> mkdir_;
};

// -- Cancelling --------------------------------------------------------------

enum class How { kPthreadCancel, kKill };

const char* Name(How how) { return how == How::kKill ? "Kill" : "pthread_cancel"; }

// What happened to the worker.
struct Outcome {
  bool reached = false;   // the pause (or the loop) was reached
  bool ended = false;     // the thread ended within the bound
  bool returned = false;  // the operation returned (or threw) instead of unwinding
  std::string thrown;     // a failure it threw, if any
};

// Runs op on the worker; ready says when the op is midway (the pause, or a
// first round of a loop); stop, when given, ends a loop that was not
// cancelled, so that a failure of the test does not hang it.
struct Work {
  std::function<void()> op;
  std::atomic<bool>* stop = nullptr;
};

void RunOp(const Work& work, Outcome* outcome) {
  t_worker = true;
  try {
    work.op();
  } catch (const Kelu::klExp& e) {
    outcome->thrown = e.message.c_str();
  }
  outcome->returned = true;
}

struct ThreadArg {
  const Work* work;
  Outcome* outcome;
  std::atomic<bool>* done;
};

void* PthreadBody(void* p) {
  ThreadArg& arg = *static_cast<ThreadArg*>(p);
  struct Done {
    std::atomic<bool>* done;
    ~Done() { *done = true; }
  } done{arg.done};
  RunOp(*arg.work, arg.outcome);
  return nullptr;
}

class CWorker : public Kelu::TThread {
 public:
  CWorker(const Work& work, Outcome* outcome) : work_(work), outcome_(outcome) {}
  int32_t Run() override {
    RunOp(work_, outcome_);
    return 0;
  }
  int32_t AfterKill(int32_t exitCode) KL_NOTHROW override {
    g_asked = true;  // the thread's cancellation has been asked for
    return exitCode;
  }

 private:
  const Work& work_;
  Outcome* outcome_;
};

// Waits for the worker to be midway, asks for its cancellation (how), and
// waits (bounded) for it to end.
Outcome Cancel(const Work& work, How how) {
  Outcome outcome;
  std::atomic<bool> done{false};
  auto midway = [&] { return g_paused.load() || done.load(); };
  if (how == How::kPthreadCancel) {
    ThreadArg arg{&work, &outcome, &done};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, PthreadBody, &arg) != 0) return outcome;
    outcome.reached = kelu_test::PollFor(10, midway) && g_paused.load();
    pthread_cancel(thread);
    g_asked = true;
    outcome.ended = kelu_test::PollFor(5, [&] { return done.load(); });
    if (!outcome.ended && work.stop != nullptr) *work.stop = true;
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) outcome.returned = true;
    return outcome;
  }
  CWorker worker(work, &outcome);
  worker.Start();
  outcome.reached = kelu_test::PollFor(10, midway) && g_paused.load();
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    worker.Kill(77);
    killed = true;
  });
  outcome.ended = kelu_test::PollFor(5, [&] { return killed.load(); });
  if (!outcome.ended && work.stop != nullptr) *work.stop = true;
  killer.join();
  if (worker.GetState() != 5 || worker.GetExitCode() != 77) outcome.returned = true;
  return outcome;
}

// -- What is left ------------------------------------------------------------

// Bytes of size that tell the file and the place: no two files alike.
std::string Bytes(size_t size, char seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i / 4096) * 7 + i % 251);
  return text;
}

// Every entry below dir (relative paths, directories with a final "/") with
// the content of each file.
void Walk(const std::string& dir, const std::string& below,
          std::map<std::string, std::string>* out) {
  for (const std::string& name : kelu_test::EntryNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[below + name + "/"] = "";
      Walk(path, below + name + "/", out);
    } else {
      (*out)[below + name] = ReadText(path);
    }
  }
}
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  Walk(dir, "", &tree);
  return tree;
}

// A temporary name the component makes ("kl" ... ".tmp") anywhere below
// dir, or "".
std::string TempLeft(const std::string& dir) {
  for (const auto& entry : Tree(dir)) {
    std::string name = entry.first;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.size() > 6 && name.compare(0, 2, "kl") == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      return entry.first;
    }
  }
  return "";
}

// What is wrong with copy, a tree copied (partly) from source: a file that
// is neither the source's whole nor what was there before (old), or "".
std::string PartialIn(const std::map<std::string, std::string>& copy,
                      const std::map<std::string, std::string>& source,
                      const std::map<std::string, std::string>& old) {
  for (const auto& entry : copy) {
    if (entry.first.back() == '/') continue;
    const auto from = source.find(entry.first);
    const auto was = old.find(entry.first);
    const bool whole = from != source.end() && from->second == entry.second;
    const bool kept = was != old.end() && was->second == entry.second;
    if (!whole && !kept)
      return entry.first + " (" + std::to_string(entry.second.size()) + " bytes)";
  }
  return "";
}

// A tree of three levels with files of several blocks (the copy's block is
// 256 KiB) and small ones.
void BuildTree(const std::string& top, char seed) {
  mkdir(top.c_str(), 0755);
  mkdir((top + "/a").c_str(), 0755);
  mkdir((top + "/a/b").c_str(), 0755);
  mkdir((top + "/c").c_str(), 0755);
  WriteText(top + "/one", Bytes(1 << 20, seed));
  WriteText(top + "/small", Bytes(100, static_cast<char>(seed + 1)));
  WriteText(top + "/a/two", Bytes(1 << 20, static_cast<char>(seed + 2)));
  WriteText(top + "/a/b/three", Bytes(700 << 10, static_cast<char>(seed + 3)));
  WriteText(top + "/c/four", Bytes(1 << 20, static_cast<char>(seed + 4)));
}

// One operation cancelled midway and what must hold afterwards.
struct Case {
  const char* what;
  At at;
  // Makes what the operation works on below the two scratch directories.
  std::function<void(const std::string& disk, const std::string& shm)> setUp;
  // The operation.
  std::function<void(const std::string& disk, const std::string& shm)> op;
  // "" where what is left is right, else what is wrong. before: the trees of
  // both scratch directories before the operation.
  std::function<std::string(const std::string& disk, const std::string& shm,
                            const std::map<std::string, std::string>& before)>
      check;
};

// The entries of before below the directory top (named without it).
std::map<std::string, std::string> Part(const std::map<std::string, std::string>& before,
                                        const std::string& top) {
  std::map<std::string, std::string> part;
  for (const auto& entry : before) {
    if (entry.first.size() > top.size() + 1 &&
        entry.first.compare(0, top.size() + 1, top + "/") == 0) {
      part[entry.first.substr(top.size() + 1)] = entry.second;
    }
  }
  return part;
}

// A whole tree copied (or moved) from source to the directory copy: its
// files whole or as they were (old), no temporary.
std::string CopiedPart(const std::string& copy, const std::map<std::string, std::string>& source,
                       const std::map<std::string, std::string>& old) {
  const std::string temp = TempLeft(copy);
  if (!temp.empty()) return "a temporary left: " + temp;
  const std::string partial = PartialIn(Tree(copy), source, old);
  return partial.empty() ? "" : "a partial file under its name: " + partial;
}

std::string SameAs(const std::map<std::string, std::string>& now,
                   const std::map<std::string, std::string>& was, const char* what) {
  return now == was ? "" : std::string(what) + " changed";
}

// The trees of the two scratch directories as one map ("d/..." and "s/...").
std::map<std::string, std::string> Both(const std::string& disk, const std::string& shm) {
  std::map<std::string, std::string> both;
  for (const auto& e : Tree(disk)) both["d/" + e.first] = e.second;
  for (const auto& e : Tree(shm)) both["s/" + e.first] = e.second;
  return both;
}

const std::map<std::string, std::string> kNone;

std::vector<Case> LongOperations() {
  return {
      {"DuplicateDir into a new directory", At::kRead,
       [](const std::string& d, const std::string&) { BuildTree(d + "/src", 'a'); },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateDir(S(d + "/src"), S(d + "/dst"), false, true, true, false);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         const std::string left = CopiedPart(d + "/dst", Part(b, "d/src"), kNone);
         return left.empty() ? SameAs(Tree(d + "/src"), Part(b, "d/src"), "the source") : left;
       }},
      {"DuplicateDir over an older copy, with overwrite and flush", At::kRead,
       [](const std::string& d, const std::string&) {
         BuildTree(d + "/src", 'a');
         BuildTree(d + "/dst", 'x');
       },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateDir(S(d + "/src"), S(d + "/dst"), true, true, true, true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         return CopiedPart(d + "/dst", Part(b, "d/src"), Part(b, "d/dst"));
       }},
      // Nothing but directories and links: it stops between entries.
      {"DuplicateDir of directories and links", At::kMkdir,
       [](const std::string& d, const std::string&) {
         mkdir((d + "/src").c_str(), 0755);
         for (int i = 0; i < 20; ++i) {
           const std::string sub = d + "/src/" + std::to_string(i);
           mkdir(sub.c_str(), 0755);
           symlink("elsewhere", (sub + "/link").c_str());
         }
       },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateDir(S(d + "/src"), S(d + "/dst"), false, true, true, false);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>&) {
         const size_t made = kelu_test::EntryNames(d + "/dst").size();
         return made < 20 ? std::string() : "all " + std::to_string(made) + " copied";
       }},
      {"DuplicateDir with flush, cancelled in the flush", At::kFlush,
       [](const std::string& d, const std::string&) { BuildTree(d + "/src", 'a'); },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateDir(S(d + "/src"), S(d + "/dst"), true, true, true, true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         return CopiedPart(d + "/dst", Part(b, "d/src"), kNone);
       }},
      {"TransferDir within one file system", At::kRename,
       [](const std::string& d, const std::string&) { BuildTree(d + "/src", 'a'); },
       [](const std::string& d, const std::string&) {
         CDir::TransferDir(S(d + "/src"), S(d + "/dst"), true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         // A rename moves the whole tree or nothing.
         const bool moved = !Exists(d + "/src");
         const auto tree = Tree(moved ? d + "/dst" : d + "/src");
         if (!moved && Exists(d + "/dst")) return std::string("both names hold a tree");
         return SameAs(tree, Part(b, "d/src"), "the tree");
       }},
      {"TransferDir from disk to tmpfs", At::kRead,
       [](const std::string& d, const std::string&) { BuildTree(d + "/src", 'a'); },
       [](const std::string& d, const std::string& s) {
         CDir::TransferDir(S(d + "/src"), S(s + "/dst"), true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         if (!kelu_test::EntryNames(s).empty()) {
           return "the destination's directory holds " + kelu_test::EntryNames(s)[0];
         }
         return SameAs(Tree(d + "/src"), Part(b, "d/src"), "the source");
       }},
      {"TransferDir from tmpfs to disk", At::kRead,
       [](const std::string&, const std::string& s) { BuildTree(s + "/src", 'a'); },
       [](const std::string& d, const std::string& s) {
         CDir::TransferDir(S(s + "/src"), S(d + "/dst"), true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         if (!kelu_test::EntryNames(d).empty()) {
           return "the destination's directory holds " + kelu_test::EntryNames(d)[0];
         }
         return SameAs(Tree(s + "/src"), Part(b, "s/src"), "the source");
       }},
      {"TransferFile from disk to tmpfs", At::kRead,
       [](const std::string& d, const std::string&) { WriteText(d + "/big", Bytes(2 << 20, 'm')); },
       [](const std::string& d, const std::string& s) {
         CDir::TransferFile(S(d + "/big"), S(s + "/big"), false, false, true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      // The forced forms drop failures with ignoreError, never a
      // cancellation.
      {"ForceTransferFile from disk to tmpfs, errors ignored", At::kRead,
       [](const std::string& d, const std::string&) { WriteText(d + "/big", Bytes(2 << 20, 'm')); },
       [](const std::string& d, const std::string& s) {
         CDir::ForceTransferFile(S(d + "/big"), S(s + "/big"), true, false, false, true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      {"ForceRemoveFile of an open file, errors ignored", At::kUnlink,
       [](const std::string& d, const std::string&) { WriteText(d + "/open", "open"); },
       [](const std::string& d, const std::string&) {
         Kelu::CSysFile file;
         file.Open(S(d + "/open"), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
                   Kelu::FILE_SHARE_SHARED, 0666, 0);
         CDir::ForceRemoveFile(file, true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>&) {
         return Exists(d + "/open") ? std::string("not removed") : std::string();
       }},
      {"DuplicateFile to a new name", At::kRead,
       [](const std::string& d, const std::string&) { WriteText(d + "/big", Bytes(2 << 20, 'm')); },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateFile(S(d + "/big"), S(d + "/copy"), false, false);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      {"DuplicateFile over a file, with overwrite and flush", At::kRead,
       [](const std::string& d, const std::string&) {
         WriteText(d + "/big", Bytes(2 << 20, 'm'));
         WriteText(d + "/copy", "the older copy");
       },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateFile(S(d + "/big"), S(d + "/copy"), true, true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      {"DuplicateFile over a file, cancelled in its flush", At::kFlush,
       [](const std::string& d, const std::string&) {
         WriteText(d + "/big", Bytes(2 << 20, 'm'));
         WriteText(d + "/copy", "the older copy");
       },
       [](const std::string& d, const std::string&) {
         CDir::DuplicateFile(S(d + "/big"), S(d + "/copy"), true, true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         // The older copy, or the whole new one once its data was forced.
         const std::string temp = TempLeft(d);
         if (!temp.empty()) return "a temporary left: " + temp;
         const std::string copy = ReadText(d + "/copy");
         if (copy != b.at("d/copy") && copy != b.at("d/big")) return std::string("a partial copy");
         return ReadText(d + "/big") == b.at("d/big") ? std::string() : "the source changed";
       }},
      {"BackupFile of a large file", At::kRead,
       [](const std::string& d, const std::string&) {
         WriteText(d + "/big.dat", Bytes(2 << 20, 'm'));
         mkdir((d + "/backups").c_str(), 0755);
       },
       [](const std::string& d, const std::string&) {
         CDir held;
         held.Open(S(d + "/backups"), false, false);
         held.BackupFile(S(d + "/big.dat"), 3, true);
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      // A backup on another file system is copied back.
      {"RestoreFile from tmpfs to disk", At::kRead,
       [](const std::string& d, const std::string& s) {
         WriteText(d + "/big.dat", "the current file");
         mkdir((s + "/backups").c_str(), 0755);
         WriteText(s + "/backups/big@20240101_120000.dat", Bytes(2 << 20, 'm'));
       },
       [](const std::string& d, const std::string& s) {
         CDir held;
         held.Open(S(s + "/backups"), false, false);
         held.RestoreFile(S(d + "/big.dat"));
       },
       [](const std::string& d, const std::string& s, const std::map<std::string, std::string>& b) {
         return SameAs(Both(d, s), b, "a scratch directory");
       }},
      {"RemoveDir of a tree", At::kUnlink,
       [](const std::string& d, const std::string&) { BuildTree(d + "/gone", 'a'); },
       [](const std::string& d, const std::string&) {
         CDir::RemoveDir(S(d + "/gone"), true, true);
       },
       [](const std::string& d, const std::string&, const std::map<std::string, std::string>& b) {
         // What is left is what was there, stopped before its subdirectories;
         // the removal made again ends it.
         if (!Exists(d + "/gone/a")) return std::string("removed on");
         for (const auto& entry : Tree(d + "/gone")) {
           const auto was = b.find("d/gone/" + entry.first);
           if (was == b.end() || was->second != entry.second) return "changed: " + entry.first;
         }
         CDir::RemoveDir(S(d + "/gone"), true, true);
         return Exists(d + "/gone") ? std::string("not removed again") : std::string();
       }},
  };
}

class DirCancel : public ::testing::TestWithParam<How> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(disk_.path().empty());
    ASSERT_FALSE(shm_.path().empty());
  }
  TempDir disk_;
  TempDir shm_{"/dev/shm/kelu_cancel_XXXXXX"};
};

TEST_P(DirCancel, ALongOperationCancelledMidwayStopsLeavingWhatAFailureLeaves) {
  const How how = GetParam();
  for (const Case& c : LongOperations()) {
    SCOPED_TRACE(std::string(c.what) + ", " + Name(how));
    const std::string disk = disk_ / "w";
    const std::string shm = shm_ / "w";
    ASSERT_EQ(0, mkdir(disk.c_str(), 0755));
    ASSERT_EQ(0, mkdir(shm.c_str(), 0755));
    c.setUp(disk, shm);
    const std::map<std::string, std::string> before = Both(disk, shm);
    const int descriptors = kelu_test::OpenDescriptors();
    Outcome outcome;
    {
      const CPauseAt pause(c.at);
      Work work;
      work.op = [&] { c.op(disk, shm); };
      outcome = Cancel(work, how);
    }
    EXPECT_TRUE(outcome.reached) << "never paused";
    EXPECT_TRUE(outcome.ended) << "not ended within the bound";
    EXPECT_FALSE(outcome.returned) << "the operation ran on and returned" << outcome.thrown;
    EXPECT_EQ(descriptors, kelu_test::OpenDescriptors()) << "descriptors open";
    // Stopped at the next block: the files copied are of several blocks.
    if (c.at == At::kRead) {
      EXPECT_GE(1, g_readsAfter.load()) << "the copy read on";
    }
    EXPECT_EQ("", c.check(disk, shm, before));
    ASSERT_EQ(0, system(("rm -rf " + disk + " " + shm).c_str()));
  }
}

// -- Loops -------------------------------------------------------------------

TEST_P(DirCancel, AThreadThatListsOverAndOverEnds) {
  const How how = GetParam();
  BuildTree(disk_ / "tree", 'a');
  const std::string top = disk_ / "tree";
  const struct {
    const char* what;
    std::function<void(const CDir&, std::vector<Kelu::stringEx>&)> list;
  } kLoops[] = {
      {"GetAllFiles",
       [](const CDir& dir, std::vector<Kelu::stringEx>& out) {
         Kelu::stringEx pattern("*");
         dir.GetAllFiles(out, pattern, false, true, false);
       }},
      {"GetAllFiles recursive",
       [](const CDir& dir, std::vector<Kelu::stringEx>& out) {
         Kelu::stringEx pattern("*");
         dir.GetAllFiles(out, pattern, true, true, false);
       }},
      {"GetAllSubDirs recursive",
       [](const CDir& dir, std::vector<Kelu::stringEx>& out) {
         Kelu::stringEx pattern("*");
         dir.GetAllSubDirs(out, pattern, true, true, false, false);
       }},
      {"GetAllFilesRegEx",
       [](const CDir& dir, std::vector<Kelu::stringEx>& out) {
         dir.GetAllFilesRegEx(out, Kelu::stringEx("o"), true, true, false, false, 1);
       }},
  };
  for (const auto& loop : kLoops) {
    SCOPED_TRACE(std::string(loop.what) + ", " + Name(how));
    CDir dir;
    dir.Open(S(top), false, false);
    const int descriptors = kelu_test::OpenDescriptors();
    std::atomic<bool> stop{false};
    Work work;
    work.stop = &stop;
    work.op = [&] {
      std::vector<Kelu::stringEx> out;
      while (!stop.load()) {
        out.clear();
        loop.list(dir, out);
        if (out.empty()) throw Kelu::dirExp(Kelu::stringEx("listed nothing"), 0);
        g_paused = true;
      }
    };
    g_paused = false;
    g_asked = false;
    const Outcome outcome = Cancel(work, how);
    EXPECT_TRUE(outcome.reached);
    EXPECT_TRUE(outcome.ended) << "the loop went on";
    EXPECT_FALSE(outcome.returned) << outcome.thrown;
    EXPECT_EQ(descriptors, kelu_test::OpenDescriptors()) << "descriptors open";
  }
}

// The short operations: each walks to its names holding cancellation off for
// the closes on the way, and acts on a request made meanwhile before it
// returns, or before it throws; a temporary directory, before it is made
// (none is left behind). A loop of any of them ends.
TEST_P(DirCancel, AThreadThatLoopsOverShortOperationsEnds) {
  const How how = GetParam();
  const std::string top = disk_ / "top";
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
  WriteText(top + "/sub/file", "file");
  const std::string made = top + "/made";
  const std::string link = top + "/link";
  const struct {
    const char* what;
    std::function<void(const CDir&)> round;
  } kLoops[] = {
      {"GetAttributesHere", [](const CDir& dir) { dir.GetAttributesHere(S("sub/file")); }},
      {"SetAttributesHere", [](const CDir& dir) { dir.SetAttributesHere(S("sub/file"), 0644); }},
      // Every round fails: the request acts before the failure is thrown.
      {"GetAttributes of a missing name",
       [&](const CDir&) {
         try {
           CDir::GetAttributes(S(top + "/missing/name"));
         } catch (const Kelu::dirExp&) {
           return;
         }
         throw Kelu::dirExp(Kelu::stringEx("found a missing name"), 0);
       }},
      {"MakeDirHere of a directory there", [](const CDir& dir) { dir.MakeDirHere(S("sub"), true); }},
      {"MakeDirHere of a new directory",
       [&](const CDir& dir) {
         dir.MakeDirHere(S("made"), false);
         if (rmdir(made.c_str()) != 0) throw Kelu::dirExp(Kelu::stringEx("not made"), 0);
       }},
      {"Open making a new directory",
       [&](const CDir&) {
         CDir opened;
         opened.Open(S(made), true, false);
         if (rmdir(made.c_str()) != 0) throw Kelu::dirExp(Kelu::stringEx("not made"), 0);
       }},
      {"MakeHardLink",
       [&](const CDir&) {
         CDir::MakeHardLink(S(link), S(top + "/sub/file"));
         if (unlink(link.c_str()) != 0) throw Kelu::dirExp(Kelu::stringEx("not linked"), 0);
       }},
      {"GenTempSubDir",
       [](const CDir& dir) {
         const CDir temp = dir.GenTempSubDir();
         if (rmdir(temp.GetPath().c_str()) != 0) throw Kelu::dirExp(Kelu::stringEx("not made"), 0);
       }},
      {"GenTempSubDirInSysTempDir",
       [](const CDir&) {
         const CDir temp = CDir::GenTempSubDirInSysTempDir();
         if (rmdir(temp.GetPath().c_str()) != 0) throw Kelu::dirExp(Kelu::stringEx("not made"), 0);
       }},
  };
  for (const auto& loop : kLoops) {
    SCOPED_TRACE(std::string(loop.what) + ", " + Name(how));
    CDir dir;
    dir.Open(S(top), false, false);
    const int descriptors = kelu_test::OpenDescriptors();
    std::atomic<bool> stop{false};
    Work work;
    work.stop = &stop;
    work.op = [&] {
      while (!stop.load()) {
        loop.round(dir);
        g_paused = true;
      }
    };
    g_paused = false;
    g_asked = false;
    const Outcome outcome = Cancel(work, how);
    EXPECT_TRUE(outcome.reached);
    EXPECT_TRUE(outcome.ended) << "the loop went on";
    EXPECT_FALSE(outcome.returned) << outcome.thrown;
    EXPECT_EQ(descriptors, kelu_test::OpenDescriptors()) << "descriptors open";
    rmdir(made.c_str());
    unlink(link.c_str());
    EXPECT_EQ((std::vector<std::string>{"sub"}), kelu_test::EntryNames(top)) << "left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DirCancel, ::testing::Values(How::kPthreadCancel, How::kKill),
                         [](const ::testing::TestParamInfo<How>& info) {
                           return std::string(info.param == How::kKill ? "Kill" : "PthreadCancel");
                         });

}  // namespace
