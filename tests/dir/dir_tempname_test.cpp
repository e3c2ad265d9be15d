// Temporary file and directory names.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/internal/tempname.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
#include "string/numbers.h"
#include "time/posix_time.h"

namespace {

using Kelu::CDir;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::Exists;
using kelu_test::ModeOf;
using kelu_test::ReadText;
using kelu_test::ScopedEnv;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

using ClockFn = int (*)(struct timeval*, void*);
using OpenAtFn = int (*)(int, const char*, int, mode_t);
using MkdirAtFn = int (*)(int, const char*, mode_t);

using RandomFn = ssize_t (*)(void*, size_t, unsigned);

// A clock standing still at 0xABCD microseconds after the epoch.
int StillClock(struct timeval* now, void*) {
  // Only microseconds are set, so a name built from this clock would depend on 0xABCD alone.
  now->tv_sec = 0;
  now->tv_usec = 0xABCD;
  return 0;
}

// A random source that always gives 0xABCD.
ssize_t StillRandom(void* buffer, size_t length, unsigned) {
  const uint64_t value = 0xABCD;
  // Bytes past the eighth stay zero, so the buffer's content never depends on what was in it
  // before.
  memset(buffer, 0, length);
  // The copy is capped at the size of the value, so a short request takes only its first bytes.
  memcpy(buffer, &value, length < sizeof value ? length : sizeof value);
  return static_cast<ssize_t>(length);
}

class DirTempName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Every test below works in this fresh scratch directory, which TempDir removes afterwards.
    dir_.Open(stringEx(tmp_.path().c_str()), false, false);
  }
  TempDir tmp_;
  CDir dir_;
};

TEST_F(DirTempName, TheNameIsKlThenUpperCaseRandomBitsThenTmp) {
  // The old mask is kept so it can be restored afterwards; with 022 in force, the new file is
  // expected to be 0644.
  const mode_t mask = umask(022);
  // The seam swaps the directory code's getrandom for StillRandom until the end of the scope, so
  // every name is built from 0xABCD and is known in advance.
  ScopedSeam<RandomFn> random(GetDirPosixCalls().getrandom, StillRandom);
  const stringEx name = dir_.GenTempFileName();
  EXPECT_EQ(tmp_ / "klABCD.tmp", Str(name));
  EXPECT_EQ("", ReadText(Str(name)));
  EXPECT_EQ(0644, ModeOf(Str(name)));
  // The file is not left open: it can be locked exclusively at once.
  const int fd = open(name.c_str(), O_RDWR);
  // LOCK_NB makes flock fail at once if some descriptor still held a lock, so success shows that
  // GenTempFileName closed and released its own.
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
  umask(mask);

  // A clash moves the window of bits one place up; the taken name is not
  // touched.
  ASSERT_TRUE(WriteText(Str(name), "kept"));
  EXPECT_EQ(tmp_ / "klABCC.tmp", Str(dir_.GenTempFileName()));
  // The clash must not truncate or rewrite the file that already held the name.
  EXPECT_EQ("kept", ReadText(Str(name)));
}

// Names come from the random source, not the clock: with the clock standing
// still, two directories still get different first names.
TEST_F(DirTempName, NamesCannotBeForetoldFromTheClock) {
  // With the clock frozen, two names built from the time would be equal, so a difference shows
  // they come from elsewhere.
  ScopedSeam<ClockFn> clock(Kelu::GetTimePosixCalls().gettimeofday, StillClock);
  ASSERT_EQ(0, mkdir((tmp_ / "a").c_str(), 0700));
  ASSERT_EQ(0, mkdir((tmp_ / "b").c_str(), 0700));
  CDir a, b;
  a.Open(stringEx((tmp_ / "a").c_str()), false, false);
  b.Open(stringEx((tmp_ / "b").c_str()), false, false);
  // The directory prefix, including its "/", is cut off so that only the bare names are compared.
  const std::string first = Str(a.GenTempFileName()).substr((tmp_ / "a/").size());
  const std::string second = Str(b.GenTempFileName()).substr((tmp_ / "b/").size());
  EXPECT_NE(first, second);
  // This rules out a name built from the frozen 0xABCD microseconds, which would read like the
  // name in the first test.
  EXPECT_NE("klABCD.tmp", first);
}

