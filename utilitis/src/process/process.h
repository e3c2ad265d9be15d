// CProcess, the library's handle to one process (its own or another, named by
// process id), and the free functions of the process component: priority
// classes and scheduling parameters, signalling and the existence test.
//
// Copies of a handle share one pid storage and an atomic owner count; the last
// owner to let go releases the pid's registration in the child exit table
// (process/exittbl.h). Handles of children started through the library are
// registered there, so that waits and exit codes agree whichever side reaped
// the child. The first use of a handle installs a SIGCHLD handler that reaps
// those registered children as they end, and no other child: a child that
// the program starts itself (fork, popen, system) keeps its status for the
// program's own waitpid or pclose. No thread's signal mask is changed; where
// the program blocks SIGCHLD on every thread, the waits reap their children
// and the next child's start reaps those nobody waited for. A process that
// ends does not empty its handles. Once a registered child has ended, the
// members that would act on its id (signals, scheduling, the /proc readers)
// fail as for a process that no longer exists: the system may have given the
// id to another process.
//
// Priority classes, a scale of seven shared with the thread priority levels:
//   0 idle, 1 low, 2 below normal, 3 normal, 4 above normal, 5 high, 6 realtime
// SetPriority applies one through the scheduling policy's static priority and
// the nice value (0: 20, 1: 10, 2: 5, 3: 0, 4: -5, 5: -10, 6: -20, any other
// value: 0). On Linux the nice value and the scheduling parameters of a pid
// belong to the one thread whose id is the pid, the main thread: right for a
// single-threaded program; threads started later inherit them.
//
// Failures are procExp; a member that finds its handle empty throws code 1
// "CProcess::<member> - invalid object".
//
// Thread-safety: copies of one handle may be made and released on different
// threads; one CProcess object is used by one thread at a time.
//
//   CProcess self;                                 // the calling process
//   self.SetPriority(StrToPriorityClass("idle"));  // nice 20 (Linux: 19)
#ifndef KELU_PROCESS_PROCESS_H_
#define KELU_PROCESS_PROCESS_H_

#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "thread/cpumask.h"
#include "time/time.h"

namespace Kelu {

class CPipe;

// One process found by a process search.
struct PROC_ENTRY {
  int pid;
  stringEx path;  // absolute path of its executable
};

class CProcess {
 public:
  // A handle to the calling process; it makes no exit-table entry.
  CProcess();
  // Shares other's process (one more owner).
  CProcess(const CProcess& other) KL_NOTHROW;
  // Shares other's process after letting go of the held one. Throws procExp 4
  // when that release fails (see the destructor).
  CProcess& operator=(const CProcess& other) KL_THROWS(procExp);
  // Lets go of the process; the last owner releases its exit-table
  // registration. Throws procExp 4 when that fails, unless an exception is
  // already propagating.
  ~CProcess() noexcept(false);

  // -- Identity --------------------------------------------------------------

  // The process id. Throws procExp 1.
  int GetPID() const KL_THROWS(procExp);
  // The system handle of the process, which here is its process id. Throws procExp 1.
  int ToSysHandle() const KL_THROWS(procExp);

  // -- Opening and signals ---------------------------------------------------

  // Lets go of the held process, then holds pid when such a process exists
  // (signal 0; a process the caller may not signal counts as missing) and
  // counts one more handle in pid's exit-table entry, if it has one. Throws
  // procExp 3 when it does not exist, the handle then empty; procExp 4 when
  // the release fails; procExp 34 when the exit table cannot be built.
  void Open(int pid) KL_THROWS(procExp);
  // Sends signal; false only for signal 0 when the process no longer exists.
  // Throws procExp 1, 31.
  bool SendSignal(int signal) KL_THROWS(procExp);
  // Queues signal with value (sigqueue). Throws procExp 1, 31.
  void QueueSignal(int signal, sigval value) KL_THROWS(procExp);
  // Ends the process with SIGKILL. Throws procExp 1, 8.
  void Terminate() KL_THROWS(procExp);
  // Stops the process with SIGTSTP, which it may catch or ignore. Throws procExp 1, 6.
  void SuspendMainThread() KL_THROWS(procExp);
  // Continues a stopped process (SIGCONT). Throws procExp 1, 7.
  void ResumeMainThread() KL_THROWS(procExp);

