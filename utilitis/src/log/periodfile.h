// Period files: log files replaced by a new one whenever a calendar period
// (hour, day, week, month, year, century) ends, each named prefix + period
// text + suffix in one directory, the oldest removed so that only a given
// number remain. A period file that is a symbolic link is never opened: the
// open fails as any failed open does. Only a regular file is taken: a FIFO,
// socket or device at a period's name (another user's FIFO in a shared log
// directory included) is refused as a failed open ("not a regular file"),
// without being waited for. CPeriodSysFile is a CSysFile that
// switches itself to the file of a given time's period; CPeriodCFile does the
// same over a CCFile; CPeriodFileLogger switches before each record it writes.
//
// Periods are local: a time's period is the one its local wall clock names,
// with the local offset as the library holds it when the time is looked at
// (GetLocalTimeZone), so after RefreshLocalTimeZone (a daylight-saving
// change) a record goes to the file its own stamp names. The file open is
// left only for a period of another name: the hour that repeats when clocks
// go back stays in one file. A period returned to after a later one was
// opened (a clock set back, the repeated hour refreshed late, a forced
// switch) reopens its file without truncation and writes at its end, whatever
// the append flag, the creation values or the fopen mode ask of a first open;
// so does a period whose name an earlier period of the run used (the days of
// a year before its first Monday and the week that Monday begins are both
// week 1): the file open under that name goes on, one closed is reopened. The
// purge that follows an open never removes the file just opened.
//
// Thread-safety: no locks. One object is used by one thread at a time (a CLog
// serialises the calls to its loggers).
//
//   CPeriodSysFile file(logDir, PERIOD_DAY, 7, true, "app-", ".log", FILE_ACCESS_WRITE,
//                       FILE_CREATE, FILE_SHARE_NONE, 0644, 0);
//   log.PushLogger(CSharedHandle<ILogger>(new CPeriodFileLogger<CPeriodSysFile>(file)));
#ifndef KELU_LOG_PERIODFILE_H_
#define KELU_LOG_PERIODFILE_H_

#include <stdint.h>

#include "file/cfile.h"
#include "file/sysfile.h"
#include "log/logger.h"
#include "platform/nocancel.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

class CDir;

// Period kinds; any other value has no period (as PERIOD_NONE).
constexpr int32_t PERIOD_NONE = 0;
constexpr int32_t PERIOD_HOUR = 1;     // "%Y-%M-%d_%H"
constexpr int32_t PERIOD_DAY = 2;      // "%Y-%M-%d"
constexpr int32_t PERIOD_WEEK = 3;     // "%Y-Week%wm", weeks from Monday
constexpr int32_t PERIOD_MONTH = 4;    // "%Y-%M"
constexpr int32_t PERIOD_YEAR = 5;     // "%Y"
constexpr int32_t PERIOD_CENTURY = 6;  // "Century-%Y"

// prefix + the period text of time (local zone) + suffix;
// "Invalid_Period_File_Name" when that is empty. zone: the local offset as
// the caller read it, or CTime::LOCAL_TZ to read it here. Throws timeExp.
stringEx MakePeriodFileName(const CTime& time, int32_t kind, const stringEx& prefix,
                            const stringEx& suffix, int16_t zone = CTime::LOCAL_TZ)
    KL_THROWS(timeExp);
