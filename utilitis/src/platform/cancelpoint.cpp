#include "platform/cancelpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

// Switches the calling thread's cancellation type back to type after a
// stretch of asynchronous cancellation, and takes in a request that another
// thread made during the stretch and whose signal is still on its way: the
// C library's own cancellation points wait for it as they switch back, as it
// would otherwise act in the next call the C library makes asynchronous, held
// off or not (its handler looks at the type alone). A cancellation point of
// the C library's that does nothing (a close of no descriptor) waits for it
// so; a request found there acts there. Without cleanups, for the same
// reason as the functions below.
extern "C" __attribute__((noinline, visibility("hidden"))) void kelu_cancel_type_back(int type) {
  pthread_setcanceltype(type, &type);
  close(-1);
}

namespace Kelu {

// Kept apart and without cleanups, so the instructions an asynchronous
// cancellation may interrupt (from the switch of the type to its return) are
// this function's and call's alone, which the unwinding passes through.
__attribute__((noinline)) int AsCancellationPoint(int (*call)(int, int), int first, int second) {
  int type;
  // Acts at once on a request already made, before the call; does nothing
  // where cancellation is held off.
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  const int result = call(first, second);
  const int err = errno;
  kelu_cancel_type_back(type);
  errno = err;
  return result;
}

}  // namespace Kelu

#if defined(__x86_64__) && defined(__linux__)

// The open made as a cancellation point is written out instruction by
// instruction, so that wherever a request lands the descriptor is known:
// from the switch to asynchronous cancellation to the system call, nothing
// was opened; from the call's return, its result is in %rax, then in %rbx
// until the switch back (kelu_cancel_type_back) has returned (a request
// landing inside it unwinds through it). The function's unwinding
// information names a personality routine of its own, which the unwinding of
// a cancelled thread calls for its frame: it reads where the frame stopped
// and closes what the call opened. Once the switch back returned, a request
// waits for the next cancellation point, and the caller holds the
// descriptor.
//
// long kelu_openat_point(int dirFd, const char* name, int flags, unsigned mode):
// the descriptor, or minus the error.
extern "C" long kelu_openat_point(int dirFd, const char* name, int flags, unsigned mode);
extern "C" char kelu_openat_returned[], kelu_openat_saved[], kelu_openat_restored[];

asm(R"(
  .pushsection .text, "ax", @progbits
  .p2align 4
  .globl kelu_openat_point
  .hidden kelu_openat_point
  .type kelu_openat_point, @function
kelu_openat_point:
  .cfi_startproc
  .cfi_personality 0x1b, kelu_openat_personality
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  .cfi_offset %rbx, -16
  pushq %r12
  .cfi_adjust_cfa_offset 8
  .cfi_offset %r12, -24
  pushq %r13
  .cfi_adjust_cfa_offset 8
  .cfi_offset %r13, -32
  pushq %r14
  .cfi_adjust_cfa_offset 8
  .cfi_offset %r14, -40
  pushq %r15
  .cfi_adjust_cfa_offset 8
  .cfi_offset %r15, -48
  subq $16, %rsp
  .cfi_adjust_cfa_offset 16
  movl %edi, %r12d
  movq %rsi, %r13
  movl %edx, %r14d
  movl %ecx, %r15d
  movl $1, %edi                 # PTHREAD_CANCEL_ASYNCHRONOUS
  movq %rsp, %rsi               # the type it was, at 0(%rsp)
  call pthread_setcanceltype@PLT
  movslq %r12d, %rdi
  movq %r13, %rsi
  movslq %r14d, %rdx
  movl %r15d, %r10d
  movl $257, %eax               # SYS_openat
  syscall
  .globl kelu_openat_returned
  .hidden kelu_openat_returned
kelu_openat_returned:
  movq %rax, %rbx
  .globl kelu_openat_saved
  .hidden kelu_openat_saved
kelu_openat_saved:
  movl (%rsp), %edi
  call kelu_cancel_type_back
  .globl kelu_openat_restored
  .hidden kelu_openat_restored
kelu_openat_restored:
  movq %rbx, %rax
  addq $16, %rsp
  .cfi_adjust_cfa_offset -16
  popq %r15
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r15
  popq %r14
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r14
  popq %r13
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r13
  popq %r12
  .cfi_adjust_cfa_offset -8
  .cfi_restore %r12
  popq %rbx
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbx
  ret
  .cfi_endproc
  .size kelu_openat_point, .-kelu_openat_point
  .popsection
)");

// The personality routine of kelu_openat_point's frame: as a cancelled
// thread unwinds through it, closes the descriptor the open returned, if it
// returned one. Lets every unwinding go on.
extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code kelu_openat_personality(
    int version, _Unwind_Action actions, _Unwind_Exception_Class, struct _Unwind_Exception*,
    struct _Unwind_Context* context) {
  if (version != 1 || (actions & _UA_CLEANUP_PHASE) == 0) return _URC_CONTINUE_UNWIND;
  int exact = 0;
  uintptr_t at = _Unwind_GetIPInfo(context, &exact);
  // A return address: the call lies just before it.
  if (exact == 0) --at;
  long fd = -1;
  if (at >= reinterpret_cast<uintptr_t>(kelu_openat_returned) &&
      at < reinterpret_cast<uintptr_t>(kelu_openat_saved)) {
    fd = static_cast<long>(_Unwind_GetGR(context, 0));  // %rax
  } else if (at >= reinterpret_cast<uintptr_t>(kelu_openat_saved) &&
             at < reinterpret_cast<uintptr_t>(kelu_openat_restored)) {
    fd = static_cast<long>(_Unwind_GetGR(context, 3));  // %rbx
  }
  // The system's close, which no cancellation acts in.
  if (fd >= 0) syscall(SYS_close, fd);
  return _URC_CONTINUE_UNWIND;
}

namespace Kelu {

int OpenAtAsCancellationPoint(int dirFd, const char* name, int flags, mode_t mode) KL_CANCELS {
  const long result = kelu_openat_point(dirFd, name, flags, static_cast<unsigned>(mode));
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

}  // namespace Kelu

#else

namespace Kelu {

// Elsewhere the C library's open, whose window may lose a descriptor.
int OpenAtAsCancellationPoint(int dirFd, const char* name, int flags, mode_t mode) KL_CANCELS {
  return ::openat(dirFd, name, flags, mode);
}

}  // namespace Kelu

#endif
