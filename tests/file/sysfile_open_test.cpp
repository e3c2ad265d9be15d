// Opening, sharing, ownership and closing of system files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/convfuncs.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace {

using Kelu::CSysFile;
using Kelu::stringEx;
using Kelu::sysfileExp;
using Kelu::wstringEx;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::IsOpenDescriptor;
using kelu_test::ReadFile;
using kelu_test::ScopedSeam;
using kelu_test::ScratchDir;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

// Converts the path with S and defaults to permission 0666 and no options.
void OpenFile(CSysFile& file, const std::string& path, int access, int creation, int share,
              int permission = 0666, int options = 0) {
  file.Open(S(path), access, creation, share, permission, options);
}

// Opens a local file whose destructor runs inside the lambda; f.thrown stays false when the open
// succeeded.
Failure OpenFailure(const std::string& path, int access, int creation, int share) {
  return Catch<sysfileExp>([&] {
    CSysFile file;
    OpenFile(file, path, access, creation, share);
  });
}

// The lowest free descriptor number: unchanged when a failed call left nothing open.
int NextDescriptor() {
  // dup takes the lowest free number and close gives it back, so this returns that number without
  // using it; descriptor 0 has to be open for dup to succeed.
  const int fd = dup(0);
  close(fd);
  return fd;
}

// The expected sharing-conflict message, where mode names the sharing mode of the refused open,
// such as "exclusive", and the code is EWOULDBLOCK.
std::string ShareConflict(const std::string& path, const char* mode) {
  return "SetShareMode - failed set file sharing mode\n  file path    = " + path +
         "\n  sharing mode = " + mode + "\n  error code   = " + std::to_string(EWOULDBLOCK) +
         "\n  error desc   = sharing mode conflict";
}

TEST(SysFileOpen, MissingFileReportsTheOpenFailure) {
  ScratchDir dir;
  const Failure f = OpenFailure(dir.File("missing"), FILE_ACCESS_READ, FILE_OPEN_EXISTING, 0);
  ASSERT_TRUE(f.thrown);
  EXPECT_EQ(4, f.code);
  EXPECT_EQ("PosixOpenFile - failed open specified file\n  file path  = " + dir.File("missing") +
                "\n  error code = " + std::to_string(ENOENT) +
                "\n  error desc = file dose not exists or can't be created",
            f.message);
}

// Open first resolves the name to a full path, and an empty name fails in that step before
// anything is opened; OpenAsGiven skips resolution, so the system open itself refuses the empty
// name, still with code 4.
TEST(SysFileOpen, EmptyPathIsNotResolvedButReachesOpenAsGiven) {
  CSysFile file;
  Failure f = Catch<sysfileExp>([&] { file.Open(stringEx(), FILE_ACCESS_READ, 0, 0, 0666, 0); });
  EXPECT_EQ(4, f.code);
  EXPECT_EQ(
      "CSysFile::Open - failed determine the file path to open\n  file name  = \n"
      "@ CDir::ConvToFullPath - nothing to convert",
      f.message);

  f = Catch<sysfileExp>([&] { file.OpenAsGiven(stringEx(), FILE_ACCESS_READ, 0, 0, 0666, 0); });
  EXPECT_EQ(4, f.code);
  EXPECT_NE(std::string::npos, f.message.find("file dose not exists or can't be created"))
      << f.message;
}

// The directory "sub" does not exist, yet "./sub/.././f.txt" is stored as dir/f.txt, so the path
// is normalised by its text; OpenAsGiven keeps "f.txt" exactly as given. The working directory is
// restored before the checks, so a failing check cannot leave it changed.
TEST(SysFileOpen, RelativePathIsStoredAbsoluteAndNormal) {
  ScratchDir dir;
  WriteFile(dir.File("f.txt"), "x");
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  CSysFile resolved, given;
  EXPECT_NO_THROW(OpenFile(resolved, "./sub/.././f.txt", FILE_ACCESS_READ, 0, 0));
  EXPECT_NO_THROW(given.OpenAsGiven(S("f.txt"), FILE_ACCESS_READ, 0, 0, 0666, 0));
  ASSERT_EQ(0, chdir(cwd));
  EXPECT_EQ(dir.File("f.txt"), Str(resolved.GetFilePath()));
  EXPECT_EQ("f.txt", Str(given.GetFilePath()));
}

