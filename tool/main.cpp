// kestrum: wipes every file that matches a pattern beyond recovery, reporting
// each outcome and the totals on standard output and, on request, in a log.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <exception>
#include <vector>

#include "TextConv/convfuncs.h"
#include "cmdline/cmdline.h"
#include "dir/dir.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/modulelog.h"
#include "process/process.h"
#include "posix_tool.h"
#include "string/errmsg.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "walk.h"
#include "wipe.h"

namespace Kelu {
namespace {

const char kModule[] = "main";
const char kCritical[] = "critical error occured";

const char kRule[] =
    "==============================================================================="
    "\n";

const char kUsage[] =
    "Use N pass random data + 1 pass full zero + 1 pass full one to overwirte and\n"
    "delete specified files\n"
    "\n"
    "USAGE: kestrum {FilePattern} [RandomPassNumber] [<Other Options>]\n"
    "\n"
    "%s"
    "Options: \n"
    "  FilePattern        - file and dir search pattern\n"
    "  RandomPassNumber   - how many times to overwrite the specified files with\n"
    "                     - random data, Default is 6\n"
    "  -s                 - include subdirectory (!!DANGER!!)\n"
    "  -logfile:          - using a logfile.\n"
    "  -loglevel          - specify the lowest logging level, can be:\n"
    "                         DebugOnly (Most Detail)\n"
    "                         Info (DEFAULT)\n"
    "                         Warning\n"
    "                         Error\n"
    "                         FatalError\n"
    "                         Disabled (Close Logging Output)\n"
    "  -priority:         - specify the process running priority, can be:\n"
    "                         Idle\n"
    "                         BelowNormal\n"
    "                         Normal (DEFAULT)\n"
    "                         AboveNormal\n"
    "\n"
    "%s"
    "Examples: \n"
    "  kestrum *.doc\n"
    "  kestrum MyDoc.txt 2\n"
    "  kestrum * 15 /logfile:\"C:\\wipe.log\"\n"
    "  kestrum * /s /priority:BelowNormal\n"
    "\n";

struct Keyword {
  const char* text;
  int value;
};

// -loglevel values, lower-cased; anything else keeps Info.
const Keyword kLogLevels[] = {
    {"debugonly", 0}, {"info", 1}, {"warning", 2}, {"error", 3}, {"fatalerror", 5}, {"disabled", 6},
};

// -priority values, trimmed and lower-cased; anything else changes nothing.
const Keyword kPriorities[] = {
    {"idle", 0},
    {"belownormal", 2},
    {"normal", 3},
    {"abovenormal", 4},
};

template <size_t N>
bool FindKeyword(const Keyword (&table)[N], const stringEx& text, int* value) {
  for (const Keyword& keyword : table) {
    if (text == keyword.text) {
      *value = keyword.value;
      return true;
    }
  }
  return false;
}

void Print(const stringEx& text) { fwrite(text.data(), 1, text.size(), stdout); }

// Opens the log file (emptied) and installs a log on it as the default log.
void InstallLogFile(const CCmdLineParser& parser) {
  CSysFile file;
  file.Open(parser.GetOptionValue("logfile", 0), FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS,
            FILE_SHARE_SHARED, 0666, 0);
  CSharedHandle<CLog> log(new CLog(1, 4096));
  log->PushLogger(CSharedHandle<ILogger>(new CFileLogger<CSysFile>(file)));
  if (parser.FindOption("loglevel", 0) >= 0) {
    int level;
    if (FindKeyword(kLogLevels, parser.GetOptionValue("loglevel", 0).make_lower(), &level)) {
      log->SetLevel(level);
    }
  }
  SetDefaultLog(log);
}

void ApplyPriority(const CCmdLineParser& parser) {
  stringEx value = parser.GetOptionValue("priority", 0);
  value.trim_left().trim_right().make_lower();
  int priorityClass;
  if (FindKeyword(kPriorities, value, &priorityClass)) {
    CProcess self;
    self.SetPriority(priorityClass);
  }
}

// The pattern split at its last separator ("\\" counts as one, as in the
// library's paths): the directory part as typed ("./" when there is none) and
// the last component, the name pattern; "." and ".." belong to the directory
// part, and an empty name pattern takes every file. An empty pattern throws
// dirExp.
void SplitPattern(const stringEx& pattern, stringEx& dirPath, stringEx& namePattern) {
  if (pattern.empty()) {
    dirPath = pattern;
    CDir::GetPathDir(dirPath);  // refuses it
  }
  stringEx unified = pattern;
  unified.replace("\\", "/", 0, true);
  const size_t slash = unified.rfind('/');
  dirPath = slash == stringEx::npos ? stringEx("./") : unified.substr(0, slash + 1);
  namePattern = slash == stringEx::npos ? unified : unified.substr(slash + 1);
  if (namePattern == "." || namePattern == "..") {
    dirPath += namePattern + "/";
    namePattern.clear();
  }
  if (namePattern.empty()) namePattern = "*";
}

// The listing's rule for a name pattern without "*" or "?" that names a real
// subdirectory of the directory open at base (never a link to one): it takes
// every file in it. Moves base there (its descriptor opened without
// following a link) and makes the pattern "*". Returns 0, or the errno of a
// failed open (base then holds no descriptor).
int EnterPatternDirectory(WipeBase& base, CFd& baseFd, stringEx& namePattern) {
  if (namePattern.find_first_of("*?") != stringEx::npos) return 0;
  struct stat status;
  if (PosixFStatAtName(baseFd.Get(), namePattern.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return 0;
  }
  const int fd = PosixOpenAt(baseFd.Get(), namePattern.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  const int err = fd < 0 ? errno : 0;
  baseFd.Reset(fd);
  base.fd = fd;
  base.path += namePattern + "/";
  namePattern = "*";
  return err;
}

const ErrPhrase kWalkPhrases[] = {
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENAMETOOLONG, "the path is too long"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in the system"},
    {ELOOP, "the directory was replaced by a symbolic link"},
    {ENOTDIR, "the directory was replaced by a file"},
    {ENOENT, "the directory no longer exists"},
    {EXDEV, "something is mounted there"},
};

// A console line and a log record for a directory the walk could not enter.
void ReportUnwalked(const stringEx& basePath, const UnwalkedDir& unwalked) {
  const stringEx shown = EscapeControls(basePath + unwalked.path);
  Print("Not walked: " + shown + " (" + CErrMsg::Describe(unwalked.err, kWalkPhrases,
                                                          sizeof(kWalkPhrases) / sizeof(kWalkPhrases[0])) +
        ")\n");
  LogWarning(kModule, CErrMsg("kestrum", "directory not walked, its files are not wiped")
                          .Field("dir path", shown)
                          .SysError(unwalked.err, kWalkPhrases)
                          .Text());
}

// The text of the failure being handled, which ends the run: "critical
// error occured", then "@ " and what failed. Call only inside a handler.
stringEx CriticalText() {
  try {
    throw;
  } catch (const klExp& failure) {
    return CErrMsg(kCritical).Inner(failure).Text();
  } catch (const std::exception& failure) {
    return CErrMsg(kCritical).Inner(TStrToSysStr(failure.what())).Text();
  } catch (...) {
    return CErrMsg(kCritical).Inner("unknown underlayer system error").Text();
  }
}

int Run(int argc, char** argv) {
  Print(stringEx("\n") + kRule + "  Kestrum\n" + kRule);

  CCmdLineParser parser("-", ":=", 1);
  parser.Parse(argc, argv);
  if (int64_t{parser.GetEntryCount()} - parser.GetOptionCount() <= parser.GetFirstIndex()) {
    printf(kUsage, kRule, kRule);
    fflush(stdout);
    return 0;
  }

  if (parser.FindOption("logfile", 0) >= 0) InstallLogFile(parser);
  if (parser.FindOption("priority", 0) >= 0) ApplyPriority(parser);
  const bool recursive = parser.FindOption("s", 0) >= 0;
  if (parser.GetParamCount() >= 2) {
    g_randomPassNumber = static_cast<uint32_t>(parser.GetParam(1).to_long(0, stringEx::npos, 10));
  }
  const stringEx pattern = parser.GetParam(0);

  stringEx passes;
  passes.append_integer(g_randomPassNumber);
  const stringEx summary = CErrMsg("Begin File Wiping ...")
                               .Label("  search pattern      : ", pattern)
                               .Label("  Random overwrite    : ", passes + " pass")
                               .Line("  Full zero overwrite : 1 pass")
                               .Line("  Full one overwrite  : 1 pass")
                               .Line(stringEx())  // ends with a line feed
                               .Text();
  Print(summary);
  LogInfo(kModule, summary);

  stringEx dirPath;
  stringEx namePattern;
  SplitPattern(pattern, dirPath, namePattern);
  CDir dir;
  dir.Open(dirPath, false, false);
  // The walk and every wipe go by descriptors from the pattern's directory:
  // links in the part the user typed are followed, none at its last name or
  // below it.
  WipeBase base;
  base.path = dir.GetPath();
  CFd baseFd(PosixOpenAt(AT_FDCWD, base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  base.fd = baseFd.Get();
  const int err = baseFd.Valid() ? EnterPatternDirectory(base, baseFd, namePattern) : errno;
  FileListing listing;
  if (err == 0) {
    ListFiles(base.fd, namePattern, recursive, listing);
  } else {
    listing.unwalked.push_back(UnwalkedDir{stringEx(), err});
  }

  Print(stringEx("\n") + kRule);
  for (const UnwalkedDir& unwalked : listing.unwalked) ReportUnwalked(base.path, unwalked);
  int32_t wiped = 0;
  int32_t failed = 0;
  for (const stringEx& relative : listing.files) {
    Print("Wiping: " + EscapeControls(base.path + relative));
    fflush(stdout);
    WipeResult result;
    try {
      result = WipeFile(base, relative);
    } catch (...) {
      // A failure that ends the run (the random source, memory): the line
      // gets its verdict and the console says why, log file or not.
      Print(" Failed!\n" + CriticalText() + "\n");
      fflush(stdout);
      throw;
    }
    if (result.wiped) {
      Print(" Successfully\n");
      ++wiped;
    } else {
      Print(" Failed!\n");
      ++failed;
    }
  }

  stringEx totals = stringEx("\n") + kRule + "Total Wiped : ";
  totals.append_integer(wiped);
  totals += " files successfully\n        and : ";
  totals.append_integer(failed);
  totals += " files can't be wiped";
  Print(totals + "\n");
  LogInfo(kModule, totals);
  return 0;
}

}  // namespace
}  // namespace Kelu

int main(int argc, char** argv) {
  using namespace Kelu;
  try {
    return Run(argc, argv);
  } catch (...) {
    LogFatal(kModule, CriticalText());
  }
  return -1;
}
