// Every system call of a small wipe failed in turn through the call tables of
// the tool and the file component (and a failed rename followed by a failed
// removal): whatever fails, the wipe ends with a plain answer, a wiped file
// is gone under every name, a failed one is logged with the step that failed
// and keeps its mode, and nothing else in or outside the directory changes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/posix_file.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/logger.h"
#include "posix_tool.h"
#include "string/sharedhandle.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::ModeOf;
using kelu_test::ReadFile;
using kelu_test::RealToolCalls;
using kelu_test::ScratchTree;
using kelu_test::WriteFile;

enum Kind { kOpen, kStatus, kMode, kWrite, kFsync, kFtruncate, kSeek, kLock, kClose, kRename,
            kUnlink, kKinds };
const char* const kKindNames[kKinds] = {"open",  "status", "mode change", "write",
                                        "fsync", "ftruncate", "seek",     "lock",
                                        "close", "rename",    "unlink"};

// How a failed wipe of each kind may name its step: the head of the message
// after "@ " in the Error record.
const std::vector<std::vector<std::string>> kSteps = {
    {"CSysFile::Open - failed open specified file", "WipeFile - failed open the file",
     "WipeFile - failed flush the directory after the moves and removal of the name"},
    {"WipeFile - failed retrieve the file status", "CSysFile::Open - failed retrieve the file status",
     "WipeFile - failed retrieve storage's topology info", "WipeFile - failed remove the file",
     "WipeFile - failed obscure the file's name"},
    {"WipeFile - failed set the file mode"},
    {"CSysFile::Write - failed writing file"},
    {"CSysFile::Flush - failed flush the file",
     "WipeFile - failed flush the directory after the moves and removal of the name"},
    {"CSysFile::ResizeToCurrentPos - failed set file size"},
    {"CSysFile::GetSize - failed retrive file size", "CSysFile::SeekBegin - ",
     "CSysFile::GetCurrentPos - failed get current position"},
    {"SetShareMode - failed set file sharing mode", "WipeFile - failed lock the file",
     "WipeFile - the file is locked by another process"},
    {"CSysFile::__Close - error close file descriptor"},
    {"WipeFile - failed obscure the file's name"},
    {"WipeFile - failed remove the file"},
};

// Calls seen of each kind, and the call of each kind that fails (0: none).
int g_seen[kKinds];
int g_failAt[kKinds];
int g_err = 0;

bool Fails(Kind kind) {
  if (++g_seen[kind] != g_failAt[kind]) return false;
  errno = g_err;
  return true;
}

const Kelu::FilePosixCalls& RealFileCalls() {
  static const Kelu::FilePosixCalls real = Kelu::GetFilePosixCalls();
  return real;
}