// On one path: FILE_OPEN_EXISTING fails while the file is missing, FILE_CREATE creates it and
// later keeps "abc", FILE_CREATE_NEW refuses the existing file, and FILE_CREATE_ALWAYS empties it.
TEST(SysFileOpen, CreationValuesMapToTheHost) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  CSysFile file;

  EXPECT_EQ(4, OpenFailure(path, FILE_ACCESS_WRITE, FILE_OPEN_EXISTING, 0).code);
  OpenFile(file, path, FILE_ACCESS_WRITE, FILE_CREATE, 0);
  file.Write("abc", 3);
  file.Close();

  OpenFile(file, path, FILE_ACCESS_WRITE, FILE_CREATE, 0);  // keeps the content
  file.Close();
  EXPECT_EQ("abc", ReadFile(path));

  const Failure exists = OpenFailure(path, FILE_ACCESS_READWRITE, FILE_CREATE_NEW, 0);
  EXPECT_EQ(4, exists.code);
  EXPECT_NE(std::string::npos, exists.message.find("error desc = file already exists"));

  OpenFile(file, path, FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, 0);  // empties it
  file.Close();
  EXPECT_EQ("", ReadFile(path));
}

TEST(SysFileOpen, ValuesWithoutMeaningAreRefused) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  // Access values 3, -1 and 0x40 are each refused with EINVAL and code 4; creation 0x8 is refused
  // as well.
  for (int access : {3, -1, 0x40}) {
    const Failure f = OpenFailure(dir.File("f"), access, 0, 0);
    EXPECT_EQ(4, f.code) << access;
    EXPECT_NE(std::string::npos, f.message.find("error code = " + std::to_string(EINVAL)));
  }
  EXPECT_EQ(4, OpenFailure(dir.File("f"), FILE_ACCESS_READ, 0x8, 0).code);
}

// Writing through the reader fails with code 9 and reading through the writer fails with code 7.
// Worked through: the writer puts 'D' over 'd' at position 0, and after reading four bytes "both"
// writes '!' at position 4, giving "Data!".
TEST(SysFileOpen, AccessDecidesWhatTheDescriptorAllows) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "data");
  char buffer[8];
  CSysFile reader, writer, both;
  OpenFile(reader, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  OpenFile(writer, dir.File("f"), FILE_ACCESS_WRITE, 0, 0);
  OpenFile(both, dir.File("f"), FILE_ACCESS_READWRITE, 0, 0);

  EXPECT_EQ(4u, reader.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(9, Catch<sysfileExp>([&] { reader.Write("x", 1); }).code);
  EXPECT_EQ(7, Catch<sysfileExp>([&] { writer.Read(buffer, 1); }).code);
  EXPECT_EQ(1u, writer.Write("D", 1));
  EXPECT_EQ(4u, both.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(1u, both.Write("!", 1));
  EXPECT_EQ("Data!", ReadFile(dir.File("f")));
}

// Under umask 022, 0666 becomes 0644 and 0600 stays 0600; the old umask is restored before the
// checks.
TEST(SysFileOpen, PermissionAppliesToCreatedFilesUnderTheUmask) {
  ScratchDir dir;
  const mode_t old = umask(022);
  CSysFile file;
  OpenFile(file, dir.File("a"), FILE_ACCESS_WRITE, FILE_CREATE, 0, 0666);
  OpenFile(file, dir.File("b"), FILE_ACCESS_WRITE, FILE_CREATE, 0, 0600);
  umask(old);
  struct stat a, b;
  ASSERT_EQ(0, stat(dir.File("a").c_str(), &a));
  ASSERT_EQ(0, stat(dir.File("b").c_str(), &b));
  EXPECT_EQ(0644u, a.st_mode & 0777);
  EXPECT_EQ(0600u, b.st_mode & 0777);
}

struct ShareCase {
  int first;
  int second;
  const char* conflict;  // null: both opens succeed
};

// An open with FILE_SHARE_NONE takes no lock, so it meets no conflict whichever side it is on. The
// conflict text names the mode of the second open, so exclusive followed by shared reports
// "shared".
const ShareCase kShareCases[] = {
    {FILE_SHARE_EXCLUSIVE, FILE_SHARE_EXCLUSIVE, "exclusive"},
    {FILE_SHARE_SHARED, FILE_SHARE_SHARED, nullptr},
    {FILE_SHARE_EXCLUSIVE, FILE_SHARE_SHARED, "shared"},
    {FILE_SHARE_SHARED, FILE_SHARE_EXCLUSIVE, "exclusive"},
    {FILE_SHARE_NONE, FILE_SHARE_EXCLUSIVE, nullptr},
    {FILE_SHARE_EXCLUSIVE, FILE_SHARE_NONE, nullptr},
    {FILE_SHARE_EXCLUSIVE, 7, nullptr},  // any other value takes no lock
};

// The first open stays held while the second is attempted. Comparing the lowest free descriptor
// before and after a refused open shows whether that open left a descriptor behind.
TEST(SysFileOpen, SharingMatrixInOneProcess) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const ShareCase& c : kShareCases) {
    CSysFile first;
    OpenFile(first, path, FILE_ACCESS_READ, 0, c.first);
    const int next = NextDescriptor();
    const Failure f = OpenFailure(path, FILE_ACCESS_WRITE, 0, c.second);
    if (c.conflict == nullptr) {
      EXPECT_FALSE(f.thrown) << c.first << "/" << c.second << ": " << f.message;
    } else {
      EXPECT_EQ(4, f.code);
      EXPECT_EQ(ShareConflict(path, c.conflict), f.message);
      EXPECT_EQ(next, NextDescriptor()) << "the refused descriptor stays open";
    }
  }
}