// Whatever holds a name is a clash that moves on to the next name: a
// dangling link, a link to a directory, a directory, a fifo.
TEST_F(DirTempName, AnythingAtTheNameIsAClash) {
  ScopedSeam<RandomFn> random(GetDirPosixCalls().getrandom, StillRandom);
  const std::string taken = tmp_ / "klABCD.tmp";
  struct Case {
    const char* what;
    // Each plant returns 0 on success, following the convention of the system calls it wraps.
    std::function<int()> plant;
  } const kCases[] = {
      {"dangling link", [&] { return symlink((tmp_ / "nowhere").c_str(), taken.c_str()); }},
      {"link to a directory", [&] { return symlink(tmp_.path().c_str(), taken.c_str()); }},
      {"directory", [&] { return mkdir(taken.c_str(), 0700); }},
      {"fifo", [&] { return mkfifo(taken.c_str(), 0600); }},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(0, c.plant()) << c.what;
    stringEx name;
    // Not throwing shows that a link, directory or fifo at the name counts as a clash and not as a
    // failure.
    EXPECT_NO_THROW(name = dir_.GenTempFileName()) << c.what;
    EXPECT_EQ(tmp_ / "klABCC.tmp", Str(name)) << c.what;
    EXPECT_EQ("", ReadText(Str(name)));
    ASSERT_EQ(0, unlink(name.c_str()));
    // rmdir clears the directory case; for the links and the fifo it fails and unlink removes
    // them, so each case starts with the name free.
    if (rmdir(taken.c_str()) != 0) {
      ASSERT_EQ(0, unlink(taken.c_str())) << c.what;
    }
  }
}

TEST_F(DirTempName, RealClockNamesAreDistinctAndExist) {
  std::set<std::string> names;
  // This uses the real random source; the set drops duplicates, so a final size of 50 shows that
  // all 50 names were distinct.
  for (int i = 0; i < 50; ++i) {
    const std::string n = Str(dir_.GenTempFileName());
    EXPECT_EQ(0u, n.find(tmp_ / "kl"));
    EXPECT_EQ(n.size() - 4, n.rfind(".tmp"));
    const size_t start = (tmp_ / "kl").size();
    // The digits are whatever lies between "kl" and the four-character ".tmp".
    const std::string digits = n.substr(start, n.size() - 4 - start);
    EXPECT_FALSE(digits.empty());
    // Only upper-case hexadecimal digits may appear.
    EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789ABCDEF")) << n;
    EXPECT_TRUE(Exists(n));
    names.insert(n);
  }
  EXPECT_EQ(50u, names.size());
}

TEST_F(DirTempName, AnObjectWithoutItsDirectoryThrows1) {
  // The object was never opened, so the message ends with an empty base dir.
  CDir none;
  Thrown t = CatchDirExp([&] { none.GenTempFileName(); });
  EXPECT_EQ(1, t.code);
  EXPECT_EQ("CDir::GenTempFileName - invalid obj, or the base dir has been removed\n  base dir = ",
            t.message);
  CDir gone;
  ASSERT_EQ(0, mkdir((tmp_ / "g").c_str(), 0755));
  gone.Open(stringEx((tmp_ / "g").c_str()), false, false);
  // The directory is removed after Open; the message then names it with a "/" appended.
  ASSERT_EQ(0, rmdir((tmp_ / "g").c_str()));
  t = CatchDirExp([&] { gone.GenTempFileName(); });
  EXPECT_EQ(1, t.code);
  EXPECT_EQ("CDir::GenTempFileName - invalid obj, or the base dir has been removed\n  base dir = " +
                tmp_ / "g/",
            t.message);
}

TEST_F(DirTempName, ACreationFailureWithoutClashIsReportedAtOnce) {
  static int opens;
  opens = 0;
  ScopedSeam<OpenAtFn> refuse(Kelu::GetFilePosixCalls().openat, [](int, const char*, int, mode_t) {
    ++opens;
    // EACCES is not EEXIST, so this is no clash: exactly one open is tried before the call gives
    // up.
    errno = EACCES;
    return -1;
  });
  const Thrown t = CatchDirExp([&] { dir_.GenTempFileName(); });
  EXPECT_EQ(6, t.code);
  EXPECT_EQ(1, opens);
  // A find result of 0 means the message starts with this text; the inner failure follows it on a
  // line marked "@".
  EXPECT_EQ(0u, t.message.find("CDir::GenTempFileName - error generate unique temp file name\n"
                               "  base dir = " +
                               tmp_.path() + "/\n@ PosixOpenFile - failed open specified file\n"))
      << t.message;
}

