// Copies over a file that another user keeps reading: whoever the replaced
// file lets read it reads every replacement too, at every moment, and always
// one whole version. Run as root only (the reader is another user).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/acl.h"
#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/posix_dir.h"
#include "dir_replace_util.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using kelu_test::CatchDirExp;
using kelu_test::CopyTreeOrFile;
using kelu_test::kNobody;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

constexpr size_t kBytes = 4096;

// What a reader of one file met while it kept opening and reading it.
struct Reads {
  long opens = 0;
  long refused = 0;  // EACCES
  long failed = 0;   // another failure of the open or the read
  long torn = 0;     // neither version whole
};

// A child acting as uid (with that group alone) that opens and reads path
// over and over until it is told to stop; what it met comes back from Stop.
class Reader {
 public:
  Reader(uid_t uid, const std::string& path) {
    int stop[2];
    int result[2];
    if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(result[0]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
      if (write(result[1], "r", 1) != 1) _exit(3);
      Reads reads;
      const std::string a(kBytes, 'a');
      const std::string b(kBytes, 'b');
      char buf[kBytes + 1];
      for (;;) {
        struct pollfd p = {stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) break;  // the parent closed its end
        ++reads.opens;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          ++(errno == EACCES ? reads.refused : reads.failed);
          continue;
        }
        size_t got = 0;
        ssize_t n = 0;
        while (got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0) {
          got += static_cast<size_t>(n);
        }
        if (n < 0) ++reads.failed;
        close(fd);
        const std::string text(buf, got);
        if (n >= 0 && text != a && text != b) ++reads.torn;
      }
      _exit(write(result[1], &reads, sizeof reads) == sizeof reads ? 0 : 4);
    }
    close(stop[0]);
    close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
    char ready;
    ready_ = pid_ > 0 && read(result_, &ready, 1) == 1;
  }
  ~Reader() {
    if (stop_ >= 0) close(stop_);
    if (result_ >= 0) close(result_);
    if (pid_ > 0) kelu_test::WaitBounded(pid_, pid_, 20);
  }
  bool ready() const { return ready_; }
  // Stops the reader; false where it did not answer.
  bool Stop(Reads* reads) {
    close(stop_);
    stop_ = -1;
    const bool got = read(result_, reads, sizeof *reads) == sizeof *reads;
    const int status = kelu_test::WaitBounded(pid_, pid_, 20);
    pid_ = -1;
    return got && status == 0;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int result_ = -1;
  bool ready_ = false;
};

// The rename as the owner meets it: as a copy takes the name "f" (the names
// exchanged), g_asTaken runs first.
using Rename2Fn = int (*)(int, const char*, int, const char*, unsigned);
Rename2Fn g_rename = nullptr;
std::function<void()> g_asTaken;
int OwnersRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if ((flags & RENAME_EXCHANGE) != 0 && strcmp(to, "f") == 0 && g_asTaken) g_asTaken();
  return g_rename(fromDir, from, toDir, to, flags);
}

// The access ACL of path in the system's form; empty where it has none.
std::vector<char> AccessAcl(const std::string& path) {
  std::vector<char> acl(4096);
  const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return acl;
}

// Another user reads the file while root copies over it again and again,
// two versions by turns: a file alone and a tree, with and without flush,
// a file that lets the reader in by its mode, one that lets it in by a
// named entry of its ACL alone, and one whose owner gives and takes another
// user's entry by turns as each copy takes the name (the copy then follows
// the file's latest ACL). No open is refused, none fails, and every read is
// one whole version.
TEST(DirReplaceReaders, AnotherUsersReadsMeetNoRefusalAndNoTornFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  const struct {
    const char* what;
    mode_t mode;
    const char* acl;  // of the replaced file, or none
    bool changing;    // another entry given and taken as each copy takes the name
  } kFiles[] = {
      {"let in by its mode", 0644, nullptr, false},
      {"let in by its ACL", 0640, "u:65534:r", false},
      {"let in by its ACL, another entry changing", 0640, "u:65534:r", true},
  };
  const struct {
    const char* what;
    bool tree;
    bool flush;
  } kWays[] = {
      {"a file", false, false},
      {"a file with flush", false, true},
      {"a tree", true, false},
      {"a tree with flush", true, true},
  };
  // Enough for the reader to meet every step of the replacements many times
  // (it reads slower under a sanitizer; each forced one waits for the disk).
  const int kReplacements = kelu_test::kSanitized ? 50 : 150;
  const int kForced = kelu_test::kSanitized ? 20 : 40;
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  for (const char* v : {"a", "b"}) {
    const std::string dir = tmp / v;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_TRUE(WriteText(dir + "/f", std::string(kBytes, v[0])));
  }
  int row = 0;
  for (const auto& file : kFiles) {
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(file.what) + ", " + way.what);
      const std::string dst = tmp / ("dst" + std::to_string(row++));
      ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
      const std::string f = dst + "/f";
      ASSERT_TRUE(WriteText(f, std::string(kBytes, 'a')));
      ASSERT_EQ(0, chmod(f.c_str(), file.mode));
      if (file.acl != nullptr && !kelu_test::SetAcl(f, file.acl)) GTEST_SKIP() << "no ACLs here";
      // The ACL without and with the other entry, by turns.
      std::vector<char> acls[2] = {AccessAcl(f), {}};
      if (file.changing) {
        ASSERT_TRUE(kelu_test::SetAcl(f, "u:2005:r"));
        acls[1] = AccessAcl(f);
        ASSERT_FALSE(acls[0].empty() || acls[1].empty());
      }
      int turn = 0;
      g_asTaken = nullptr;
      if (file.changing) {
        g_asTaken = [&] {
          const std::vector<char>& acl = acls[turn++ % 2];
          if (setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            abort();
          }
        };
      }
      g_rename = Kelu::GetDirPosixCalls().renameat2;
      Reader reader(kNobody, f);
      ASSERT_TRUE(reader.ready());
      Thrown e;
      {
        kelu_test::ScopedSeam<Rename2Fn> seam(Kelu::GetDirPosixCalls().renameat2, OwnersRename);
        const int replacements = way.flush ? kForced : kReplacements;
        for (int i = 0; i < replacements && e.code == -1; ++i) {
          const std::string src = tmp / (i % 2 == 0 ? "b" : "a");
          e = CatchDirExp([&] { CopyTreeOrFile(way.tree, src, dst, true, way.flush); });
        }
      }
      g_asTaken = nullptr;
      Reads reads;
      ASSERT_TRUE(reader.Stop(&reads));
      EXPECT_EQ(-1, e.code) << e.message;
      EXPECT_EQ(0, reads.refused) << "of " << reads.opens << " opens";
      EXPECT_EQ(0, reads.failed) << "of " << reads.opens << " opens";
      EXPECT_EQ(0, reads.torn) << "of " << reads.opens << " opens";
      // An even number of replacements: the first version at the end.
      EXPECT_EQ(std::string(kBytes, 'a'), kelu_test::ReadText(f));
    }
  }
}

}  // namespace
