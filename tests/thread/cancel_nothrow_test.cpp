// Threads whose cancellation is pending when they call a library function
// that lets nothing out (the conversions a first path conversion reaches, a
// line-break probe, a row writer's destructor while another exception
// unwinds): the request waits for the thread's next cancellation point, the
// thread ends cancelled there, and the process goes on. Each case runs in a
// forked child, many fresh threads each, so that a process ended by an
// unwinding that met such a function fails the case, not the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TextConv/convfuncs.h"
#include "TextConv/sysconv.h"
#include "common/fresh.h"
#include "data/genericobj.h"
#include "file/sysfile.h"
#include "misc/sysutil.h"
#include "registry/rowcodec.h"
#include "string/sharedhandle.h"

namespace {

using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::stringEx;
using Kelu::wstringEx;

struct Case {
  const char* name;
  // On a fresh thread, which asks for its own cancellation (RequestHere)
  // before the call under test; dir is a scratch directory.
  std::function<void(const std::string& dir)> op;
};

void RequestHere() { pthread_cancel(pthread_self()); }

// The case runs; the thread's next cancellation point follows.
struct ThreadRun {
  const Case* c;
  const std::string* dir;
};

void* RunPending(void* arg) {
  const ThreadRun& run = *static_cast<ThreadRun*>(arg);
  run.c->op(*run.dir);
  pthread_testcancel();
  return nullptr;
}

// In a forked child: runs c on fresh threads; 0 when every one ended
// cancelled.
int RunOnFreshThreads(const Case& c, const std::string& dir, int threads) {
  for (int i = 0; i < threads; ++i) {
    ThreadRun run{&c, &dir};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunPending, &run) != 0) return 2;
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) {
      fprintf(stderr, "%s: thread %d did not end cancelled\n", c.name, i);
      return 1;
    }
  }
  return 0;
}

std::string MakeFile(const std::string& dir, const char* name, const char* text) {
  const std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fputs(text, f);
    fclose(f);
  }
  return path;
}

void OpenFile(CSysFile& file, const std::string& path, int access) {
  file.Open(stringEx(path.c_str()), access, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0644,
            0);
}

// A FIFO at dir, open for reading (not waiting) so that a writer may open
// it; the reading descriptor is left open for the child's life.
std::string OpenFifo(const std::string& dir) {
  const std::string path = dir + "/fifo";
  mkfifo(path.c_str(), 0600);
  open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  return path;
}

TEST(CancelPending, FunctionsThatLetNothingOutLeaveTheRequestToTheNextPoint) {
  const Case cases[] = {
      // A thread's first conversion clones its converters (as the first
      // CSysFile::Open of a path on a thread does).
      {"TStrToSysStr",
       [](const std::string&) {
         RequestHere();
         Kelu::TStrToSysStr(stringEx("name"));
       }},
      {"WStrToSysStr",
       [](const std::string&) {
         RequestHere();
         Kelu::WStrToSysStr(wstringEx(L"n\u00e4me"));
       }},
      {"UTF8StrToWStr",
       [](const std::string&) {
         RequestHere();
         Kelu::UTF8StrToWStr(stringEx("n\xC3\xA4me"));
       }},
      {"CreateTextConv",
       [](const std::string&) {
         RequestHere();
         Kelu::CreateTextConv(0, Kelu::GetSysDefaultEncName());
       }},
      // A probe reads through the source's Read, a cancellation point.
      {"DetectLineBreak",
       [](const std::string& dir) {
         CSysFile file;
         OpenFile(file, MakeFile(dir, "lines", "a\r\nb\r\n"), Kelu::FILE_ACCESS_READ);
         Kelu::CGenericSeekableSource<CSysFile> source(file);
         RequestHere();
         if (Kelu::DetectLineBreak(source, 0) != stringEx("\r\n")) abort();
       }},
      // While another exception unwinds, the destructor writes the pending
      // row to a FIFO, a write that is a cancellation point.
      {"a row writer's destructor",
       [](const std::string& dir) {
         CSysFile fifo;
         OpenFile(fifo, OpenFifo(dir), Kelu::FILE_ACCESS_WRITE);
         try {
           Kelu::CCsvWriter writer;
           writer.Open(CSharedHandle<Kelu::TDataSink>(new Kelu::CGenericSeekableSink<CSysFile>(fifo)),
                       ',', '"', stringEx("\n"), 4096);
           writer.WriteRow({stringEx("a"), stringEx("b")});
           RequestHere();
           throw std::runtime_error("leaving the writer's scope");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const Case& c : cases) {
    char dir[] = "/tmp/kelu-nothrow-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string scratch = dir;
    EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return RunOnFreshThreads(c, scratch, 40); }))
        << c.name;
    EXPECT_EQ(0, system(("rm -rf " + scratch).c_str()));
  }
}

}  // namespace
