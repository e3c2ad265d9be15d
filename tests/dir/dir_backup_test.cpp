// File backups in a held directory, their purge and the restore.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/log_test_util.h"
#include "time/posix_time.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::CrossDevices;
using kelu_test::Exists;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::TempDir;
using kelu_test::WriteText;

// The clock reads g_now (seconds since 1970) and g_nowMicros while a
// FixedClock lives, or the system's clock while g_realClock is set.
int64_t g_now = 0;
int64_t g_nowMicros = 0;
bool g_realClock = false;
int FixedTimeOfDay(struct timeval* now, void*) {
  if (g_realClock) return gettimeofday(now, nullptr);
  const int64_t micros = g_now * 1000000 + g_nowMicros;
  now->tv_sec = static_cast<time_t>(micros / 1000000);
  now->tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return 0;
}
struct FixedClock {
  ScopedSeam<int (*)(struct timeval*, void*)> seam{Kelu::GetTimePosixCalls().gettimeofday,
                                                   FixedTimeOfDay};
};

std::vector<std::string> Names(const std::vector<stringEx>& paths) {
  std::vector<std::string> names;
  for (const stringEx& p : paths) {
    const std::string s(p.c_str(), p.size());
    names.push_back(s.substr(s.rfind('/') + 1));
  }
  return names;
}

bool IsBackupOf(const std::string& name, const std::string& stem, const std::string& ext) {
  // stem@YYYYMMDD_HHMMSS.ext
  if (name.size() != stem.size() + 1 + 15 + 1 + ext.size()) return false;
  if (name.compare(0, stem.size() + 1, stem + "@") != 0) return false;
  const std::string stamp = name.substr(stem.size() + 1, 15);
  for (size_t i = 0; i < 15; ++i) {
    if (i == 8 ? stamp[i] != '_' : !isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  }
  return name.substr(stem.size() + 16) == "." + ext;
}

class DirBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(0, mkdir((tmp_ / "bak").c_str(), 0700));
    held_.Open(S(tmp_ / "bak"), false, false);
    g_now = 1800000000;
    g_nowMicros = 0;
    g_realClock = false;
  }
  std::vector<std::string> Backups(const std::string& file) {
    return Names(held_.__ListBackups(S(file)));
  }
  TempDir tmp_;
  CDir held_;
  FixedClock clock_;
};

TEST_F(DirBackup, NamesKeepCountsAndSameSecond) {
  const std::string file = tmp_ / "notes.txt";
  ASSERT_TRUE(WriteText(file, "v0"));
  held_.BackupFile(S(file), 3, false);
  std::vector<std::string> names = Backups(file);
  ASSERT_EQ(1u, names.size());
  EXPECT_TRUE(IsBackupOf(names[0], "notes", "txt")) << names[0];
  EXPECT_EQ("v0", ReadText(tmp_ / ("bak/" + names[0])));

  // The same second: the new copy takes the next second's name, the existing
  // one stays unchanged.
  ASSERT_TRUE(WriteText(file, "changed"));
  held_.BackupFile(S(file), 3, false);
  const std::vector<std::string> two = Backups(file);
  ASSERT_EQ(2u, two.size());
  EXPECT_EQ(names[0], two[1]);
  // 1800000000 is a whole minute: the names end in second 00 and 01.
  ASSERT_EQ("00.txt", two[1].substr(two[1].size() - 6));
  EXPECT_EQ(two[1].substr(0, two[1].size() - 6) + "01.txt", two[0]);
  EXPECT_EQ("changed", ReadText(tmp_ / ("bak/" + two[0])));
  EXPECT_EQ("v0", ReadText(tmp_ / ("bak/" + two[1])));

  for (int i = 1; i <= 4; ++i) {
    g_now += 1;
    ASSERT_TRUE(WriteText(file, "v" + std::to_string(i)));
    held_.BackupFile(S(file), 3, true);
  }
  names = Backups(file);
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("v4", ReadText(tmp_ / ("bak/" + names[0])));
  EXPECT_EQ("v2", ReadText(tmp_ / ("bak/" + names[2])));

  held_.BackupFile(S(file), 0, false);
  EXPECT_TRUE(Backups(file).empty());
}

// Another user of the held directory puts a link under the name the next
// backup will take: the backup goes under another name, nothing is written
// through the link.
TEST_F(DirBackup, ALinkAtTheBackupNameIsNotFollowed) {
  const std::string file = tmp_ / "notes.txt";
  ASSERT_TRUE(WriteText(file, "secret"));
  held_.BackupFile(S(file), 5, false);
  const std::string taken = Backups(file)[0];
  ASSERT_EQ(0, unlink((tmp_ / ("bak/" + taken)).c_str()));
  ASSERT_TRUE(WriteText(tmp_ / "victim", "kept"));
  const struct {
    const char* target;
  } kCases[] = {{"victim"}, {"missing"}};
  for (const auto& c : kCases) {
    const std::string link = tmp_ / ("bak/" + taken);
    unlink(link.c_str());
    ASSERT_EQ(0, symlink((tmp_ / c.target).c_str(), link.c_str()));
    held_.BackupFile(S(file), 5, false);
    EXPECT_EQ("kept", ReadText(tmp_ / "victim"));
    EXPECT_FALSE(Exists(tmp_ / "missing"));
    const std::vector<std::string> names = Backups(file);
    ASSERT_FALSE(names.empty());
    EXPECT_NE(taken, names[0]);
    EXPECT_EQ("secret", ReadText(tmp_ / ("bak/" + names[0])));
    for (const std::string& name : names) ASSERT_EQ(0, unlink((tmp_ / ("bak/" + name)).c_str()));
  }
}

