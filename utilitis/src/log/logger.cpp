#include "log/logger.h"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include "file/posix_file.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

const char kTimeFormat[] = "%Y-%M-%d %H:%T:%S.%us UTC%Z";
const size_t kTagLength = 9;
const char kTags[7][kTagLength + 1] = {"Debug]   ", "Info]    ", "Warning] ", "Error]   ",
                                       "Notice]  ", "Fatal]   ", "Unknown] "};

// Set once the thread's line buffer is destroyed. A thread may still log after
// that: the main thread's objects go before the exit handlers and static
// destructors run. Plain, so it outlives the buffer.
thread_local bool threadLineGone = false;

// Each thread assembles its lines in one buffer kept between records. A line
// written while the buffer is in use on the same thread (a record logged from
// inside a write), or after it is gone, takes a buffer of its own.
struct LineScratch {
  ~LineScratch() { threadLineGone = true; }

  stringEx text;
  bool busy = false;
};
thread_local LineScratch threadLine;

// zone: the local offset, read once per record.
void FormatLogTime(stringEx& out, const CTime& time, int16_t zone) KL_THROWS(timeExp) {
  const stringEx format(stringEx::ATTACH, kTimeFormat, sizeof kTimeFormat - 1);
  time.Format(out, format, zone);
}

// The time text of one second in one zone, split around its microsecond digits.
struct StampCache {
  int64_t second = -1;
  int16_t zone = 0;
  char head[48];  // "2026-12-11 04:39:41."
  size_t headLength = 0;
  char tail[16];  // " UTC+0100"
  size_t tailLength = 0;

  // Takes text apart; false (and nothing cached) when it has no six digits
  // after a '.' or does not fit.
  bool Fill(int64_t newSecond, int16_t newZone, const stringEx& text) KL_NOTHROW {
    second = -1;
    const size_t dot = text.find('.');
    if (dot == stringEx::npos || text.size() < dot + 7 || dot + 1 > sizeof head ||
        text.size() - dot - 7 > sizeof tail) {
      return false;
    }
    headLength = dot + 1;
    memcpy(head, text.data(), headLength);
    tailLength = text.size() - dot - 7;
    memcpy(tail, text.data() + dot + 7, tailLength);
    zone = newZone;
    second = newSecond;
    return true;
  }
};
thread_local StampCache threadStamp;

// Appends what follows the time text up to the end of the module name:
// "][<tag>(<module>)".
void AppendTagAndModule(stringEx& out, int32_t level, const stringEx& module) {
  out.append("][", 2);
  out.append(LogLevelTag(level), kTagLength);
  out.push_back('(');
  out.append(module);
  out.push_back(')');
}

// Storage above this size is given back after the line that needed it.
const size_t kKeptCapacity = 16 * 1024;

class ScratchLease {
 public:
  ScratchLease() KL_NOTHROW : scratch_(threadLineGone || threadLine.busy ? nullptr : &threadLine) {
    if (scratch_ != nullptr) scratch_->busy = true;
  }
  ~ScratchLease() {
    if (scratch_ == nullptr) return;
    if (scratch_->text.capacity() > kKeptCapacity) scratch_->text.release();
    scratch_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  stringEx& Line() KL_NOTHROW { return scratch_ != nullptr ? scratch_->text : own_; }

 private:
  LineScratch* scratch_;
  stringEx own_;
};

// Writes text with as few write calls as the file takes. A failure before
// any byte is written passes on; after that it is discarded. False when the
// text was cut after its first byte: the file ends in a fragment of it.
KL_CATCHES_FORCED_UNWIND bool WriteWhole(CSysFile& file, const stringEx& text)
    KL_THROWS(sysfileExp) {
  const char* data = text.data();
  uint64_t left = text.size();
  while (left > 0) {
    uint64_t written;
    try {
      written = file.Write(data, left);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (data == text.data()) throw;
      return false;
    }
    // The file takes nothing more, and says no reason.
    if (written == 0) return data == text.data();
    data += written;
    left -= written;
  }
  return true;
}

// Ends a fragment left by a cut line; false when the file takes no line feed.
bool EndCutLine(CSysFile& file) KL_NOTHROW {
  CNoCancelGuard noCancel;  // nothing unwinds here
  try {
    return file.Write("\n", 1) == 1;
  } catch (...) {
    return false;
  }
}

// Set on the logging thread while more records wait in its queue.
thread_local bool recordsFollow = false;
// Set when a writer held a line back on this thread.
thread_local bool linesHeld = false;
// Lines are held back up to this many bytes.
const size_t kMaxHeld = 64 * 1024;

// Whether the file keeps one write of any length whole beside other writers:
// a regular file, whose writes in append mode each land whole at its end (on
// a local file system). A pipe or FIFO keeps a write whole only up to
// PIPE_BUF bytes, and the kernel may split a longer one where another
// writer's bytes then land; anything else that is not a regular file gets
// that bound too. A file that cannot be looked at gets it as well.
bool KeepsLongWritesWhole(const CSysFile& file) KL_NOTHROW {
  struct stat status;
  return PosixFstat(static_cast<int>(file.GetDescriptor()), &status) == 0 &&
         S_ISREG(status.st_mode);
}

}  // namespace

