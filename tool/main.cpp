// kestrum: wipes every file that matches a pattern beyond recovery, reporting
// each outcome and the totals on standard output and, on request, in a log.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <vector>

#include "TextConv/convfuncs.h"
#include "cmdline/cmdline.h"
#include "crypto/randomgen.h"
#include "dir/dir.h"
#include "file/sysfile.h"
#include "interrupt.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/modulelog.h"
#include "logfile.h"
#include "posix_tool.h"
#include "probe.h"
#include "process/process.h"
#include "reason.h"
#include "report.h"
#include "string/ascii_case.h"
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

const char kUsageLine[] = "USAGE: kestrum {FilePattern} [RandomPassNumber] [<Other Options>]\n";

// The usage text: kUsageHead, kUsageLine, a blank line, a rule, kUsageOptions,
// a rule and kUsageExamples.
const char kUsageHead[] =
    "Use N pass random data + 1 pass full one + 1 pass full zero to overwirte and\n"
    "delete specified files\n"
    "\n";
const char kUsageOptions[] =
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
    "\n";
const char kUsageExamples[] =
    "Examples: \n"
    "  kestrum '*.doc'\n"
    "  kestrum MyDoc.txt 2\n"
    "  kestrum '*' 15 -logfile:../wipe.log\n"
    "  kestrum '*' -s -priority:BelowNormal\n"
    "\n";

// Exit statuses besides 0 (everything matched wiped, every directory walked)
// and 255 (a fatal end).
constexpr int kSomethingLeft = 1;  // a file not wiped, a directory not walked, a name not found
constexpr int kRefused = 2;        // a command line or pattern refused, nothing opened or wiped
constexpr int kReportCut = 3;      // else 0, but the console or the log could not be written whole

struct Keyword {
  const char* text;
  int value;
};

// -loglevel values, lower-cased; anything else is refused.
const Keyword kLogLevels[] = {
    {"debugonly", 0}, {"info", 1}, {"warning", 2}, {"error", 3}, {"fatalerror", 5}, {"disabled", 6},
};

// -priority values, trimmed and lower-cased; anything else is refused.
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

// A refused command line: the reason and the usage line on standard error.
int Refuse(const stringEx& reason) {
  PrintError(reason);
  WriteStandardError(kUsageLine);
  return kRefused;
}

struct OptionSpec {
  const char* name;     // lower-case
  const char* example;  // the form with a value; NULL for an option that takes none
};

const OptionSpec kOptions[] = {
    {"s", nullptr},
    {"logfile", "-logfile:wipe.log"},
    {"loglevel", "-loglevel:Warning"},
    {"priority", "-priority:Idle"},
};

// Names of options that ask for help, lower-cased: the usage text is what
// the program prints without arguments.
const char* const kHelpNames[] = {"h", "?", "help", "-help"};

// The -loglevel value as the log level table takes it.
stringEx LevelKey(const stringEx& value) {
  stringEx key = value;
  return AsciiMakeLower(key);
}

// The -priority value as the priority table takes it.
stringEx PriorityKey(const stringEx& value) {
  stringEx key = value;
  key.trim_left().trim_right();
  return AsciiMakeLower(key);
}

// The largest pass count: the name moves (passes + 2) must not wrap.
constexpr uint32_t kMaxPasses = UINT32_MAX - 2;

// text as a pass count: decimal digits only, at most kMaxPasses.
bool ParsePassCount(const stringEx& text, uint32_t* passes) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > kMaxPasses) return false;
  }
  *passes = static_cast<uint32_t>(value);
  return true;
}

