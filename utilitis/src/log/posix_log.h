// Thin wrappers of the system calls the log component makes on descriptors it
// is given. Every wrapper calls the system through the component's table of
// function pointers, so a test can put a failing double in place of one entry
// (and must restore it afterwards). Swap entries only while no other thread
// uses the component.
#ifndef KELU_LOG_POSIX_LOG_H_
#define KELU_LOG_POSIX_LOG_H_

#include "string/throws.h"

namespace Kelu {

// The live entry points of the log component.
struct LogPosixCalls {
  // fcntl with F_GETFL (argument ignored) or F_SETFL.
  int (*fcntl)(int fd, int command, int argument);
};

// The table the wrappers below call through; tests swap its entries.
LogPosixCalls& GetLogPosixCalls() KL_NOTHROW;

// Each wrapper makes the call once, returns what the system returns and leaves
// errno as the system set it.
// The file status flags of fd (O_APPEND and the like), or -1.
int PosixGetFileFlags(int fd) KL_NOTHROW;
// Sets the file status flags of fd; 0, or -1.
int PosixSetFileFlags(int fd, int flags) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_LOG_POSIX_LOG_H_
