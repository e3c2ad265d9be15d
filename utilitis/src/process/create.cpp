// Child creation: the parent prepares every text, vector and account figure
// the child needs, starts the child, and reads the child's report; the child
// runs its set-up with async-signal-safe calls alone and reports a failed step
// as a few numbers, from which the parent builds and logs the message.
//
// A child normally starts the way a spawn does: a clone that shares the
// parent's memory on a stack of its own (CLONE_VM | CLONE_VFORK), while the
// starting thread waits until the child has replaced its image or ended. The
// child then reads the prepared set-up and writes nothing of the parent's but
// its report and a scratch argument vector in its own stack mapping. Two kinds
// of child are forked instead: one that stops itself (the starting thread
// would wait for it), and one that switches user (the C library's id calls
// coordinate the process's threads, which a child sharing the parent's memory
// must not take part in). Builds under AddressSanitizer or ThreadSanitizer
// fork every child: their run-time state is per thread and a child sharing
// the parent's memory would write it from under the parent.
//
// A child first closes its copies of the descriptors that hold a sharing
// lock lasting until the last descriptor of its file goes (a CSysFile's; the
// library's own operations end theirs as they close), so that once the start
// returns it holds none of them: those the parent listed, or where the list
// may not be whole, every close-on-exec descriptor (those its image's
// replacement would close). The start counts as under way until then
// (platform/childstarts.h).
#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "log/modulelog.h"
#include "misc/childreap.h"
#include "platform/childstarts.h"
#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"
#include "platform/platforminfo.h"
#include "platform/procfs.h"
#include "process/child.h"
#include "process/exittbl.h"
#include "process/internal/links.h"
#include "process/internal/sched.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "string/errmsg.h"
#include "sync/fastlock.h"

extern char** environ;