const char* LogLevelTag(int32_t level) KL_NOTHROW {
  return kTags[static_cast<uint32_t>(level) > 5 ? 6 : level];
}

void AppendLogTimeText(stringEx& out, const CTime& time, int16_t zone) KL_THROWS(timeExp) {
  // Within one second and one local offset only the six microsecond digits
  // change, so each thread keeps the text of its last second and fills in the
  // digits. The offset is part of the key: it may be read again or set.
  StampCache& cache = threadStamp;
  if (zone == CTime::LOCAL_TZ) zone = GetLocalTimeZone();
  const int64_t value = time.GetValue();
  if (value < 0) return FormatLogTime(out, time, zone);
  const int64_t second = value / US_PER_SECOND;
  if (second != cache.second || zone != cache.zone) {
    stringEx text;
    FormatLogTime(text, time, zone);
    if (!cache.Fill(second, zone, text)) {
      out.append(text);
      return;
    }
  }
  char digits[6];
  uint32_t micro = static_cast<uint32_t>(value % US_PER_SECOND);
  for (int i = 5; i >= 0; --i, micro /= 10) digits[i] = static_cast<char>('0' + micro % 10);
  out.append(cache.head, cache.headLength);
  out.append(digits, sizeof digits);
  out.append(cache.tail, cache.tailLength);
}

void AppendLogRecordLine(stringEx& out, const CTime& time, int32_t level, const stringEx& module,
                         const stringEx& message, int16_t zone) {
  out.reserve(out.size() + 64 + module.size() + message.size());
  out.push_back('[');
  AppendLogTimeText(out, time, zone);
  AppendTagAndModule(out, level, module);
  out.push_back(' ');
  out.append(message);
  out.push_back('\n');
}

// Empties the lines held at the end of the scope, whatever became of them.
class CLogLineWriter::HeldGuard {
 public:
  explicit HeldGuard(CLogLineWriter& writer) KL_NOTHROW : writer_(writer) {}
  ~HeldGuard() {
    if (writer_.held_.capacity() > 2 * kMaxHeld) {
      writer_.held_.release();
    } else {
      writer_.held_.clear();
    }
    writer_.longWrites_ = false;
  }
  HeldGuard(const HeldGuard&) = delete;
  HeldGuard& operator=(const HeldGuard&) = delete;

 private:
  CLogLineWriter& writer_;
};

void CLogLineWriter::Write(CSysFile& file, const CTime& time, int32_t level,
                           const stringEx& module, const stringEx& message, int16_t zone)
    KL_THROWS(timeExp, sysfileExp) {
  const size_t before = held_.size();
  if (before == 0 && !recordsFollow) {
    ScratchLease lease;
    stringEx& line = lease.Line();
    line.clear();
    AppendLogRecordLine(line, time, level, module, message, zone);
    __Put(file, line);
    return;
  }
  try {
    AppendLogRecordLine(held_, time, level, module, message, zone);
  } catch (...) {
    held_.resize(before);  // The lines held before stay whole.
    throw;
  }
  // Where one write is kept whole only up to PIPE_BUF bytes, the lines held
  // before go first when this one would take them past it; a longer line
  // then goes alone. The file is looked at once per batch that grows past
  // the bound.
  if (before > 0 && !longWrites_ && held_.size() + (cut_ ? 1 : 0) > PIPE_BUF) {
    if (KeepsLongWritesWhole(file)) {
      longWrites_ = true;
    } else {
      __PutHead(file, before);
    }
  }
  if (recordsFollow && held_.size() < kMaxHeld) {
    linesHeld = true;
    return;
  }
  HeldGuard lines(*this);
  __Put(file, held_);
}

