/*
 * Checks the readers over /proc and symbolic links. ReadProcFile must return a whole file, as text
 * or bytes, whatever buffer size it starts from, and must refuse a starting size above a bound.
 * ReadProcMap and ReadProcRegions list the mappings of this process or of a child. PosixReadLink
 * is tried with long, relative and failing targets. A mapped file whose name holds blanks and an
 * escaped line feed is followed through ReadProcMap, CProcess::EnumAllModules and
 * GetModuleFilePathByAny. Failure cases compare the exact exception code and message text through
 * ExpectExp.
 */
#include "process/procread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "process/child_util.h"
#include "process/process.h"

namespace {

using Kelu::CProcess;
using Kelu::PROC_MAP_ENTRY;
using Kelu::PROC_REGION_ENTRY;
using Kelu::ReadProcFile;
using Kelu::stringEx;
using kelu_test::ChildTest;
using kelu_test::Lines;

// Copies by size, so bytes after an embedded NUL are kept.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.size()); }

std::string SelfExe() {
  char path[PATH_MAX];
  // readlink writes no terminating NUL, so only the n bytes it reports are taken; a failure gives
  // an empty string.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// A temporary file with content, removed at the end of the scope.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/kelu_procreadXXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      // The content goes out in one write, and a short write is reported as a test failure rather
      // than retried.
      if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "write";
      }
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Passes only when call throws E with exactly this code and message; an exception of any other
// type is not caught here.
template <class E, class F>
void ExpectExp(int code, const std::string& text, F call) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(code, e.code);
    EXPECT_EQ(text, e.message.c_str());
  }
}