TEST_F(DirBackup, PurgeTouchesOnlyGeneratedNamesAndTakesWildcardsLiterally) {
  const std::string file = tmp_ / "a*b.log";
  ASSERT_TRUE(WriteText(file, "x"));
  const char* others[] = {"a*b@note.log", "aXb@20260101_000000.log", "a*b@20260101_000000.log.1",
                          "a*b@2026_000000.log", "README", "a*b@20260101-000000.log"};
  for (const char* other : others) ASSERT_TRUE(WriteText(tmp_ / (std::string("bak/") + other), "keep"));
  ASSERT_TRUE(WriteText(tmp_ / "bak/a*b@20000101_000000.log", "old"));
  held_.BackupFile(S(file), 1, false);
  for (const char* other : others) EXPECT_TRUE(Exists(tmp_ / (std::string("bak/") + other))) << other;
  EXPECT_FALSE(Exists(tmp_ / "bak/a*b@20000101_000000.log"));
  EXPECT_EQ(1u, Backups(file).size());
}

TEST_F(DirBackup, NameWithoutExtensionEndsInADot) {
  const std::string file = tmp_ / "README";
  ASSERT_TRUE(WriteText(file, "r"));
  held_.BackupFile(S(file), 2, false);
  const std::vector<std::string> names = Backups(file);
  ASSERT_EQ(1u, names.size());
  EXPECT_TRUE(IsBackupOf(names[0], "README", "")) << names[0];
  EXPECT_EQ('.', names[0].back());
}

TEST_F(DirBackup, RestorePutsTheNewestBackInPlace) {
  const std::string file = tmp_ / "data.bin";
  EXPECT_FALSE(held_.RestoreFile(S(file)));
  for (const char* version : {"first", "second", "third"}) {
    ASSERT_TRUE(WriteText(file, version));
    held_.BackupFile(S(file), 5, false);
    g_now += 60;
  }
  ASSERT_TRUE(WriteText(file, "live"));

  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("third", ReadText(file));
  EXPECT_EQ(2u, Backups(file).size());
  // A missing live file is restored too, also when the path given names
  // nothing until its backslash is read as the separator.
  ASSERT_EQ(0, unlink(file.c_str()));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("second", ReadText(file));
  ASSERT_EQ(0, unlink(file.c_str()));
  EXPECT_TRUE(held_.RestoreFile(S(tmp_.path() + "\\data.bin")));
  EXPECT_EQ("first", ReadText(file));
  EXPECT_TRUE(Backups(file).empty());
}

// x\y.txt (one name) is backed up beside it, x/y.txt beside it in x/: the
// backup names made from the one are never read as the other's, so each
// purge and restore finds its own file's backups alone.
TEST_F(DirBackup, ANameHoldingABackslashKeepsItsOwnBackups) {
  ASSERT_EQ(0, mkdir((tmp_ / "x").c_str(), 0755));
  const std::string named = tmp_ / "x\\y.txt";
  const std::string below = tmp_ / "x/y.txt";
  CDir top;
  top.Open(S(tmp_.path()), false, false);
  CDir sub;
  sub.Open(S(tmp_ / "x"), false, false);
  ASSERT_TRUE(WriteText(below, "below"));
  for (const char* version : {"v1", "v2", "v3"}) {
    ASSERT_TRUE(WriteText(named, version));
    top.BackupFile(S(named), 2, false);
    sub.BackupFile(S(below), 2, false);
    g_now += 1;
  }
  const std::vector<stringEx> own = top.__ListBackups(S(named));
  ASSERT_EQ(2u, own.size());
  EXPECT_TRUE(IsBackupOf(Names(own)[0], "x\\y", "txt")) << Names(own)[0];
  EXPECT_EQ("v3", ReadText(kelu_test::Str(own[0])));
  EXPECT_EQ("v2", ReadText(kelu_test::Str(own[1])));
  const std::vector<std::string> inX = kelu_test::EntryNames(tmp_ / "x");
  ASSERT_EQ(3u, inX.size());
  for (const std::string& name : inX) {
    if (name != "y.txt") {
      EXPECT_EQ("below", ReadText(tmp_ / ("x/" + name))) << name;
    }
  }

  ASSERT_TRUE(WriteText(named, "live"));
  ASSERT_TRUE(WriteText(below, "live below"));
  EXPECT_TRUE(top.RestoreFile(S(named)));
  EXPECT_EQ("v3", ReadText(named));
  EXPECT_EQ("live below", ReadText(below));
  EXPECT_TRUE(sub.RestoreFile(S(below)));
  EXPECT_EQ("below", ReadText(below));
  EXPECT_EQ("v3", ReadText(named));
  EXPECT_EQ(1u, top.__ListBackups(S(named)).size());
  EXPECT_EQ(1u, sub.__ListBackups(S(below)).size());
}