namespace Kelu {

namespace {

CErrHndInit errHndInit;

const ErrPhrase kForkPhrases[] = {
    {ENOMEM, "insufficient storage space is available"},
    {EAGAIN,
     "the system lack the necessary resources to create another process or max child limit is "
     "exceeded"},
};
const ErrPhrase kExecPhrases[] = {
    {ENOENT, "pathname does not exists"},
    {E2BIG, "the argument list and / or environment list is too big"},
    {ENOEXEC, "the pathname is not a executable file"},
    {ENOMEM, "insufficient system memory"},
    {EACCES, "permission denied"},
    {ENOTDIR, "a prefix directory within the pathname is not exist"},
    {EINVAL, "the system does not support execution of a file with this format"},
    {ETXTBSY, "the new process image file is currently open for writing by some process"},
    {ELOOP, "a loop exists in symbolic links"},
    {ENAMETOOLONG, "pathname is too long"},
};
const ErrPhrase kLookupPhrases[] = {
    {EMFILE, "too many file descriptors currently open in the process"},
    {ENFILE, "too many file descriptors currently opened"},
    {EIO, "an i/o error has occured"},
};
const ErrPhrase kSetGroupPhrases[] = {
    {EPERM, "permission denied"},
    {EINVAL, "invalid group id"},
};
const ErrPhrase kSetUserPhrases[] = {
    {EPERM, "permission denied"},
    {EINVAL, "invalid user id"},
};
const ErrPhrase kSetGroupsPhrases[] = {
    {EPERM, "permission denied"},
    {EINVAL, "invalid group list"},
};
const ErrPhrase kDupPhrases[] = {
    {EBADF, "invalid file descriptor"},
};

// The search list of a program name when the environment has no PATH.
const char kDefaultPath[] = "/bin:/usr/bin";
const char kShell[] = "/bin/sh";

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

procExp ExecFailure(const char* image, int err) {
  return procExp(CErrMsg("PosixExec", "failed execute new image")
                     .Field("image path", image)
                     .SysError(err, kExecPhrases)
                     .Text(),
                 2);
}

procExp NothingToExecute() {
  return procExp(CErrMsg("PosixExec", "nothing to execute").OneLine(), 2);
}

procExp DupFailure(int from, int to, int err) {
  return procExp(
      CErrMsg("PosixDupAndClose", "failed duplicate and replace the specified file descriptor")
          .Field("fd to dup", from)
          .Field("fd to rep", to)
          .SysError(err, kDupPhrases)
          .Text(),
      2);
}

procExp SetGroupsFailure(const stringEx& user, unsigned gid, int err) {
  return procExp(CErrMsg("SwitchUser", "failed set supplementary groups")
                     .Field("user name", user)
                     .Field("group id", gid)
                     .SysError(err, kSetGroupsPhrases)
                     .Text(),
                 2);
}

procExp SetGidFailure(const stringEx& user, unsigned gid, int err) {
  return procExp(CErrMsg("SwitchUser", "failed set user id")
                     .Field("user name", user)
                     .Field("group id", gid)
                     .SysError(err, kSetGroupPhrases)
                     .Text(),
                 2);
}

procExp SetUidFailure(const stringEx& user, unsigned uid, int err) {
  return procExp(CErrMsg("SwitchUser", "failed set user id")
                     .Field("user name", user)
                     .Field("user id", uid)
                     .SysError(err, kSetUserPhrases)
                     .Text(),
                 2);
}

// ---------------------------------------------------------------------------
// Accounts
// ---------------------------------------------------------------------------

struct ACCOUNT {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups, the account's group among them
};

// Reads userName's account. Throws procExp 2.
void LookupAccount(const stringEx& userName, ACCOUNT& account) KL_THROWS(procExp) {
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  std::vector<char> buffer(257);
  struct passwd entry;
  struct passwd* found = nullptr;
  for (;;) {
    const int result =
        sys.getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (result == 0) break;
    if (result == EINTR) continue;
    if (result == ERANGE && buffer.size() < (size_t(1) << 24)) {
      buffer.resize(buffer.size() * 2 + 1);
      continue;
    }
    throw procExp(CErrMsg("SwitchUser", "failed retrive user infomation")
                      .Field("user name", userName)
                      .SysError(result, kLookupPhrases)
                      .Text(),
                  2);
  }
  if (found == nullptr) {
    throw procExp(CErrMsg("SwitchUser", "failed retrive user infomation")
                      .Field("user name", userName)
                      .Field("error desc", "no such user")
                      .Text(),
                  2);
  }
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  int count = 16;
  for (int attempt = 0; attempt < 8; ++attempt) {
    account.groups.resize(static_cast<size_t>(count));
    int n = count;
    if (sys.getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<size_t>(n));
      return;
    }
    count = n > count ? n : count * 2;
  }
  throw procExp(CErrMsg("SwitchUser", "failed retrive user infomation")
                    .Field("user name", userName)
                    .Field("error desc", "too many supplementary groups")
                    .Text(),
                2);
}

// ---------------------------------------------------------------------------
// Execution plan: the program's candidate paths, its arguments and its
// environment, all prepared before the fork.
// ---------------------------------------------------------------------------

class CExecPlan {
 public:
  // From the program's arguments and the environment env (NAME=value texts).
  CExecPlan(const std::vector<stringEx>& args, std::vector<std::string> env)
      : env_(std::move(env)) {
    for (const stringEx& a : args) args_.emplace_back(a.c_str(), a.size());
    for (std::string& a : args_) argv_.push_back(&a[0]);
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(&e[0]);
    envp_.push_back(nullptr);
    // The shell's argument vector for a file that is no executable image: the
    // file's path goes into slot 1 when it is known.
    shellArgv_.push_back(const_cast<char*>(kShell));
    shellArgv_.push_back(nullptr);
    if (args_.empty()) return;
    for (size_t i = 1; i < args_.size(); ++i) shellArgv_.push_back(argv_[i]);
    shellArgv_.push_back(nullptr);

    const std::string& file = args_[0];
    if (file.find('/') != std::string::npos) {
      candidates_.push_back(file);
    } else if (!file.empty()) {
      std::string path = kDefaultPath;
      for (const std::string& e : env_) {
        if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
      }
      size_t start = 0;
      for (;;) {
        const size_t colon = path.find(':', start);
        std::string dir =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";  // an empty element is the working directory
        candidates_.push_back(dir + "/" + file);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
  }

  bool HasProgram() const { return !args_.empty(); }
  const char* Image() const { return args_.empty() ? "" : args_[0].c_str(); }

  // Slots of the argument vector for the shell (see Run).
  size_t ShellArgvSize() const { return shellArgv_.size(); }
  // Copies that vector, slot 1 still empty, to out (ShellArgvSize() slots).
  void CopyShellArgv(char** out) const {
    for (size_t i = 0; i < shellArgv_.size(); ++i) out[i] = shellArgv_[i];
  }
  // The plan's own copy of that vector, for a process that may write it.
  char** OwnShellArgv() { return shellArgv_.data(); }

  // Replaces the process image; returns the errno of the failure otherwise.
  // shellArgv is a writable copy of the shell's argument vector (see
  // CopyShellArgv); slot 1 receives the path of a file that is no executable
  // image. Async-signal-safe; writes nothing else.
  int Run(char** shellArgv) const {
    ProcessPosixCalls& sys = GetProcessPosixCalls();
    if (candidates_.empty()) return ENOENT;
    bool sawDenied = false;
    int err = ENOENT;
    for (const std::string& candidate : candidates_) {
      sys.execve(candidate.c_str(), argv_.data(), envp_.data());
      err = errno;
      if (err == ENOEXEC) {
        shellArgv[1] = const_cast<char*>(candidate.c_str());
        sys.execve(kShell, shellArgv, envp_.data());
        err = errno;
      }
      if (candidates_.size() == 1) break;
      if (err == EACCES) {
        sawDenied = true;
        continue;
      }
      if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) {
        continue;
      }
      return err;
    }
    return sawDenied && candidates_.size() > 1 ? EACCES : err;
  }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<std::string> candidates_;
  std::vector<char*> shellArgv_;
};

// The process environment with the assignments applied in order: NAME=value
// takes the place of the first variable of that name and drops the others;
// an assignment without '=' removes the variable, as putenv does. Each name
// is looked up once, so the work grows with the texts alone.
std::vector<std::string> BuildEnvironment(const std::vector<stringEx>& assignments) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  if (assignments.empty()) return env;
  // The entries of each name, in order; a removed entry is marked in gone.
  std::unordered_map<std::string, std::vector<size_t>> byName;
  for (size_t i = 0; i < env.size(); ++i) {
    const size_t eq = env[i].find('=');
    if (eq != std::string::npos) byName[env[i].substr(0, eq)].push_back(i);
  }
  std::vector<bool> gone(env.size(), false);
  for (const stringEx& a : assignments) {
    std::string text(a.c_str(), a.size());
    const size_t eq = text.find('=');
    std::vector<size_t>& same = byName[text.substr(0, eq)];
    for (size_t k = eq == std::string::npos ? 0 : 1; k < same.size(); ++k) gone[same[k]] = true;
    if (eq == std::string::npos) {
      same.clear();
    } else if (!same.empty()) {
      env[same[0]] = std::move(text);
      same.resize(1);
    } else {
      same.push_back(env.size());
      env.push_back(std::move(text));
      gone.push_back(false);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < env.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) env[kept] = std::move(env[i]);
    ++kept;
  }
  env.resize(kept);
  return env;
}

std::vector<std::string> CurrentEnvironment() { return BuildEnvironment(std::vector<stringEx>()); }

// ---------------------------------------------------------------------------
// The child's side
// ---------------------------------------------------------------------------

// A failed set-up step as the child reports it.
enum ChildStep : int32_t {
  STEP_SCHED = 1,  // a: the SCHED_FAILURE stage, b: its policy
  STEP_CHDIR,
  STEP_DUP,  // a: from, b: to
  STEP_SUSPEND,
  STEP_LOOKUP,  // the account could not be read (the parent knows why)
  STEP_GROUPS,
  STEP_SETGID,
  STEP_SETUID,
  STEP_NOTHING,  // no program
  STEP_EXEC,
};

struct CHILD_REPORT {
  int32_t step;
  int32_t err;
  int32_t a;
  int32_t b;
};

// Everything a child's set-up needs, prepared by the parent; the child only
// reads it.
struct CChildSetup {
  int priorityClass = -1;
  std::string workDir;
  bool detached = false;
  bool suspended = false;
  bool switchUser = false;
  bool accountKnown = false;
  ACCOUNT account;
  int output = -1;  // child's ends; -1: no pipes
  int error = -1;
  int input = -1;
  const CExecPlan* plan = nullptr;
  std::string ownFds;  // the process file system's list of the child's descriptors
  // ShareLocksState() as read just before the child was made.
  uint64_t shareLocks = 0;
};

// Whether fd is one of the n descriptors of keep.
bool Kept(int fd, const int* keep, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

// Closes runs of close-on-exec descriptors, given in rising order: each run
// with one call (close_range; one close each where that is refused).
class CCloseRuns {
 public:
  // fd is open: closed with its run where it is close-on-exec and not kept.
  void Add(int fd, bool keep) {
    const int flags = keep ? -1 : fcntl(fd, F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) == 0) {
      Flush();
      return;
    }
    if (first_ < 0) first_ = fd;
    last_ = fd;
  }
  void Flush() {
    if (first_ < 0) return;
    if (syscall(SYS_close_range, first_, last_, 0) != 0) {
      for (int fd = first_; fd <= last_; ++fd) close(fd);
    }
    first_ = -1;
  }

 private:
  int first_ = -1;
  int last_ = -1;
};

// Closes every close-on-exec descriptor of the calling child but the n of
// keep: what the replacement of its image would close, closed now. They are
// read from the directory ownFds lists them in (in rising order); where it
// cannot be opened (no process file system), every number up to the hard
// limit of descriptors is asked (a poll of many at a time tells the open
// ones). Async-signal-safe.
void CloseParentCopies(const char* ownFds, const int* keep, size_t n) {
  CCloseRuns runs;
  const int dir = open(ownFds, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    struct Entry {  // the system's record of one name (getdents64)
      uint64_t ino;
      int64_t off;
      unsigned short reclen;
      unsigned char type;
      char name[1];
    };
    alignas(8) char buffer[2048];
    for (;;) {
      const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const Entry* e = reinterpret_cast<const Entry*>(buffer + at);
        at += e->reclen;
        int fd = 0;
        const char* c = e->name;
        for (; *c >= '0' && *c <= '9' && fd < (1 << 28); ++c) fd = fd * 10 + (*c - '0');
        if (c == e->name || *c != '\0') continue;
        runs.Add(fd, fd == dir || Kept(fd, keep, n));
      }
    }
    runs.Flush();
    close(dir);
    return;
  }
  struct rlimit limit;
  rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 0;
  if (top == 0 || top > (rlim_t(1) << 20)) top = rlim_t(1) << 20;
  constexpr int kBatch = 128;
  struct pollfd fds[kBatch];
  for (rlim_t first = 0; first < top; first += kBatch) {
    const int count = top - first < kBatch ? static_cast<int>(top - first) : kBatch;
    for (int i = 0; i < count; ++i) {
      fds[i].fd = static_cast<int>(first) + i;
      fds[i].events = 0;
      fds[i].revents = 0;
    }
    while (poll(fds, static_cast<nfds_t>(count), 0) == -1 && errno == EINTR) {
    }
    for (int i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLNVAL) == 0) runs.Add(fds[i].fd, Kept(fds[i].fd, keep, n));
    }
  }
  runs.Flush();
}

