// Moves across file systems (/tmp and /dev/shm, skipped where they are one)
// whose sources are open for writing: by the calling process itself, which
// moves them as mv does; and by a writer of another process that begins
// while a source is being removed, whose write is kept, and whose opening
// sends no signal anywhere.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "dir_writer_util.h"
#include "platform/procfs.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::Exists;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

class MoveWriters : public kelu_test::CrossFsTest {
 protected:
  MoveWriters() : CrossFsTest("/dev/shm/kelu_mw_XXXXXX") {}
  // A tree "t<n>" holding f ("old") and g, or a file "f<n>" ("old"), in
  // /tmp for the next row: the path of the source to move, and in *file the
  // file f.
  std::string Source(bool tree, std::string* file) {
    const std::string n = std::to_string(row_++);
    if (!tree) {
      *file = tmp_ / ("f" + n);
      EXPECT_TRUE(WriteText(*file, "old"));
      return *file;
    }
    const std::string t = tmp_ / ("t" + n);
    EXPECT_EQ(0, mkdir(t.c_str(), 0755));
    *file = t + "/f";
    EXPECT_TRUE(WriteText(*file, "old"));
    EXPECT_TRUE(WriteText(t + "/g", "g"));
    return t;
  }
  // Its place in /dev/shm.
  std::string Destination(bool tree) const {
    return shm_ / ((tree ? "m" : "n") + std::to_string(row_));
  }
  static void Move(bool tree, const std::string& from, const std::string& to) {
    if (tree) {
      CDir::TransferDir(S(from), S(to), true);
    } else {
      CDir::TransferFile(S(from), S(to), false, false, true);
    }
  }
  int row_ = 0;
};

// The calling process holds the source (a file, or one file of a tree)
// open for writing as it moves it: the move goes through, as mv's does,
// and what it writes afterwards goes into the removed file.
TEST_F(MoveWriters, ASourceTheCallerHoldsOpenForWritingIsMoved) {
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "a tree" : "a file");
    std::string f;
    const std::string from = Source(tree, &f);
    const std::string to = Destination(tree);
    const int fd = open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Thrown e = CatchDirExp([&] { Move(tree, from, to); });
    EXPECT_EQ(1, write(fd, "+", 1));
    close(fd);
    EXPECT_EQ(-1, e.code) << e.message;
    EXPECT_FALSE(Exists(from));
    EXPECT_EQ("old", ReadText(tree ? to + "/f" : to));
    if (tree) {
      EXPECT_EQ("g", ReadText(to + "/g"));
    }
  }
}

// Where the descriptors of the calling process cannot be looked at (no
// process file system), a source open for writing may be another's: it
// stays, and the move fails saying that it could not tell.
TEST_F(MoveWriters, WhereTheCallersDescriptorsCannotBeSeenASourceOpenForWritingStays) {
  TempDir noProc;
  ASSERT_FALSE(noProc.path().empty());
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "a tree" : "a file");
    std::string f;
    const std::string from = Source(tree, &f);
    const std::string to = Destination(tree);
    const int fd = open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Thrown e;
    {
      Kelu::ProcFsConfig& proc = Kelu::GetProcFsConfig();
      const char* const root = proc.root;
      proc.root = noProc.path().c_str();
      e = CatchDirExp([&] { Move(tree, from, to); });
      proc.root = root;
    }
    EXPECT_EQ(1, write(fd, "+", 1));
    close(fd);
    EXPECT_EQ(tree ? 11 : 16, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("could not tell whether another process has"))
        << e.message;
    EXPECT_EQ("old+", ReadText(f));
    EXPECT_EQ("old", ReadText(tree ? to + "/f" : to));
  }
}