// The names of the regular files in dir whose name begins with prefix (with
// ownOnly, those of the effective user alone), newest (greatest) first, with
// their content.
std::vector<std::pair<std::string, std::string>> RegularFiles(const std::string& dir,
                                                              const std::string& prefix,
                                                              bool ownOnly = false) {
  std::vector<std::pair<std::string, std::string>> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    const std::string path = dir + "/" + e->d_name;
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
        lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (!ownOnly || st.st_uid == geteuid())) {
      found.emplace_back(e->d_name, ReadText(path));
    }
  }
  closedir(d);
  std::sort(found.begin(), found.end(), std::greater<std::pair<std::string, std::string>>());
  return found;
}

// A backup that cannot be completed (the file system takes no more than
// 500,000 bytes of a file, a directory handed as the file) leaves the backup
// directory as it was and throws; the good backup made before stays whole,
// the restore brings it back, and a later purge keeps the newest whole
// backups.
TEST_F(DirBackup, AFailedBackupLeavesTheBackupDirectoryAsItWas) {
  const std::string file = tmp_ / "data.bin";
  const std::string bak = tmp_ / "bak";
  const std::string good(300000, 'g');
  ASSERT_TRUE(WriteText(file, good));
  held_.BackupFile(S(file), 3, false);
  const std::vector<std::string> before = kelu_test::EntryNames(bak);
  ASSERT_EQ(1u, before.size());

  ASSERT_TRUE(WriteText(file, std::string(800000, 'b')));
  g_now += 1;
  const int status = kelu_test::RunWithFileSizeLimit(500000, [&] {
    try {
      held_.BackupFile(S(file), 3, false);
    } catch (const Kelu::dirExp& e) {
      return e.code;
    }
    return 1;
  });
  EXPECT_EQ(15, status);
  EXPECT_EQ(before, kelu_test::EntryNames(bak));

  ASSERT_EQ(0, mkdir((tmp_ / "adir").c_str(), 0755));
  const kelu_test::Thrown t =
      kelu_test::CatchDirExp([&] { held_.BackupFile(S(tmp_ / "adir"), 3, false); });
  EXPECT_EQ(15, t.code);
  EXPECT_EQ(before, kelu_test::EntryNames(bak));

  // Room again: a new backup and a purge that keeps two.
  g_now += 1;
  ASSERT_TRUE(WriteText(file, "newest"));
  held_.BackupFile(S(file), 2, false);
  EXPECT_EQ(2u, kelu_test::EntryNames(bak).size());
  ASSERT_TRUE(WriteText(file, "live"));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("newest", ReadText(file));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_TRUE(ReadText(file) == good) << ReadText(file).size() << " bytes";
  EXPECT_FALSE(held_.RestoreFile(S(file)));
  EXPECT_TRUE(kelu_test::EntryNames(bak).empty());
}

// Another user of a shared (sticky, world-writable) backup directory plants
// names in the backup form, newer and older than every backup of the
// caller's: links (to a file of the caller's, and to nothing), a directory, a
// fifo. The purge neither counts nor touches them and keeps the caller's own
// newest backups, which the restore then finds.
TEST_F(DirBackup, PurgeCountsOnlyTheCallersOwnRegularBackups) {
  const std::string bak = tmp_ / "bak";
  ASSERT_EQ(0, chmod(bak.c_str(), 01777));
  const std::string file = tmp_ / "conf.txt";
  const std::string victim = tmp_ / "victim";
  ASSERT_TRUE(WriteText(victim, "victim"));
  const struct {
    const char* name;
    mode_t kind;
  } kPlanted[] = {
      {"conf@29991231_235959.txt", S_IFLNK}, {"conf@29991231_235958.txt", S_IFLNK},
      {"conf@29991231_235957.txt", S_IFDIR}, {"conf@29991231_235956.txt", S_IFIFO},
      {"conf@19991231_235959.txt", S_IFLNK},
  };
  ASSERT_EQ(0, symlink(victim.c_str(), (bak + "/" + kPlanted[0].name).c_str()));
  ASSERT_EQ(0, symlink((tmp_ / "missing").c_str(), (bak + "/" + kPlanted[1].name).c_str()));
  ASSERT_EQ(0, mkdir((bak + "/" + kPlanted[2].name).c_str(), 0777));
  ASSERT_EQ(0, mkfifo((bak + "/" + kPlanted[3].name).c_str(), 0666));
  ASSERT_EQ(0, symlink(victim.c_str(), (bak + "/" + kPlanted[4].name).c_str()));

  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WriteText(file, "v" + std::to_string(i)));
    held_.BackupFile(S(file), 2, false);
    g_now += 60;
  }
  for (const auto& planted : kPlanted) {
    struct stat st;
    ASSERT_EQ(0, lstat((bak + "/" + planted.name).c_str(), &st)) << planted.name;
    EXPECT_EQ(planted.kind, st.st_mode & S_IFMT) << planted.name;
  }
  EXPECT_EQ("victim", ReadText(victim));
  const auto own = RegularFiles(bak, "conf@");
  ASSERT_EQ(2u, own.size());
  EXPECT_EQ("v3", own[0].second);
  EXPECT_EQ("v2", own[1].second);

  ASSERT_TRUE(WriteText(file, "live"));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("v3", ReadText(file));
  EXPECT_EQ("victim", ReadText(victim));
}