// Whether two times lie in one period of kind (always for kinds without one).
bool IsSamePeriod(const CTime& a, const CTime& b, int32_t kind) KL_NOTHROW;
// Removes the oldest period files of directory (names that a period of any
// kind gives with prefix and suffix, compared byte for byte) beyond keep; keep
// 0 or above 2147483646 keeps all. Other files are never touched. Never throws.
void PurgePeriodFiles(CDir directory, uint32_t keep, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW;
// Whether name (without directory) is one that MakePeriodFileName gives for
// kind, prefix and suffix at some time: a real date, hour or week of a year
// from 1 on, written as the period text writes it. False for the kinds
// without periods.
bool IsPeriodFileName(const stringEx& name, int32_t kind, const stringEx& prefix,
                      const stringEx& suffix) KL_NOTHROW;

namespace log_internal {

// What the periods of one run of a period file have opened. A file opened for
// a period not after the latest one opened (a clock set back, a forced
// switch), or under a name opened before, continues what it holds.
class CPeriodRun {
 public:
  // Whether the file of period key, named name, continues what it holds.
  bool Continues(int64_t key, const stringEx& name) const KL_NOTHROW {
    // Names grow with time (over years of four digits), so a later period's
    // name that the run opened before is the greatest one it opened.
    return key <= latestKey_ || name == greatestName_;
  }
  // Notes that the file of period key, named name, is the one open.
  void Note(int64_t key, const stringEx& name);
  // The name of the file open (of the last one opened).
  const stringEx& OpenName() const KL_NOTHROW { return openName_; }

 private:
  int64_t latestKey_ = INT64_MIN;  // INT64_MIN: nothing opened yet
  stringEx openName_;
  stringEx greatestName_;  // byte for byte
};

}  // namespace log_internal

class CPeriodSysFile : public CSysFile {
 public:
  // No file open until the first switch. directory is made (with its
  // parents) when missing; append puts each file opened in the system's
  // append mode (O_APPEND: every write goes to its end, also when other
  // processes append to it); without it writing starts where CSysFile::Open
  // leaves the offset (the start). The last five values go to CSysFile::Open
  // for every file.
  CPeriodSysFile(const stringEx& directory, int32_t kind, uint32_t keep, bool append,
                 const stringEx& prefix, const stringEx& suffix, int access, int creation,
                 int share, int permission, int options) KL_NOTHROW;

  // Takes up time's period unless it is the open file's (force: always) and
  // opens its file, unless (without force) the file open has its name; then
  // purges old files. dirExp (the directory), sysfileExp (the open, the
  // append mode, the seek; 4 "CPeriodSysFile::SwitchPeriod - not a regular
  // file" for a FIFO, socket or device at the name); a failed open keeps the
  // file open before.
  void SwitchPeriod(const CTime& time, bool force) KL_THROWS(dirExp, sysfileExp, timeExp);
  // Whether SwitchPeriod(time, false) would take up another period: no file
  // is open, or time lies outside the open file's period.
  bool IsNewPeriod(const CTime& time) const KL_NOTHROW;

  const CTime& GetPeriodTime() const KL_NOTHROW { return _periodTime; }

  // SwitchPeriod and IsNewPeriod with the local offset zone the caller read,
  // so that one reading names a record's period and its stamp.
  void __SwitchPeriod(const CTime& time, bool force, int16_t zone)
      KL_THROWS(dirExp, sysfileExp, timeExp);
  bool __IsNewPeriod(const CTime& time, int16_t zone) const KL_NOTHROW;

 private:
  stringEx _directory;
  int32_t _kind;
  uint32_t _keep;
  bool _append;
  CTime _periodTime;
  int64_t _periodKey;  // the period of _periodTime as it was looked at
  log_internal::CPeriodRun _run;
  stringEx _prefix;
  stringEx _suffix;
  int _access;
  int _creation;
  int _share;
  int _permission;
  int _options;
};

class CPeriodCFile : public CCFile {
 public:
  // As CPeriodSysFile; mode is the fopen mode of every file opened. A FIFO,
  // socket or device at a period's name is refused as a failed open, cfileExp
  // 4 "CPeriodCFile::SwitchPeriod - not a regular file".
  CPeriodCFile(const stringEx& directory, int32_t kind, uint32_t keep, const stringEx& prefix,
               const stringEx& suffix, const stringEx& mode) KL_NOTHROW;

  void SwitchPeriod(const CTime& time, bool force) KL_THROWS(dirExp, cfileExp, timeExp);
  bool IsNewPeriod(const CTime& time) const KL_NOTHROW;

 private:
  stringEx _directory;
  int32_t _kind;
  uint32_t _keep;
  CTime _periodTime;
  int64_t _periodKey;
  log_internal::CPeriodRun _run;
  stringEx _prefix;
  stringEx _suffix;
  stringEx _mode;
  bool _open;
};

// A file logger over a period file that switches to the record's period
// before it writes the record (lines held back go to the file of their own
// period first). The record's stamp and its period are read with one local
// offset. A switch that fails keeps the file open before, and the record
// that asked for it goes there, as the records of its period after it do;
// only while no file is open at all is the record lost, and the switch's
// failure thrown.
template <class F>
class CPeriodFileLogger : public CFileLogger<F> {
 public:
  explicit CPeriodFileLogger(const F& file) KL_NOTHROW : CFileLogger<F>(file) {}

  bool Write(const CTime& time, int32_t level, const stringEx& module,
             const stringEx& message) override {
    CNoCancelGuard noCancel;  // the switch too: nothing acts on a request
    const int16_t zone = GetLocalTimeZone();
    F& file = this->GetFile();
    if (file.__IsNewPeriod(time, zone)) {
      this->__WriteHeldLines();
      try {
        file.__SwitchPeriod(time, false, zone);
      } catch (const klExp&) {
        if (file.GetDescriptor() == -1) throw;
      }
    }
    this->__Write(time, level, module, message, zone);
    return true;
  }
};

namespace log_internal {

// The directory services a period file needs (log/internal/links.cpp): the
// full path of name in directory (made when missing), and the purge of the
// files of kind beyond keep that keeps the file named opened and the newest
// others.
stringEx PeriodFilePath(const stringEx& directory, const stringEx& name) KL_THROWS(dirExp);
void PurgePeriodFilesIn(const stringEx& directory, uint32_t keep, const stringEx& prefix,
                        const stringEx& suffix, int32_t kind, const stringEx& opened) KL_NOTHROW;

}  // namespace log_internal

}  // namespace Kelu

#endif  // KELU_LOG_PERIODFILE_H_
