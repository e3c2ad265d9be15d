// Times, memory use, resource limits and the user name.
#include <errno.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/procfs.h"
#include "process/internal/heldpid.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "process/procread.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// The text SysError adds for each errno that a failed getrlimit can report.
const ErrPhrase kGetLimitPhrases[] = {
    {EPERM, "permission denied"},
    {EINVAL, "invalid resource type"},
};
// The same for setrlimit; EINVAL also covers a soft limit above the hard one.
const ErrPhrase kSetLimitPhrases[] = {
    {EPERM, "permission denied"},
    {EINVAL, "invalid resource type, or current usage is already higher than the limit"},
};
const ErrPhrase kUserPhrases[] = {
    {EMFILE, "too many file descriptors currently open in the process"},
    {ENFILE, "too many file descriptors currently opened"},
    {EIO, "an i/o error has occured"},
};

// Infinity on either side is SIZE_MAX for callers: RLIM_INFINITY reads as SIZE_MAX, SIZE_MAX is
// written as RLIM_INFINITY, and any other value passes unchanged.
uint64_t FromRlim(rlim_t value) { return value == RLIM_INFINITY ? SIZE_MAX : value; }
rlim_t ToRlim(uint64_t value) { return value == SIZE_MAX ? RLIM_INFINITY : value; }

// Reads "<seconds>,<microseconds>" as microseconds; a missing part reads as 0.
int64_t ReadSecondsMicros(const stringEx& field) {
  // For "12,345" the comma is at 2, so the seconds are the two characters "12" and the micros 345,
  // giving 12000345; for "12" the comma is npos, so all of it is seconds and micros is 0.
  const size_t comma = field.find(',');
  const uint64_t seconds = field.to_ulong(0, comma, 10);
  const uint64_t micros = comma == stringEx::npos ? 0 : field.to_ulong(comma + 1);
  return static_cast<int64_t>(seconds * 1000000 + micros);
}

// The number after the first label in text, up to its line feed, times 1024.
uint64_t ReadKiB(const stringEx& text, const char* label) {
  // The text between the label and the next line feed, or the end, is read as a decimal count of
  // KiB: 2048 gives 2097152 bytes. No label gives 0.
  const size_t at = text.find(label);
  if (at == stringEx::npos) return 0;
  const size_t from = at + strlen(label);
  const size_t nl = text.find('\n', from);
  return static_cast<uint64_t>(
             text.to_ulong(from, nl == stringEx::npos ? stringEx::npos : nl - from, 10)) *
         1024;
}

}  // namespace

void SetResLimit(int resource, uint64_t soft, uint64_t hard, int errorCode) KL_THROWS(procExp) {
  const struct rlimit limit = {ToRlim(soft), ToRlim(hard)};
  if (GetProcessPosixCalls().setrlimit(resource, &limit) == 0) return;
  // errno is copied first, since building the message may change it.
  const int err = errno;
  throw procExp(CErrMsg("SetResLimit", "failed set resource limit")
                    .Field("res type", resource)
                    .Field("soft limit", soft)
                    .Field("hard limit", hard)
                    .SysError(err, kSetLimitPhrases)
                    .Text(),
                errorCode);
}

void GetResLimit(int resource, uint64_t& soft, uint64_t& hard, int errorCode) KL_THROWS(procExp) {
  struct rlimit limit;
  // soft and hard are written only on success; on failure they keep their values.
  if (GetProcessPosixCalls().getrlimit(resource, &limit) == 0) {
    soft = FromRlim(limit.rlim_cur);
    hard = FromRlim(limit.rlim_max);
    return;
  }
  const int err = errno;
  throw procExp(CErrMsg("GetResLimit", "failed get resource limit")
                    .Field("res type", resource)
                    .SysError(err, kGetLimitPhrases)
                    .Text(),
                errorCode);
}

// POSIX reads and sets these limits only for the caller, so the held pid must be the caller's own;
// otherwise procExp with code is thrown, and set chooses between the setting and reading wording.
void CProcess::__CheckSelf(const char* member, const char* what, bool set, int code) const
    KL_THROWS(procExp) {
  const int pid = __Pid(member);
  const int self = PosixGetPid();
  if (pid == self) return;
  throw procExp(
      CErrMsg(stringEx("CProcess::").append(member), stringEx(what))
          .Label("  calling pid  = ", self)
          .Label("  proc obj pid = ", pid)
          .Label("  error desc   = ", set ? "posix only support setup the process' self options"
                                          : "posix only support retrive the process' self info")
          .Text(),
      code);
}

void CProcess::GetMemSizeLimits(uint64_t& soft, uint64_t& hard) KL_THROWS(procExp) {
  // The self check comes first, so another process's handle fails with 18 before getrlimit runs.
  __CheckSelf("GetMemSizeLimits", "failed getting process' working size", false, 18);
  // RLIMIT_AS bounds the address space, so both values are bytes.
  GetResLimit(RLIMIT_AS, soft, hard, 18);
}