// Names of coming seconds that another user plants in a shared backup
// directory: files, links and directories of nobody's where the test may give
// files away (root), else fifos, links and directories. Each keeps its kind,
// and its owner.
class PlantedNames {
 public:
  PlantedNames(const std::string& dir, const std::vector<std::string>& names) : dir_(dir) {
    asNobody_ = geteuid() == 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = dir + "/" + names[i];
      const mode_t kinds[] = {static_cast<mode_t>(asNobody_ ? S_IFREG : S_IFIFO), S_IFLNK, S_IFDIR};
      const mode_t kind = kinds[i % 3];
      if (kind == S_IFREG) {
        EXPECT_TRUE(WriteText(path, "planted"));
      } else if (kind == S_IFIFO) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0666));
      } else if (kind == S_IFLNK) {
        EXPECT_EQ(0, symlink("planted-target", path.c_str()));
      } else {
        EXPECT_EQ(0, mkdir(path.c_str(), 0755));
      }
      if (asNobody_) {
        EXPECT_EQ(0, lchown(path.c_str(), 65534, 65534));
      }
      planted_.emplace_back(names[i], kind);
    }
  }
  // Every planted name still holds what was planted there.
  void ExpectKept(const std::string& what) const {
    for (const auto& p : planted_) {
      struct stat st;
      ASSERT_EQ(0, lstat((dir_ + "/" + p.first).c_str(), &st)) << what << ": " << p.first;
      EXPECT_EQ(p.second, st.st_mode & S_IFMT) << what << ": " << p.first;
      if (asNobody_) {
        EXPECT_EQ(65534u, st.st_uid) << what << ": " << p.first;
      }
    }
  }

 private:
  std::string dir_;
  bool asNobody_;
  std::vector<std::pair<std::string, mode_t>> planted_;
};

// Bursts of backups of one file with keep 3, at any rate of calls (also with
// the clock set back between them, and with names of the coming seconds
// planted by another user): the three backups kept are those of the last
// three calls, newest first in byte order, every name in the backup form, and
// the restore brings back the last.
TEST_F(DirBackup, ABurstKeepsTheBackupsOfTheLastCallsWhateverTheRate) {
  const std::string file = tmp_ / "notes.txt";
  ASSERT_TRUE(WriteText(file, "probe"));
  // 1800000000 is a whole minute: the names of its seconds differ in "SS".
  held_.BackupFile(S(file), 1, false);
  const std::string probe = Backups(file)[0];
  ASSERT_EQ("00.txt", probe.substr(probe.size() - 6));
  const std::string minute = probe.substr(0, probe.size() - 6);
  std::vector<std::string> comingSeconds;
  for (int second = 0; second < 30; ++second) {
    char ss[8];
    snprintf(ss, sizeof(ss), "%02d", second);
    comingSeconds.push_back(minute + ss + ".txt");
  }
  const struct {
    const char* what;
    int64_t stepMicros;
    bool realClock;
    bool planted;
  } kCases[] = {
      {"back to back", 0, false, false},
      {"0.3 s apart", 300000, false, false},
      {"one a second", 1000000, false, false},
      {"the clock an hour back at each call", -3600000000LL, false, false},
      {"back to back on the system's clock", 0, true, false},
      {"back to back, coming seconds planted", 0, false, true},
      {"0.3 s apart, coming seconds planted", 300000, false, true},
  };
  int round = 0;
  for (const auto& c : kCases) {
    const std::string bak = tmp_ / ("burst" + std::to_string(round++));
    ASSERT_EQ(0, mkdir(bak.c_str(), 0700));
    ASSERT_EQ(0, chmod(bak.c_str(), 01777));
    CDir held;
    held.Open(S(bak), false, false);
    g_now = 1800000000;
    g_nowMicros = 0;
    g_realClock = c.realClock;
    std::unique_ptr<PlantedNames> planted(c.planted ? new PlantedNames(bak, comingSeconds)
                                                    : nullptr);
    for (int i = 1; i <= 10; ++i) {
      ASSERT_TRUE(WriteText(file, "v" + std::to_string(i)));
      held.BackupFile(S(file), 3, false);
      g_nowMicros += c.stepMicros;
    }
    const auto own = RegularFiles(bak, "notes@", true);
    ASSERT_EQ(3u, own.size()) << c.what;
    EXPECT_EQ("v10", own[0].second) << c.what;
    EXPECT_EQ("v9", own[1].second) << c.what;
    EXPECT_EQ("v8", own[2].second) << c.what;
    for (const auto& backup : own) EXPECT_TRUE(IsBackupOf(backup.first, "notes", "txt")) << c.what;
    if (planted) planted->ExpectKept(c.what);

    ASSERT_TRUE(WriteText(file, "live"));
    EXPECT_TRUE(held.RestoreFile(S(file))) << c.what;
    EXPECT_EQ("v10", ReadText(file)) << c.what;
    EXPECT_EQ(2u, RegularFiles(bak, "notes@", true).size()) << c.what;
    if (planted) planted->ExpectKept(c.what);
  }
}

