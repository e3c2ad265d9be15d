/*
 * Builds paths under a configurable proc root, reads proc texts, and rewrites them into the forms
 * the rest of the library uses. ReadProcText reads a whole file into a growing buffer up to a cap,
 * and the parsers then work only on the text. AdaptProcMaps rewrites each maps line into
 * hex-prefixed fields with permissions and path. SynthesizeProcStatus turns a process stat line
 * into one line of name, ids, terminal and times. ReadSysCpuTicks and ReadSysMemFigures draw
 * totals from the system stat and meminfo texts. The only shared state is ProcFsConfig's root,
 * which is read again at each path build.
 */
#include "platform/procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <new>

namespace Kelu {

const char PROC_EXE[] = "exe";
const char PROC_MAP[] = "maps";
const char PROC_STATUS[] = "status";
const char PROC_STAT[] = "stat";
const char PROC_CMDLINE[] = "cmdline";
const char PROC_PID_NS[] = "ns/pid";

namespace {

const char kDeletedSuffix[] = " (deleted)";
// 10, the suffix without its NUL.
const size_t kDeletedLength = sizeof(kDeletedSuffix) - 1;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of [p, end) from *pos; false when none is left.
bool NextField(const char* p, size_t end, size_t* pos, size_t* start, size_t* length) {
  // Only space and tab separate fields. *pos is moved past the field, so repeated calls walk the
  // fields in order.
  size_t i = *pos;
  while (i < end && IsBlank(p[i])) ++i;
  if (i == end) return false;
  *start = i;
  while (i < end && !IsBlank(p[i])) ++i;
  *length = i - *start;
  *pos = i;
  return true;
}

bool IsHex(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Rewrites one maps line [p, p + n) onto out; false when it is not one.
bool AdaptLine(const char* p, size_t n, stringEx& out) {
  size_t pos = 0;
  size_t s[5];
  size_t l[5];
  for (int k = 0; k < 5; ++k) {
    // Needs the range, permissions, offset, device and inode fields; a line with fewer is not a
    // maps line.
    if (!NextField(p, n, &pos, &s[k], &l[k])) return false;
  }
  // Field 0 is "<start>-<end>", field 1 the four letters "rwxp".
  const char* dash = static_cast<const char*>(memchr(p + s[0], '-', l[0]));
  if (dash == nullptr) return false;
  const size_t startLength = static_cast<size_t>(dash - (p + s[0]));
  // For "7f00-7f10" (9 characters) the dash is at 4, so both parts are 4 long. A dash at the end
  // gives an end length of 0, which IsHex rejects.
  const size_t endLength = l[0] - startLength - 1;
  // Exactly three permission letters are copied below, so fewer are refused.
  if (!IsHex(p + s[0], startLength) || !IsHex(dash + 1, endLength) || l[1] < 3) return false;

  // The path is the rest of the line after the blanks that pad it.
  while (pos < n && IsBlank(p[pos])) ++pos;
  size_t pathLength = n - pos;
  // A path ending in " (deleted)" loses that suffix before it is copied.
  if (pathLength >= kDeletedLength &&
      memcmp(p + pos + pathLength - kDeletedLength, kDeletedSuffix, kDeletedLength) == 0) {
    pathLength -= kDeletedLength;
  }
  // An empty path (an anonymous mapping) or one holding blanks is written as "-", so the output
  // keeps a fixed field count.
  bool plainPath = pathLength != 0;
  for (size_t i = 0; i < pathLength && plainPath; ++i) plainPath = !IsBlank(p[pos + i]);

  // Output order is start, end, offset, device, inode, three permission letters, path. For
  // example, "00400000-00452000 r-xp 00000000 08:02 1735 /bin/prog" becomes "0x00400000 0x00452000
  // 0x00000000 08:02 1735 r-x /bin/prog".
  out.append("0x", 2).append(p + s[0], startLength);
  out.append(" 0x", 3).append(dash + 1, endLength);
  out.append(" 0x", 3).append(p + s[2], l[2]);
  out.append(" ", 1).append(p + s[3], l[3]);
  out.append(" ", 1).append(p + s[4], l[4]);
  out.append(" ", 1).append(p + s[1], 3);
  out.append(" ", 1);
  if (plainPath) {
    out.append(p + pos, pathLength);
  } else {
    out.append("-", 1);
  }
  return true;
}

// Appends "<seconds>,<microseconds>" of ticks at clockTicks per second.
void AppendTicks(stringEx& out, uint64_t ticks, long clockTicks, int64_t addSeconds) {
  // Callers need clockTicks > 0, because it divides. For example, 250 ticks at 100 per second with
  // addSeconds 0 give "2,500000".
  const uint64_t perSecond = static_cast<uint64_t>(clockTicks);
  char text[64];
  const int n =
      snprintf(text, sizeof(text), "%lld,%llu",
               static_cast<long long>(ticks / perSecond) + static_cast<long long>(addSeconds),
               static_cast<unsigned long long>((ticks % perSecond) * 1000000 / perSecond));
  out.append(text, static_cast<size_t>(n));
}

// The value after "<label>" on its line of text, in the label's unit; false
// when the text has no such line.
bool FindLabelled(const stringEx& text, const char* label, int64_t& value) {
  const size_t labelLength = strlen(label);
  size_t at = 0;
  for (;;) {
    at = text.find(label, at, labelLength);
    if (at == stringEx::npos) return false;
    // Only a match at the start of a line counts; a match elsewhere moves the search past it.
    if (at == 0 || text[at - 1] == '\n') break;
    at += labelLength;
  }
  size_t end = 0;
  const unsigned long v = text.to_ulong(at + labelLength, stringEx::npos, 10, &end);
  // If to_ulong stops where it started, no digits follow the label.
  if (end == at + labelLength) return false;
  value = static_cast<int64_t>(v);
  return true;
}

}  // namespace

ProcFsConfig& GetProcFsConfig() KL_NOTHROW {
  // Every path builder reads root at each call, so a changed root applies to every path built
  // after the change.
  static ProcFsConfig config = {"/proc"};
  return config;
}

stringEx ProcRootPath(const char* name) {
  stringEx path(GetProcFsConfig().root);
  path.append("/", 1).append(name);
  return path;
}

stringEx ProcPidPath(int pid, const char* name) {
  stringEx path(GetProcFsConfig().root);
  path.append("/", 1);
  path.append_integer(static_cast<long>(pid));
  path.append("/", 1).append(name);
  return path;
}

stringEx ProcSelfPath(const char* name) {
  stringEx path(GetProcFsConfig().root);
  path.append("/self/", 6).append(name);
  return path;
}

// Writes into the caller's buffer without allocating. A negative result or a length of size or
// more (truncated) gives false.
bool ProcSelfFdName(int fd, char* out, size_t size) KL_NOTHROW {
  const int n = snprintf(out, size, "%s/self/fd/%d", GetProcFsConfig().root, fd);
  return n > 0 && static_cast<size_t>(n) < size;
}

void StripDeletedSuffix(stringEx& target) {
  const size_t n = target.size();
  if (n >= kDeletedLength &&
      target.compare(n - kDeletedLength, kDeletedLength, kDeletedSuffix) == 0) {
    target.erase(n - kDeletedLength);
  }
}

stringEx AdaptProcMaps(const stringEx& maps) {
  stringEx out;
  // Leaves room for the "0x" prefixes the rewrite adds.
  out.reserve(maps.size() + maps.size() / 4 + 1);
  const char* p = maps.c_str();
  const size_t size = maps.size();
  size_t start = 0;
  while (start < size) {
    const char* nl = static_cast<const char*>(memchr(p + start, '\n', size - start));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - p) : size;
    // Lines that do not parse are copied unchanged.
    if (!AdaptLine(p + start, end - start, out)) out.append(p + start, end - start);
    // Line feeds are kept only between lines, so a text without a final line feed still ends
    // without one.
    if (nl == nullptr) break;
    out.append("\n", 1);
    start = end + 1;
  }
  return out;
}

bool SynthesizeProcStatus(const stringEx& stat, int64_t bootTime, long clockTicks, stringEx& out) {
  // "<pid> (<comm>) <state> <ppid> <pgrp> <session> <tty> ...": the command
  // name may hold blanks and parentheses, so the fields count from the last ')'.
  const size_t open = stat.find('(');
  // The first '(' and the last ')' bound the name, so a name containing ')' still parses.
  const size_t close = stat.rfind(')');
  if (open == stringEx::npos || close == stringEx::npos || close < open || clockTicks <= 0) {
    return false;
  }
  const char* p = stat.c_str();
  const size_t n = stat.size();
  // Fields after the name, from the state (0): ppid 1, pgrp 2, session 3,
  // tty 4, utime 11, stime 12, starttime 19.
  uint64_t field[20];
  size_t pos = close + 1;
  for (int k = 0; k < 20; ++k) {
    size_t s = 0;
    size_t l = 0;
    if (!NextField(p, n, &pos, &s, &l)) return false;
    // Field 0, the state letter, is stored as 0. Fields 1 to 4 are read again below as signed
    // numbers.
    field[k] = k == 0 ? 0 : stat.to_ulong(s, l, 10);
    if (k >= 1 && k <= 4) field[k] = static_cast<uint64_t>(stat.to_long(s, l, 10));
  }

  out.clear();
  const size_t nameLength = close - open - 1;
  // An empty name becomes "-", and blanks or line feeds inside a name become '_', so the output
  // stays one blank-separated line.
  if (nameLength == 0) out.append("-", 1);
  for (size_t i = 0; i < nameLength; ++i) {
    const char c = p[open + 1 + i];
    out.push_back(IsBlank(c) || c == '\n' ? '_' : c);
  }
  char text[160];
  const long tty = static_cast<long>(field[4]);
  // Splits the terminal's device number: the major comes from bits 8–19, the minor from bits 0–7
  // plus bits 20–31. No terminal (0) prints -1,-1.
  const long major = tty == 0 ? -1 : (tty >> 8) & 0xFFF;
  const long minor = tty == 0 ? -1 : (tty & 0xFF) | ((tty >> 12) & 0xFFF00);
  // The pid is the number before the '('.
  int length = snprintf(text, sizeof(text), " %ld %ld %ld %ld %ld,%ld - ", stat.to_long(0, open),
                        static_cast<long>(field[1]), static_cast<long>(field[2]),
                        static_cast<long>(field[3]), major, minor);
  out.append(text, static_cast<size_t>(length));
  // The start time is in ticks since boot; adding the boot time in seconds gives the start as
  // wall-clock seconds.
  AppendTicks(out, field[19], clockTicks, bootTime);
  out.append(" ", 1);
  AppendTicks(out, field[11], clockTicks, 0);
  out.append(" ", 1);
  AppendTicks(out, field[12], clockTicks, 0);
  out.append(" -", 2);
  return true;
}

bool ParseBootTime(const stringEx& sysStat, int64_t& bootTime) KL_NOTHROW {
  return FindLabelled(sysStat, "btime ", bootTime);
}

long GetClockTicks() KL_NOTHROW {
  const long ticks = sysconf(_SC_CLK_TCK);
  // 100 when the system gives no tick rate.
  return ticks > 0 ? ticks : 100;
}

bool ReadProcText(const char* path, stringEx& out, size_t maxBytes) KL_NOTHROW {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  bool ok = true;
  try {
    out.clear();
    size_t capacity = 4096;
    for (;;) {
      // The one extra byte holds the terminator. The read fills the spare room after the current
      // size.
      out.reserve(capacity + 1);
      const ssize_t n = read(fd, const_cast<char*>(out.data()) + out.size(), capacity - out.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      out.terminate_at(out.size() + static_cast<size_t>(n));
      // A full buffer doubles the capacity: 4096, 8192, and so on. Once the capacity has reached
      // maxBytes, a full buffer means failure, so a text that exactly fills maxBytes is refused as
      // well.
      if (out.size() == capacity) {
        if (capacity >= maxBytes) {
          ok = false;
          break;
        }
        capacity *= 2;
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  close(fd);
  if (!ok) out.clear();
  return ok;
}

bool ReadSysCpuTicks(int64_t ticks[5], int64_t& tickMicros) KL_NOTHROW {
  stringEx text;
  if (!ReadProcText(ProcRootPath("stat").c_str(), text, 1 << 24)) return false;
  // Only the aggregate first line, starting "cpu ", is read.
  if (text.compare(0, 4, "cpu ") != 0) return false;
  // cpu user nice system idle iowait irq softirq ...
  const char* p = text.c_str();
  const size_t lineEnd = text.find('\n');
  const size_t n = lineEnd == stringEx::npos ? text.size() : lineEnd;
  int64_t v[7] = {0, 0, 0, 0, 0, 0, 0};
  size_t pos = 4;
  for (int k = 0; k < 7; ++k) {
    size_t s = 0;
    size_t l = 0;
    if (!NextField(p, n, &pos, &s, &l)) {
      // User, nice, system and idle are required; iowait, irq and softirq count as 0 when absent.
      if (k < 4) return false;
      break;
    }
    v[k] = static_cast<int64_t>(text.to_ulong(s, l, 10));
  }
  // The five totals are user, nice, system, irq plus softirq, and idle plus iowait.
  ticks[0] = v[0];
  ticks[1] = v[1];
  ticks[2] = v[2];
  ticks[3] = v[5] + v[6];
  ticks[4] = v[3] + v[4];
  // For example, 100 ticks per second give 10000 microseconds per tick.
  tickMicros = 1000000 / GetClockTicks();
  return true;
}

void ReadSysMemFigures(SYS_MEM_FIGURES& figures) KL_NOTHROW {
  // -1 marks each figure the system could not give.
  figures.physical = -1;
  figures.activeReal = -1;
  figures.virtualTotal = -1;
  figures.virtualActive = -1;
  struct sysinfo info;
  if (sysinfo(&info) == 0) {
    figures.physical = static_cast<int64_t>(info.totalram) * static_cast<int64_t>(info.mem_unit);
  }
  stringEx text;
  if (!ReadProcText(ProcRootPath("meminfo").c_str(), text, 1 << 20)) return;
  int64_t active = 0;
  int64_t swapTotal = 0;
  int64_t swapFree = 0;
  // meminfo values are in kB, so multiplying by 1024 gives bytes. virtualActive is the swap in
  // use, SwapTotal − SwapFree.
  if (FindLabelled(text, "Active:", active)) figures.activeReal = active * 1024;
  if (FindLabelled(text, "SwapTotal:", swapTotal) && FindLabelled(text, "SwapFree:", swapFree)) {
    figures.virtualTotal = swapTotal * 1024;
    figures.virtualActive = (swapTotal - swapFree) * 1024;
  }
}

}  // namespace Kelu