TEST(ReadProcFile, ReadsWholeFilesWhateverTheFirstSize) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  // Starting sizes are smaller than, equal to and larger than the file, as well as 1 and 0. The
  // 5000-byte file read with 16 must not stop after the first 16 bytes. The stale text shows that
  // the result replaces the old content rather than adding to it.
  const struct {
    size_t length;
    size_t firstSize;
  } kCases[] = {{10, 64}, {64, 64}, {5000, 16}, {5000, 1}, {0, 8}, {10, 0}};
  for (const auto& c : kCases) {
    const TempFile file(big.substr(0, c.length));
    stringEx text("stale");
    ReadProcFile(text, stringEx(file.path().c_str()), c.firstSize);
    EXPECT_EQ(big.substr(0, c.length), S(text)) << c.length << " " << c.firstSize;
    Kelu::byteEx bytes;
    ReadProcFile(bytes, stringEx(file.path().c_str()), c.firstSize);
    EXPECT_EQ(big.substr(0, c.length),
              std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A /proc file that takes several reads.
  stringEx maps;
  ReadProcFile(maps, stringEx("/proc/self/status"), 1);
  EXPECT_EQ(0u, S(maps).find("Name:"));
}

TEST(ReadProcFile, RefusesABufferBeyondTheBound) {
  stringEx text("kept");
  // 134217729 is one over the bound of 134217728 (128 MiB). It is refused with fileExp 7 before
  // any reading, and text keeps its old content.
  ExpectExp<Kelu::fileExp>(
      7,
      Lines({"ReadProcFile - failed read specified proc file", "  size too big",
             "  buffer size = 134217729", "  file path   = /proc/self/status"}),
      [&] { ReadProcFile(text, stringEx("/proc/self/status"), 134217729); });
  EXPECT_EQ("kept", S(text));
  // The bound itself is still tried.
  ReadProcFile(text, stringEx("/proc/self/status"), 134217728);
  EXPECT_EQ(0u, S(text).find("Name:"));
}

TEST(ReadProcFile, AMissingFileThrowsTheOpenFailure) {
  stringEx text;
  try {
    // No /proc/0 exists, so the open fails, and that failure comes out as sysfileExp with code 4.
    ReadProcFile(text, stringEx("/proc/0/status"), 512);
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::sysfileExp& e) {
    EXPECT_EQ(4, e.code);
  }
}

using ProcMap = ChildTest;

TEST_F(ProcMap, MapOfThisProcessListsTheProgramAndLibc) {
  // The one stale entry must be replaced. Every listed path must begin with '/', so entries
  // without a file, such as [heap] or anonymous ones, are left out.
  std::vector<PROC_MAP_ENTRY> map(1);
  Kelu::ReadProcMap(map, getpid());
  bool program = false;
  bool libc = false;
  // An address in this program's code; the mapping that holds it must carry the path of the
  // running executable.
  const uint64_t code = reinterpret_cast<uintptr_t>(&SelfExe);
  for (const PROC_MAP_ENTRY& e : map) {
    EXPECT_EQ('/', e.path[0]);
    EXPECT_LT(e.start, e.end);
    if (S(e.path) == SelfExe() && e.start <= code && code < e.end) program = true;
    if (S(e.path).find("/libc.so") != std::string::npos) libc = true;
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(libc);
}

TEST_F(ProcMap, MapOfAChildNamesItsProgram) {
  CProcess child = Sleeper();
  std::vector<PROC_MAP_ENTRY> map;
  // The child has exec'd once its map names sleep.
  bool found = kelu_test::PollUntil([&] {
    Kelu::ReadProcMap(map, child.GetPID());
    for (const PROC_MAP_ENTRY& e : map) {
      // The size check keeps substr in range before the last six characters are compared.
      if (S(e.path).size() > 6 && S(e.path).substr(S(e.path).size() - 6) == "/sleep") return true;
    }
    return false;
  });
  EXPECT_TRUE(found);
}

TEST_F(ProcMap, RegionsCarryProtectionAndEndWithTheEmptyLine) {
  std::vector<PROC_REGION_ENTRY> regions;
  Kelu::ReadProcRegions(regions, getpid());
  // Regions end with an all-zero entry, so one real region plus that entry is the least expected.
  ASSERT_GE(regions.size(), 2u);
  const PROC_REGION_ENTRY& last = regions.back();
  EXPECT_EQ(0u, last.start);
  EXPECT_EQ(0u, last.end);
  EXPECT_EQ(0u, last.protection);
  // The code of this function lies in a readable, executable region.
  const uint64_t code = reinterpret_cast<uintptr_t>(&SelfExe);
  bool seen = false;
  for (const PROC_REGION_ENTRY& r : regions) {
    if (r.start <= code && code < r.end) {
      // With PROT_READ, PROT_WRITE and PROT_EXEC worth 1, 2 and 4, the value 5 means readable and
      // executable but not writable.
      EXPECT_EQ(5u, r.protection & 7u);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// A file whose name holds blanks (two in a row, one at the end) and a line
// feed, which the map writes as \012, mapped into this process.
class OddlyNamedMapping {
 public:
  OddlyNamedMapping() {
    // The directory name holds a blank too.
    char dir[] = "/tmp/kelu map XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/a b  c\nd ";
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // The file needs a page of length before it can be mapped. On failure address_ stays
    // MAP_FAILED, and the test stops at its assertion.
    if (fd < 0 || ftruncate(fd, 4096) != 0) return;
    address_ = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    // Closing the descriptor leaves the mapping in place.
    close(fd);
  }
  ~OddlyNamedMapping() {
    // munmap runs only for a mapping that was made. The file is unlinked before rmdir, because
    // rmdir removes only an empty directory.
    if (address_ != MAP_FAILED) munmap(address_, 4096);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const void* address() const { return address_; }
  // The path as the memory map writes it.
  std::string listed() const { return dir_ + "/a b  c\\012d "; }

 private:
  std::string dir_;
  std::string path_;
  void* address_ = MAP_FAILED;
};

TEST_F(ProcMap, PathsWithBlanksComeWholeFromEveryReader) {
  const OddlyNamedMapping file;
  ASSERT_NE(MAP_FAILED, file.address());
  const uint64_t at = reinterpret_cast<uintptr_t>(file.address());

  // Every reader must keep the double blank, the trailing blank and the \012 escape exactly as the
  // map lists them.
  std::vector<PROC_MAP_ENTRY> map;
  Kelu::ReadProcMap(map, getpid());
  bool listed = false;
  for (const PROC_MAP_ENTRY& e : map) {
    if (e.start <= at && at < e.end) {
      EXPECT_EQ(file.listed(), S(e.path));
      listed = true;
    }
  }
  EXPECT_TRUE(listed);

  CProcess self;
  std::vector<stringEx> modules;
  self.EnumAllModules(modules);
  // EnumAllModules must list the name exactly once.
  EXPECT_EQ(1, std::count_if(modules.begin(), modules.end(),
                             [&](const stringEx& m) { return S(m) == file.listed(); }));
  EXPECT_EQ(file.listed(), S(self.GetModuleFilePathByAny(file.address())));
}

TEST(PosixReadLink, LongTargetsComeBackWhole) {
  char dir[] = "/tmp/kelu_linkXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string link = std::string(dir) + "/l";
  // Lengths sit around 1024 and 2048 and go up to 4000. The target grows by /component while 10
  // more characters still fit, then a last part of x's fills it to the exact length. For 1023,
  // /nowhere plus 101 components makes 1018, and / with four x's makes 1023.
  for (const size_t length : {1023u, 1024u, 1025u, 1503u, 2048u, 4000u}) {
    std::string target = "/nowhere";
    while (target.size() + 10 < length) target += "/component";
    target += "/" + std::string(length - target.size() - 1, 'x');
    ASSERT_EQ(length, target.size());
    // Removes the previous link, because symlink does not replace an existing name.
    unlink(link.c_str());
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    stringEx out;
    Kelu::PosixReadLink(out, stringEx(link.c_str()));
    EXPECT_EQ(target, S(out)) << length;
  }
  unlink(link.c_str());
  rmdir(dir);
}

TEST(PosixReadLink, ResolvesTheProgramLink) {
  stringEx out;
  Kelu::PosixReadLink(out, stringEx("/proc/self/exe"));
  EXPECT_EQ(SelfExe(), S(out));
}

TEST(PosixReadLink, FailuresNameTheirCause) {
  const TempFile file("x");
  const struct {
    std::string path;
    std::string code;
    std::string desc;
  } kCases[] = {
      {file.path(), "22", "the path does not name a symbolic link"},
      {"/nonexistent/link", "2", "path does not exits"},
      {"", "2", "path does not exits"},
  };
  for (const auto& c : kCases) {
    stringEx out("stale");
    ExpectExp<Kelu::fileExp>(35,
                             Lines({"PosixReadLink - failed retrieve the symbol link's origin path",
                                    "  error code = " + c.code, "  error desc = " + c.desc}),
                             [&] { Kelu::PosixReadLink(out, stringEx(c.path.c_str())); });
    EXPECT_EQ("", S(out));
  }
}

TEST(PosixReadLink, ARelativeTargetIsSearchedAndMadeAbsolute) {
  char dir[] = "/tmp/kelu_linkXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string link = std::string(dir) + "/l";
  // The relative target sh must come back as what CDir::FindInPath and ConvToFullPath make of sh,
  // not as a path beside the link. A target found nowhere throws dirExp.
  ASSERT_EQ(0, symlink("sh", link.c_str()));
  stringEx out;
  Kelu::PosixReadLink(out, stringEx(link.c_str()));
  stringEx expected = Kelu::CDir::FindInPath(stringEx("sh"));
  Kelu::CDir::ConvToFullPath(expected);
  EXPECT_EQ(S(expected), S(out));

  ASSERT_EQ(0, unlink(link.c_str()));
  ASSERT_EQ(0, symlink("kelu-nowhere-at-all", link.c_str()));
  EXPECT_THROW(Kelu::PosixReadLink(out, stringEx(link.c_str())), Kelu::dirExp);
  unlink(link.c_str());
  rmdir(dir);
}

}  // namespace