// The child returns 0 when its open succeeded, 1 when the failure message matches the expected
// conflict, and 2 otherwise. Where no conflict is expected, any failure yields 1 or 2, and either
// fails the check against 0.
TEST(SysFileOpen, SharingMatrixAcrossProcesses) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "x");
  for (const ShareCase& c : kShareCases) {
    CSysFile first;
    OpenFile(first, path, FILE_ACCESS_READ, 0, c.first);
    const int status = kelu_test::RunInChild([&] {
      // A fresh description in the child: its lock meets the parent's.
      const Failure f = OpenFailure(path, FILE_ACCESS_WRITE, 0, c.second);
      return !f.thrown ? 0 : f.message == ShareConflict(path, c.conflict ? c.conflict : "") ? 1 : 2;
    });
    EXPECT_EQ(c.conflict == nullptr ? 0 : 1, status) << c.first << "/" << c.second;
  }
}

// The open asking for FILE_CREATE_ALWAYS is refused by the exclusive holder, and the content
// afterwards shows it was not emptied before that refusal.
TEST(SysFileOpen, RefusedTruncationLeavesALockedFileIntact) {
  ScratchDir dir;
  const std::string path = dir.File("log");
  WriteFile(path, "keep me");
  CSysFile holder;
  OpenFile(holder, path, FILE_ACCESS_READ, 0, FILE_SHARE_EXCLUSIVE);
  EXPECT_EQ(4, OpenFailure(path, FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_SHARED).code);
  EXPECT_EQ("keep me", ReadFile(path));
}

TEST(SysFileOpen, DescriptorsAreCloseOnExecAndCarryTheOptions) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  struct Case {
    int options;
    int flag;  // a host flag the descriptor must have
  };
  // Options 0 and 8 add neither O_SYNC nor O_DIRECT, while FILE_OPTION_SYNC adds O_SYNC; every
  // descriptor has FD_CLOEXEC.
  for (const Case& c : {Case{0, 0}, Case{8, 0}, Case{FILE_OPTION_SYNC, O_SYNC}}) {
    CSysFile file;
    OpenFile(file, dir.File("f"), FILE_ACCESS_WRITE, 0, 0, 0666, c.options);
    const int fd = static_cast<int>(file.GetDescriptor());
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(c.flag, fcntl(fd, F_GETFL) & (O_SYNC | O_DIRECT)) << c.options;
  }
}

// open(2) that refuses O_DIRECT as a file system without it does.
int RefuseDirect(const char* path, int flags, mode_t mode) {
  // Every request with O_DIRECT fails with EINVAL; all other requests reach the real open.
  if (flags & O_DIRECT) {
    errno = EINVAL;
    return -1;
  }
  return open(path, flags, mode);
}