// The set-up as one child runs it, on the child's own stack. A failed step is
// reported through report (a close-on-exec pipe) or shared (a record of the
// parent that the parent reads once the child has replaced its image or
// ended), whichever is given.
class CChildRun {
 public:
  CChildRun(const CChildSetup& setup, int report, CHILD_REPORT* shared, char** shellArgv)
      : setup_(setup),
        report_(report),
        shared_(shared),
        shellArgv_(shellArgv),
        output_(setup.output),
        error_(setup.error),
        input_(setup.input) {}

  // Never returns. Async-signal-safe.
  [[noreturn]] void Run() {
    ProcessPosixCalls& sys = GetProcessPosixCalls();
    // Ends that sit on 0-2 would be overwritten while the others are put
    // there: move them up first (close-on-exec copies).
    int* fds[] = {&report_, &output_, &error_, &input_};
    for (int* fd : fds) {
      if (*fd < 0 || *fd > 2) continue;
      const int old = *fd;
      const int moved = fcntl(old, F_DUPFD_CLOEXEC, 3);
      if (moved == -1) Fail(STEP_DUP, errno, old, 3);
      for (int* same : fds) {
        if (*same == old) *same = moved;
      }
    }
    const uint64_t shareLocks = ShareLocksState();
    if (ShareLocksMayBeCopied(setup_.shareLocks, shareLocks)) {
      const int keep[] = {report_, output_, error_, input_};
      const size_t kept = sizeof keep / sizeof keep[0];
      int listed[32];
      int n = 0;
      if (ListedShareLocks(setup_.shareLocks, shareLocks, listed, 32, &n)) {
        CCloseRuns runs;
        for (int i = 0; i < n; ++i) {
          runs.Add(listed[i], Kept(listed[i], keep, kept));
          runs.Flush();
        }
      } else {
        CloseParentCopies(setup_.ownFds.c_str(), keep, kept);
      }
    }

    const int priorityClass = setup_.priorityClass;
    if (priorityClass != -1) {
      internal::SCHED_FAILURE failure;
      int policy = 0;
      int current = 0;
      if (!internal::QuerySchedParam(0, policy, current, failure)) {
        Fail(STEP_SCHED, failure.err, failure.stage, failure.policy);
      }
      if (current != priorityClass &&
          !internal::ApplySchedParam(0, policy, priorityClass, failure)) {
        Fail(STEP_SCHED, failure.err, failure.stage, failure.policy);
      }
      sys.setpriority(PRIO_PROCESS, 0, internal::NiceOfClass(priorityClass));
    }
    if (!setup_.workDir.empty() && chdir(setup_.workDir.c_str()) == -1) {
      Fail(STEP_CHDIR, errno, 0, 0);
    }
    if (setup_.detached) {
      setsid();
      close(0);
      close(1);
      close(2);
      open("/dev/null", O_RDWR);
      dup(0);
      dup(0);
    }
    if (output_ >= 0) {
      Dup(output_, 1);
      Dup(error_, 2);
      Dup(input_, 0);
    }
    if (setup_.suspended) {
      // Nobody reads a report after the stop: the parent goes on at once.
      if (report_ >= 0) close(report_);
      report_ = -1;
      if (sys.kill(getpid(), SIGSTOP) == -1) Fail(STEP_SUSPEND, errno, 0, 0);
    }
    if (setup_.switchUser) {
      const ACCOUNT& account = setup_.account;
      if (!setup_.accountKnown) Fail(STEP_LOOKUP, 0, 0, 0);
      if (sys.setgroups(account.groups.size(), account.groups.data()) == -1) {
        Fail(STEP_GROUPS, errno, 0, 0);
      }
      if (sys.setgid(account.gid) == -1) Fail(STEP_SETGID, errno, 0, 0);
      if (sys.setuid(account.uid) == -1) Fail(STEP_SETUID, errno, 0, 0);
    }
    if (!setup_.plan->HasProgram()) Fail(STEP_NOTHING, 0, 0, 0);
    // The signals the library ignores for itself are not the program's: a
    // pipeline's writer must end when its reader goes, a file-size or CPU
    // limit must stop it.
    ResetStartupIgnoredSignals();
    Fail(STEP_EXEC, setup_.plan->Run(shellArgv_), 0, 0);
  }