  // -- Creating children (process/child.h tells the child's set-up) -----------

  // Let go of the held process, start commandLine as a child with PosixFork
  // (process/child.h: split as ParseCmdLine does, an empty argument '' or ""
  // dropped) and hold it; return its process id. The pipe forms wire
  // output (and error) to the child's standard output (and error) and input to
  // its standard input; with two pipes standard error shares the output pipe.
  // The as-user forms switch the child to userName; domain and password are not
  // used here. A child whose set-up fails ends with status 255. Throws procExp
  // 2 (fork), 4 (release), 34 (exit table); the pipe forms also pipeExp.
  //   child.Create(out, in, "echo hello", "", {}, -1, false, false);
  int Create(const stringEx& commandLine, const stringEx& workDir, const std::vector<stringEx>& env,
             int priorityClass, bool suspended, bool detached) KL_THROWS(procExp);
  int Create(CPipe& output, CPipe& input, const stringEx& commandLine, const stringEx& workDir,
             const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  int Create(CPipe& output, CPipe& error, CPipe& input, const stringEx& commandLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool detached) KL_THROWS(fileExp, procExp);
  int Create(const stringEx& userName, const stringEx& domain, const stringEx& password,
             const stringEx& commandLine, const stringEx& workDir, const std::vector<stringEx>& env,
             int priorityClass, bool suspended, bool detached) KL_THROWS(procExp);
  int Create(const stringEx& userName, const stringEx& domain, const stringEx& password,
             CPipe& output, CPipe& input, const stringEx& commandLine, const stringEx& workDir,
             const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  int Create(const stringEx& userName, const stringEx& domain, const stringEx& password,
             CPipe& output, CPipe& error, CPipe& input, const stringEx& commandLine,
             const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
             bool suspended, bool detached) KL_THROWS(fileExp, procExp);
  // A text holding a NUL is refused with procExp 2 before anything is done,
  // as PosixFork refuses it.
  // The same with wide texts. A text without an exact system form
  // (ConvWStrToSysStrExact) is refused with procExp 2 and the reason before
  // anything is done, so no other program, directory, variable or user takes
  // its place.
  int Create(const wstringEx& commandLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(procExp);
  int Create(CPipe& output, CPipe& input, const wstringEx& commandLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  int Create(CPipe& output, CPipe& error, CPipe& input, const wstringEx& commandLine,
             const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
             bool suspended, bool detached) KL_THROWS(fileExp, procExp);
  int Create(const wstringEx& userName, const wstringEx& domain, const wstringEx& password,
             const wstringEx& commandLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(procExp);
  int Create(const wstringEx& userName, const wstringEx& domain, const wstringEx& password,
             CPipe& output, CPipe& input, const wstringEx& commandLine, const wstringEx& workDir,
             const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  int Create(const wstringEx& userName, const wstringEx& domain, const wstringEx& password,
             CPipe& output, CPipe& error, CPipe& input, const wstringEx& commandLine,
             const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
             bool suspended, bool detached) KL_THROWS(fileExp, procExp);

  // -- Waiting and exit codes ------------------------------------------------

  // True when the process has ended: answered from the exit table when it
  // holds the status, else by waitpid without waiting. A process that is not a
  // child of this one is asked with signal 0 (a child that ended but is not
  // yet reaped by its parent counts as running); the calling process itself
  // answers true. Throws procExp 1, 30, 34.
  bool TryWait() KL_THROWS(procExp);
  // Waits without time limit until the process has ended (a process that is
  // not a child of this one is polled every 10 ms); true. Throws procExp 1, 30, 34.
  bool Wait() KL_THROWS(procExp);
  // TryWait every 10 ms until it answers true (then true) or timeoutMs have
  // passed (then false); asks at least once. Throws procExp 1, 30, 34.
  bool Wait(uint32_t timeoutMs) KL_THROWS(procExp);
  // True at once: every process here is ready once it exists; the arguments
  // are not used. Throws procExp 1.
  bool WaitForReady() KL_THROWS(procExp);
  bool WaitForReady(uint32_t timeoutMs) KL_THROWS(procExp);
  bool WaitForReady(uint32_t timeoutMs, uint32_t pollMs) KL_THROWS(procExp);
  // The status recorded for the ended child: its exit value, or the signal
  // that ended it (plus 128 with a core image). It never waits: wait first.
  // Throws procExp 1; 15 when the exit table holds no status for the process
  // (still running, or not a child started through the library); 34.
  int GetExitCode() const KL_THROWS(procExp);

  // -- Times, memory use, limits and identity --------------------------------

  // Fills each non-null pointer: the start time, the user-mode and kernel-mode
  // times used, and exit = 0; with all four null nothing is read. Throws
  // procExp 1; 26 wrapping the /proc reader's failure (a process that is gone).
  void GetTimes(CTime* creation, CTime* exit, CTimeSpan* kernel, CTimeSpan* user)
      KL_THROWS(procExp);
  // The peak and current virtual size in bytes (0 for a figure the status file
  // lacks). Throws procExp 1; 19 wrapping the /proc reader's failure.
  void GetMemUsage(uint64_t& peak, uint64_t& size) KL_THROWS(procExp);
  // No effect here. Throws procExp 1.
  void ShrinkMemUsage() KL_THROWS(procExp);
  // The address-space (RLIMIT_AS) and open-descriptor (RLIMIT_NOFILE) limits
  // of the calling process, soft and hard; SIZE_MAX stands for no limit both
  // ways. A handle to another process is refused. Throws procExp 1; 18, 20,
  // 28, 29 (get and set of each).
  void GetMemSizeLimits(uint64_t& soft, uint64_t& hard) KL_THROWS(procExp);
  void SetMemSizeLimits(uint64_t soft, uint64_t hard) KL_THROWS(procExp);
  void GetFileOpenLimits(uint64_t& soft, uint64_t& hard) KL_THROWS(procExp);
  void SetFileOpenLimits(uint64_t soft, uint64_t hard) KL_THROWS(procExp);
  // The name of the user running the calling process: the login name, else
  // the account of the real user id. Throws procExp 25.
  static stringEx GetCurrentUserName() KL_THROWS(procExp);

  // -- Modules and images (read from /proc) ----------------------------------

  // Appends the distinct paths of the files mapped into the process, in
  // ascending byte order; returns how many. Throws procExp 1, 24.
  int EnumAllModules(std::vector<stringEx>& modules) KL_THROWS(procExp);
  // The path of the file whose mapped region holds address (start <= address
  // < end), or starts at base. Throws procExp 1; 17 when none does or the map
  // cannot be read.
  stringEx GetModuleFilePathByAny(const void* address) KL_THROWS(procExp);
  stringEx GetModuleFilePathByBase(const void* base) KL_THROWS(procExp);
  // The absolute path of the process's executable. Throws procExp 1; 17.
  stringEx GetBinFilePath() KL_THROWS(procExp);
  // Appends the module paths that match pattern whole ('?' one byte, '*' any
  // run); returns how many. Throws procExp 1, 24.
  int FindModulesByWildcard(std::vector<stringEx>& out, const stringEx& pattern, bool ignoreCase)
      KL_THROWS(procExp);
  // Appends the module paths in which the regular expression pattern
  // (extended, newline-sensitive; backslash shorthands expanded with expand)
  // finds a match anywhere; returns how many. A pattern that does not compile
  // finds nothing. Throws procExp 1, 24.
  int FindModulesByRegex(std::vector<stringEx>& out, const stringEx& pattern, bool expand,
                         bool ignoreCase) KL_THROWS(procExp);

  // Appends the id of every process in /proc; returns how many. Throws procExp 23.
  static int EnumAllProc(std::vector<int>& pids) KL_THROWS(procExp);
  // Appends {pid, image path} of every process whose image path matches
  // pattern whole; processes that cannot be read are skipped. Returns how
  // many. Throws procExp 23.
  static int FindProcByWildcard(std::vector<PROC_ENTRY>& out, const stringEx& pattern,
                                bool ignoreCase) KL_THROWS(procExp);
  // The same for image paths in which the regular expression pattern finds a
  // match, as FindModulesByRegex tests module paths.
  static int FindProcByRegex(std::vector<PROC_ENTRY>& out, const stringEx& pattern, bool expand,
                             bool ignoreCase) KL_THROWS(procExp);

  // -- Priority, scheduling and processors -----------------------------------

  // Applies a priority class: the current policy is set again with the class's
  // static priority (real-time policies) or 0 (all others), then the nice
  // value of the class; a nice value the system refuses is left as it was,
  // silently. Throws procExp 1, 9, 10.
  void SetPriority(int priorityClass) KL_THROWS(procExp);
  // The current priority class: from the static priority under a real-time
  // policy, else from the nice value (19 and 20: 0; 10-18: 1; 5-9: 2; -4-4: 3;
  // -9--5: 4; -19--10: 5; -20: 6). Throws procExp 1, 9.
  int GetPriority() const KL_THROWS(procExp);
  // Changes the scheduling policy, keeping the priority class. Throws procExp 1, 9, 10.
  void SetSchdPolicy(int policy) KL_THROWS(procExp);
  // The scheduling policy (SCHED_OTHER, SCHED_FIFO, ...). Throws procExp 1, 9.
  int GetSchdPolicy() const KL_THROWS(procExp);
  // No effect here. Throws procExp 1.
  void SetDynamicBoost(bool enable) KL_THROWS(procExp);
  // Always true. Throws procExp 1.
  bool GetDynamicBoost() const KL_THROWS(procExp);
  // Both masks receive the processors present (0 to GetCpuCount() - 1): every
  // process is reported as able to run on all of them. Throws procExp 1.
  void GetCpuAffinity(CCpuMask& processMask, CCpuMask& systemMask) const KL_THROWS(procExp);
  // With fit, makes mask fit the processors present: an empty mask becomes
  // all of them, any other loses the absent ones; nothing is applied to the
  // process. Without fit, nothing happens. Throws procExp 1.
  void SetCpuAffinity(CCpuMask& mask, bool fit) KL_THROWS(procExp);

  // -- Internal ----------------------------------------------------------------

  // What a handle holds: the process id and, for a child registered in the
  // exit table, the serial of its registration (0: none).
  struct PID_STORAGE {
    int pid;
    uint64_t serial;
  };

  // Holds pid in fresh storage after letting go of the held process; it
  // registers nothing, but takes over the current exit-table registration of
  // pid, if any (child creation has registered the child already). Throws
  // procExp 4 when the release fails.
  void __SetPid(int pid);
  // The last owner's release of a pid storage (null: nothing): one handle
  // fewer in its exit-table registration, then the storage is freed. Throws
  // procExp 4 when the table fails, unless an exception is already propagating.
  static void __CloseProcess(PID_STORAGE* pid) KL_THROWS(procExp);

 private:
  // The held pid; throws procExp 1 naming member when the handle is empty.
  int __Pid(const char* member) const KL_THROWS(procExp);
  // The held storage; throws procExp 1 naming member when the handle is empty.
  const PID_STORAGE& __Storage(const char* member) const KL_THROWS(procExp);
  // Holds pid with its registration serial in fresh storage after letting go
  // of the held process.
  void __Hold(int pid, uint64_t serial) KL_THROWS(procExp);
  // Empties the handle, releasing its share of the storage.
  void __Release() KL_THROWS(procExp);
  // One owner fewer of (pid, count); the last one frees both.
  static void __ReleaseShare(PID_STORAGE* pid, std::atomic<int64_t>* count) KL_THROWS(procExp);
  // Throws member's refusal (procExp code) unless the handle holds the calling process.
  void __CheckSelf(const char* member, const char* what, bool set, int code) const
      KL_THROWS(procExp);
  // Every Create: release, start the child, hold it.
  int __Create(const stringEx& userName, CPipe* output, CPipe* error, CPipe* input,
               const stringEx& commandLine, const stringEx& workDir,
               const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  int __Create(const wstringEx& userName, CPipe* output, CPipe* error, CPipe* input,
               const wstringEx& commandLine, const wstringEx& workDir,
               const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached)
      KL_THROWS(fileExp, procExp);
  // TryWait (block false) and Wait (block true).
  bool __Wait(const char* member, bool block) KL_THROWS(procExp);

  // The process, or null for an empty handle.
  PID_STORAGE* pid_;
  // Owners of pid_; null exactly when pid_ is.
  std::atomic<int64_t>* count_;
};

// -- Priority classes and scheduling parameters ------------------------------

// The priority class a name begins with, ignoring the case of ASCII letters
// (in every locale) and leading whitespace: "idle" 0, "low" 1, "below" 2,
// "above" 4, "high" 5, "realtime" 6, else 3 (as PriorityLevelFromName).
//   StrToPriorityClass("  HIGH") == 5; StrToPriorityClass("BelowNormal") == 2
int StrToPriorityClass(const stringEx& name);

// The process's scheduling policy and priority class (3 under every policy but
// SCHED_FIFO and SCHED_RR, whose static priority maps onto 0-6 over the
// policy's range). Throws procExp 9.
void GetSchedParam(int pid, int& policy, int& priorityClass) KL_THROWS(procExp);

// Sets the process's policy with the static priority of the class: under
// SCHED_FIFO and SCHED_RR the range's maximum for 6, else min + class x
// ((max - min) / 6); under every other policy 0. Throws procExp 10.
void SetSchedParam(int pid, int policy, int priorityClass) KL_THROWS(procExp);

// ParseCpuList (thread/cpumask.h) of text into mask.
bool StrToCpuAffinity(const stringEx& text, CCpuMask& mask);

// -- Limits, modules and system figures ---------------------------------------

// setrlimit(resource, {soft, hard}), resource a host RLIMIT_* value; SIZE_MAX
// stands for no limit. Throws procExp errorCode.
void SetResLimit(int resource, uint64_t soft, uint64_t hard, int errorCode) KL_THROWS(procExp);
// getrlimit(resource) into soft and hard, no limit as SIZE_MAX. Throws procExp errorCode.
void GetResLimit(int resource, uint64_t& soft, uint64_t& hard, int errorCode) KL_THROWS(procExp);

// The path of the module (program or shared library) holding the code that
// calls it. Throws procExp 17.
stringEx GetCallerModuleFilePath() KL_THROWS(procExp);

// The system's cumulative CPU times in microseconds: user (with nice), kernel
// (with interrupts) and idle; each null pointer is skipped. 0 when they cannot
// be read. Approximate here (platform/procfs.h).
void GetSysCpuTimes(int64_t* user, int64_t* kernel, int64_t* idle) KL_NOTHROW;
// The system's memory figures in bytes: total and available physical memory,
// total and available virtual memory (physical plus swap here); each null
// pointer is skipped, -1 for a figure that cannot be read. Approximate here.
void GetSysMemStatus(int64_t* totalPhysical, int64_t* availablePhysical, int64_t* totalVirtual,
                     int64_t* availableVirtual) KL_NOTHROW;

// -- Signals ------------------------------------------------------------------

// Whether a process with the id exists and the caller may signal it.
bool IsProcessExist(int pid);

}  // namespace Kelu

#endif  // KELU_PROCESS_PROCESS_H_