// Backups that earlier builds named keep their places by their stamps: a new
// backup sorts after every earlier one of the caller's, also one stamped
// ahead of the clock (at the end of a year, so that the next name is of the
// next year), and the oldest is the one purged.
TEST_F(DirBackup, EarlierBackupsKeepSortingByTheirStamps) {
  const std::string file = tmp_ / "notes.txt";
  const std::string bak = tmp_ / "bak";
  ASSERT_TRUE(WriteText(bak + "/notes@19991231_235959.txt", "oldest"));
  ASSERT_TRUE(WriteText(bak + "/notes@29991231_235959.txt", "ahead of the clock"));
  ASSERT_TRUE(WriteText(file, "new"));
  held_.BackupFile(S(file), 2, false);
  EXPECT_EQ(std::vector<std::string>({"notes@30000101_000000.txt", "notes@29991231_235959.txt"}),
            Backups(file));
  ASSERT_TRUE(WriteText(file, "live"));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("new", ReadText(file));
}

// Files of another user (nobody) under backup names, newer and older than the
// caller's: counted as none of the caller's, never removed, also by root and
// also with keep 0.
TEST_F(DirBackup, PurgeLeavesAnotherUsersBackupsAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to another user (nobody, uid 65534)";
  }
  const std::string bak = tmp_ / "bak";
  ASSERT_EQ(0, chmod(bak.c_str(), 01777));
  const std::string file = tmp_ / "conf.txt";
  const struct {
    const char* name;
    const char* content;
  } kTheirs[] = {{"conf@29991231_235959.txt", "theirs, newest"},
                 {"conf@19700101_000000.txt", "theirs, oldest"}};
  for (const auto& theirs : kTheirs) {
    const std::string path = bak + "/" + theirs.name;
    ASSERT_TRUE(WriteText(path, theirs.content));
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
  }
  auto expectTheirsKept = [&] {
    for (const auto& theirs : kTheirs) {
      const std::string path = bak + "/" + theirs.name;
      struct stat st;
      ASSERT_EQ(0, lstat(path.c_str(), &st)) << theirs.name;
      EXPECT_EQ(65534u, st.st_uid);
      EXPECT_EQ(theirs.content, ReadText(path));
    }
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(WriteText(file, "v" + std::to_string(i)));
    held_.BackupFile(S(file), 1, false);
    g_now += 60;
  }
  expectTheirsKept();
  auto all = RegularFiles(bak, "conf@");
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(kTheirs[0].content, all[0].second);
  EXPECT_EQ("v3", all[1].second);
  EXPECT_EQ(kTheirs[1].content, all[2].second);

  ASSERT_TRUE(WriteText(file, "live"));
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("v3", ReadText(file));
  held_.BackupFile(S(file), 0, false);
  expectTheirsKept();
  EXPECT_EQ(2u, RegularFiles(bak, "conf@").size());
}

// fstatat, but the file g_swapName is replaced by a link to g_linkTarget right
// after it was first seen as a regular file, as another user racing the purge
// would (in a directory without the sticky bit).
std::string g_swapName;
std::string g_linkTarget;
int FStatAtThenSwapInALink(int dirFd, const char* name, struct stat* st, int flags) {
  const int rc = fstatat(dirFd, name, st, flags);
  if (rc == 0 && S_ISREG(st->st_mode) && g_swapName == name) {
    g_swapName.clear();
    if (unlinkat(dirFd, name, 0) != 0 || symlinkat(g_linkTarget.c_str(), dirFd, name) != 0) {
      ADD_FAILURE() << "swap failed: " << strerror(errno);
    }
  }
  return rc;
}