// Whether a file of that name is there (seen from the working directory), as
// when the shell expanded an unquoted pattern into several names.
bool NamesAFile(const stringEx& name) {
  struct stat status;
  return !name.empty() &&
         PosixFStatAtName(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Why the command line is refused, or empty when the tool takes it: an
// option it does not know, -s with a value, a value option without its
// value, a log level or priority the tables do not hold, a pass count that
// is not a plain number in range, or an argument after the pass count. Only
// the options are checked when there is no pattern (the usage text).
stringEx CommandLineFault(const CCmdLineParser& parser) {
  std::vector<CMDLINE_ENTRY> entries;
  parser.GetEntries(entries);
  std::vector<const stringEx*> params;
  for (const CMDLINE_ENTRY& entry : entries) {
    const stringEx& raw = entry.Raw;
    if (raw.size() < 2 || raw[0] != '-') {
      params.push_back(&raw);
      continue;
    }
    stringEx name = entry.OptionName;
    AsciiMakeLower(name);
    const OptionSpec* known = nullptr;
    for (const OptionSpec& option : kOptions) {
      if (name == option.name) known = &option;
    }
    if (known == nullptr) {
      bool help = false;
      for (const char* helpName : kHelpNames) help = help || name == helpName;
      return "unknown option " + EscapeControls(raw) +
             (help ? " (kestrum without arguments prints the usage)"
                   : " (a file name beginning with \"-\" is written ./-name)");
    }
    // Any value, even "0" or "no", would leave the recursion on.
    if (known->example == nullptr && raw.size() != entry.OptionName.size() + 1) {
      return "option " + EscapeControls(raw) +
             " takes no value (-s alone also wipes in every subdirectory)";
    }
    const stringEx& value = entry.OptionValue;
    if (known->example != nullptr && value.empty()) {
      return "option " + EscapeControls(raw) +
             " needs its value attached with \":\" or \"=\", as in " + known->example;
    }
    int unused;
    if (name == "loglevel" && !FindKeyword(kLogLevels, LevelKey(value), &unused)) {
      return "unknown log level \"" + EscapeControls(value) + "\" in " + EscapeControls(raw) +
             " (DebugOnly, Info, Warning, Error, FatalError or Disabled)";
    }
    if (name == "priority" && !FindKeyword(kPriorities, PriorityKey(value), &unused)) {
      return "unknown priority \"" + EscapeControls(value) + "\" in " + EscapeControls(raw) +
             " (Idle, BelowNormal, Normal or AboveNormal)";
    }
  }
  if (params.size() >= 2) {
    uint32_t passes;
    if (!ParsePassCount(*params[1], &passes)) {
      stringEx fault = "the pass count \"" + EscapeControls(*params[1]) +
                       "\" is not a decimal number from 0 to " + CErrMsg::Number(kMaxPasses);
      if (NamesAFile(*params[1])) {
        fault +=
            " (it names a file: quote a wildcard pattern, as in kestrum '*.txt', so that the "
            "shell does not expand it)";
      }
      return fault;
    }
  }
  if (params.size() >= 3) {
    return "unexpected argument \"" + EscapeControls(*params[2]) +
           "\" after the pass count (quote a wildcard pattern so the shell does not expand it)";
  }
  return stringEx();
}

// Opens the log file (emptied) and installs a log on it as the default log;
// returns the file as the walk leaves it out.
SkipFile InstallLogFile(const CCmdLineParser& parser) {
  const stringEx path = parser.GetOptionValue("logfile", 0);
  FileId id;
  CSysFile file = OpenLogFile(path, &id);
  stringEx full = path;
  CDir::ConvToFullPath(full);
  const SkipFile skip = IdentifyFile(static_cast<int>(file.GetDescriptor()), id, full);
  CSharedHandle<CLog> log(new CLog(1, 4096));
  log->PushLogger(CSharedHandle<ILogger>(new CReportLogger(file, EscapeControls(path))));
  if (parser.FindOption("loglevel", 0) >= 0) {
    int level;
    if (FindKeyword(kLogLevels, LevelKey(parser.GetOptionValue("loglevel", 0)), &level)) {
      log->SetLevel(level);
    }
  }
  SetDefaultLog(log);
  return skip;
}

// The files that carry this run's report and that the pattern may reach:
// the log file, and a regular file that is the run's standard output or
// standard error. The walk leaves them out; each says what it is to the run.
class CReportFiles {
 public:
  void Add(const SkipFile& file, const char* role) {
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].id.dev == file.id.dev && files_[i].id.ino == file.id.ino) {
        roles_[i].push_back(role);
        return;
      }
    }
    files_.push_back(file);
    roles_.push_back(std::vector<const char*>(1, role));
  }
  // Adds the file open at fd when it is a regular file.
  void AddStandard(int fd, const char* role) {
    struct stat status;
    if (PosixFStatFd(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      Add(IdentifyFile(fd, FileId{status.st_dev, status.st_ino}, stringEx()), role);
    }
  }
  const std::vector<SkipFile>& files() const { return files_; }
  // What the file of index which is: "the log file of this run", "the
  // standard output and standard error of this run".
  stringEx Role(size_t which) const {
    const std::vector<const char*>& roles = roles_[which];
    stringEx text = "the";
    for (size_t i = 0; i < roles.size(); ++i) {
      text += i == 0 ? " " : i + 1 == roles.size() ? " and " : ", ";
      text += roles[i];
    }
    return text + " of this run";
  }

 private:
  std::vector<SkipFile> files_;
  std::vector<std::vector<const char*>> roles_;  // one list per file, in the order added
};

