// Running a command to its end with its output collected.
#include <errno.h>
#include <poll.h>

#include "process/child.h"
#include "process/process.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// Reads what end has now into out (room made in steps of at least step
// bytes, doubling with the content); false at the end of data.
bool Collect(CPipe& end, byteEx& out, size_t step) KL_THROWS(pipeExp) {
  size_t room = out.size() < step ? step : out.size();
  out.grow(out.size() + room);
  room = out.capacity() - out.size();
  unsigned char* free = const_cast<unsigned char*>(out.data()) + out.size();
  const int64_t n = SystemPoll(end, free, room, CTimeSpan::ZERO, false);
  if (n == 0) return false;
  if (n > 0) out.set_size(out.size() + static_cast<size_t>(n));
  return true;
}

}  // namespace

int32_t RunCommand(const stringEx& commandLine, byteEx& output, byteEx& errors, bool detached,
                   const stringEx& workDir, int32_t priorityClass, const std::vector<stringEx>& env)
    KL_THROWS(pipeExp, procExp) {
  output.clear();
  errors.clear();
  CProcess child;  // Create lets go of the calling process at once
  CPipe out;
  CPipe err;
  CPipe in;
  child.Create(out, err, in, commandLine, workDir, env, priorityClass, false, detached);
  // The child reads an empty input: it sees its end at once.
  in.Close();
  output.reserve(2048);
  errors.reserve(1024);

  // Both pipes are drained as data arrives, so a child that fills one of them
  // never waits while the other is read.
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    struct pollfd ends[2] = {
        {outOpen ? static_cast<int>(out.GetDescriptor()) : -1, POLLIN, 0},
        {errOpen ? static_cast<int>(err.GetDescriptor()) : -1, POLLIN, 0},
    };
    if (poll(ends, 2, -1) == -1) {
      const int e = errno;
      if (e == EINTR) continue;
      throw pipeExp(CErrMsg("SystemPoll", "failed polling on specified comm port")
                        .SysError(e, nullptr, 0, "error number", "system desc")
                        .Text(),
                    35);
    }
    if (outOpen && ends[0].revents != 0) outOpen = Collect(out, output, 1024);
    if (errOpen && ends[1].revents != 0) errOpen = Collect(err, errors, 4096);
  }
  child.Wait();
  const int32_t code = child.GetExitCode();
  err.Close();
  out.Close();
  return code;
}

}  // namespace Kelu