// Puts the counting entries in place for the life of the scope.
class ScopedFaults {
 public:
  ScopedFaults() : tool_(Kelu::GetToolPosixCalls()), file_(Kelu::GetFilePosixCalls()) {
    RealToolCalls();
    RealFileCalls();
    Kelu::ToolPosixCalls& t = Kelu::GetToolPosixCalls();
    t.openat2 = [](int d, const char* p, struct open_how* h, size_t n) {
      return Fails(kOpen) ? -1 : RealToolCalls().openat2(d, p, h, n);
    };
    t.openat = [](int d, const char* p, int f, mode_t m) {
      return Fails(kOpen) ? -1 : RealToolCalls().openat(d, p, f, m);
    };
    t.fstatat = [](int d, const char* p, struct stat* st, int f) {
      return Fails(kStatus) ? -1 : RealToolCalls().fstatat(d, p, st, f);
    };
    t.fstat = [](int fd, struct stat* st) {
      return Fails(kStatus) ? -1 : RealToolCalls().fstat(fd, st);
    };
    t.fstatvfs = [](int fd, struct statvfs* st) {
      return Fails(kStatus) ? -1 : RealToolCalls().fstatvfs(fd, st);
    };
    t.fcntl = [](int fd, int cmd, struct flock* l) {
      return Fails(kLock) ? -1 : RealToolCalls().fcntl(fd, cmd, l);
    };
    t.chmod = [](const char* p, mode_t m) {
      return Fails(kMode) ? -1 : RealToolCalls().chmod(p, m);
    };
    t.fchmod = [](int fd, mode_t m) { return Fails(kMode) ? -1 : RealToolCalls().fchmod(fd, m); };
    t.renameat2 = [](int fd, const char* f, int td, const char* to, unsigned fl) {
      return Fails(kRename) ? -1 : RealToolCalls().renameat2(fd, f, td, to, fl);
    };
    t.unlinkat = [](int d, const char* p, int f) {
      return Fails(kUnlink) ? -1 : RealToolCalls().unlinkat(d, p, f);
    };
    t.fsync = [](int fd) { return Fails(kFsync) ? -1 : RealToolCalls().fsync(fd); };
    // A failed close has released the descriptor all the same.
    t.close = [](int fd) {
      const int rc = RealToolCalls().close(fd);
      return Fails(kClose) ? -1 : rc;
    };
    Kelu::FilePosixCalls& f = Kelu::GetFilePosixCalls();
    f.open = [](const char* p, int fl, mode_t m) {
      return Fails(kOpen) ? -1 : RealFileCalls().open(p, fl, m);
    };
    f.fstat = [](int fd, struct stat* st) {
      return Fails(kStatus) ? -1 : RealFileCalls().fstat(fd, st);
    };
    f.write = [](int fd, const void* b, size_t n) -> ssize_t {
      return Fails(kWrite) ? -1 : RealFileCalls().write(fd, b, n);
    };
    f.fsync = [](int fd) { return Fails(kFsync) ? -1 : RealFileCalls().fsync(fd); };
    f.ftruncate = [](int fd, off_t n) {
      return Fails(kFtruncate) ? -1 : RealFileCalls().ftruncate(fd, n);
    };
    f.lseek = [](int fd, off_t o, int w) -> off_t {
      return Fails(kSeek) ? -1 : RealFileCalls().lseek(fd, o, w);
    };
    f.flock = [](int fd, int op) { return Fails(kLock) ? -1 : RealFileCalls().flock(fd, op); };
    f.close = [](int fd) {
      const int rc = RealFileCalls().close(fd);
      return Fails(kClose) ? -1 : rc;
    };
  }
  ~ScopedFaults() {
    Kelu::GetToolPosixCalls() = tool_;
    Kelu::GetFilePosixCalls() = file_;
  }

 private:
  Kelu::ToolPosixCalls tool_;
  Kelu::FilePosixCalls file_;
};

// The records of the default log, kept in memory.
class MemoryLogger : public Kelu::ILogger {
 public:
  explicit MemoryLogger(std::string& text) : text_(text) {}
  bool Write(const Kelu::CTime&, int32_t, const Kelu::stringEx&,
             const Kelu::stringEx& message) override {
    text_.append(message.data(), message.size()).append("\n");
    return true;
  }

 private:
  std::string& text_;
};

class WipeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    passes_ = Kelu::g_randomPassNumber;
    Kelu::g_randomPassNumber = 1;
    Kelu::CSharedHandle<Kelu::CLog> log(new Kelu::CLog(1, 4096));
    log->PushLogger(Kelu::CSharedHandle<Kelu::ILogger>(new MemoryLogger(records_)));
    Kelu::SetDefaultLog(log);
    ASSERT_EQ(mkdir((root_ / "d").c_str(), 0755), 0);
    WriteFile(root_ / "outside", "outside");
    WriteFile(root_ / "d/keep", "keep");
    base_.fd = open((root_ / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    base_.path = (root_ / "d/").c_str();
  }
  void TearDown() override {
    close(base_.fd);
    Kelu::SetDefaultLog(Kelu::CSharedHandle<Kelu::CLog>());
    Kelu::g_randomPassNumber = passes_;
  }

  // One wipe of a fresh read-only d/f with the planned faults; checks what
  // every outcome must leave. Returns the wipe's answer.
  bool WipeWithFaults(const std::string& what, int err) {
    WriteFile(root_ / "d/f", std::string(10000, 's'));
    chmod((root_ / "d/f").c_str(), 0444);
    records_.clear();
    for (int& n : g_seen) n = 0;
    g_err = err;
    bool wiped;
    {
      ScopedFaults faults;
      wiped = Kelu::WipeFile(base_, "f").wiped;
    }
    EXPECT_EQ(ReadFile(root_ / "outside"), "outside") << what;
    EXPECT_EQ(ReadFile(root_ / "d/keep"), "keep") << what;
    // What else the directory holds: nothing when the file was wiped, else
    // the file alone, under its name or the last generated one.
    std::vector<std::string> left;
    DIR* dir = opendir((root_ / "d").c_str());
    while (struct dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "keep") left.push_back(name);
    }
    closedir(dir);
    // A failure told after the removal (a name not obscured, the directory
    // not flushed) leaves nothing either.
    bool removed = wiped;
    for (const char* late : {"@ WipeFile - failed obscure the file's name\n",
                             "@ WipeFile - failed flush the directory after the moves and "
                             "removal of the name\n"}) {
      removed = removed || records_.find(late) != std::string::npos;
    }
    if (removed) {
      EXPECT_TRUE(left.empty()) << what << ": " << left[0];
    } else {
      EXPECT_EQ(left.size(), 1u) << what;
      if (left.size() == 1) {
        EXPECT_EQ(ModeOf(root_ / ("d/" + left[0])), 0444u) << what << ": the mode stayed widened";
        unlink((root_ / ("d/" + left[0])).c_str());
      }
    }
    return wiped;
  }

  // The head of the failure in the Error record, after "@ ".
  std::string FailedStep() const {
    const std::string lead = "failed clear file: " + std::string(base_.path.c_str()) + "f\n@ ";
    const size_t at = records_.find(lead);
    if (at == std::string::npos) return std::string();
    const size_t start = at + lead.size();
    return records_.substr(start, records_.find('\n', start) - start);
  }

  ScratchTree root_;
  Kelu::WipeBase base_;
  std::string records_;
  uint32_t passes_ = 0;
};