// Sets the priority class asked for. The system may refuse a raise without
// saying so (the process class drops that refusal): the class the process
// then has tells, and the user is told on standard error and in the log.
void ApplyPriority(const CCmdLineParser& parser) {
  const stringEx value = parser.GetOptionValue("priority", 0);
  int priorityClass;
  if (!FindKeyword(kPriorities, PriorityKey(value), &priorityClass)) return;
  CProcess self;
  self.SetPriority(priorityClass);
  if (self.GetPriority() == priorityClass) return;
  const stringEx shown = EscapeControls(stringEx(value).trim_left().trim_right());
  PrintError("the priority " + shown +
             " was not set (raising the priority takes privilege), the run goes on at the "
             "priority it has");
  LogWarning(kModule,
             CErrMsg("kestrum", "the priority was not set, the run goes on at the one it has")
                 .Field("priority", shown)
                 .Text());
}

// Whether the name pattern holds a wildcard.
bool HasWildcard(const stringEx& namePattern) {
  return namePattern.find_first_of("*?") != stringEx::npos;
}

// The last component of the pattern as typed (all of it without a "/").
stringEx TypedLastName(const stringEx& pattern) {
  const size_t slash = pattern.rfind('/');
  return slash == stringEx::npos ? pattern : pattern.substr(slash + 1);
}

// How the run reads a backslash in the last name of the pattern as typed.
enum class BackslashReading {
  kNone,       // the last name typed holds none
  kTyped,      // part of a name: a name holds it as typed
  kUnknown,    // part of a name: a directory could not be read, a name there may hold it
  kSeparator,  // a separator: no name holds it as typed
};