// A backup checked as the caller's and replaced before its removal: what now
// holds the name is not the checked file, and it is left alone.
TEST_F(DirBackup, ABackupSwappedBeforeItsRemovalIsLeftAlone) {
  const std::string bak = tmp_ / "bak";
  const std::string file = tmp_ / "conf.txt";
  g_linkTarget = tmp_ / "victim";
  ASSERT_TRUE(WriteText(g_linkTarget, "victim"));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(WriteText(file, "v" + std::to_string(i)));
    held_.BackupFile(S(file), 5, false);
    g_now += 60;
  }
  const auto before = RegularFiles(bak, "conf@");
  ASSERT_EQ(2u, before.size());
  g_swapName = before[1].first;  // the oldest, the one the purge removes
  ASSERT_TRUE(WriteText(file, "v3"));
  {
    ScopedSeam<int (*)(int, const char*, struct stat*, int)> swap(
        Kelu::GetDirPosixCalls().fstatat, FStatAtThenSwapInALink);
    held_.BackupFile(S(file), 2, false);
  }
  EXPECT_TRUE(g_swapName.empty()) << "the backup was never looked at";
  struct stat st;
  ASSERT_EQ(0, lstat((bak + "/" + before[1].first).c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("victim", ReadText(g_linkTarget));
  const auto own = RegularFiles(bak, "conf@");
  ASSERT_EQ(2u, own.size());
  EXPECT_EQ("v3", own[0].second);
  EXPECT_EQ("v2", own[1].second);
}

// fstat of the directory component, but the backup g_checkedName is replaced
// by a link to g_swapTarget as soon as it was opened to be checked, as
// another user racing the restore would (in a backup directory without the
// sticky bit): the name no longer holds what is checked.
std::string g_checkedName;
std::string g_swapTarget;
int FStatAfterSwappingInALink(int fd, struct stat* st) {
  char held[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(self.c_str(), held, sizeof held - 1);
  if (n > 0 && !g_checkedName.empty() &&
      std::string(held, static_cast<size_t>(n)) == g_checkedName) {
    const std::string name = g_checkedName;
    g_checkedName.clear();
    if (unlink(name.c_str()) != 0 || symlink(g_swapTarget.c_str(), name.c_str()) != 0) return -1;
  }
  return fstat(fd, st);
}

// Another user of a shared backup directory plants names that sort as the
// newest backups: a link to a file of the victim's, a file of its own, a fifo.
// Restore skips each (logging it at Debug) and brings back the caller's own
// backup, also when it must copy across devices; with nothing of the
// caller's left it leaves the live file alone.
TEST_F(DirBackup, RestoreTakesOnlyRegularFilesOfTheCallersOwn) {
  const std::string file = tmp_ / "conf.txt";
  const std::string victim = tmp_ / "victim";
  ASSERT_TRUE(WriteText(victim, "victim"));
  const std::string bak = tmp_ / "bak";
  ASSERT_EQ(0, chmod(bak.c_str(), 01777));  // shared
  const std::string link = bak + "/conf@29991231_235959.txt";
  const std::string foreign = bak + "/conf@29991231_235958.txt";
  const std::string fifo = bak + "/conf@29991231_235957.txt";
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  ASSERT_TRUE(WriteText(foreign, "planted"));
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
  }
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));

  kelu_test::Journal journal;
  struct InstalledLog {
    explicit InstalledLog(kelu_test::Journal& journal) {
      Kelu::CSharedHandle<Kelu::CLog> log(new Kelu::CLog(Kelu::LOG_LEVEL_DEBUG, 4096));
      log->PushLogger(kelu_test::Recorder(journal, "r"));
      Kelu::SetDefaultLog(log);
    }
    ~InstalledLog() { Kelu::SetDefaultLog(Kelu::CSharedHandle<Kelu::CLog>()); }
  } installed(journal);
  for (bool cross : {false, true}) {
    ASSERT_TRUE(WriteText(file, cross ? "mine, copied" : "mine"));
    held_.BackupFile(S(file), 10, false);
    g_now += 60;
    ASSERT_TRUE(WriteText(file, "live"));
    journal.Clear();
    {
      std::unique_ptr<CrossDevices> devices(cross ? new CrossDevices : nullptr);
      EXPECT_TRUE(held_.RestoreFile(S(file))) << cross;
    }
    struct stat st;
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(cross ? "mine, copied" : "mine", ReadText(file));
    EXPECT_EQ("victim", ReadText(victim));
    const std::vector<std::string> entries = journal.Entries();
    ASSERT_EQ(asRoot ? 3u : 2u, entries.size()) << cross;
    EXPECT_NE(std::string::npos, entries[0].find("r W 0 util.dir.restore: failed restore the "
                                                 "backup file\n  from = " + link));
  }
  EXPECT_FALSE(held_.RestoreFile(S(file)));
  EXPECT_EQ("mine, copied", ReadText(file));
  EXPECT_EQ("victim", ReadText(victim));
}

// Another user of a shared backup directory makes a hard link, named as the
// newest backup, to a file of the caller's that the user may write: it is
// never made the live file, which the user could then write through that
// name, nor is its content restored; the caller's own backup is, by copy, so
// that the live file shares its inode with no name in the shared directory.
TEST_F(DirBackup, RestoreNeverTakesAFileAnotherNameHoldsInASharedDirectory) {
  const std::string file = tmp_ / "app.conf";
  const std::string bak = tmp_ / "bak";
  ASSERT_EQ(0, chmod(bak.c_str(), 01777));
  ASSERT_TRUE(WriteText(file, "mine"));
  held_.BackupFile(S(file), 5, false);
  const std::string own = tmp_ / ("bak/" + Backups(file).at(0));
  const std::string writable = tmp_ / "writable";
  ASSERT_TRUE(WriteText(writable, "planted"));
  ASSERT_EQ(0, chmod(writable.c_str(), 0666));
  const std::string planted = bak + "/app@29991231_235959.conf";
  ASSERT_EQ(0, link(writable.c_str(), planted.c_str()));
  ASSERT_TRUE(WriteText(file, "live"));
  const auto ownNode = kelu_test::NodeOf(own);
  EXPECT_TRUE(held_.RestoreFile(S(file)));
  EXPECT_EQ("mine", ReadText(file));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_NE(kelu_test::NodeOf(writable), kelu_test::NodeOf(file));
  EXPECT_NE(ownNode, kelu_test::NodeOf(file));
  EXPECT_EQ("planted", ReadText(planted));
  EXPECT_FALSE(Exists(own));
}