// The first open attempt with O_DIRECT is refused, and the file is opened again without O_DIRECT
// while keeping O_SYNC.
TEST(SysFileOpen, DirectIoRefusedFallsBackToCachedIo) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  ScopedSeam<int (*)(const char*, int, mode_t)> seam(Kelu::GetFilePosixCalls().open, RefuseDirect);
  CSysFile file;
  OpenFile(file, dir.File("f"), FILE_ACCESS_WRITE, 0, FILE_SHARE_EXCLUSIVE, 0666,
           FILE_OPTION_DIRECT | FILE_OPTION_SYNC);
  const int flags = fcntl(static_cast<int>(file.GetDescriptor()), F_GETFL);
  EXPECT_EQ(0, flags & O_DIRECT);
  EXPECT_EQ(O_SYNC, flags & O_SYNC);
  // A missing file still fails, with the errno of the attempt without O_DIRECT.
  const Failure f = Catch<sysfileExp>(
      [&] { OpenFile(file, dir.File("none"), FILE_ACCESS_WRITE, 0, 0, 0666, FILE_OPTION_DIRECT); });
  EXPECT_NE(std::string::npos, f.message.find("error code = " + std::to_string(ENOENT)));
}

// Replaces flock(2) with a call that always fails with EOPNOTSUPP.
int NoFlock(int, int) {
  errno = EOPNOTSUPP;
  return -1;
}

// Both exclusive opens succeed, because an unsupported sharing lock leaves the file open without a
// lock instead of failing.
TEST(SysFileOpen, FileSystemWithoutSharingLocksOpensUnlocked) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  ScopedSeam<int (*)(int, int)> seam(Kelu::GetFilePosixCalls().flock, NoFlock);
  CSysFile a, b;
  EXPECT_NO_THROW(OpenFile(a, dir.File("f"), FILE_ACCESS_READ, 0, FILE_SHARE_EXCLUSIVE));
  EXPECT_NO_THROW(OpenFile(b, dir.File("f"), FILE_ACCESS_READ, 0, FILE_SHARE_EXCLUSIVE));
}

// Copies share one descriptor: deleting the original keeps it open, and a read through one copy
// moves the position seen by another to 1. Close empties only the object it is called on, so
// assigned then reads 'b'. The descriptor is closed when the last copy goes out of scope.
TEST(SysFileOpen, CopiesShareTheDescriptorAndTheLastOneClosesIt) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "abcdef");
  int fd;
  {
    CSysFile* original = new CSysFile;
    OpenFile(*original, dir.File("f"), FILE_ACCESS_READ, 0, 0);
    fd = static_cast<int>(original->GetDescriptor());
    CSysFile copy(*original);
    CSysFile assigned;
    assigned = copy;
    delete original;
    EXPECT_TRUE(IsOpenDescriptor(fd));
    char c;
    EXPECT_EQ(1u, copy.Read(&c, 1));
    EXPECT_EQ(1, assigned.GetCurrentPos()) << "one position for all copies";
    copy.Close();
    EXPECT_EQ(-1, copy.GetDescriptor());
    EXPECT_EQ("", Str(copy.GetFilePath()));
    EXPECT_EQ(1u, assigned.Read(&c, 1));
    EXPECT_EQ('b', c);
  }
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

// Atomic, since closes may happen on any worker thread.
std::atomic<int> closes{0};
int CountingClose(int fd) {
  closes.fetch_add(1);
  return close(fd);
}

// Each of 8 threads makes 1000 copy-and-assign pairs of its own copy. The outer file is released
// before the join, so the final release happens on a worker thread, and close must run exactly
// once.
TEST(SysFileOpen, CopiesReleasedOnManyThreadsCloseTheDescriptorOnce) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  ScopedSeam<int (*)(int)> seam(Kelu::GetFilePosixCalls().close, CountingClose);
  closes = 0;
  std::vector<std::thread> threads;
  {
    CSysFile file;
    OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
    for (int i = 0; i < 8; ++i) {
      // Handed over by pointer: a closure may not hold an object whose destructor throws.
      CSysFile* mine = new CSysFile(file);
      threads.emplace_back([mine] {
        for (int j = 0; j < 1000; ++j) {
          CSysFile copy(*mine);
          CSysFile other;
          other = copy;
        }
        delete mine;
      });
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, closes.load());
}

