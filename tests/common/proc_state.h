// Test helper: the state letter /proc shows for a process or for a thread of
// this process ('R', 'S', 'T', 'Z', ...), for tests that poll until another
// thread or process sleeps, stops or has ended, and whether a thread sleeps
// in a futex wait (a lock's or a condition's), and how many descriptors this
// process has open.
//
//   PollUntil([&] { return kelu_test::ProcessState(pid) == 'Z'; });
#ifndef KELU_TESTS_COMMON_PROC_STATE_H_
#define KELU_TESTS_COMMON_PROC_STATE_H_

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelu_test {

// Reads the stat file at path ("pid (comm) S ppid ..."); the state letter,
// and the parent's pid when parent is given, or 0 when there is no such file
// (the process has gone) or it does not read as one. Read without a stream,
// as a process that ends meanwhile fails the read.
inline char StatState(const char* path, int* parent = nullptr) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[512];
  const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The state follows the last ')', as the command's name may hold any.
  const char* close = strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ') return 0;
  if (parent != nullptr && sscanf(close + 2, "%*c %d", parent) != 1) return 0;
  return close[2];
}

// The state letter of /proc/<pid>/stat, or 0 when no such process exists.
inline char ProcessState(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  return StatState(path);
}

// The state letter of a thread of this process, by its kernel id, or 0.
inline char ThreadState(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
  return StatState(path);
}

// The calling thread's kernel id.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread tid of this process sleeps in the system call of that
// number (SYS_futex, SYS_flock, ...).
inline bool SleepsInCall(pid_t tid, long call) {
  if (tid == 0 || ThreadState(tid) != 'S') return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  long number = -1;
  const int read = fscanf(f, "%ld", &number);
  fclose(f);
  return read == 1 && number == call;
}

// Whether thread tid of this process sleeps in a futex wait (a thread that
// spins, yielding, stays runnable).
inline bool SleepsOnFutex(pid_t tid) { return SleepsInCall(tid, SYS_futex); }

// The entries of /proc/self/fd (the descriptors open in this process, with
// the one the count reads through and "." and ".."), or -1 where it cannot
// be read: compared between two moments, a count of descriptors left open.
inline int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_PROC_STATE_H_
