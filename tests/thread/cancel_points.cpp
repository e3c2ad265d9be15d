// The counting doubles of cancel_points.h. Each is defined under the C
// library's own name, so the calls of the library (and of this program) reach
// it first; it counts the call on an armed thread and passes it on to what
// the name would have meant without it: a sanitizer's wrapper of the call
// where the sanitizer has one, else the C library's.
#include "thread/cancel_points.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Calls left until the request (0: not armed), and the call it came before.
thread_local int t_countdown = 0;
thread_local const char* t_firedAt = nullptr;
thread_local void (*t_fired)(const char*) = nullptr;

void Point(const char* name) {
  if (t_countdown == 0 || --t_countdown != 0) return;
  t_firedAt = name;
  if (t_fired != nullptr) t_fired(name);
  pthread_cancel(pthread_self());
}

template <class Fn>
Fn Next(const char* name, Fn wrapper) {
  if (wrapper != nullptr) return wrapper;
  Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) abort();
  return next;
}

// The mode an open or openat passes after its flags (0 when it passes none).
mode_t ModeOf(int flags, va_list args) {
  const bool given = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return given ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

namespace kelu_test {

void ArmCancelAt(int n, void (*fired)(const char* call)) {
  t_firedAt = nullptr;
  t_fired = fired;
  t_countdown = n;
}

const char* DisarmCancel() {
  t_countdown = 0;
  return t_firedAt;
}

}  // namespace kelu_test

// One double: its declaration of the sanitizer's wrapper (weak: absent
// without one) and its definition.
#define KELU_COUNTED(ret, name, params, args)                                          \
  extern "C" ret __interceptor_##name params __attribute__((weak));                    \
  extern "C" ret name params {                                                         \
    static ret(*const next) params = Next<ret(*) params>(#name, __interceptor_##name); \
    Point(#name);                                                                      \
    return next args;                                                                  \
  }

KELU_COUNTED(int, close, (int fd), (fd))
KELU_COUNTED(ssize_t, read, (int fd, void* buffer, size_t size), (fd, buffer, size))
KELU_COUNTED(ssize_t, write, (int fd, const void* buffer, size_t size), (fd, buffer, size))
KELU_COUNTED(ssize_t, pread, (int fd, void* buffer, size_t size, off_t at), (fd, buffer, size, at))
KELU_COUNTED(ssize_t, pwrite, (int fd, const void* buffer, size_t size, off_t at),
             (fd, buffer, size, at))
KELU_COUNTED(ssize_t, preadv2, (int fd, const struct iovec* parts, int count, off_t at, int flags),
             (fd, parts, count, at, flags))
KELU_COUNTED(ssize_t, pwritev2,
             (int fd, const struct iovec* parts, int count, off_t at, int flags),
             (fd, parts, count, at, flags))
KELU_COUNTED(int, fsync, (int fd), (fd))
KELU_COUNTED(int, msync, (void* address, size_t size, int flags), (address, size, flags))
KELU_COUNTED(int, poll, (struct pollfd * fds, nfds_t count, int timeout), (fds, count, timeout))
KELU_COUNTED(pid_t, waitpid, (pid_t pid, int* status, int options), (pid, status, options))
KELU_COUNTED(int, waitid, (idtype_t type, id_t id, siginfo_t* info, int options),
             (type, id, info, options))
KELU_COUNTED(int, nanosleep, (const struct timespec* request, struct timespec* left),
             (request, left))
KELU_COUNTED(int, usleep, (useconds_t us), (us))
KELU_COUNTED(int, sem_wait, (sem_t * sem), (sem))
KELU_COUNTED(int, sem_timedwait, (sem_t * sem, const struct timespec* deadline), (sem, deadline))
KELU_COUNTED(FILE*, fopen, (const char* path, const char* mode), (path, mode))
KELU_COUNTED(int, fclose, (FILE * stream), (stream))
KELU_COUNTED(int, fflush, (FILE * stream), (stream))
KELU_COUNTED(size_t, fread, (void* buffer, size_t size, size_t count, FILE* stream),
             (buffer, size, count, stream))
KELU_COUNTED(size_t, fwrite, (const void* buffer, size_t size, size_t count, FILE* stream),
             (buffer, size, count, stream))
KELU_COUNTED(int, fgetc, (FILE * stream), (stream))
KELU_COUNTED(int, fputc, (int c, FILE* stream), (c, stream))
KELU_COUNTED(int, fputs, (const char* text, FILE* stream), (text, stream))
KELU_COUNTED(int, getpwnam_r,
             (const char* name, struct passwd* entry, char* buffer, size_t size,
              struct passwd** result),
             (name, entry, buffer, size, result))
KELU_COUNTED(int, getpwuid_r,
             (uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result),
             (uid, entry, buffer, size, result))
KELU_COUNTED(int, getgrouplist, (const char* user, gid_t group, gid_t* groups, int* count),
             (user, group, groups, count))
KELU_COUNTED(ssize_t, getrandom, (void* buffer, size_t size, unsigned flags), (buffer, size, flags))

// The variadic ones read their one optional argument as the C library does.
extern "C" int __interceptor_open(const char* path, int flags, ...) __attribute__((weak));
extern "C" int open(const char* path, int flags, ...) {
  static int (*const next)(const char*, int, ...) =
      Next<int (*)(const char*, int, ...)>("open", __interceptor_open);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  Point("open");
  return next(path, flags, mode);
}

extern "C" int __interceptor_openat(int dir, const char* path, int flags, ...)
    __attribute__((weak));
extern "C" int openat(int dir, const char* path, int flags, ...) {
  static int (*const next)(int, const char*, int, ...) =
      Next<int (*)(int, const char*, int, ...)>("openat", __interceptor_openat);
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  Point("openat");
  return next(dir, path, flags, mode);
}

// fcntl is a cancellation point for the waiting lock commands alone.
extern "C" int __interceptor_fcntl(int fd, int command, ...) __attribute__((weak));
extern "C" int fcntl(int fd, int command, ...) {
  static int (*const next)(int, int, ...) =
      Next<int (*)(int, int, ...)>("fcntl", __interceptor_fcntl);
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (command == F_SETLKW || command == F_OFD_SETLKW) Point("fcntl(wait)");
  return next(fd, command, argument);
}
