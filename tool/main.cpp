// kestrum: wipes every file that matches a pattern beyond recovery, reporting
// each outcome and the totals on standard output and, on request, in a log.
#include <stdint.h>
#include <stdio.h>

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
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "wipe.h"

namespace Kelu {
namespace {

const char kModule[] = "main";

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

  stringEx summary("Begin File Wiping ...\n  search pattern      : ");
  summary += pattern;
  summary += "\n  Random overwrite    : ";
  summary.append_integer(g_randomPassNumber);
  summary +=
      " pass\n"
      "  Full zero overwrite : 1 pass\n"
      "  Full one overwrite  : 1 pass\n";
  Print(summary);
  LogInfo(kModule, summary);

  stringEx dirPath = pattern;
  CDir::GetPathDir(dirPath);
  stringEx namePattern = pattern;
  CDir::GetPathFilename(namePattern);
  CDir dir;
  dir.Open(dirPath, false, false);
  std::vector<stringEx> files;
  // Symbolically linked subdirectories are not walked into: -s wipes the tree
  // below the pattern's directory and nothing it merely points at.
  dir.GetAllFiles(files, namePattern, recursive, true, true, false);

  Print(stringEx("\n") + kRule);
  int32_t wiped = 0;
  int32_t failed = 0;
  for (const stringEx& path : files) {
    Print("Wiping: " + path);
    fflush(stdout);
    if (WipeFile(path)) {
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
  } catch (const klExp& failure) {
    LogFatalF(kModule, "critical error occured\n@ %s", failure.message.c_str());
  } catch (const std::exception& failure) {
    LogFatalF(kModule, "critical error occured\n@ %s", TStrToSysStr(failure.what()).c_str());
  } catch (...) {
    LogFatal(kModule, "critical error occured\n@ unknown underlayer system error");
  }
  return -1;
}
