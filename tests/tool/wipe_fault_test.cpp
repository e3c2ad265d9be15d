// Every system call of a small wipe failed in turn through the call tables of
// the tool and the file component (and a failed rename followed by a failed
// removal, and a failure that stops the wipe followed by a failure to put
// its mode back): whatever fails, the wipe ends with a plain answer, a wiped
// file is gone under every name, a failed one is logged with the step that
// failed, what it says of the content is true, and it keeps its mode or the
// answer says it does not; nothing else in or outside the directory changes.
// The wipe runs as the file's owner would see it (its read-only mode refuses
// the open until owner write is added), whoever runs the test.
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
            kUnlink, kRead, kKinds };
const char* const kKindNames[kKinds] = {"open",  "status",    "mode change", "write",
                                        "fsync", "ftruncate", "seek",        "lock",
                                        "close", "rename",    "unlink",      "read"};

// How a failed wipe of each kind may name its step: the head of the message
// after "@ " in the Error record.
const std::vector<std::vector<std::string>> kSteps = {
    {"CSysFile::Open - failed open specified file", "WipeFile - failed open the file",
     "WipeFile - failed flush the directory after the moves and removal of the name"},
    {"WipeFile - failed retrieve the file status",
     "CSysFile::Open - failed retrieve the file status",
     "WipeFile - failed retrieve storage's topology info", "WipeFile - failed remove the file",
     "WipeFile - failed obscure the file's name"},
    {"CSysFile::Open - failed open specified file"},
    {"CSysFile::Write - failed writing file"},
    {"CSysFile::Flush - failed flush the file",
     "WipeFile - failed flush the directory after the moves and removal of the name"},
    {"CSysFile::ResizeToCurrentPos - failed set file size"},
    {"CSysFile::GetSize - failed retrive file size", "CSysFile::SeekBegin - ",
     "CSysFile::GetCurrentPos - failed get current position"},
    {"WipeFile - failed lock the file", "WipeFile - the file is locked by another process"},
    {"CSysFile::__Close - error close file descriptor"},
    {"WipeFile - failed obscure the file's name"},
    {"WipeFile - failed remove the file"},
    {},  // the file is read only to tell whether a failed write changed it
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
      return Fails(kOpen) ? -1 : kelu_test::OpenAtAsCaller(d, p, f, m);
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
    t.pread = [](int fd, void* b, size_t n, off_t o) -> ssize_t {
      return Fails(kRead) ? -1 : RealToolCalls().pread(fd, b, n, o);
    };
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
    kelu_test::EmulatedWriteBit() = S_IWUSR;
  }
  void TearDown() override {
    kelu_test::EmulatedWriteBit() = 0;
    close(base_.fd);
    Kelu::SetDefaultLog(Kelu::CSharedHandle<Kelu::CLog>());
    Kelu::g_randomPassNumber = passes_;
  }

  // One wipe of a fresh read-only d/f with the planned faults; checks what
  // every outcome must leave. Returns the wipe's answer.
  Kelu::WipeResult WipeWithFaults(const std::string& what, int err) {
    const std::string content(10000, 's');
    WriteFile(root_ / "d/f", content);
    chmod((root_ / "d/f").c_str(), 0444);
    records_.clear();
    for (int& n : g_seen) n = 0;
    g_err = err;
    Kelu::WipeResult result;
    {
      ScopedFaults faults;
      result = Kelu::WipeFile(base_, "f");
    }
    const bool wiped = result.wiped;
    const std::string reason = result.reason.c_str();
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
        const std::string file = root_ / ("d/" + left[0]);
        // The mode is put back, or the answer says it is not.
        const bool notPutBack = reason.find(
                                    "; failed put back the file mode 0444, it stays "
                                    "0644: ") != std::string::npos;
        EXPECT_EQ(ModeOf(file), notPutBack ? 0644u : 0444u) << what << ": " << reason;
        EXPECT_EQ(records_.find("\n@ WipeFile - failed put back the file mode 0444, it stays "
                                "0644\n") != std::string::npos,
                  notPutBack)
            << what << "\n"
            << records_;
        // What the answer says of the content is true: untouched is every
        // byte as it was; partly overwritten is some changed; destroyed is
        // none left.
        const std::string now = ReadFile(file);
        if (result.content == Kelu::WipeContent::kUntouched) {
          EXPECT_TRUE(now == content) << what << ": said untouched, changed";
        } else if (result.content == Kelu::WipeContent::kPartly) {
          EXPECT_FALSE(now == content) << what << ": said partly overwritten, untouched";
        } else if (result.content == Kelu::WipeContent::kDestroyed) {
          EXPECT_EQ(now.find('s'), std::string::npos) << what << ": said destroyed, bytes left";
        }
        chmod(file.c_str(), 0600);
        unlink(file.c_str());
      }
    }
    return result;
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
  ASSERT_TRUE(WipeWithFaults("no fault", 0).wiped);
  int clean[kKinds];
  for (int k = 0; k < kKinds; ++k) clean[k] = g_seen[k];
  for (int k : {kOpen, kStatus, kMode, kWrite, kFsync, kFtruncate, kSeek, kLock, kClose, kRename,
                kUnlink, kRead}) {
    EXPECT_GT(clean[k], 0) << kKindNames[k] << ": the wipe makes no such call";
  }

  for (int k = 0; k < kKinds; ++k) {
    for (int n = 1; n <= clean[k]; ++n) {
      for (int err : {EIO, ENOSPC, EACCES}) {
        const std::string what =
            std::string(kKindNames[k]) + " #" + std::to_string(n) + " errno " + std::to_string(err);
        for (int& f : g_failAt) f = 0;
        g_failAt[k] = n;
        const bool wiped = WipeWithFaults(what, err).wiped;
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
  ASSERT_TRUE(WipeWithFaults("no fault", 0).wiped);
  const int renames = g_seen[kRename];
  for (int n = 1; n <= renames; ++n) {
    for (int err : {EIO, EACCES}) {
      const std::string what = "rename #" + std::to_string(n) + " errno " + std::to_string(err);
      for (int& f : g_failAt) f = 0;
      g_failAt[kRename] = n;
      g_failAt[kUnlink] = 1;
      EXPECT_FALSE(WipeWithFaults(what, err).wiped) << what;
      EXPECT_EQ(FailedStep().compare(0, 33, "WipeFile - failed remove the file"), 0)
          << what << "\n" << records_;
    }
  }
}

// A widened mode that cannot be put back (an append-only attribute set
// during the passes refuses it with EPERM) is part of the failed wipe's
// reason and record, after the failure that stopped the wipe; a mode that
// cannot be widened leaves the open's refusal as the reason.
TEST_F(WipeFaults, AModeThatCannotBePutBackIsToldWithTheFailureThatStoppedTheWipe) {
  const std::string kNotPutBack =
      "failed put back the file mode 0444, it stays 0644: operation not permitted";
  struct Case {
    Kind first;    // the failure that stops the wipe (its first call of the kind), or kMode
    int modeCall;  // the mode change that fails with EPERM
    const char* reason;
  };
  const Case cases[] = {
      {kLock, 2, "failed lock the file: operation not permitted"},
      {kWrite, 2, "failed writing file: operation not permitted"},
      {kUnlink, 2, "failed remove the file: operation not permitted"},
      {kMode, 1, "failed open specified file: permission denied"},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(kKindNames[c.first]) + " then mode change #" + std::to_string(c.modeCall);
    for (int& n : g_failAt) n = 0;
    g_failAt[c.first] = 1;
    g_failAt[kMode] = c.modeCall;
    const Kelu::WipeResult result = WipeWithFaults(what, EPERM);
    EXPECT_FALSE(result.wiped) << what;
    const std::string expected =
        c.modeCall == 2 ? std::string(c.reason) + "; " + kNotPutBack : std::string(c.reason);
    EXPECT_EQ(std::string(result.reason.c_str()), expected) << what;
    if (c.modeCall == 2) {
      EXPECT_NE(records_.find("\n@ WipeFile - failed put back the file mode 0444, it stays 0644\n"
                              "  file path  = " +
                              std::string(base_.path.c_str()) +
                              "f\n  error code = 1\n  error desc = operation not permitted"),
                std::string::npos)
          << what << "\n"
          << records_;
    }
  }
}

}  // namespace
