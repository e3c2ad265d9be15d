// File names holding a NUL name no file: every narrow opening operation of the
// file component (and the wide one that took such a name through a C string)
// refuses them with its own exception, and the file named by the part before
// the NUL, which the system would have been handed, is left as it was.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/snapshot.h"
#include "file/cfile.h"
#include "file/file_test_util.h"
#include "file/mapping.h"
#include "file/pipe.h"
#include "file/sysfile.h"

namespace {

using Kelu::CCFile;
using Kelu::CFileMapping;
using Kelu::CPipe;
using Kelu::CSysFile;
using Kelu::cfileExp;
using Kelu::fmppExp;
using Kelu::klExp;
using Kelu::stringEx;
using Kelu::sysfileExp;
using Kelu::wstringEx;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::S;
using kelu_test::ScratchDir;
using kelu_test::Str;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

struct EntryPoint {
  const char* where;
  int code;
  std::function<Failure(const std::string&)> open;
};

template <class E, class F>
std::function<Failure(const std::string&)> Refused(F open) {
  return [open](const std::string& path) { return Catch<E>([&] { open(path); }); };
}

TEST(FileNames, HoldingANulAreRefusedAndTheFileBeforeTheNulIsLeftAlone) {
  ScratchDir dir;
  WriteFile(dir.File("caf"), "keep");
  const EntryPoint kEntryPoints[] = {
      {"CSysFile::Open", 4, Refused<sysfileExp>([](const std::string& path) {
         CSysFile file;
         file.Open(S(path), FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE, 0666, 0);
       })},
      {"CSysFile::OpenAsGiven", 4, Refused<sysfileExp>([](const std::string& path) {
         CSysFile file;
         file.OpenAsGiven(S(path), FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE, 0666,
                          0);
       })},
      {"CSysFile::Open", 4, Refused<sysfileExp>([](const std::string& path) {
         CPipe end;
         end.Open(S(path), FILE_ACCESS_READWRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE, 0666, 0);
       })},
      {"CCFile::Open", 4,
       Refused<cfileExp>([](const std::string& path) { CCFile().Open(S(path), stringEx("w")); })},
      {"CCFile::Open", 4, Refused<cfileExp>([](const std::string& path) {
         CCFile().Open(kelu_test::W(std::wstring(path.begin(), path.end())), wstringEx(L"w"));
       })},
      {"CCFile::OpenNoFollow", 4, Refused<cfileExp>([](const std::string& path) {
         CCFile().OpenNoFollow(S(path), stringEx("w"));
       })},
      {"CFileMapping::CFileMapping", 25, Refused<fmppExp>([](const std::string& path) {
         CFileMapping mapping(S(path), FILE_MAP_READWRITE);
       })},
  };
  const std::string kNames[] = {
      dir.File("caf") + std::string(1, '\0') + "x",
      dir.File("caf") + std::string(1, '\0'),
  };
  const std::string before = kelu_test::TreeSnapshot(dir.path());
  for (const std::string& name : kNames) {
    for (const EntryPoint& e : kEntryPoints) {
      SCOPED_TRACE(std::string(e.where) + " on a name of " + std::to_string(name.size()) +
                   " bytes");
      Failure failure;
      errno = 0;
      try {
        failure = e.open(name);
      } catch (const klExp& other) {
        ADD_FAILURE() << "another exception: " << Str(other.message);
      }
      EXPECT_TRUE(failure.thrown) << "the name was passed on";
      EXPECT_EQ(e.code, failure.code);
      EXPECT_EQ(EINVAL, errno);
      EXPECT_EQ(0u, failure.message.find(std::string(e.where) + " - ")) << failure.message;
      EXPECT_NE(std::string::npos, failure.message.find("the name holds a NUL character"))
          << failure.message;
      // The message shows the whole name, the NUL written out.
      EXPECT_NE(std::string::npos, failure.message.find("caf\\0")) << failure.message;
      EXPECT_EQ(std::string::npos, failure.message.find('\0')) << failure.message;
      EXPECT_EQ(before, kelu_test::TreeSnapshot(dir.path())) << "another file was touched";
    }
  }
}

TEST(FileNames, HoldingANulNeverCostTheHeldFileOfAnOpen) {
  // A refused open keeps what the object held, as a refused wide name does.
  ScratchDir dir;
  WriteFile(dir.File("held"), "held");
  CSysFile file;
  file.Open(S(dir.File("held")), FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_NONE, 0666, 0);
  const int64_t fd = file.GetDescriptor();
  const Failure failure = Catch<sysfileExp>([&] {
    file.Open(S(dir.File("held") + std::string(1, '\0')), FILE_ACCESS_READ, FILE_OPEN_EXISTING,
              FILE_SHARE_NONE, 0666, 0);
  });
  EXPECT_TRUE(failure.thrown);
  EXPECT_EQ(fd, file.GetDescriptor());
}

}  // namespace
