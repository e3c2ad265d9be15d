// Thin wrappers of the system calls used by the directory services. Every
// call goes through the component's table of function pointers, so a test can
// put a failing double in place of one entry (and must restore it afterwards).
// The table is shared by all threads: swap entries only while no other thread
// uses the component.
#ifndef KELU_DIR_POSIX_DIR_H_
#define KELU_DIR_POSIX_DIR_H_

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

// The live entry points of the directory component.
struct DirPosixCalls {
  int (*stat)(const char* path, struct stat* st);
  int (*statvfs)(const char* path, struct statvfs* st);
  int (*chmod)(const char* path, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*chdir)(const char* path);
  char* (*getcwd)(char* buf, size_t size);
  long (*pathconf)(const char* path, int name);
};

// The table the wrappers below call through; tests swap its entries.
DirPosixCalls& GetDirPosixCalls() KL_NOTHROW;

// stat of path (links followed), retried on EINTR. dirExp 21 "PosixStat -
// failed retrive the status of giving path" with the path and errno.
void PosixStat(const char* path, struct stat* st) KL_THROWS(dirExp);
// statvfs of path, retried on EINTR. dirExp 21 as PosixStat.
void PosixStatVfs(const char* path, struct statvfs* st) KL_THROWS(dirExp);

// Each returns what the system call returns and leaves errno as it set it;
// those that may be interrupted are retried on EINTR.
int PosixChmod(const char* path, mode_t mode) KL_NOTHROW;
int PosixMkdir(const char* path, mode_t mode) KL_NOTHROW;
int PosixChdir(const char* path) KL_NOTHROW;
char* PosixGetcwd(char* buf, size_t size) KL_NOTHROW;
long PosixPathconf(const char* path, int name) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_DIR_POSIX_DIR_H_