TEST_F(DirTempName, AFailureAfterTheCreateRemovesTheFileItMade) {
  // The lock or the close fails once the exclusive create has succeeded: the
  // name is no clash, the call fails at once and leaves nothing behind.
  static int calls;
  struct Case {
    const char* step;
    const char* inner;
  } const kCases[] = {{"lock", "@ SetShareMode - failed set file sharing mode\n"},
                      {"close", "@ CSysFile::__Close - error close file descriptor\n"}};
  for (const Case& c : kCases) {
    calls = 0;
    ScopedSeam<int (*)(int, int)> lock(
        Kelu::GetFilePosixCalls().flock,
        strcmp(c.step, "lock") == 0 ? +[](int, int) {
          ++calls;
          errno = EIO;
          return -1;
        }
                                    : Kelu::GetFilePosixCalls().flock);
    // The file's close fails, not those of the directories on the way.
    ScopedSeam<int (*)(int)> close(Kelu::GetFilePosixCalls().close,
                                   strcmp(c.step, "close") == 0 ? +[](int fd) {
                                     struct stat st;
                                     // Descriptors that are not regular files (the directories)
                                     // are closed normally, so only the temp file's close fails.
                                     if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                                       return ::close(fd);
                                     }
                                     ++calls;
                                     ::close(fd);
                                     errno = EIO;
                                     return -1;
                                   }
                                                                : Kelu::GetFilePosixCalls().close);
    const Thrown t = CatchDirExp([&] { dir_.GenTempFileName(); });
    EXPECT_EQ(6, t.code) << c.step;
    EXPECT_EQ(1, calls) << c.step;
    EXPECT_NE(std::string::npos, t.message.find(c.inner)) << t.message;
    EXPECT_EQ(0, rmdir(tmp_.path().c_str())) << c.step << ": a file was left behind";
    ASSERT_EQ(0, mkdir(tmp_.path().c_str(), 0700));
  }
}

TEST_F(DirTempName, TooManyClashesThrow6) {
  // Every name reads as taken: creation fails with EEXIST and the status of a
  // name starting with "kl" is that of a file.
  static int opens;
  opens = 0;
  // Every create reports EEXIST, so each try looks like a clash.
  ScopedSeam<OpenAtFn> taken(Kelu::GetFilePosixCalls().openat, [](int, const char*, int, mode_t) {
    ++opens;
    errno = EEXIST;
    return -1;
  });
  ScopedSeam<int (*)(const char*, struct stat*)> status(
      GetDirPosixCalls().stat, [](const char* p, struct stat* st) {
        const char* base = strrchr(p, '/');
        if (base != nullptr && strncmp(base, "/kl", 3) == 0) {
          memset(st, 0, sizeof(*st));
          st->st_mode = S_IFREG | 0644;
          return 0;
        }
        return ::stat(p, st);
      });
  const Thrown t = CatchDirExp([&] { dir_.GenTempFileName(); });
  EXPECT_EQ(6, t.code);
  // GenTempFileName gives up after 1000 tries.
  EXPECT_EQ(1000, opens);
  EXPECT_EQ("CDir::GenTempFileName - error generate unique temp file name\n  base dir = " +
                tmp_.path() + "/\n  error    = too many retry time",
            t.message);

  opens = 0;
  ScopedEnv env("TMPDIR", tmp_.path().c_str());
  const Thrown s = CatchDirExp([&] { CDir::GenTempFileNameInSysTempDir(); });
  EXPECT_EQ(10000, opens);
  EXPECT_EQ(
      "CDir::GenTempFileNameInSysTempDir - error generate unique temp file name\n"
      "  temp dir = " +
          tmp_.path() + "/\n  error    = too many retry time",
      s.message);
}