 private:
  void Dup(int from, int to) {
    for (;;) {
      const int result = from == to ? fcntl(to, F_SETFD, 0) : dup2(from, to);
      if (result != -1) return;
      if (errno != EINTR) Fail(STEP_DUP, errno, from, to);
    }
  }

  [[noreturn]] void Fail(int32_t step, int err, int32_t a, int32_t b) {
    const CHILD_REPORT r = {step, err, a, b};
    if (shared_ != nullptr) *shared_ = r;
    if (report_ >= 0) {
      while (write(report_, &r, sizeof(r)) == -1 && errno == EINTR) {
      }
    }
    _exit(255);
  }

  const CChildSetup& setup_;
  int report_;
  CHILD_REPORT* shared_;
  char** shellArgv_;
  int output_;
  int error_;
  int input_;
};

// The parent's side of a child that shares its memory.
struct SHARED_START {
  const CChildSetup* setup;
  CHILD_REPORT* report;  // step 0 until the child reports
  char** shellArgv;      // scratch in the child's stack mapping
  sigset_t mask;         // the starting thread's signal mask
};

// The entry of a child that shares the parent's memory. The parent's signal
// handlers must not run in it: with every signal still blocked, caught
// signals go back to their default action (ignored ones stay ignored until
// the set-up resets the library's own), then the starting thread's mask is
// put back.
int SharedChildMain(void* arg) {
  const SHARED_START& start = *static_cast<const SHARED_START*>(arg);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  CChildRun(*start.setup, -1, start.report, start.shellArgv).Run();
}

