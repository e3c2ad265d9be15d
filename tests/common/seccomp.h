// Test helper: runs a body in a forked child whose system calls of chosen
// numbers are answered with a chosen error, as container profiles answer the
// calls they do not know (EPERM, ENOSYS) and failing file systems answer any
// (EIO). The filter is installed in the child only; the parent is untouched.
//
//   const int status = kelu_test::RunRefusing({{SYS_statx, EPERM}}, [&] {
//     CDir::TransferDir(from, to, true);
//     return 0;
//   });
//   EXPECT_EQ(0, status);
#ifndef KELU_TESTS_COMMON_SECCOMP_H_
#define KELU_TESTS_COMMON_SECCOMP_H_

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "common/fresh.h"

namespace kelu_test {

// A system call's number and the error it is answered with.
typedef std::pair<long, int> Refusal;

// A call refused only when its argument arg (counted from 0) has every bit of
// mask set (the low 32 bits are looked at), as kernels and file systems
// refuse a flag they lack: {SYS_openat, 2, O_TMPFILE, EPERM}.
struct FlagRefusal {
  long call;
  int arg;
  unsigned mask;
  int err;
};

// Installs, in this process and whatever it forks, a filter answering each
// call of refusals with its error; every other call goes through. Returns
// false (errno set) where the system would not take the filter.
// flagged: calls refused by a flag of theirs, looked at first.
inline bool InstallRefusals(const std::vector<Refusal>& refusals,
                            const std::vector<FlagRefusal>& flagged = {}) {
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Another architecture's calls (none here) pass unfiltered.
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const FlagRefusal& f : flagged) {
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(f.call), 0, 4));
    // The low half of the 64-bit argument (little-endian).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                            static_cast<__u32>(offsetof(seccomp_data, args) + 8 * f.arg)));
    code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, f.mask));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, f.mask, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<__u32>(f.err) & SECCOMP_RET_DATA)));
  }
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const Refusal& r : refusals) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(r.first), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<__u32>(r.second) & SECCOMP_RET_DATA)));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child's exit status when the filter could not be installed.
const int kNoFilter = 120;

// Runs body in a forked child under a filter of refusals; the child ends with
// what body returns (kNoFilter where the filter could not be installed). See
// WaitBounded for the result.
inline int RunRefusing(const std::vector<Refusal>& refusals, const std::function<int()>& body,
                       double seconds = 60) {
  return RunInForkedChild(
      [&] {
        if (!InstallRefusals(refusals)) return kNoFilter;
        return body();
      },
      seconds);
}

// The same, with calls refused by a flag of theirs as well.
inline int RunRefusing(const std::vector<Refusal>& refusals,
                       const std::vector<FlagRefusal>& flagged, const std::function<int()>& body,
                       double seconds = 60) {
  return RunInForkedChild(
      [&] {
        if (!InstallRefusals(refusals, flagged)) return kNoFilter;
        return body();
      },
      seconds);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SECCOMP_H_
