// When a wipe reaches the device, seen at the call tables of the file
// component and the tool: each pass flushed once before the next begins,
// with no synchronous write on the way, and the directory flushed after each
// move of the name and after its removal.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "file/posix_file.h"
#include "posix_tool.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::Exists;
using kelu_test::RealToolCalls;
using kelu_test::ScratchTree;

// The calls seen, one letter each: W a write, F a flush of the file, R a
// move of the name, U its removal, D a flush of the file's directory, ?
// a flush of anything else.
std::string g_trace;
int g_writeFlags = 0;  // the open flags of every written descriptor, or'ed
struct stat g_dir;     // the directory of the wiped file

const Kelu::FilePosixCalls& RealFileCalls() {
  static const Kelu::FilePosixCalls real = Kelu::GetFilePosixCalls();
  return real;
}

bool IsTheDirectory(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == g_dir.st_dev && st.st_ino == g_dir.st_ino;
}

// Puts the tracing entries in place for the life of the scope.
class ScopedTrace {
 public:
  ScopedTrace() : tool_(Kelu::GetToolPosixCalls()), file_(Kelu::GetFilePosixCalls()) {
    RealToolCalls();
    RealFileCalls();
    g_trace.clear();
    g_writeFlags = 0;
    Kelu::FilePosixCalls& f = Kelu::GetFilePosixCalls();
    f.write = [](int fd, const void* b, size_t n) -> ssize_t {
      g_trace += 'W';
      g_writeFlags |= fcntl(fd, F_GETFL);
      return RealFileCalls().write(fd, b, n);
    };
    f.fsync = [](int fd) {
      g_trace += IsTheDirectory(fd) ? 'D' : 'F';
      return RealFileCalls().fsync(fd);
    };
    Kelu::ToolPosixCalls& t = Kelu::GetToolPosixCalls();
    t.renameat2 = [](int fd, const char* from, int td, const char* to, unsigned fl) {
      g_trace += 'R';
      return RealToolCalls().renameat2(fd, from, td, to, fl);
    };
    t.unlinkat = [](int d, const char* p, int fl) {
      g_trace += 'U';
      return RealToolCalls().unlinkat(d, p, fl);
    };
    t.fsync = [](int fd) {
      g_trace += IsTheDirectory(fd) ? 'D' : '?';
      return RealToolCalls().fsync(fd);
    };
  }
  ~ScopedTrace() {
    Kelu::GetToolPosixCalls() = tool_;
    Kelu::GetFilePosixCalls() = file_;
  }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  Kelu::ToolPosixCalls tool_;
  Kelu::FilePosixCalls file_;
};

// Whether a file in dir may be opened for direct I/O.
bool DirectIoAllowed(const ScratchTree& dir) {
  const std::string probe = dir / "probe";
  kelu_test::WriteFile(probe, "");
  const int fd = open(probe.c_str(), O_WRONLY | O_DIRECT);
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  return fd >= 0;
}

class WipeFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    passes_ = Kelu::g_randomPassNumber;
    Kelu::g_randomPassNumber = 2;
    ASSERT_EQ(mkdir((root_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(stat((root_ / "d").c_str(), &g_dir), 0);
  }
  void TearDown() override { Kelu::g_randomPassNumber = passes_; }

  ScratchTree root_;
  uint32_t passes_ = 0;
};

TEST_F(WipeFlush, EachPassIsFlushedOnceBeforeTheNextWithoutSynchronousWrites) {
  // Three writes a pass (five in the first: the file's last bytes and the
  // rest of its last cluster go apart): a flush per write would show in the
  // trace.
  const std::string path = root_ / "d/f";
  kelu_test::WriteFile(path, std::string(2 * Kelu::kMaxPassWrite + 5000, 's'));
  bool wiped;
  {
    ScopedTrace trace;
    wiped = Kelu::WipeFile(path.c_str()).wiped;
  }
  EXPECT_TRUE(wiped);
  EXPECT_FALSE(Exists(path));
  std::string passes;
  for (const char c : g_trace) {
    if (c == 'W' || c == 'F') passes += c;
  }
  EXPECT_EQ(passes, "WWWWWFWWWFWWWFWWWF");
  EXPECT_EQ(g_writeFlags & (O_SYNC | O_DSYNC), 0) << "the writes wait for the device one by one";
  if (DirectIoAllowed(root_)) {
    EXPECT_NE(g_writeFlags & O_DIRECT, 0) << "the file system takes direct I/O, the wipe did not";
  }
}

TEST_F(WipeFlush, TheDirectoryIsFlushedAfterEachMoveAndAfterTheRemoval) {
  // Below a subdirectory too: that directory is reached by a descriptor that
  // cannot itself be flushed.
  ASSERT_EQ(mkdir((root_ / "d/sub").c_str(), 0755), 0);
  struct Case {
    std::string file;
    std::string dir;
  };
  const Case cases[] = {{"d/f", "d"}, {"d/sub/f", "d/sub"}};
  for (const Case& c : cases) {
    ASSERT_EQ(stat((root_ / c.dir).c_str(), &g_dir), 0);
    kelu_test::WriteFile(root_ / c.file, "content");
    Kelu::WipeBase base;
    base.fd = open((root_ / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    base.path = (root_ / "d/").c_str();
    bool wiped;
    {
      ScopedTrace trace;
      wiped = Kelu::WipeFile(base, c.file.substr(2).c_str()).wiped;
    }
    close(base.fd);
    EXPECT_TRUE(wiped) << c.file;
    EXPECT_FALSE(Exists(root_ / c.file)) << c.file;
    std::string names;
    for (const char c2 : g_trace) {
      if (c2 == 'R' || c2 == 'U' || c2 == 'D' || c2 == '?') names += c2;
    }
    // Two random passes: four moves.
    EXPECT_EQ(names, "RDRDRDRDUD") << c.file;
  }
}

int g_syncErr = 0;

int FailingSync(int) {
  errno = g_syncErr;
  return -1;
}

TEST_F(WipeFlush, ADirectoryThatCannotBeFlushedFailsTheWipeAfterTheRemoval) {
  // A file system that cannot flush a directory at all (EINVAL) is taken as
  // flushed; any other failure is told, the content already destroyed.
  struct Case {
    int err;
    bool wiped;
    const char* reason;
  };
  const Case cases[] = {
      {EINVAL, true, ""},
      {EIO, false,
       "failed flush the directory after the moves and removal of the name: an error occurred "
       "while writing to the file system"},
  };
  for (const Case& c : cases) {
    const std::string path = root_ / "d/f";
    kelu_test::WriteFile(path, "content");
    g_syncErr = c.err;
    Kelu::WipeResult result;
    {
      kelu_test::ScopedSeam<decltype(Kelu::GetToolPosixCalls().fsync)> seam(
          Kelu::GetToolPosixCalls().fsync, FailingSync);
      result = Kelu::WipeFile(path.c_str());
    }
    EXPECT_EQ(result.wiped, c.wiped) << c.err;
    EXPECT_EQ(std::string(result.reason.c_str()), c.reason) << c.err;
    if (!c.wiped) {
      EXPECT_EQ(result.content, Kelu::WipeContent::kDestroyed) << c.err;
    }
    EXPECT_EQ(rmdir((root_ / "d").c_str()), 0) << c.err << ": a name was left";
    ASSERT_EQ(mkdir((root_ / "d").c_str(), 0755), 0);
  }
}

}  // namespace