// A backup's name swapped for a link to another file of the caller's once
// the backup was opened to be checked (on one file system, and across two):
// what is restored is the checked backup, taken through its descriptor; the
// other file is neither moved nor changed, and the name that no longer holds
// the checked backup is left alone.
TEST_F(DirBackup, ABackupSwappedAfterItsCheckIsRestoredAsChecked) {
  const std::string file = tmp_ / "conf.txt";
  g_swapTarget = tmp_ / "victim";
  ASSERT_TRUE(WriteText(g_swapTarget, "victim"));
  for (const bool cross : {false, true}) {
    ASSERT_TRUE(WriteText(file, "mine"));
    held_.BackupFile(S(file), 5, false);
    g_now += 60;
    ASSERT_TRUE(WriteText(file, "live"));
    const std::vector<std::string> before = Backups(file);
    ASSERT_EQ(1u, before.size());
    const std::string backup = tmp_ / ("bak/" + before[0]);
    g_checkedName = backup;
    {
      std::unique_ptr<CrossDevices> devices(cross ? new CrossDevices : nullptr);
      ScopedSeam<int (*)(int, struct stat*)> swap(Kelu::GetDirPosixCalls().fstat,
                                                  FStatAfterSwappingInALink);
      EXPECT_TRUE(held_.RestoreFile(S(file))) << cross;
    }
    EXPECT_TRUE(g_checkedName.empty()) << cross << ": the backup was never checked";
    EXPECT_FALSE(kelu_test::IsLink(file)) << cross;
    EXPECT_EQ("mine", ReadText(file)) << cross;
    EXPECT_EQ("victim", ReadText(g_swapTarget)) << cross;
    EXPECT_TRUE(kelu_test::IsLink(backup)) << cross;
    ASSERT_EQ(0, unlink(backup.c_str()));
  }
}

// The backup restore copies (from another file system, or out of a shared
// directory) is written to by another process once its copy is in place,
// just before the backup goes: the backup stays with what was written, and
// the file holds the backup as it was copied.
std::string g_placedName;
std::string g_writeTo;
// Or, the file rewritten in upper case at its size, its times put back.
std::string g_rewriteAtItsTime;
int RenameAt2ThenWrite(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  const int rc = ::renameat2(fromDir, from, toDir, to, flags);
  if (rc == 0 && !g_writeTo.empty() && g_placedName == to) {
    const int fd = open(g_writeTo.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || write(fd, "+", 1) != 1) abort();
    close(fd);
    g_writeTo.clear();
  }
  if (rc == 0 && !g_rewriteAtItsTime.empty() && g_placedName == to) {
    struct stat st;
    const std::string text = ReadText(g_rewriteAtItsTime);
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const int fd = open(g_rewriteAtItsTime.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 ||
        write(fd, upper.data(), upper.size()) != static_cast<ssize_t>(upper.size())) {
      abort();
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) abort();
    close(fd);
    g_rewriteAtItsTime.clear();
  }
  return rc;
}

TEST_F(DirBackup, ABackupWrittenToAfterItsCopyIsNotRemoved) {
  const std::string file = tmp_ / "conf.txt";
  ASSERT_TRUE(WriteText(file, "mine"));
  held_.BackupFile(S(file), 5, false);
  ASSERT_TRUE(WriteText(file, "live"));
  const std::vector<std::string> before = Backups(file);
  ASSERT_EQ(1u, before.size());
  const std::string backup = tmp_ / ("bak/" + before[0]);
  g_placedName = "conf.txt";
  g_writeTo = backup;
  {
    CrossDevices devices;
    ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
        Kelu::GetDirPosixCalls().renameat2, RenameAt2ThenWrite);
    EXPECT_TRUE(held_.RestoreFile(S(file)));
  }
  EXPECT_TRUE(g_writeTo.empty()) << "the copy never took the file's name";
  EXPECT_EQ("mine", ReadText(file));
  EXPECT_EQ("mine+", ReadText(backup));
}