// A failed reopen keeps descriptor a open but has already cleared the path. The next open gets a
// different number because a was still open while b was opened, and a is closed only afterwards.
TEST(SysFileOpen, ReopeningAnObjectOpensTheNewFileFirst) {
  ScratchDir dir;
  WriteFile(dir.File("a"), "a");
  WriteFile(dir.File("b"), "b");
  CSysFile file;
  OpenFile(file, dir.File("a"), FILE_ACCESS_READ, 0, 0);
  const int a = static_cast<int>(file.GetDescriptor());

  // A failed open keeps the file held, with its path already forgotten.
  EXPECT_EQ(4, Catch<sysfileExp>([&] { OpenFile(file, dir.File("none"), 0, 0, 0); }).code);
  EXPECT_EQ(a, file.GetDescriptor());
  EXPECT_EQ("", Str(file.GetFilePath()));

  OpenFile(file, dir.File("b"), FILE_ACCESS_READ, 0, 0);
  EXPECT_NE(a, file.GetDescriptor()) << "b was opened while a was still open";
  EXPECT_FALSE(IsOpenDescriptor(a));
  char c;
  file.Read(&c, 1);
  EXPECT_EQ('b', c);
  EXPECT_EQ(dir.File("b"), Str(file.GetFilePath()));
}

// On an empty object, Duplicate fails with EBADF and code 36. A duplicate keeps the path, lacks
// FD_CLOEXEC and stays readable after the original is closed.
TEST(SysFileOpen, DuplicateOwnsASecondDescriptorOfTheSameFile) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "xy");
  CSysFile empty;
  const Failure f = Catch<sysfileExp>([&] { empty.Duplicate(); });
  EXPECT_EQ(36, f.code);
  EXPECT_EQ(
      "CSysFile::Duplicate - failed duplicate file descriptor\n  file path  = \n"
      "  error code = " +
          std::to_string(EBADF) + "\n  error desc = invalid file descriptor",
      f.message);

  CSysFile file;
  OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  CSysFile dup = file.Duplicate();
  file.Close();
  EXPECT_EQ(dir.File("f"), Str(dup.GetFilePath()));
  EXPECT_EQ(0, fcntl(static_cast<int>(dup.GetDescriptor()), F_GETFD) & FD_CLOEXEC);
  char c;
  EXPECT_EQ(1u, dup.Read(&c, 1));
}

// Disclaim is refused with code 37 while a copy shares the descriptor. The sole owner gets the
// descriptor back and no longer owns it, so a second Disclaim is refused and the descriptor
// outlives the object.
TEST(SysFileOpen, DisclaimNeedsTheSoleOwner) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  const std::string refused = "CSysFile::Disclaim - ownership check failed";
  int fd;
  {
    CSysFile file;
    OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
    {
      CSysFile copy(file);
      const Failure shared = Catch<sysfileExp>([&] { copy.Disclaim(); });
      EXPECT_EQ(37, shared.code);
      EXPECT_EQ(refused, shared.message);
    }
    fd = static_cast<int>(file.Disclaim());
    EXPECT_EQ(refused, Catch<sysfileExp>([&] { file.Disclaim(); }).message) << "no longer owns";
  }
  EXPECT_TRUE(IsOpenDescriptor(fd));
  // Frees the number, so the next open is expected to get it again.
  close(fd);
  // The object reused for a file that gets the same number owns it again.
  CSysFile file(fd, stringEx("foreign"));
  OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  ASSERT_EQ(fd, file.GetDescriptor());
  file.Close();
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

// A console stream is held without its path, so ReOpen fails and descriptor 1 stays open after the
// object ends. Open(3) fails only after the file the object held is closed and its descriptor
// reset to -1.
TEST(SysFileOpen, ConsoleStreamsAreHeldWithoutOwnership) {
  {
    CSysFile out;
    out.Open(1);
    EXPECT_EQ(1, out.GetDescriptor());
    const Failure f = Catch<sysfileExp>([&] { out.ReOpen(FILE_ACCESS_WRITE, 0, 0); });
    EXPECT_EQ(4, f.code);
    EXPECT_EQ("CSysFile::ReOpen - don't know how to reopen, empty path", f.message);
  }
  EXPECT_TRUE(IsOpenDescriptor(1));

  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  CSysFile file;
  OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  const int fd = static_cast<int>(file.GetDescriptor());
  const Failure f = Catch<sysfileExp>([&] { file.Open(3); });
  EXPECT_EQ(4, f.code);
  EXPECT_EQ("CSysFile::Open - unknown console type: 3", f.message);
  EXPECT_EQ(-1, file.GetDescriptor());
  EXPECT_FALSE(IsOpenDescriptor(fd));
}