// Whether children may share the parent's memory (not under the sanitizers).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELU_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELU_UNDER_SANITIZER 1
#endif
#endif
#ifdef KELU_UNDER_SANITIZER
const bool kChildSharesMemory = false;
#else
const bool kChildSharesMemory = true;
#endif

// Stack of a child that shares the parent's memory, beside the scratch copy
// of the shell's argument vector; a guard page below it.
const size_t kChildStackBytes = 64 * 1024;
// A mapping grown past this for a long argument vector is not kept.
const size_t kChildStackKeptBytes = 1024 * 1024;

// The mapping children that share the parent's memory run on: a guard page,
// the stack, and the scratch vector at the top. Starts are serialised, so one
// mapping serves them all; it grows when a longer vector needs more room and
// is kept for the next start (no mapping, protection and unmapping per child).
class CChildStack {
 public:
  // Makes room for scratchSlots pointers; false with errno when the mapping
  // cannot be made.
  bool Reserve(size_t scratchSlots) {
    const size_t page = static_cast<size_t>(GetPlatformInfo().pageSize);
    const size_t scratch = scratchSlots * sizeof(char*);
    const size_t size = page + kChildStackBytes + (scratch + page - 1) / page * page;
    if (size > size_) {
      void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) return false;
      if (base_ != nullptr) munmap(base_, size_);
      base_ = static_cast<char*>(base);
      size_ = size;
      mprotect(base_, page, PROT_NONE);
    }
    const uintptr_t top = reinterpret_cast<uintptr_t>(base_ + size_) - scratch;
    scratch_ = reinterpret_cast<char**>(top & ~uintptr_t(15));
    return true;
  }

  // Unmaps a mapping that grew past what is kept between starts.
  void Trim() {
    if (size_ <= kChildStackKeptBytes) return;
    munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }

  char** Scratch() const { return scratch_; }
  // The stack grows down from just below the scratch vector.
  void* Top() const { return scratch_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  char** scratch_ = nullptr;
};

CChildStack& SharedChildStack() {
  static CChildStack stack;
  return stack;
}