// Whether a lease on the file of device dev and inode ino is being broken
// (a writer waits for it), as /proc/locks tells.
bool LeaseBreaking(dev_t dev, ino_t ino) {
  char id[64];
  snprintf(id, sizeof id, "%02x:%02x:%lu ", major(dev), minor(dev),
           static_cast<unsigned long>(ino));
  std::istringstream locks(ReadText("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("BREAKING") != std::string::npos && (line + " ").find(id) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The test's doubles of the rename and the removal of a name: at the first
// one in the source's directory (with renames, a rename within it counts
// too), a
// writer of another process opens the source and writes to it, and the
// call waits until the writer waits for the move's lease or is done.
struct WriterAtRemoval {
  static struct stat dir;
  static struct stat file;
  static std::string path;
  static bool renames;
  static pid_t writer;
  static int status;  // where it ended while waited for: its status
  static bool ended;
  static bool InDir(int dirFd) {
    struct stat st;
    return fstat(dirFd, &st) == 0 && st.st_dev == dir.st_dev && st.st_ino == dir.st_ino;
  }
  static void MaybeStart(int dirFd) {
    if (writer != 0 || !InDir(dirFd)) return;
    writer = kelu_test::StartWriter(path);
    kelu_test::PollFor(5, [] {
      ended = ended || waitpid(writer, &status, WNOHANG) == writer;
      return ended || LeaseBreaking(file.st_dev, file.st_ino);
    });
  }
  static int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    // Within the directory: the move's first rename, which would take the
    // file to the other file system, is none.
    if (renames && InDir(toDir)) MaybeStart(fromDir);
    return ::renameat2(fromDir, from, toDir, to, flags);
  }
  static int Unlink(int dirFd, const char* name, int flags) {
    MaybeStart(dirFd);
    return ::unlinkat(dirFd, name, flags);
  }
  // The writer's exit status, once it ended.
  static int Status() {
    if (ended) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return kelu_test::WaitBounded(writer, writer, 20);
  }
};
struct stat WriterAtRemoval::dir;
struct stat WriterAtRemoval::file;
std::string WriterAtRemoval::path;
bool WriterAtRemoval::renames;
pid_t WriterAtRemoval::writer;
int WriterAtRemoval::status;
bool WriterAtRemoval::ended;

volatile sig_atomic_t g_urgent = 0;
volatile sig_atomic_t g_io = 0;
volatile sig_atomic_t g_rt = 0;
void OnUrgent(int) { g_urgent = g_urgent + 1; }
void OnIo(int) { g_io = g_io + 1; }
void OnRt(int) { g_rt = g_rt + 1; }

// The signals pending anywhere in this process, as its process file system
// tells: the process's own (ShdPnd) and each thread's (SigPnd), each that
// is not empty as "<where>: <mask>"; empty where none is.
std::string PendingAnywhere() {
  std::string found;
  const auto look = [&](const std::string& status, const char* field, const std::string& where) {
    std::istringstream lines(ReadText(status));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, strlen(field), field) == 0 &&
          line.find_first_not_of("0\t ", strlen(field)) != std::string::npos) {
        found += where + ": " + line + "\n";
      }
    }
  };
  look("/proc/self/status", "ShdPnd:", "the process");
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return "no /proc/self/task";
  while (const struct dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    look(std::string("/proc/self/task/") + e->d_name + "/status", "SigPnd:",
         std::string("thread ") + e->d_name);
  }
  closedir(tasks);
  return found;
}

// A writer of another process opens a source (a file, or a file of a tree)
// while the move removes it, and its open waits for the move's lease: as
// the source is taken out of its name, or as the name goes; the move made
// on the process's first thread (alone, or beside another thread that lets
// every signal in), or on another. Its write is kept at the
// source name, the destination holds the file as copied; and the program,
// with handlers of its own for SIGURG, SIGIO and SIGRTMIN (let in on the
// moving thread), gets no signal, its dispositions stay as they were, and
// no signal is left pending anywhere in the process.
// Where a move runs.
enum class Thread { kFirst, kFirstBeside, kAnother };