void CProcess::SetMemSizeLimits(uint64_t soft, uint64_t hard) KL_THROWS(procExp) {
  __CheckSelf("SetMemSizeLimits", "failed setting process' working size", true, 20);
  SetResLimit(RLIMIT_AS, soft, hard, 20);
}

void CProcess::GetFileOpenLimits(uint64_t& soft, uint64_t& hard) KL_THROWS(procExp) {
  __CheckSelf("GetFileOpenLimits", "failed getting process' fd limits", false, 28);
  GetResLimit(RLIMIT_NOFILE, soft, hard, 28);
}

void CProcess::SetFileOpenLimits(uint64_t soft, uint64_t hard) KL_THROWS(procExp) {
  __CheckSelf("SetFileOpenLimits", "failed setting process' fd limits", true, 29);
  SetResLimit(RLIMIT_NOFILE, soft, hard, 29);
}

void CProcess::GetTimes(CTime* creation, CTime* exit, CTimeSpan* kernel, CTimeSpan* user)
    KL_THROWS(procExp) {
  const PID_STORAGE& held = __Storage("GetTimes");
  if (creation == nullptr && exit == nullptr && kernel == nullptr && user == nullptr) return;
  try {
    // The one-line status: start time in field 7, user and system time in 8 and 9.
    stringEx stat;
    // A registered child that has ended throws code 26 instead of reading a stat file whose id may
    // now name another process.
    internal::ActOnProcess(
        held, [&](int pid) { ReadProcFile(stat, ProcPidPath(pid, PROC_STAT), 512); },
        [](int pid) { throw procExp(internal::EndedChildText(pid), 26); });
    // The start time in the stat line counts clock ticks since boot; the boot time and tick rate
    // are passed on so the synthesized status can give it as a time.
    stringEx sysStat;
    ReadProcFile(sysStat, ProcRootPath("stat"), 4096);
    int64_t bootTime = 0;
    ParseBootTime(sysStat, bootTime);
    stringEx status;
    SynthesizeProcStatus(stat, bootTime, GetClockTicks(), status);
    const stringEx blank(stringEx::ATTACH, " ");
    if (creation != nullptr) *creation = CTime(ReadSecondsMicros(status.get_field_view(blank, 7)));
    if (user != nullptr) *user = CTimeSpan(ReadSecondsMicros(status.get_field_view(blank, 8)));
    if (kernel != nullptr) *kernel = CTimeSpan(ReadSecondsMicros(status.get_field_view(blank, 9)));
    // No exit time is read; exit is always given as time 0.
    if (exit != nullptr) *exit = CTime(0);
  } catch (const klExp& e) {
    // Any klExp from the reads and parsing becomes the inner message of a procExp with code 26.
    throw procExp(CErrMsg("CProcess::GetTimes", "failed retrive process times").Inner(e).Text(),
                  26);
  }
}

void CProcess::GetMemUsage(uint64_t& peak, uint64_t& size) KL_THROWS(procExp) {
  const PID_STORAGE& held = __Storage("GetMemUsage");
  try {
    stringEx status;
    internal::ActOnProcess(
        held, [&](int pid) { ReadProcFile(status, ProcPidPath(pid, PROC_STATUS), 1024); },
        [](int pid) { throw procExp(internal::EndedChildText(pid), 19); });
    peak = ReadKiB(status, "VmPeak:");
    size = ReadKiB(status, "VmSize:");
  } catch (const klExp& e) {
    throw procExp(
        CErrMsg("CProcess::GetMemUsage", "failed retrive the process' memory usage status")
            .Inner(e)
            .Text(),
        19);
  }
}

// Only the handle is checked through __Pid; memory is not touched.
void CProcess::ShrinkMemUsage() KL_THROWS(procExp) { __Pid("ShrinkMemUsage"); }

stringEx CProcess::GetCurrentUserName() KL_THROWS(procExp) {
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  // 65 bytes to start; each ERANGE grows it to twice plus one: 65, 131, 263 and so on.
  std::vector<char> buffer(65);
  for (;;) {
    int result = sys.getlogin_r(buffer.data(), buffer.size());
    if (result == 0) return stringEx(buffer.data());
    if (result == ERANGE) {
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    // Any other getlogin_r failure falls back to the account of the real user id.
    struct passwd entry;
    struct passwd* found = nullptr;
    // The look-up is repeated with the same buffer while a signal interrupts it.
    do {
      result = sys.getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    } while (result == EINTR);
    if (result == 0 && found != nullptr) return stringEx(entry.pw_name);
    // Growth stops once the buffer reaches 16 MiB (1 << 24); the continue restarts at getlogin_r,
    // which is tried again with the larger buffer too.
    if (result == ERANGE && buffer.size() < (size_t(1) << 24)) {
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    // No account for the user id: the lookup answers 0 without an entry.
    if (result == 0) result = ENOENT;
    throw procExp(CErrMsg("CProcess::GetCurrentUserName", "failed retrive user infomation")
                      .Field("process id", PosixGetPid())
                      .SysError(result, kUserPhrases)
                      .Text(),
                  25);
  }
}

}  // namespace Kelu