// Starts a child that shares the parent's memory and returns once it has
// replaced its image or ended; report holds its failure report (step 0: none).
// -1 with errno when it could not be started. Called under the start lock.
pid_t StartSharing(const CChildSetup& setup, CHILD_REPORT& report) {
  CChildStack& stack = SharedChildStack();
  if (!stack.Reserve(setup.plan->ShellArgvSize())) return -1;
  setup.plan->CopyShellArgv(stack.Scratch());
  SHARED_START start;
  start.setup = &setup;
  start.report = &report;
  start.shellArgv = stack.Scratch();
  sigset_t all;
  sigfillset(&all);
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  sys.pthread_sigmask(SIG_BLOCK, &all, &start.mask);
  const pid_t pid =
      sys.clone(SharedChildMain, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int err = errno;
  sys.pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
  stack.Trim();
  errno = err;
  return pid;
}

// The message of a child's report.
stringEx ReportText(const CHILD_REPORT& r, int pid, const CChildSetup& setup,
                    const stringEx& userName, const stringEx& lookupFailure) {
  switch (r.step) {
    case STEP_SCHED:
      return internal::SchedFailureExp(pid, internal::SCHED_FAILURE{r.a, r.err, r.b}).message;
    case STEP_CHDIR:
      return CDir::__SetPwdFailure(stringEx(setup.workDir.c_str(), setup.workDir.size()), r.err)
          .message;
    case STEP_DUP:
      return DupFailure(r.a, r.b, r.err).message;
    case STEP_SUSPEND:
      return PosixKillFailure(pid, SIGSTOP, r.err, 2).message;
    case STEP_LOOKUP:
      return lookupFailure;
    case STEP_GROUPS:
      return SetGroupsFailure(userName, setup.account.gid, r.err).message;
    case STEP_SETGID:
      return SetGidFailure(userName, setup.account.gid, r.err).message;
    case STEP_SETUID:
      return SetUidFailure(userName, setup.account.uid, r.err).message;
    case STEP_NOTHING:
      return NothingToExecute().message;
    default:
      return ExecFailure(setup.plan->Image(), r.err).message;
  }
}

// Logs a child's report of a failed step.
KL_CATCHES_FORCED_UNWIND void LogChildFailure(const CHILD_REPORT& r, int pid,
                                              const CChildSetup& setup, const stringEx& userName,
                                              const stringEx& lookupFailure) {
  try {
    const stringEx text = ReportText(r, pid, setup, userName, lookupFailure);
    LogDebugF("util.process", "failed create child process\n@ %s", text.c_str());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // The record is lost; the child's status still tells.
  }
}

procExp ForkFailure(int err) {
  return procExp(
      CErrMsg("PosixFork", "failed create new process").SysError(err, kForkPhrases).Text(), 2);
}

// Serialises starts: a report pipe must not leak into another start's child.
// It orders starts and guards nothing in memory, so a child forked while
// another thread starts one finds it as its own thread held it (the child's
// own start, when CProcess::Create forked it).
// fork rule: spawn lock
CLastingFastLock g_spawnLock;

CFastLock& SpawnLock() KL_NOTHROW { return g_spawnLock.lock; }

void ResetSpawnLockInChild() { ResetLockInChild(SpawnLock(), false); }
void HoldSpawnLock() { SpawnLock().Lock(); }
void ReleaseSpawnLock() { SpawnLock().Unlock(); }

const CForkRule spawnLockRule("spawn lock", ForkRule::kResetInChild, fork_rank::kSpawn,
                              {nullptr, nullptr, nullptr, ResetSpawnLockInChild},
                              {HoldSpawnLock, ReleaseSpawnLock});

struct SpawnLockInit {
  SpawnLockInit() {
    try {
      SpawnLock().GetWaitSem();
    } catch (const syncExp&) {
    }
  }
} spawnLockInit;

void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// The system form of one wide text of a child: its command line, working
// directory, an environment assignment or the user name. A text without an
// exact one is refused (procExp 2), so that no other program, directory,
// variable or user takes its place.
stringEx ChildText(const char* where, const char* field, const wstringEx& text)
    KL_THROWS(procExp) {
  stringEx sysText;
  stringEx reason;
  if (!ConvWStrToSysStrExact(sysText, text, &reason)) {
    ThrowError<procExp>(CErrMsg(where, "failed convert the child's text to the system encoding")
                            .Field(field, WStrToEscapedStr(text))
                            .Field("reason", reason),
                        EILSEQ, 2);
  }
  return sysText;
}

// The system forms of wide environment assignments, as ChildText.
std::vector<stringEx> NarrowEnvironment(const char* where, const std::vector<wstringEx>& env)
    KL_THROWS(procExp) {
  std::vector<stringEx> narrow;
  narrow.reserve(env.size());
  for (const wstringEx& e : env) narrow.push_back(ChildText(where, "environment", e));
  return narrow;
}

// A narrow text of a child holding a NUL (an argument, the working directory,
// an environment assignment or the user name) is refused (procExp 2): cut
// there by the system, it would name another file, directory, value or user.
void RequireChildText(const char* where, const char* field, const stringEx& text)
    KL_THROWS(procExp) {
  RequireSysName<procExp>(text, where, "the child's text cannot reach the system", field, 2);
}

void RequireArguments(const char* where, const std::vector<stringEx>& arguments)
    KL_THROWS(procExp) {
  for (const stringEx& argument : arguments) RequireChildText(where, "argument", argument);
}

// PosixFork, which also gives the serial of the child's registration.
int StartChild(const char* where, const stringEx& commandLine, const stringEx& workDir,
               const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached,
               const stringEx& userName, CPipe* output, CPipe* error, CPipe* input,
               uint64_t* serial) KL_THROWS(procExp, fileExp) {
  // Every text is checked before anything starts.
  const std::vector<stringEx> arguments = internal::SplitCommandLine(commandLine);
  RequireArguments(where, arguments);
  RequireChildText(where, "work dir", workDir);
  for (const stringEx& e : env) RequireChildText(where, "environment", e);
  RequireChildText(where, "user name", userName);
  CExitTbl& table = GetExitTbl();

  CExecPlan plan(arguments, BuildEnvironment(env));

  CChildSetup setup;
  setup.priorityClass = priorityClass;
  setup.workDir.assign(workDir.c_str(), workDir.size());
  setup.detached = detached;
  setup.suspended = suspended;
  setup.plan = &plan;
  const stringEx ownFds = ProcSelfPath("fd");
  setup.ownFds.assign(ownFds.c_str(), ownFds.size());
  stringEx lookupFailure;
  if (!userName.empty()) {
    setup.switchUser = true;
    try {
      LookupAccount(userName, setup.account);
      setup.accountKnown = true;
    } catch (const procExp& e) {
      lookupFailure = e.message;
    }
  }

  CFastLockGuard spawnGuard(SpawnLock());
  // A child that ends before its registration stays for it, also where the
  // SIGCHLD handler reaps children outside the table for the program.
  CForeignReapHold hold;
  CPipe childOutput;
  CPipe childError;
  CPipe childInput;
  if (output != nullptr && input != nullptr) {
    CPipe::CreatePair(*output, childOutput, 0, false);
    CPipe::CreatePair(childInput, *input, 0, false);
    if (error != nullptr) CPipe::CreatePair(*error, childError, 0, false);
    setup.output = static_cast<int>(childOutput.GetDescriptor());
    setup.error = static_cast<int>(error != nullptr ? childError.GetDescriptor()
                                                    : childOutput.GetDescriptor());
    setup.input = static_cast<int>(childInput.GetDescriptor());
  }
  CHILD_REPORT r = {0, 0, 0, 0};
  // From the fork to the return the start goes to its end: a cancellation
  // there would leave the caller without the child it started, the report's
  // descriptors open and a suspended child not yet stopped.
  CNoCancelGuard noCancel;
  if (kChildSharesMemory && !suspended && !setup.switchUser) {
    table.PrepareFork();
    pid_t pid;
    int startErr;
    {
      const CChildStart start;  // the child has closed its copies as it returns
      setup.shareLocks = ShareLocksState();
      pid = StartSharing(setup, r);
      startErr = errno;
    }
    *serial = table.RegisterChild(pid);
    if (pid < 0) throw ForkFailure(startErr);
    if (r.step != 0) LogChildFailure(r, pid, setup, userName, lookupFailure);
    return pid;
  }

  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) == -1) report[0] = report[1] = -1;
  table.PrepareFork();
  pid_t pid;
  size_t got = 0;
  {
    // Under way until the child has closed its copies: until it reports,
    // stops or replaces its image (or could not be made).
    const CChildStart start(true);
    setup.shareLocks = ShareLocksState();
    pid = GetProcessPosixCalls().fork();
    if (pid == 0) CChildRun(setup, report[1], nullptr, plan.OwnShellArgv()).Run();
    const int forkErr = errno;
    *serial = table.RegisterChild(pid);
    CloseQuietly(report[1]);
    if (pid < 0) {
      CloseQuietly(report[0]);
      throw ForkFailure(forkErr);
    }
    // The child's image replaced (end of data) or its report of a failed step.
    if (report[0] >= 0) {
      for (;;) {
        const ssize_t n = read(report[0], reinterpret_cast<char*>(&r) + got, sizeof(r) - got);
        if (n > 0) {
          got += static_cast<size_t>(n);
          if (got < sizeof(r)) continue;
        } else if (n == -1 && errno == EINTR) {
          continue;
        }
        break;
      }
      close(report[0]);
    }
    // A child that stops itself closes its report first: it is stopped (or
    // has ended) only once the system says so, and a resume sent before then
    // would be lost.
    if (got != sizeof(r) && suspended) PosixAwaitChild(pid, WSTOPPED | WEXITED);
  }
  if (got == sizeof(r)) LogChildFailure(r, pid, setup, userName, lookupFailure);
  return pid;
}

}  // namespace