TEST_F(MoveWriters, AWriteBegunWhileTheSourceIsRemovedIsKeptAndSignalsNoHandler) {
  const struct {
    const char* what;
    bool renames;
  } kWhen[] = {
      {"as the source is taken out of its name", true},
      {"as the source's name goes", false},
  };
  for (const auto& when : kWhen) {
    for (const bool tree : {false, true}) {
      for (const Thread thread : {Thread::kFirst, Thread::kFirstBeside, Thread::kAnother}) {
        SCOPED_TRACE(std::string(when.what) + (tree ? ", a tree" : ", a file") +
                     (thread == Thread::kAnother       ? ", on another thread"
                      : thread == Thread::kFirstBeside ? ", on the first thread beside another"
                                                       : ", on the first thread"));
        std::string f;
        const std::string from = Source(tree, &f);
        const std::string to = Destination(tree);
        ASSERT_EQ(0, stat((tree ? from : tmp_.path()).c_str(), &WriterAtRemoval::dir));
        ASSERT_EQ(0, stat(f.c_str(), &WriterAtRemoval::file));
        WriterAtRemoval::path = f;
        WriterAtRemoval::renames = when.renames;
        WriterAtRemoval::writer = 0;
        WriterAtRemoval::ended = false;
        struct sigaction mine = {};
        struct sigaction oldUrgent;
        struct sigaction oldIo;
        struct sigaction oldRt;
        mine.sa_handler = OnUrgent;
        ASSERT_EQ(0, sigaction(SIGURG, &mine, &oldUrgent));
        mine.sa_handler = OnIo;
        ASSERT_EQ(0, sigaction(SIGIO, &mine, &oldIo));
        mine.sa_handler = OnRt;
        ASSERT_EQ(0, sigaction(SIGRTMIN, &mine, &oldRt));
        g_urgent = 0;
        g_io = 0;
        g_rt = 0;
        Thrown e;
        {
          ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> rename(
              Kelu::GetDirPosixCalls().renameat2, WriterAtRemoval::Rename);
          ScopedSeam<int (*)(int, const char*, int)> unlink(Kelu::GetDirPosixCalls().unlinkat,
                                                            WriterAtRemoval::Unlink);
          const auto move = [&] {
            sigset_t rt;
            sigemptyset(&rt);
            sigaddset(&rt, SIGRTMIN);
            sigset_t old;
            pthread_sigmask(SIG_UNBLOCK, &rt, &old);
            e = CatchDirExp([&] { Move(tree, from, to); });
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
          };
          if (thread == Thread::kAnother) {
            std::thread(move).join();
          } else if (thread == Thread::kFirstBeside) {
            int quit[2];
            ASSERT_EQ(0, pipe(quit));
            std::thread beside([&] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
              char c;
              while (read(quit[0], &c, 1) < 0 && errno == EINTR) {
              }
            });
            move();
            EXPECT_EQ(1, write(quit[1], "q", 1));
            beside.join();
            close(quit[0]);
            close(quit[1]);
          } else {
            move();
          }
        }
        const std::string pending = PendingAnywhere();
        struct sigaction urgent;
        struct sigaction io;
        struct sigaction rt;
        ASSERT_EQ(0, sigaction(SIGURG, &oldUrgent, &urgent));
        ASSERT_EQ(0, sigaction(SIGIO, &oldIo, &io));
        ASSERT_EQ(0, sigaction(SIGRTMIN, &oldRt, &rt));
        ASSERT_GT(WriterAtRemoval::writer, 0) << "no writer was started";
        EXPECT_EQ(0, WriterAtRemoval::Status());
        EXPECT_EQ(0, g_urgent);
        EXPECT_EQ(0, g_io);
        EXPECT_EQ(0, g_rt);
        EXPECT_EQ(reinterpret_cast<void*>(OnUrgent), reinterpret_cast<void*>(urgent.sa_handler));
        EXPECT_EQ(reinterpret_cast<void*>(OnIo), reinterpret_cast<void*>(io.sa_handler));
        EXPECT_EQ(reinterpret_cast<void*>(OnRt), reinterpret_cast<void*>(rt.sa_handler));
        EXPECT_EQ("", pending);
        const std::string kept = ReadText(f);
        EXPECT_TRUE(!kept.empty() && kept.back() == '+') << kept << "\n" << e.message;
        if (when.renames) {
          EXPECT_EQ("old+", kept);
          EXPECT_NE(std::string::npos, e.message.find("open for writing by another process"))
              << e.message;
        }
        EXPECT_EQ("old", ReadText(tree ? to + "/f" : to));
      }
    }
  }
}

}  // namespace