TEST_F(WipeFaults, EachCallOfEachKindFailedInTurn) {
  for (int& n : g_failAt) n = 0;
  ASSERT_TRUE(WipeWithFaults("no fault", 0));
  int clean[kKinds];
  for (int k = 0; k < kKinds; ++k) clean[k] = g_seen[k];
  for (int k : {kOpen, kStatus, kMode, kWrite, kFsync, kFtruncate, kSeek, kLock, kClose, kRename,
                kUnlink}) {
    EXPECT_GT(clean[k], 0) << kKindNames[k] << ": the wipe makes no such call";
  }

  for (int k = 0; k < kKinds; ++k) {
    for (int n = 1; n <= clean[k]; ++n) {
      for (int err : {EIO, ENOSPC, EACCES}) {
        const std::string what =
            std::string(kKindNames[k]) + " #" + std::to_string(n) + " errno " + std::to_string(err);
        for (int& f : g_failAt) f = 0;
        g_failAt[k] = n;
        const bool wiped = WipeWithFaults(what, err);
        if (wiped) continue;
        const std::string step = FailedStep();
        bool named = false;
        for (const std::string& head : kSteps[k]) named = named || step.compare(0, head.size(), head) == 0;
        EXPECT_TRUE(named) << what << ": the record names \"" << step << "\"\n" << records_;
      }
    }
  }
}

TEST_F(WipeFaults, AFailedRenameThenAFailedRemoval) {
  // The moves end at the failed rename; the removal that follows fails too:
  // the file stays, emptied, under the last name it reached, with its mode.
  for (int& n : g_failAt) n = 0;
  ASSERT_TRUE(WipeWithFaults("no fault", 0));
  const int renames = g_seen[kRename];
  for (int n = 1; n <= renames; ++n) {
    for (int err : {EIO, EACCES}) {
      const std::string what = "rename #" + std::to_string(n) + " errno " + std::to_string(err);
      for (int& f : g_failAt) f = 0;
      g_failAt[kRename] = n;
      g_failAt[kUnlink] = 1;
      EXPECT_FALSE(WipeWithFaults(what, err)) << what;
      EXPECT_EQ(FailedStep().compare(0, 33, "WipeFile - failed remove the file"), 0)
          << what << "\n" << records_;
    }
  }
}

TEST_F(WipeFaults, EpermReadsOperationNotPermitted) {
  for (int& n : g_failAt) n = 0;
  g_failAt[kMode] = 1;
  EXPECT_FALSE(WipeWithFaults("mode change #1 errno EPERM", EPERM));
  EXPECT_NE(records_.find("@ WipeFile - failed set the file mode\n"), std::string::npos) << records_;
  EXPECT_NE(records_.find("error desc = operation not permitted"), std::string::npos) << records_;
}

}  // namespace