TEST_F(DirTempName, TheSystemTemporaryDirectoryComesFromTmpdir) {
  ScopedEnv env("TMPDIR", tmp_.path().c_str());  // no final "/"
  const std::string name = Str(CDir::GenTempFileNameInSysTempDir());
  EXPECT_EQ(0u, name.find(tmp_ / "kl"));
  EXPECT_TRUE(Exists(name));

  const CDir sub = CDir::GenTempSubDirInSysTempDir();
  EXPECT_EQ(0u, Str(sub.GetPath()).find(tmp_.path() + "/"));
  EXPECT_TRUE(CDir::IsDirExist(sub.GetPath()));
  // A missing temporary directory is made.
  ScopedEnv missing("TMPDIR", (tmp_ / "t/u").c_str());
  const CDir made = CDir::GenTempSubDirInSysTempDir();
  EXPECT_EQ(0u, Str(made.GetPath()).find(tmp_ / "t/u/"));
}

TEST(DirTempSubDir, TheCounterStartsFromTheTick) {
  EXPECT_EQ(0xDEADu, Kelu::internal::TempSubDirSeed(0));
  EXPECT_EQ("17ZH", Str(Kelu::NumberToString(Kelu::internal::TempSubDirSeed(0), 36)));
  EXPECT_EQ(0x3E8DD45u, Kelu::internal::TempSubDirSeed(1000));
  // Adding 2^32 to the tick leaves the seed unchanged here, so this case shows that only the low
  // 32 bits count.
  EXPECT_EQ(Kelu::internal::TempSubDirSeed(5), Kelu::internal::TempSubDirSeed(5 + (1ull << 32)));
}

// Records the names tried (in the held directory); the first try reads as
// taken.
struct MkdirProbe {
  static std::vector<std::string> tried;
  static int Mkdir(int dirFd, const char* name, mode_t m) {
    tried.push_back(name);
    // Only the first try fails with EEXIST; later tries really create the directory relative to
    // the held descriptor.
    if (tried.size() == 1) {
      errno = EEXIST;
      return -1;
    }
    return ::mkdirat(dirFd, name, m);
  }
};
std::vector<std::string> MkdirProbe::tried;

TEST_F(DirTempName, ATakenDirectoryNameCountsOnByOne) {
  MkdirProbe::tried.clear();
  ScopedSeam<MkdirAtFn> probe(GetDirPosixCalls().mkdirat, MkdirProbe::Mkdir);
  const CDir sub = dir_.GenTempSubDir();
  ASSERT_EQ(2u, MkdirProbe::tried.size());
  const std::string& first = MkdirProbe::tried[0];
  const std::string& second = MkdirProbe::tried[1];
  // Both names are read in base 36, and the second must be the first plus one.
  EXPECT_EQ(strtoull(first.c_str(), nullptr, 36) + 1, strtoull(second.c_str(), nullptr, 36));
  // GetPath gives the new directory with a trailing "/".
  EXPECT_EQ(tmp_.path() + "/" + second + "/", Str(sub.GetPath()));
  EXPECT_TRUE(CDir::IsDirExist(sub.GetPath()));
}

// The directory is made with the mode asked, less the umask: 0700 keeps other
// users out of it.
TEST_F(DirTempName, TheNewDirectoryTakesTheModeAsked) {
  const mode_t mask = umask(022);
  const struct {
    uint16_t asked;
    int made;
  } kCases[] = {{0777, 0755}, {0700, 0700}, {0750, 0750}};
  for (const auto& c : kCases) {
    EXPECT_EQ(c.made, ModeOf(Str(dir_.GenTempSubDir(c.asked).GetPath()))) << c.asked;
  }
  // With no mode given, the result under this mask is 0755.
  EXPECT_EQ(0755, ModeOf(Str(dir_.GenTempSubDir().GetPath())));
  umask(mask);
}

TEST_F(DirTempName, AFailedMkdirThrows8) {
  // Every mkdirat is refused with EACCES, which is not a clash, so the call throws code 8.
  ScopedSeam<MkdirAtFn> refuse(GetDirPosixCalls().mkdirat, [](int, const char*, mode_t) {
    errno = EACCES;
    return -1;
  });
  const Thrown t = CatchDirExp([&] { dir_.GenTempSubDir(); });
  EXPECT_EQ(8, t.code);
  const std::string head =
      "CDir::GenTempSubDir - failed making directory\n  dir to create = " + tmp_.path() + "/";
  EXPECT_EQ(0u, t.message.find(head)) << t.message;
  // The message carries errno 13 and its description.
  EXPECT_NE(std::string::npos,
            t.message.find("\n  error code    = 13\n  error desc    = permission denied"))
      << t.message;
}

}  // namespace
