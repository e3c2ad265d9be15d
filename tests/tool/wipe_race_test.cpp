// Wipes raced by a hostile user, made deterministic at the tool's system-call
// seam: a directory or the file swapped for a symbolic link, or the file's
// last name taken by another file, at a chosen call. Nothing outside the tree
// may change and no file but the matched one may go.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/seam.h"
#include "file/posix_file.h"
#include "tool/tool_seam.h"
#include "tool/tool_test_util.h"
#include "wipe.h"

namespace {

using kelu_test::Exists;
using kelu_test::ModeOf;
using kelu_test::ReadFile;
using kelu_test::RealToolCalls;
using kelu_test::ScopedSeam;
using kelu_test::ScopedTrigger;
using kelu_test::ScratchTree;
using kelu_test::Trigger;
using kelu_test::WriteFile;

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A tree root/d (the pattern's directory) and an outside file root/out/a.txt
// that no wipe below root/d may touch.
class WipeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    passes_ = Kelu::g_randomPassNumber;
    Kelu::g_randomPassNumber = 0;
    ASSERT_EQ(mkdir((root_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "out").c_str(), 0755), 0);
    WriteFile(outside(), "outside");
    chmod(outside().c_str(), 0600);
    base_.fd = open((root_ / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    base_.path = (root_ / "d/").c_str();
  }
  void TearDown() override {
    close(base_.fd);
    Kelu::g_randomPassNumber = passes_;
  }

  std::string outside() const { return root_ / "out/a.txt"; }
  void ExpectOutsideUnchanged() const {
    EXPECT_EQ(ReadFile(outside()), "outside");
    EXPECT_EQ(ModeOf(outside()), 0600u);
  }

  ScratchTree root_;
  Kelu::WipeBase base_;
  uint32_t passes_ = 0;
};

// The kernel's openat2, or its absence: the walk then goes one openat per
// directory.
int NoOpenAt2(int, const char*, struct open_how*, size_t) {
  errno = ENOSYS;
  return -1;
}

TEST_F(WipeRace, ASubdirectorySwappedForALinkLeadsNowhereOutside) {
  // The swap: d/sub moves to d/sub.real and d/sub becomes a link to ../out.
  const std::string sub = root_ / "d/sub";
  auto swap = [&](const std::string&) {
    ASSERT_EQ(rename(sub.c_str(), (root_ / "d/sub.real").c_str()), 0);
    ASSERT_EQ(symlink("../out", sub.c_str()), 0);
  };
  struct Case {
    const char* when;
    bool withOpenAt2;
    Trigger trigger;
    bool wiped;  // the matched file is wiped where it went
  };
  auto any = [](const std::string&, int) { return true; };
  auto leafPath = [](const std::string& name, int flags) {
    return name == "a.txt" && (flags & O_PATH) != 0;
  };
  Case cases[] = {
      {"before the directory is resolved", true, {"openat2", any, swap}, false},
      {"before the directory is resolved, without openat2", false, {"openat", any, swap}, false},
      {"after the directory is held", true, {"openat", leafPath, swap}, true},
      {"after the directory is held, without openat2", false, {"openat", leafPath, swap}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.when);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    WriteFile(sub + "/a.txt", "inside");
    {
      ScopedTrigger hook(c.trigger);
      if (!c.withOpenAt2) Kelu::GetToolPosixCalls().openat2 = NoOpenAt2;
      EXPECT_EQ(Kelu::WipeFile(base_, "sub/a.txt").wiped, c.wiped);
    }
    EXPECT_TRUE(c.trigger.fired);
    ExpectOutsideUnchanged();
    EXPECT_EQ(Exists(root_ / "d/sub.real/a.txt"), !c.wiped);
    if (!c.wiped) {
      EXPECT_EQ(ReadFile(root_ / "d/sub.real/a.txt"), "inside");
    }
    unlink(sub.c_str());
    unlink((root_ / "d/sub.real/a.txt").c_str());
    rmdir((root_ / "d/sub.real").c_str());
  }
}

TEST_F(WipeRace, AReadOnlyFileSwappedForALinkKeepsTheOutsideFileAsItWas) {
  // The matched file is 0444, so the wipe, run as its owner, adds owner
  // write first. The swap moves it to d/moved and puts a link to the outside
  // file in its place.
  const std::string file = root_ / "d/ro.txt";
  const std::string moved = root_ / "d/moved";
  auto swap = [&](const std::string&) {
    ASSERT_EQ(rename(file.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(outside().c_str(), file.c_str()), 0);
  };
  auto any = [](const std::string&, int) { return true; };
  auto forWriting = [](const std::string&, int flags) { return (flags & O_WRONLY) != 0; };
  struct Case {
    const char* when;
    Trigger trigger;
  } cases[] = {
      {"before the mode change", {"chmod", any, swap}},
      {"before the open for writing", {"openat", forWriting, swap}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.when);
    WriteFile(file, "inside");
    chmod(file.c_str(), 0444);
    kelu_test::EmulatedWriteBit() = S_IWUSR;
    {
      ScopedTrigger hook(c.trigger);
      EXPECT_FALSE(Kelu::WipeFile(base_, "ro.txt").wiped);
    }
    kelu_test::EmulatedWriteBit() = 0;
    EXPECT_TRUE(c.trigger.fired);
    ExpectOutsideUnchanged();
    EXPECT_TRUE(IsLink(file));
    // The file that was checked keeps its content and gets its mode back.
    EXPECT_EQ(ReadFile(moved), "inside");
    EXPECT_EQ(ModeOf(moved), 0444u);
    unlink(file.c_str());
    unlink(moved.c_str());
  }
}

TEST_F(WipeRace, ALastNameTakenByAnotherFileIsNotRemoved) {
  // Just before the final check, the wiped file's last name is given to
  // another file (or to a link to the outside file).
  struct Case {
    const char* what;
    bool link;
  } const cases[] = {{"a file", false}, {"a link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(root_ / "d/f", "content");
    std::string taken;
    Trigger trigger{"fstatat",
                    [](const std::string& name, int flags) {
                      return name.compare(0, 2, "kl") == 0 && (flags & AT_SYMLINK_NOFOLLOW) != 0;
                    },
                    [&](const std::string& name) {
                      taken = root_ / ("d/" + name);
                      ASSERT_EQ(unlink(taken.c_str()), 0);
                      if (c.link) {
                        ASSERT_EQ(symlink(outside().c_str(), taken.c_str()), 0);
                      } else {
                        WriteFile(taken, "another");
                      }
                    }};
    {
      ScopedTrigger hook(trigger);
      EXPECT_FALSE(Kelu::WipeFile(base_, "f").wiped);
    }
    ASSERT_TRUE(trigger.fired);
    EXPECT_TRUE(Exists(taken));
    if (c.link) {
      EXPECT_TRUE(IsLink(taken));
    } else {
      EXPECT_EQ(ReadFile(taken), "another");
    }
    ExpectOutsideUnchanged();
    unlink(taken.c_str());
  }
}

TEST_F(WipeRace, ANameSwappedBeforeARenameEndsTheWipeWithNothingRemoved) {
  // Another file takes the wiped file's current name (the wiped one moves to
  // d/moved) at the check before a move, or in the moment between that check
  // and the move: the other file is not removed, keeps its content and, when
  // it came before the check, its name; the wipe is reported failed.
  struct Case {
    const char* when;
    std::string entry;
    bool firstName;  // the swap takes the name "f", else the first generated one
    bool keepsName;
  };
  const Case cases[] = {
      {"at the check before the first move", "fstatat", true, true},
      {"between the check and the first move", "renameat2", true, false},
      {"between the check and the second move", "renameat2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    ScratchTree root;
    ASSERT_EQ(mkdir((root / "d").c_str(), 0755), 0);
    WriteFile(root / "d/f", "content");
    const int dirFd = open((root / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Kelu::WipeBase base = {dirFd, (root / "d/").c_str()};
    std::string taken;
    int renames = 0;
    Trigger trigger{c.entry,
                    [&](const std::string& name, int) {
                      if (c.entry == "renameat2" && ++renames < (c.firstName ? 1 : 2)) return false;
                      return c.firstName ? name == "f" : name.compare(0, 2, "kl") == 0;
                    },
                    [&](const std::string& name) {
                      taken = name;
                      ASSERT_EQ(rename((root / ("d/" + name)).c_str(), (root / "d/moved").c_str()), 0);
                      WriteFile(root / ("d/" + name), "another");
                    }};
    {
      ScopedTrigger hook(trigger);
      EXPECT_FALSE(Kelu::WipeFile(base, "f").wiped);
    }
    close(dirFd);
    ASSERT_TRUE(trigger.fired);
    std::vector<std::string> names;
    DIR* dir = opendir((root / "d").c_str());
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "moved");
    EXPECT_EQ(ReadFile(root / ("d/" + names[0])), "another");
    if (c.keepsName) {
      EXPECT_EQ(names[0], taken);
    }
  }
}

TEST_F(WipeRace, ANameSwappedAfterTheLastCheckIsReportedFailed) {
  // Between the last check and the removal, another file takes the last
  // name: that name is removed (what remains of the race), but the wiped
  // file is still there under the name it was moved to, so the wipe is not
  // reported done.
  WriteFile(root_ / "d/f", "content");
  const std::string moved = root_ / "d/moved";
  Trigger trigger{"unlinkat", [](const std::string&, int) { return true; },
                  [&](const std::string& name) {
                    const std::string taken = root_ / ("d/" + name);
                    ASSERT_EQ(rename(taken.c_str(), moved.c_str()), 0);
                    WriteFile(taken, "another");
                  }};
  {
    ScopedTrigger hook(trigger);
    EXPECT_FALSE(Kelu::WipeFile(base_, "f").wiped);
  }
  ASSERT_TRUE(trigger.fired);
  EXPECT_EQ(ReadFile(moved), "");
  ExpectOutsideUnchanged();
}

// Another process appends to the file while it is wiped: at the end of the
// passes it names (the flush that ends a pass), a run of marker bytes. What
// the file holds just before it is cut to nothing is kept.
struct Appender {
  int fd = -1;                // the file, open for appending
  std::vector<int> at;        // the flushes (1 on) after which it appends
  int flushes = 0;
  std::string beforeCut;      // the file's bytes when it was truncated
  std::string path;
};
Appender* g_appender = nullptr;

const std::string kMarker = "MARKER-";

int AppendingFsync(int fd) {
  const int rc = fsync(fd);
  Appender& a = *g_appender;
  ++a.flushes;
  if (std::find(a.at.begin(), a.at.end(), a.flushes) != a.at.end() ||
      (!a.at.empty() && a.at.back() < 0)) {
    std::string run;
    while (run.size() < 6000) run += kMarker;
    EXPECT_EQ(write(a.fd, run.data(), run.size()), static_cast<ssize_t>(run.size()));
  }
  return rc;
}

int RecordingFtruncate(int fd, off_t length) {
  g_appender->beforeCut = ReadFile(g_appender->path);
  return ftruncate(fd, length);
}

TEST_F(WipeRace, BytesAppendedWhileTheFileIsWipedAreOverwrittenToo) {
  // No random pass: the all-ones pass ends at flush 1, the all-zeros pass at
  // flush 2; each tail the file grew by is overwritten by both again.
  struct Case {
    const char* when;
    std::vector<int> at;  // -1 last: after every flush
    bool wiped;
  };
  const Case cases[] = {
      {"after the first pass", {1}, true},
      {"after the last pass", {2}, true},
      {"after the last pass and after the tail's", {2, 4}, true},
      {"after every pass, for ever", {-1}, false},
  };
  const std::string file = root_ / "d/grows";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    WriteFile(file, std::string(10000, 's'));
    chmod(file.c_str(), 0444);
    Appender appender;
    appender.fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appender.fd, 0);
    appender.at = c.at;
    appender.path = file;
    g_appender = &appender;
    bool wiped;
    {
      auto& calls = Kelu::GetFilePosixCalls();
      ScopedSeam<decltype(calls.fsync)> flush(calls.fsync, AppendingFsync);
      ScopedSeam<decltype(calls.ftruncate)> cut(calls.ftruncate, RecordingFtruncate);
      wiped = Kelu::WipeFile(base_, "grows").wiped;
    }
    g_appender = nullptr;
    close(appender.fd);
    EXPECT_EQ(wiped, c.wiped);
    if (c.wiped) {
      EXPECT_FALSE(Exists(file));
      EXPECT_GT(appender.beforeCut.size(), 10000u + 6000u);
      EXPECT_EQ(appender.beforeCut.find_first_not_of('\0'), std::string::npos)
          << "bytes left: " << appender.beforeCut.find(kMarker);
    } else {
      // Reported failed: the file stays under its name with its mode.
      EXPECT_TRUE(Exists(file));
      EXPECT_EQ(ModeOf(file), 0444u);
      unlink(file.c_str());
    }
  }
}

}  // namespace