// Whether namePattern, taken as typed, matches a file of the directory
// dirPath or, with recursive, of a directory below it that the walk enters:
// kTyped; kUnknown where the directory, or one below it that the walk would
// read, exists but cannot be read (the walk then says why; a directory with
// something mounted on it is never entered and does not count); else
// kSeparator, also where the directory does not exist.
BackslashReading TypedNameReading(const stringEx& dirPath, const stringEx& namePattern,
                                  bool recursive) {
  CFd dirFd(PosixOpenAt(AT_FDCWD, dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dirFd.Valid()) {
    return errno == ENOENT || errno == ENOTDIR ? BackslashReading::kSeparator
                                               : BackslashReading::kUnknown;
  }
  FileListing probe;
  ListFiles(dirFd.Get(), namePattern, recursive, std::vector<SkipFile>(), probe);
  if (!probe.files.empty()) return BackslashReading::kTyped;
  for (const UnwalkedDir& unwalked : probe.unwalked) {
    if (unwalked.err != EXDEV) return BackslashReading::kUnknown;
  }
  return BackslashReading::kSeparator;
}

// The pattern split at its last separator: the directory part as typed
// ("./" when there is none) and the last component, the name pattern; "."
// and ".." belong to the directory part, and an empty name pattern takes
// every file. A "\\" separates as in the library's paths, only where the
// text as typed names nothing: a name holding one is wiped as it is named.
// A last name that holds one is first looked for as typed where the walk
// goes, once for the whole run: a wildcard in its directory, and with
// recursive any last name in every directory the walk visits; where it
// matches a file (or a directory there cannot be read), the backslash is
// part of the name everywhere. Returns the reading taken. An empty pattern
// throws dirExp.
BackslashReading SplitPattern(const stringEx& pattern, bool recursive, stringEx& dirPath,
                              stringEx& namePattern) {
  if (pattern.empty()) {
    dirPath = pattern;
    CDir::GetPathDir(dirPath);  // refuses it
  }
  const stringEx typed = TypedLastName(pattern);
  const bool backslash = typed.find('\\') != stringEx::npos;
  const stringEx typedDir =
      typed.size() == pattern.size()
          ? stringEx("./")
          : CDir::__UnifyPath(pattern.substr(0, pattern.size() - typed.size()));
  const stringEx unified = CDir::__UnifyPath(pattern);
  // A plain name that names something as typed from the working directory
  // is kept as it stands (a directory so named takes every file in it).
  const bool typedKept = backslash && !HasWildcard(typed) && TypedLastName(unified) == typed;
  BackslashReading reading = typedKept ? BackslashReading::kTyped : BackslashReading::kNone;
  if (backslash && !typedKept && (HasWildcard(typed) || recursive)) {
    reading = TypedNameReading(typedDir, typed, recursive);
    if (reading != BackslashReading::kSeparator) {
      dirPath = typedDir;
      namePattern = typed;
      return reading;
    }
  }
  if (backslash && !typedKept) reading = BackslashReading::kSeparator;
  const size_t slash = unified.rfind('/');
  dirPath = slash == stringEx::npos ? stringEx("./") : unified.substr(0, slash + 1);
  namePattern = slash == stringEx::npos ? unified : unified.substr(slash + 1);
  if (namePattern == "." || namePattern == "..") {
    dirPath += namePattern + "/";
    namePattern.clear();
  }
  if (namePattern.empty()) namePattern = "*";
  return reading;
}

// The line that says how the run reads a backslash in the last name typed,
// empty where it holds none.
stringEx ReadingLine(BackslashReading reading, bool recursive, const stringEx& dirPath,
                     const stringEx& namePattern) {
  const char* const where = recursive ? " in the tree" : "";
  stringEx value;
  switch (reading) {
    case BackslashReading::kNone:
      return stringEx();
    case BackslashReading::kTyped:
      value = stringEx("part of a name (a name") + where + " holds it as typed)";
      break;
    case BackslashReading::kUnknown:
      value = "part of a name (a directory cannot be read: a name there may hold it as typed)";
      break;
    case BackslashReading::kSeparator:
      value = "\"/\", the pattern is read as " + EscapeControls(dirPath + namePattern) +
              " (no name" + where + " holds it as typed)";
      break;
  }
  return "  \"\\\" read as         : " + value + "\n";
}

// The step a fatal failure ends, for its line on standard error.
struct Step {
  stringEx doing;  // "cannot open the log file x", or empty
  stringEx hint;   // said after the reason in parentheses, or empty
};

// When the pattern's directory dirPath (ending in "/") could not be opened
// (failure) because it names something else than a directory, or a name on
// its way does: throws dirExp saying so, with failure's code, and sets the
// hint of step where the pattern typed ends in "/" after the name of a file.
void RefuseNonDirectory(const stringEx& dirPath, const stringEx& pattern, const dirExp& failure,
                        Step& step) {
  stringEx named = dirPath;
  while (named.size() > 1 && named[named.size() - 1] == '/') named.resize(named.size() - 1);
  struct stat status;
  stringEx what;
  if (PosixFStatAtName(AT_FDCWD, named.c_str(), &status, 0) == 0) {
    if (S_ISDIR(status.st_mode)) return;
    what = stringEx("the name is ") + FileKindWithArticle(status.st_mode) + ", not a directory";
    if (!pattern.empty() && pattern[pattern.size() - 1] == '/') {
      step.hint = "without the final \"/\" the pattern names the file";
    }
  } else if (errno == ENOTDIR) {
    what = "a name on the way is not a directory";
  } else {
    return;
  }
  throw dirExp(CErrMsg("kestrum", what).Field("dir path", dirPath).Text(), failure.code);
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
  static const char kMountUnknown[] = "could not tell whether something is mounted there";
  Print("Not walked: " + shown + " (" +
        (unwalked.mountUnknown ? stringEx(kMountUnknown)
                               : SystemReason(unwalked.err, kWalkPhrases,
                                              sizeof(kWalkPhrases) / sizeof(kWalkPhrases[0]))) +
        ")\n");
  CErrMsg msg("kestrum", "directory not walked, its files are not wiped");
  msg.Field("dir path", shown);
  if (unwalked.mountUnknown) msg.Field("reason", kMountUnknown);
  // Where no source of the mount failed, no call did: no error to give.
  if (unwalked.mountUnknown && unwalked.err == kMountSourceNone) {
    msg.Field("mount id", kNoMountIdText);
  } else {
    msg.SysError(unwalked.err, kWalkPhrases);
  }
  LogWarning(kModule, msg.Text());
}

// The text of the failure being handled, which ends the run: "critical
// error occured", then "@ " and what failed. Call only inside a handler.
stringEx CriticalText() {
  try {
    throw;
  } catch (const klExp& failure) {
    return CErrMsg(kCritical).Inner(EscapeMessage(failure.message)).Text();
  } catch (const std::exception& failure) {
    return CErrMsg(kCritical).Inner(EscapeMessage(TStrToSysStr(failure.what()))).Text();
  } catch (...) {
    return CErrMsg(kCritical).Inner("unknown underlayer system error").Text();
  }
}

// The line a fatal end prints on standard error: the step, the reason and
// the hint. Call only inside a handler.
stringEx FatalLine(const Step& step) {
  stringEx reason;
  try {
    throw;
  } catch (const klExp& failure) {
    reason = FailureReason(failure.message);
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& failure) {
    reason = EscapeControls(TStrToSysStr(failure.what()));
  } catch (...) {
    reason = "unknown underlayer system error";
  }
  stringEx line = step.doing.empty() ? reason : step.doing + ": " + reason;
  if (!step.hint.empty()) line += " (" + step.hint + ")";
  return line;
}

// What became of a failed file's content, for its reason line.
const char* ContentText(WipeContent content) {
  switch (content) {
    case WipeContent::kUntouched:
      return "content left untouched";
    case WipeContent::kPartly:
      return "content partly overwritten";
    case WipeContent::kDestroyed:
      return "content already destroyed";
    case WipeContent::kCopiedUp:
      return "content not overwritten, but the overlay may have left a whole copy of it in its "
             "writable layer";
  }
  return "";
}

// A plain last name that is a symbolic link to a directory: the user may mean
// the directory's files, which the walk never reaches through a link, or
// (with -s) files of that name anywhere below; neither is guessed.
bool IsLinkToDirectory(int dirFd, const stringEx& name) {
  struct stat status;
  return PosixFStatAtName(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode) && PosixFStatAtName(dirFd, name.c_str(), &status, 0) == 0 &&
         S_ISDIR(status.st_mode);
}

// The refusal of such a name, at path.
stringEx LinkedDirectoryText(const stringEx& path) {
  return EscapeControls(path) +
         " is a symbolic link to a directory, nothing wiped (to wipe the files of the directory it "
         "links to, end the pattern with \"/\")";
}

// The refusal of a plain last name that is a symbolic link to a directory,
// decided before anything is opened; empty when the pattern is not such a
// name or its directory cannot be looked at now (the run then finds out).
stringEx LinkedDirectoryFault(const stringEx& pattern, bool recursive) {
  stringEx dirPath;
  stringEx namePattern;
  try {
    if (pattern.empty() || HasWildcard(TypedLastName(pattern))) return stringEx();
    SplitPattern(pattern, recursive, dirPath, namePattern);
    if (HasWildcard(namePattern)) return stringEx();
    CDir::ConvToFullPath(dirPath);
    if (dirPath.empty() || dirPath[dirPath.size() - 1] != '/') dirPath.push_back('/');
  } catch (const dirExp&) {
    return stringEx();
  }
  CFd dirFd(PosixOpenAt(AT_FDCWD, dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dirFd.Valid() || !IsLinkToDirectory(dirFd.Get(), namePattern)) return stringEx();
  return LinkedDirectoryText(dirPath + namePattern);
}

int Run(int argc, char** argv, Step& step) {
  Print(stringEx("\n") + kRule + "  Kestrum\n" + kRule);

  CCmdLineParser parser("-", ":=", 1);
  parser.Parse(argc, argv);
  const stringEx fault = CommandLineFault(parser);
  if (!fault.empty()) return Refuse(fault);
  if (int64_t{parser.GetEntryCount()} - parser.GetOptionCount() <= parser.GetFirstIndex()) {
    Print(stringEx(kUsageHead) + kUsageLine + "\n" + kRule + kUsageOptions + kRule +
          kUsageExamples);
    FlushConsole();
    return 0;
  }

  const stringEx linked = LinkedDirectoryFault(parser.GetParam(0), parser.FindOption("s", 0) >= 0);
  if (!linked.empty()) {
    PrintError(linked);
    return kRefused;
  }

  CReportFiles reportFiles;
  if (parser.FindOption("logfile", 0) >= 0) {
    step.doing = "cannot open the log file " + EscapeControls(parser.GetOptionValue("logfile", 0));
    reportFiles.Add(InstallLogFile(parser), "log file");
  }
  reportFiles.AddStandard(STDOUT_FILENO, "standard output");
  reportFiles.AddStandard(STDERR_FILENO, "standard error");
  if (parser.FindOption("priority", 0) >= 0) {
    step.doing = "cannot set the priority";
    ApplyPriority(parser);
  }
  step.doing.clear();
  const bool recursive = parser.FindOption("s", 0) >= 0;
  if (parser.GetParamCount() >= 2) ParsePassCount(parser.GetParam(1), &g_randomPassNumber);
  const stringEx pattern = parser.GetParam(0);

  stringEx passes;
  passes.append_integer(g_randomPassNumber);
  const stringEx summary = CErrMsg("Begin File Wiping ...")
                               .Label("  search pattern      : ", EscapeControls(pattern))
                               .Label("  Random overwrite    : ", passes + " pass")
                               .Line("  Full zero overwrite : 1 pass")
                               .Line("  Full one overwrite  : 1 pass")
                               .Line(stringEx())  // ends with a line feed
                               .Text();
  Print(summary);
  FlushConsole();  // seen before the listing, which may take long
  LogInfo(kModule, summary);

  // The random source is had before any file is touched: a run that cannot
  // have it (no descriptor left to read the system's generator) ends here.
  step.doing = "cannot open the random source";
  Crypto::CRandomPoolGen random;

  stringEx dirPath;
  stringEx namePattern;
  step.doing = "the file pattern is empty";
  const stringEx reading =
      ReadingLine(SplitPattern(pattern, recursive, dirPath, namePattern), recursive, dirPath,
                  namePattern);
  if (!reading.empty()) {
    Print(reading);
    LogInfo(kModule, reading.substr(0, reading.size() - 1));
  }
  step.doing = "cannot open the pattern's directory " + EscapeControls(dirPath);
  if (HasWildcard(dirPath)) step.hint = "\"*\" and \"?\" are wildcards in the last name only";
  CDir dir;
  try {
    dir.Open(dirPath, false, false);
  } catch (const dirExp& failure) {
    RefuseNonDirectory(dirPath, pattern, failure, step);
    throw;
  }
  step = Step();
  // The walk and every wipe go by descriptors from the pattern's directory:
  // links in the part the user typed are followed, none at its last name or
  // below it.
  WipeBase base;
  base.path = dir.GetPath();
  CFd baseFd(PosixOpenAt(AT_FDCWD, base.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  base.fd = baseFd.Get();
  // Checked again: the name may have become such a link since.
  if (baseFd.Valid() && !HasWildcard(namePattern) && IsLinkToDirectory(base.fd, namePattern)) {
    PrintError(LinkedDirectoryText(base.path + namePattern));
    return kRefused;
  }
  const int err = baseFd.Valid() ? EnterPatternDirectory(base, baseFd, namePattern) : errno;
  FileListing listing;
  if (err == 0) {
    ListFiles(base.fd, namePattern, recursive, reportFiles.files(), listing);
  } else {
    listing.unwalked.push_back(UnwalkedDir{stringEx(), err});
  }
  // A name typed without a wildcard that names no file is a failure, as a
  // wildcard pattern that matches nothing is not. Where a directory was not
  // walked, nobody looked: its "Not walked:" line says why.
  // A walk a signal stopped may not be whole: nothing is wiped after it.
  const bool walkStopped = InterruptSignal() != 0;
  const bool notFound = err == 0 && !walkStopped && listing.unwalked.empty() &&
                        listing.files.empty() && listing.skipped.empty() &&
                        !HasWildcard(namePattern);

  Print(stringEx("\n") + kRule);
  for (const UnwalkedDir& unwalked : listing.unwalked) ReportUnwalked(base.path, unwalked);
  if (notFound) Print("Not found: " + EscapeControls(base.path + namePattern) + "\n");
  for (const SkippedFile& skipped : listing.skipped) {
    const stringEx shown = EscapeControls(base.path + skipped.path);
    const stringEx role = reportFiles.Role(skipped.which);
    if (skipped.byName) {
      // Its inode differs, as every spelling's does on its file system.
      Print("Skipped: " + shown + " (may be " + role +
            " under another spelling: its file system cannot tell)\n");
      LogInfo(kModule, CErrMsg("kestrum", "a file that may be " + role + " is not wiped")
                           .Field("file path", shown)
                           .Text());
    } else {
      Print("Skipped: " + shown + " (" + role + ")\n");
      LogInfo(kModule, CErrMsg("kestrum", role + " is not wiped").Field("file path", shown).Text());
    }
  }
  int32_t wiped = 0;
  int32_t failed = 0;
  size_t reached = 0;
  for (const stringEx& relative : listing.files) {
    // A signal that asks the run to stop ends it before the next file.
    if (walkStopped || InterruptSignal() != 0) break;
    ++reached;
    Print("Wiping: " + EscapeControls(base.path + relative));
    FlushConsole();
    WipeResult result;
    try {
      result = WipeFile(base, relative, &random);
    } catch (...) {
      // A failure that ends the run (memory): the line gets its verdict and
      // the console says why, log file or not.
      Print(" Failed!\n" + CriticalText() + "\n");
      FlushConsole();
      throw;
    }
    if (result.wiped) {
      Print(" Successfully\n");
      ++wiped;
    } else {
      Print(" Failed!\n    " + result.reason + " (" + ContentText(result.content) + ")\n");
      ++failed;
      // A failure of the random source ends the run after the file's line.
      if (result.ending) {
        FlushConsole();
        std::rethrow_exception(result.ending);
      }
    }
  }
  // Where this run had to tell a cluster by a named file, a probe that an
  // earlier run killed in the same instant left there goes too.
  RemoveDeadProbes(base);

  if (InterruptSignal() != 0) {
    const stringEx name = InterruptName(InterruptSignal());
    if (walkStopped) {
      Print("Interrupted by " + name + " before any file was wiped\n");
      LogWarning(kModule, CErrMsg("kestrum", "interrupted by " + name +
                                                 " before any file was wiped, the run stops")
                              .Text());
    } else {
      const size_t left = listing.files.size() - reached;
      Print("Interrupted by " + name + ": " + CErrMsg::Number(left) +
            (left == 1 ? " matched file" : " matched files") + " not reached\n");
      LogWarning(kModule, CErrMsg("kestrum", "interrupted by " + name + ", the run stops")
                              .Field("matched files not reached", CErrMsg::Number(left))
                              .Text());
    }
  }
  stringEx totals = stringEx("\n") + kRule + "Total Wiped : ";
  totals.append_integer(wiped);
  totals += " files successfully\n        and : ";
  totals.append_integer(failed);
  totals += " files can't be wiped";
  Print(totals + "\n");
  LogInfo(kModule, totals);
  FlushConsole();
  return failed > 0 || !listing.unwalked.empty() || notFound ? kSomethingLeft : 0;
}

}  // namespace
}  // namespace Kelu

int main(int argc, char** argv) {
  using namespace Kelu;
  KeepStandardDescriptors();
  CatchInterrupts();
  Step step;
  int status;
  try {
    status = Run(argc, argv, step);
  } catch (...) {
    LogFatal(kModule, CriticalText());
    try {
      PrintError(FatalLine(step));
    } catch (...) {
      // Out of memory for the line: the status says it all the same.
    }
    status = -1;
  }
  // The log is flushed and closed now, while a failure can still be said
  // and change the status.
  SetDefaultLog(CSharedHandle<CLog>());
  // A run a signal stopped ends by it, its report written.
  if (const int signal = InterruptSignal()) {
    try {
      FlushConsole();
    } catch (...) {
    }
    EndBySignal(signal);
  }
  return status == 0 && ReportIncomplete() ? kReportCut : status;
}