void CLogLineWriter::DropHeld() KL_NOTHROW {
  held_.release();
  longWrites_ = false;
}

void CLogLineWriter::WriteHeld(CSysFile& file) KL_NOTHROW {
  if (held_.empty()) return;
  CNoCancelGuard noCancel;  // nothing unwinds here
  HeldGuard lines(*this);
  try {
    __Put(file, held_);
  } catch (...) {
  }
}

void CLogLineWriter::__PutHead(CSysFile& file, size_t length) KL_THROWS(sysfileExp) {
  try {
    __Put(file, stringEx(stringEx::ATTACH, held_.data(), length));
  } catch (...) {
    HeldGuard lines(*this);
    throw;
  }
  held_.erase(0, length);
}

void CLogLineWriter::__Put(CSysFile& file, const stringEx& lines) KL_THROWS(sysfileExp) {
  bool whole;
  if (cut_) {
    // The line feed goes first, with the lines: a record of another process
    // cannot come between them.
    stringEx ended;
    ended.reserve(lines.size() + 2);
    ended.push_back('\n');
    ended.append(lines);
    whole = WriteWhole(file, ended);
  } else {
    whole = WriteWhole(file, lines);
  }
  cut_ = !whole && !EndCutLine(file);
}

namespace log_internal {

void SetAppendMode(const CSysFile& file, const char* where) KL_THROWS(sysfileExp) {
  const int64_t fd = file.GetDescriptor();
  if (fd < 0) return;
  const int flags = PosixGetFileFlags(static_cast<int>(fd));
  if (flags != -1 &&
      ((flags & O_APPEND) != 0 || PosixSetFileFlags(static_cast<int>(fd), flags | O_APPEND) == 0)) {
    return;
  }
  const int err = errno;
  ThrowError<sysfileExp>(CErrMsg(where, "failed set the file to append mode")
                             .Field("file path", file.GetFilePath())
                             .SysError(err, nullptr, 0),
                         err, SYSFILE_ERR_OPEN);
}

void SetRecordsFollow(bool follow) KL_NOTHROW { recordsFollow = follow; }

bool TakeLinesHeld() KL_NOTHROW {
  const bool held = linesHeld;
  linesHeld = false;
  return held;
}

}  // namespace log_internal

bool CStreamLogger::Write(const CTime& time, int32_t level, const stringEx& module,
                          const stringEx& message) {
  CNoCancelGuard noCancel;  // the stream's writes act on no request
  std::ostream& os = *stream_;
  // The block goes to the stream in one piece: an unbuffered stream on a pipe
  // (standard error) then writes it in one call, which another writer's
  // bytes cannot land inside. The stream's field width pads the time text,
  // as inserting that text alone would.
  ScratchLease lease;
  stringEx& block = lease.Line();
  block.clear();
  block.reserve(64 + module.size() + message.size());
  block.push_back('[');
  const size_t stampStart = block.size();
  AppendLogTimeText(block, time);
  const std::streamsize width = os.width();
  const size_t stampLength = block.size() - stampStart;
  if (width > 0 && stampLength < static_cast<size_t>(width)) {
    const size_t pad = static_cast<size_t>(width) - stampLength;
    const bool left = (os.flags() & std::ios_base::adjustfield) == std::ios_base::left;
    block.insert(left ? block.size() : stampStart, pad, os.fill());
  }
  os.width(0);
  AppendTagAndModule(block, level, module);
  block.push_back('\n');
  block.append(message);
  block.append("\n\n", 2);
  os.write(block.data(), static_cast<std::streamsize>(block.size()));
  return true;
}

KL_CATCHES_FORCED_UNWIND void CStreamLogger::Flush() {
  CNoCancelGuard noCancel;  // as Write
  try {
    stream_->flush();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace Kelu