// ReOpen takes a new description, so an exclusive reopen conflicts with the object's own exclusive
// open; with FILE_SHARE_NONE it succeeds on another descriptor with the same path.
TEST(SysFileOpen, ReOpenTakesANewDescriptionOfThePath) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  CSysFile file;
  OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, FILE_SHARE_EXCLUSIVE);
  const Failure f =
      Catch<sysfileExp>([&] { file.ReOpen(FILE_ACCESS_READ, FILE_SHARE_EXCLUSIVE, 0); });
  EXPECT_NE(std::string::npos, f.message.find("sharing mode conflict"));
  CSysFile again = file.ReOpen(FILE_ACCESS_READWRITE, FILE_SHARE_NONE, 0);
  EXPECT_NE(file.GetDescriptor(), again.GetDescriptor());
  EXPECT_EQ(dir.File("f"), Str(again.GetFilePath()));
}

TEST(SysFileOpen, WideNamesOpenUnderTheirSystemName) {
  ScratchDir dir;
  const std::string base = dir.path() + "/";
  const wstringEx wide((std::wstring(base.begin(), base.end()) + L"caf\u00e9.txt").c_str());
  stringEx sysPath;
  // Where the wide name has no exact system form, Open is expected to refuse it with code 4.
  if (!Kelu::ConvWStrToSysStrExact(sysPath, wide, nullptr)) {
    // The system encoding has no e acute: refused (WideFileNames tests this
    // under every locale).
    const Failure f = Catch<sysfileExp>(
        [&] { CSysFile().Open(wide, FILE_ACCESS_WRITE, FILE_CREATE, 0, 0666, 0); });
    EXPECT_EQ(4, f.code);
    return;
  }
  const std::string path = Str(sysPath);
  CSysFile file, given;
  EXPECT_NO_THROW(file.Open(wide, FILE_ACCESS_WRITE, FILE_CREATE, 0, 0666, 0));
  EXPECT_EQ(path, Str(file.GetFilePath()));
  EXPECT_EQ("", ReadFile(path)) << "created under the converted name";
  EXPECT_NO_THROW(given.OpenAsGiven(wide, FILE_ACCESS_READ, 0, 0, 0666, 0));
  EXPECT_EQ(path, Str(given.GetFilePath()));
}

// close(2) that closes but reports an I/O error, as a failing device does.
int CloseWithIoError(int fd) {
  // Really closes the descriptor before reporting EIO, so no descriptor is left open between
  // cases.
  close(fd);
  errno = EIO;
  return -1;
}

// A close failure is thrown with code 6 from the destructor, and from Close, which still resets
// the descriptor to -1. When the destructor runs during unwinding, the close failure is dropped
// and the first exception, code 99, reaches the caller.
TEST(SysFileOpen, CloseFailureIsThrownUnlessAnotherExceptionPropagates) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "x");
  ScopedSeam<int (*)(int)> seam(Kelu::GetFilePosixCalls().close, CloseWithIoError);
  const std::string expect =
      "CSysFile::__Close - error close file descriptor\n  sys error  = " + std::to_string(EIO) +
      "\n  error desc = io error occurred";

  Failure f = Catch<sysfileExp>([&] {
    CSysFile file;
    OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  });
  EXPECT_EQ(6, f.code);
  EXPECT_EQ(expect, f.message);

  CSysFile file;
  OpenFile(file, dir.File("f"), FILE_ACCESS_READ, 0, 0);
  f = Catch<sysfileExp>([&] { file.Close(); });
  EXPECT_EQ(expect, f.message);
  EXPECT_EQ(-1, file.GetDescriptor());

  // During unwinding the close failure is dropped and the first failure wins.
  f = Catch<sysfileExp>([&] {
    CSysFile unwinding;
    OpenFile(unwinding, dir.File("f"), FILE_ACCESS_READ, 0, 0);
    // Starts unwinding while the file is open, so its destructor meets the failing close during
    // unwinding.
    throw sysfileExp(stringEx("first"), 99);
  });
  EXPECT_EQ(99, f.code);
}

}  // namespace