int PosixFork(const stringEx& commandLine, const stringEx& workDir,
              const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached,
              const stringEx& userName, CPipe* output, CPipe* error, CPipe* input)
    KL_THROWS(procExp, fileExp) {
  // The start holds cancellation off to its end, and acting after it would
  // lose the child's id: a request held off acts here, at the next start.
  TakeUpCancellation();
  uint64_t serial = 0;
  return StartChild("PosixFork", commandLine, workDir, env, priorityClass, suspended, detached, userName, output,
                    error, input, &serial);
}

int PosixFork(const wstringEx& commandLine, const wstringEx& workDir,
              const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached,
              const wstringEx& userName, CPipe* output, CPipe* error, CPipe* input)
    KL_THROWS(procExp, fileExp) {
  static const char kWhere[] = "PosixFork";
  return PosixFork(ChildText(kWhere, "command line", commandLine),
                   ChildText(kWhere, "work dir", workDir), NarrowEnvironment(kWhere, env),
                   priorityClass, suspended, detached, ChildText(kWhere, "user name", userName),
                   output, error, input);
}

void PosixExec(const CCmdLineParser& parser) KL_THROWS(procExp) {
  const std::vector<stringEx> arguments = internal::ParserArguments(parser);
  RequireArguments("PosixExec", arguments);
  CExecPlan plan(arguments, CurrentEnvironment());
  if (!plan.HasProgram()) throw NothingToExecute();
  // The new image gets the library's ignored signals at their default; the
  // process keeps them ignored when no image replaces it.
  sigset_t ignored;
  GetStartupIgnoredSignals(&ignored);
  struct sigaction kept[NSIG];
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ignored, sig) == 1) sigaction(sig, nullptr, &kept[sig]);
  }
  ResetStartupIgnoredSignals();
  const int err = plan.Run(plan.OwnShellArgv());
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ignored, sig) == 1) sigaction(sig, &kept[sig], nullptr);
  }
  throw ExecFailure(plan.Image(), err);
}

