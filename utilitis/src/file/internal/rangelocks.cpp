#include "file/internal/rangelocks.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file/posix_file.h"
#include "platform/nocancel.h"
#include "platform/procfs.h"
#include "string/stringex.h"

namespace Kelu {
namespace file_internal {

namespace {

const off_t kLastOffset = INT64_MAX;  // a range "to the end of the file and beyond"

// The next blank-separated word of text from *at, moving *at past it.
bool NextWord(const char*& at, const char* end, const char** word, size_t* size) {
  while (at < end && (*at == ' ' || *at == '\t')) ++at;
  const char* from = at;
  while (at < end && *at != ' ' && *at != '\t') ++at;
  *word = from;
  *size = static_cast<size_t>(at - from);
  return *size != 0;
}

bool WordIs(const char* word, size_t size, const char* text) {
  return size == strlen(text) && memcmp(word, text, size) == 0;
}

// A non-negative decimal offset.
bool OffsetOf(const char* word, size_t size, off_t* value) {
  if (size == 0 || size > 19) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(word[i] - '0');
  }
  if (n > static_cast<uint64_t>(kLastOffset)) return false;
  *value = static_cast<off_t>(n);
  return true;
}

// A "lock:" line of an fdinfo file: "lock:\t1: POSIX  ADVISORY  WRITE <pid>
// <dev>:<inode> <first> <last or EOF>". True with *span for a POSIX record
// lock; false for anything else (a flock, an open-file-description lock, a
// lease), *bad set for a line that cannot be read.
bool PosixLockOf(const char* at, const char* end, LockSpan* span, bool* bad) {
  const char* word;
  size_t size;
  if (!NextWord(at, end, &word, &size) || !WordIs(word, size, "lock:")) return false;
  if (!NextWord(at, end, &word, &size)) return *bad = true, false;             // "<n>:"
  if (!NextWord(at, end, &word, &size)) return *bad = true, false;             // kind
  if (!WordIs(word, size, "POSIX")) return false;
  if (!NextWord(at, end, &word, &size)) return *bad = true, false;             // ADVISORY
  if (!NextWord(at, end, &word, &size)) return *bad = true, false;             // type
  if (WordIs(word, size, "READ")) {
    span->type = F_RDLCK;
  } else if (WordIs(word, size, "WRITE")) {
    span->type = F_WRLCK;
  } else {
    return false;
  }
  if (!NextWord(at, end, &word, &size) || !NextWord(at, end, &word, &size)) {  // pid, device
    return *bad = true, false;
  }
  if (!NextWord(at, end, &word, &size) || !OffsetOf(word, size, &span->first)) {
    return *bad = true, false;
  }
  if (!NextWord(at, end, &word, &size)) return *bad = true, false;
  if (WordIs(word, size, "EOF")) {
    span->last = kLastOffset;
  } else if (!OffsetOf(word, size, &span->last)) {
    return *bad = true, false;
  }
  return true;
}

// Sets [first, last] of fd to type without waiting; its failure is dropped.
void SetSpan(int fd, off_t first, off_t last, short type) KL_NOTHROW {
  struct flock record = {};
  record.l_type = type;
  record.l_whence = SEEK_SET;
  record.l_start = first;
  record.l_len = last == kLastOffset ? 0 : last - first + 1;
  while (PosixSetLock(fd, F_SETLK, &record) != 0 && errno == EINTR) {
  }
}

}  // namespace

bool CHeldRange::SetRange(const struct flock& record) KL_NOTHROW {
  const off_t start = record.l_start;
  const off_t length = record.l_len;
  if (start < 0) return false;
  if (length > 0) {
    if (start > kLastOffset - (length - 1)) return false;
    first_ = start;
    last_ = start + length - 1;
  } else if (length == 0) {
    first_ = start;
    last_ = kLastOffset;
  } else {
    if (length == INT64_MIN || start + length < 0) return false;
    first_ = start + length;
    last_ = start - 1;
  }
  return first_ <= last_;
}

bool CHeldRange::Read(int fd, const char* procRoot) KL_NOTHROW {
  spans_ = 0;
  char path[96];
  stringEx text;
  // The calling thread's own entry holds where the process's first thread
  // has ended (its entry then shows no descriptors).
  if (snprintf(path, sizeof path, "%s/thread-self/fdinfo/%d", procRoot, fd) >=
          static_cast<int>(sizeof path) ||
      !ReadProcText(path, text, 1 << 20)) {
    return false;
  }
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const char* line_end = static_cast<const char*>(memchr(at, '\n', end - at));
    if (line_end == nullptr) line_end = end;
    LockSpan span;
    bool bad = false;
    if (PosixLockOf(at, line_end, &span, &bad) && span.first <= last_ && span.last >= first_) {
      if (spans_ == kMostSpans) return false;
      if (span.first < first_) span.first = first_;
      if (span.last > last_) span.last = last_;
      // In order of their first byte (the system keeps them so; made sure).
      int i = spans_++;
      for (; i > 0 && span_[i - 1].first > span.first; --i) span_[i] = span_[i - 1];
      span_[i] = span;
    }
    if (bad) return false;
    at = line_end + 1;
  }
  return true;
}

void CHeldRange::Restore(int fd) const KL_NOTHROW {
  off_t next = first_;
  for (int i = 0; i < spans_; ++i) {
    if (span_[i].first > next) SetSpan(fd, next, span_[i].first - 1, F_UNLCK);
    SetSpan(fd, span_[i].first, span_[i].last, span_[i].type);
    if (span_[i].last == kLastOffset) return;
    next = span_[i].last + 1;
  }
  if (next <= last_) SetSpan(fd, next, last_, F_UNLCK);
}

CRangeWaitUndo::~CRangeWaitUndo() {
  if (fd_ == -1) return;
  CNoCancelGuard noCancel;
  held_.Restore(fd_);
}

}  // namespace file_internal
}  // namespace Kelu