// The same where the file system keeps its times to the kernel's tick: the
// backup, rewritten at its size under its old time within the tick of its
// copy, stays with what was written.
TEST(DirBackupTickTimes, ABackupRewrittenInTheTickOfItsCopyIsNotRemoved) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string m = tmp / "m";
  const int status = kelu_test::RunInForkedChild(
      [&] {
        if (!kelu_test::MountTickTimeFileSystems({m})) return 2;
        const std::string file = m + "/conf.txt";
        if (mkdir((m + "/bak").c_str(), 0700) != 0 || !WriteText(file, "mine")) return 3;
        CDir held;
        held.Open(S(m + "/bak"), false, false);
        held.BackupFile(S(file), 5, false);
        const std::vector<stringEx> backups = held.__ListBackups(S(file));
        if (backups.size() != 1 || !WriteText(file, "live")) return 3;
        const std::string backup(backups[0].c_str(), backups[0].size());
        struct stat was;
        if (stat(backup.c_str(), &was) != 0) return 3;
        g_placedName = "conf.txt";
        g_rewriteAtItsTime = backup;
        bool restored;
        {
          CrossDevices devices;
          ScopedSeam<int (*)(int, const char*, int, const char*, unsigned)> seam(
              Kelu::GetDirPosixCalls().renameat2, RenameAt2ThenWrite);
          restored = held.RestoreFile(S(file));
        }
        const std::string kept = ReadText(backup);
        fprintf(stderr, "restored %d, file %s, backup %s\n", restored, ReadText(file).c_str(),
                kept.c_str());
        return restored && g_rewriteAtItsTime.empty() && ReadText(file) == "mine" && kept == "MINE"
                   ? 0
                   : 1;
      },
      60);
  if (status == 2) GTEST_SKIP() << "no ext2 file system can be mounted here";
  EXPECT_EQ(0, status);
}

// A backup removes only its own backups: never a temporary file of the
// form its copies take ("kl" + hexadecimal digits + ".tmp"), which may be
// another part of the program's, held open or about to be renamed into
// place, however old its status, nor anything else under such a name or
// one like it.
TEST_F(DirBackup, ABackupRemovesNoTemporaryFileItDidNotMake) {
  const std::string bak = tmp_ / "bak";
  const std::string file = tmp_ / "conf.txt";
  const std::string victim = tmp_ / "victim";
  ASSERT_TRUE(WriteText(victim, "victim"));
  ASSERT_TRUE(WriteText(file, "data"));
  // Two of the program's temporary files, written: one still open, one
  // closed before it is moved into place.
  const std::string inUse = kelu_test::Str(held_.GenTempFileName());
  const std::string ready = kelu_test::Str(held_.GenTempFileName());
  ASSERT_TRUE(WriteText(ready, "to be moved into place"));
  const int fd = ::open(inUse.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, fd);
  ASSERT_EQ(7, write(fd, "in use\n", 7));
  ASSERT_TRUE(WriteText(bak + "/kl1A2b3C.tmp", "left over"));
  ASSERT_TRUE(WriteText(bak + "/klnothex.tmp", "not a copy's name"));
  ASSERT_TRUE(WriteText(bak + "/kl6F.tmpx", "not a copy's name"));
  ASSERT_EQ(0, symlink(victim.c_str(), (bak + "/kl4D.tmp").c_str()));
  ASSERT_EQ(0, mkdir((bak + "/kl5E.tmp").c_str(), 0700));
  std::vector<std::string> all = {"kl1A2b3C.tmp", "kl4D.tmp", "kl5E.tmp", "kl6F.tmpx",
                                  "klnothex.tmp"};
  all.push_back(inUse.substr(bak.size() + 1));
  all.push_back(ready.substr(bak.size() + 1));
  std::sort(all.begin(), all.end());
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const std::string& name : kelu_test::EntryNames(bak)) {
      if (name.compare(0, 2, "kl") == 0) names.push_back(name);
    }
    return names;
  };
  held_.BackupFile(S(file), 3, false);
  EXPECT_EQ(all, temporaries());
  g_now += 2 * 60;
  held_.BackupFile(S(file), 3, false);
  held_.BackupFile(S(file), 0, false);  // a purge alone
  EXPECT_EQ(all, temporaries());
  EXPECT_EQ("in use\n", ReadText(inUse));
  EXPECT_EQ("to be moved into place", ReadText(ready));
  EXPECT_EQ("left over", ReadText(bak + "/kl1A2b3C.tmp"));
  EXPECT_EQ("victim", ReadText(victim));
  // The open file is still the one its name holds.
  struct stat byFd;
  struct stat byName;
  ASSERT_EQ(0, fstat(fd, &byFd));
  ASSERT_EQ(0, stat(inUse.c_str(), &byName));
  EXPECT_EQ(byFd.st_ino, byName.st_ino);
  close(fd);
}

TEST_F(DirBackup, FailedRestoreLeavesTheLiveFileAlone) {
  const std::string file = tmp_ / "data.bin";
  ASSERT_TRUE(WriteText(file, "backup"));
  held_.BackupFile(S(file), 5, false);
  ASSERT_TRUE(WriteText(file, "live"));
  {
    CrossDevices cross(true);  // every rename fails
    EXPECT_FALSE(held_.RestoreFile(S(file)));
  }
  EXPECT_EQ("live", ReadText(file));
  EXPECT_EQ(1u, Backups(file).size());
  // No temporary copy is left next to the file.
  std::vector<std::string> entries;
  DIR* d = opendir(tmp_.path().c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') entries.push_back(e->d_name);
  }
  closedir(d);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(std::vector<std::string>({"bak", "data.bin"}), entries);
}

}  // namespace
