// The system's table of held file locks.
#include "locktable.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <vector>

#include "posix_tool.h"

namespace Kelu {
namespace {

const char kLockTable[] = "/proc/locks";

// The room the table is read through; a line never comes near it.
constexpr size_t kReadRoom = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// [at, end) past the blanks it starts with.
const char* SkipBlanks(const char* at, const char* end) {
  while (at < end && IsBlank(*at)) ++at;
  return at;
}

// The end of the word that starts at at.
const char* WordEnd(const char* at, const char* end) {
  while (at < end && !IsBlank(*at)) ++at;
  return at;
}

bool WordIs(const char* at, const char* wordEnd, const char* word) {
  const size_t n = strlen(word);
  return static_cast<size_t>(wordEnd - at) == n && memcmp(at, word, n) == 0;
}

// Reads the number in base (10 or 16) that [at, end) holds whole; false for
// an empty or overlong text or another character.
bool ReadNumber(const char* at, const char* end, unsigned base, unsigned long long* value) {
  if (at == end) return false;
  unsigned long long n = 0;
  for (; at < end; ++at) {
    unsigned digit;
    if (*at >= '0' && *at <= '9') {
      digit = static_cast<unsigned>(*at - '0');
    } else if (base == 16 && *at >= 'a' && *at <= 'f') {
      digit = static_cast<unsigned>(*at - 'a' + 10);
    } else {
      return false;
    }
    if (n > (~0ULL - digit) / base) return false;
    n = n * base + digit;
  }
  *value = n;
  return true;
}

// Whether the word [at, end) is "<major>:<minor>:<inode>" (hexadecimal,
// hexadecimal, decimal) naming id.
bool NamesFile(const char* at, const char* end, const FileId& id) {
  const char* first = static_cast<const char*>(memchr(at, ':', static_cast<size_t>(end - at)));
  if (first == nullptr) return false;
  const char* second =
      static_cast<const char*>(memchr(first + 1, ':', static_cast<size_t>(end - first - 1)));
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long ino = 0;
  return second != nullptr && ReadNumber(at, first, 16, &major) &&
         ReadNumber(first + 1, second, 16, &minor) && ReadNumber(second + 1, end, 10, &ino) &&
         major == gnu_dev_major(id.dev) && minor == gnu_dev_minor(id.dev) &&
         ino == static_cast<unsigned long long>(id.ino);
}

// Whether the line [at, end) lists a lock held on id; its words, parted by
// blanks: "<n>:" <kind> <ADVISORY|MANDATORY> <READ|WRITE> <pid>
// <major>:<minor>:<inode> <start> <end>.
bool LineLists(const char* at, const char* end, const FileId& id) {
  at = SkipBlanks(at, end);
  const char* word = WordEnd(at, end);
  unsigned long long number = 0;
  if (word == at || word[-1] != ':' || !ReadNumber(at, word - 1, 10, &number)) return false;
  at = SkipBlanks(word, end);
  word = WordEnd(at, end);
  // A lock waited for is shown as "->" and the lock under the one it waits on.
  if (!WordIs(at, word, "FLOCK") && !WordIs(at, word, "POSIX") && !WordIs(at, word, "OFDLCK")) {
    return false;
  }
  // The file is the first word with a colon in it.
  for (at = SkipBlanks(word, end); at < end; at = SkipBlanks(word, end)) {
    word = WordEnd(at, end);
    if (memchr(at, ':', static_cast<size_t>(word - at)) != nullptr) {
      return NamesFile(at, word, id);
    }
  }
  return false;
}

}  // namespace

bool LockTableLists(const char* text, size_t length, const FileId& id) {
  const char* end = text + length;
  for (const char* at = text; at < end;) {
    const char* feed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* lineEnd = feed == nullptr ? end : feed;
    if (LineLists(at, lineEnd, id)) return true;
    at = lineEnd + 1;
  }
  return false;
}

int LockTableHolds(const FileId& id) {
  CFd table(PosixOpenAt(AT_FDCWD, kLockTable, O_RDONLY | O_CLOEXEC, 0));
  if (!table.Valid()) return -1;
  std::vector<char> room(kReadRoom);
  // room[0, kept) holds the start of a line the last read cut.
  size_t kept = 0;
  off_t offset = 0;
  for (;;) {
    if (kept == room.size()) {
      errno = EOVERFLOW;
      return -1;
    }
    const ssize_t n = PosixPReadFd(table.Get(), room.data() + kept, room.size() - kept, offset);
    if (n < 0) return -1;
    if (n == 0) return LockTableLists(room.data(), kept, id) ? 1 : 0;
    offset += n;
    const size_t filled = kept + static_cast<size_t>(n);
    // Whole lines are looked at; the cut one is kept for the next read.
    size_t whole = filled;
    while (whole > 0 && room[whole - 1] != '\n') --whole;
    if (LockTableLists(room.data(), whole, id)) return 1;
    kept = filled - whole;
    memmove(room.data(), room.data() + whole, kept);
  }
}

}  // namespace Kelu
