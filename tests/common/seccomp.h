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
//
// A call can also be refused only for some values of one argument (an open
// with O_TMPFILE, an fcntl of one command), the other calls of that number
// going through:
//
//   kelu_test::RunRefusing({}, {{SYS_openat, 2, O_TMPFILE, O_TMPFILE, EPERM}}, body);
#ifndef KELU_TESTS_COMMON_SECCOMP_H_
#define KELU_TESTS_COMMON_SECCOMP_H_

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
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

// A system call refused only when one of its arguments, masked, has a given
// value: the call's number, the argument's index (0 to 5), the mask and the
// value (both of the argument's low 32 bits, which hold every flag and
// command), and the error it is answered with.
struct ArgRefusal {
  long nr;
  int arg;
  uint32_t mask;
  uint32_t value;
  int error;
};

// Installs, in this process and whatever it forks, a filter answering each
// call of byArg whose argument matches, then each call of refusals, with its
// error; every other call goes through. Returns false (errno set) where the
// system would not take the filter.
inline bool InstallRefusals(const std::vector<Refusal>& refusals,
                            const std::vector<ArgRefusal>& byArg = {}) {
  std::vector<sock_filter> code;
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Another architecture's calls (none here) pass unfiltered.
  code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const ArgRefusal& r : byArg) {
    // Another call skips the five statements that look at the argument and
    // load the number back.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(r.nr), 0, 5));
    // The argument's low word (x86-64 is little-endian).
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                            static_cast<__u32>(offsetof(seccomp_data, args) + 8 * r.arg)));
    code.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.mask));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.value, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K,
                            SECCOMP_RET_ERRNO | (static_cast<__u32>(r.error) & SECCOMP_RET_DATA)));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  }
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

// The same with the calls of byArg refused too, for their arguments' values.
inline int RunRefusing(const std::vector<Refusal>& refusals, const std::vector<ArgRefusal>& byArg,
                       const std::function<int()>& body, double seconds = 60) {
  return RunInForkedChild(
      [&] {
        if (!InstallRefusals(refusals, byArg)) return kNoFilter;
        return body();
      },
      seconds);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SECCOMP_H_