void SwitchUser(const stringEx& userName) KL_THROWS(procExp) {
  RequireChildText("SwitchUser", "user name", userName);
  ACCOUNT account;
  LookupAccount(userName, account);
  ProcessPosixCalls& sys = GetProcessPosixCalls();
  if (sys.setgroups(account.groups.size(), account.groups.data()) == -1) {
    throw SetGroupsFailure(userName, account.gid, errno);
  }
  if (sys.setgid(account.gid) == -1) throw SetGidFailure(userName, account.gid, errno);
  if (sys.setuid(account.uid) == -1) throw SetUidFailure(userName, account.uid, errno);
}

void PosixDupAndClose(int from, int to) KL_THROWS(procExp) {
  for (;;) {
    const int result = from == to ? fcntl(to, F_SETFD, 0) : dup2(from, to);
    if (result != -1) return;
    const int err = errno;
    if (err != EINTR) throw DupFailure(from, to, err);
  }
}

// ---------------------------------------------------------------------------
// CProcess::Create
// ---------------------------------------------------------------------------

int CProcess::__Create(const stringEx& userName, CPipe* output, CPipe* error, CPipe* input,
                       const stringEx& commandLine, const stringEx& workDir,
                       const std::vector<stringEx>& env, int priorityClass, bool suspended,
                       bool detached) KL_THROWS(fileExp, procExp) {
  TakeUpCancellation();
  __Release();
  uint64_t serial = 0;
  const int pid = StartChild("CProcess::Create", commandLine, workDir, env, priorityClass, suspended, detached,
                             userName, output, error, input, &serial);
  __Hold(pid, serial);
  // A request held off by the start is left to the caller's next
  // cancellation point (its wait for the child, say): acting here would
  // unwind before the caller could make anything that ends the child.
  return pid;
}

int CProcess::__Create(const wstringEx& userName, CPipe* output, CPipe* error, CPipe* input,
                       const wstringEx& commandLine, const wstringEx& workDir,
                       const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                       bool detached) KL_THROWS(fileExp, procExp) {
  static const char kWhere[] = "CProcess::Create";
  const stringEx sysUser = ChildText(kWhere, "user name", userName);
  const stringEx sysLine = ChildText(kWhere, "command line", commandLine);
  const stringEx sysDir = ChildText(kWhere, "work dir", workDir);
  return __Create(sysUser, output, error, input, sysLine, sysDir, NarrowEnvironment(kWhere, env),
                  priorityClass, suspended, detached);
}

int CProcess::Create(const stringEx& commandLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(procExp) {
  return __Create(stringEx::EMPTY, nullptr, nullptr, nullptr, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(CPipe& output, CPipe& input, const stringEx& commandLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(stringEx::EMPTY, &output, nullptr, &input, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(CPipe& output, CPipe& error, CPipe& input, const stringEx& commandLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(stringEx::EMPTY, &output, &error, &input, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(const stringEx& userName, const stringEx&, const stringEx&,
                     const stringEx& commandLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(procExp) {
  return __Create(userName, nullptr, nullptr, nullptr, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

int CProcess::Create(const stringEx& userName, const stringEx&, const stringEx&, CPipe& output,
                     CPipe& input, const stringEx& commandLine, const stringEx& workDir,
                     const std::vector<stringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(userName, &output, nullptr, &input, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

int CProcess::Create(const stringEx& userName, const stringEx&, const stringEx&, CPipe& output,
                     CPipe& error, CPipe& input, const stringEx& commandLine,
                     const stringEx& workDir, const std::vector<stringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(userName, &output, &error, &input, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

int CProcess::Create(const wstringEx& commandLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(procExp) {
  return __Create(wstringEx::EMPTY, nullptr, nullptr, nullptr, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(CPipe& output, CPipe& input, const wstringEx& commandLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(wstringEx::EMPTY, &output, nullptr, &input, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(CPipe& output, CPipe& error, CPipe& input, const wstringEx& commandLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(wstringEx::EMPTY, &output, &error, &input, commandLine, workDir, env,
                  priorityClass, suspended, detached);
}

int CProcess::Create(const wstringEx& userName, const wstringEx&, const wstringEx&,
                     const wstringEx& commandLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(procExp) {
  return __Create(userName, nullptr, nullptr, nullptr, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

int CProcess::Create(const wstringEx& userName, const wstringEx&, const wstringEx&, CPipe& output,
                     CPipe& input, const wstringEx& commandLine, const wstringEx& workDir,
                     const std::vector<wstringEx>& env, int priorityClass, bool suspended,
                     bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(userName, &output, nullptr, &input, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

int CProcess::Create(const wstringEx& userName, const wstringEx&, const wstringEx&, CPipe& output,
                     CPipe& error, CPipe& input, const wstringEx& commandLine,
                     const wstringEx& workDir, const std::vector<wstringEx>& env, int priorityClass,
                     bool suspended, bool detached) KL_THROWS(fileExp, procExp) {
  return __Create(userName, &output, &error, &input, commandLine, workDir, env, priorityClass,
                  suspended, detached);
}

}  // namespace Kelu
