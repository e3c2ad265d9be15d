#include "log/logger.h"

#include "string/stream.h"

namespace Kelu {
namespace {

const char kTimeFormat[] = "%Y-%M-%d %H:%T:%S.%us UTC%Z";
const size_t kTagLength = 9;
const char kTags[7][kTagLength + 1] = {"Debug]   ", "Info]    ", "Warning] ", "Error]   ",
                                       "Notice]  ", "Fatal]   ", "Unknown] "};

// Each thread assembles its lines in one buffer kept between records. A line
// written while the buffer is in use on the same thread (a record logged from
// inside a write) takes a buffer of its own.
struct LineScratch {
  stringEx text;
  bool busy = false;
};
thread_local LineScratch threadLine;

// Storage above this size is given back after the line that needed it.
const size_t kKeptCapacity = 16 * 1024;

class ScratchLease {
 public:
  ScratchLease() KL_NOTHROW : scratch_(threadLine.busy ? nullptr : &threadLine) {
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

}  // namespace

const char* LogLevelTag(int32_t level) KL_NOTHROW {
  return kTags[static_cast<uint32_t>(level) > 5 ? 6 : level];
}

void AppendLogTimeText(stringEx& out, const CTime& time) KL_THROWS(timeExp) {
  const stringEx format(stringEx::ATTACH, kTimeFormat, sizeof kTimeFormat - 1);
  time.Format(out, format, CTime::LOCAL_TZ);
}

void AppendLogRecordLine(stringEx& out, const CTime& time, int32_t level, const stringEx& module,
                         const stringEx& message) {
  out.reserve(out.size() + 64 + module.size() + message.size());
  out.push_back('[');
  AppendLogTimeText(out, time);
  out.append("][", 2);
  out.append(LogLevelTag(level), kTagLength);
  out.push_back('(');
  out.append(module);
  out.append(") ", 2);
  out.append(message);
  out.push_back('\n');
}

void WriteLogRecordLine(CSysFile& file, const CTime& time, int32_t level, const stringEx& module,
                        const stringEx& message) KL_THROWS(timeExp, sysfileExp) {
  ScratchLease lease;
  stringEx& line = lease.Line();
  line.clear();
  AppendLogRecordLine(line, time, level, module, message);
  // One write for the whole line, so that a record of another process
  // appending to the same file cannot land inside it; a short write is
  // completed.
  const char* data = line.data();
  uint64_t left = line.size();
  while (left > 0) {
    uint64_t written;
    try {
      written = file.Write(data, left);
    } catch (...) {
      if (data == line.data()) throw;
      return;  // Part of the line is in the file: the failure is discarded.
    }
    if (written == 0) return;  // The file takes nothing more, and says no reason.
    data += written;
    left -= written;
  }
}

bool CStreamLogger::Write(const CTime& time, int32_t level, const stringEx& module,
                          const stringEx& message) {
  stringEx stamp;
  AppendLogTimeText(stamp, time);
  std::ostream& os = *stream_;
  os.write("[", 1);
  os << stamp;
  os.write("][", 2);
  os.write(LogLevelTag(level), kTagLength);
  os.write("(", 1);
  os << module;
  os.write(")\n", 2);
  os << message;
  os.write("\n", 1);
  os.write("\n", 1);
  return true;
}

void CStreamLogger::Flush() {
  try {
    stream_->flush();
  } catch (...) {
  }
}

}  // namespace Kelu
