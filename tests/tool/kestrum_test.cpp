// The built program run on scratch directories: its console texts, exit
// statuses, log records and what it leaves on disk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/fsflags.h"
#include "common/sanitizer.h"
#include "common/seccomp.h"
#include "tool/image_mount.h"
#include "tool/tool_test_util.h"

namespace {

using kelu_test::Exists;
using kelu_test::Names;
using kelu_test::ModeOf;
using kelu_test::ReadFile;
using kelu_test::ScratchTree;
using kelu_test::WriteFile;

const std::string kRule = std::string(79, '=') + "\n";
const std::string kBanner = "\n" + kRule + "  Kestrum\n" + kRule;
const std::string kUsageLine =
    "USAGE: kestrum {FilePattern} [RandomPassNumber] [<Other Options>]\n";
const std::string kUsage =
    "Use N pass random data + 1 pass full one + 1 pass full zero to overwirte and\n"
    "delete specified files\n"
    "\n" +
    kUsageLine + "\n" + kRule +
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
    "\n" +
    kRule +
    "Examples: \n"
    "  kestrum '*.doc'\n"
    "  kestrum MyDoc.txt 2\n"
    "  kestrum '*' 15 -logfile:../wipe.log\n"
    "  kestrum '*' -s -priority:BelowNormal\n"
    "\n";

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not end in time or by a signal
  int signal = 0;   // the signal that ended the program, 0 when it exited
  std::string out;
  std::string err;
};

// Called every few milliseconds while the program runs, with its process id
// and the standard output it wrote so far.
using Watch = std::function<void(pid_t child, const std::string& out)>;

// Where the program's standard output and standard error go: collected into
// the outcome, closed, or a descriptor of the test's.
constexpr int kCollect = -2;
constexpr int kClosed = -1;
struct Streams {
  int out = kCollect;
  int err = kCollect;
  bool inClosed = false;  // standard input closed
};

// Runs the program with args (argv[1] on) and collects its standard output
// and standard error (those streams sends elsewhere stay empty); a run still
// going after HangBound(deadlineSeconds) is killed. With asUser at 0 or above, the program
// runs under that user and group id; with maxOpenFiles above 0, with at most
// that many descriptors. It inherits none but the standard three. program is
// the binary run (a copy where the user can reach it); watch, when given, is
// called while it runs.
Outcome RunKestrum(const std::vector<std::string>& args, int deadlineSeconds = 30, int asUser = -1,
                   int maxOpenFiles = 0, const char* program = KESTRUM_BINARY,
                   const Streams& streams = Streams(), const Watch& watch = nullptr) {
  int pipeFds[2];
  int errFds[2];
  Outcome outcome;
  if (pipe(pipeFds) != 0) return outcome;
  if (pipe(errFds) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return outcome;
  }
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    dup2(streams.out >= 0 ? streams.out : pipeFds[1], 1);
    dup2(streams.err >= 0 ? streams.err : errFds[1], 2);
    if (streams.out == kClosed) close(1);
    if (streams.err == kClosed) close(2);
    if (asUser >= 0 && (setgroups(0, nullptr) != 0 || setgid(asUser) != 0 || setuid(asUser) != 0)) {
      _exit(126);
    }
    if (streams.inClosed) close(0);
    close_range(3, ~0U, 0);
    const struct rlimit limit = {static_cast<rlim_t>(maxOpenFiles),
                                 static_cast<rlim_t>(maxOpenFiles)};
    if (maxOpenFiles > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  close(errFds[1]);
  const time_t deadline =
      time(nullptr) + static_cast<time_t>(kelu_test::HangBound(deadlineSeconds));
  bool timedOut = false;
  struct pollfd p[2] = {{pipeFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
  std::string* const into[2] = {&outcome.out, &outcome.err};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    const int ready = poll(p, 2, watch ? 2 : 200);
    if (watch) watch(child, outcome.out);
    if (ready > 0) {
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char block[4096];
        const ssize_t n = read(p[i].fd, block, sizeof(block));
        if (n <= 0) {
          close(p[i].fd);
          p[i].fd = -1;  // poll skips it from now on
        } else {
          into[i]->append(block, n);
        }
      }
    } else if (time(nullptr) > deadline) {
      kill(child, SIGKILL);
      timedOut = true;
      break;
    }
  }
  for (const struct pollfd& end : p) {
    if (end.fd >= 0) close(end.fd);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!timedOut && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

// Whether user can run the program at path: every directory on the way
// searchable and the file executable for that user.
bool UserCanRun(const std::string& path, int user) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0;
    _exit(dropped && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of the program in dir, owned by user: the build tree may lie where
// other users cannot enter (a checkout in a private home directory).
std::string ProgramCopyFor(const std::string& dir, int user) {
  const std::string copy = dir + "/kestrum";
  WriteFile(copy, ReadFile(KESTRUM_BINARY));
  EXPECT_EQ(chown(copy.c_str(), user, user), 0);
  EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
  return copy;
}

std::string Summary(const std::string& pattern, const std::string& passes) {
  return "Begin File Wiping ...\n"
         "  search pattern      : " +
         pattern +
         "\n"
         "  Random overwrite    : " +
         passes +
         " pass\n"
         "  Full zero overwrite : 1 pass\n"
         "  Full one overwrite  : 1 pass\n";
}

std::string Totals(int wiped, int failed) {
  return "\n" + kRule + "Total Wiped : " + std::to_string(wiped) +
         " files successfully\n        and : " + std::to_string(failed) + " files can't be wiped\n";
}

// The console text of a run over the given per-file lines.
std::string RunText(const std::string& pattern, const std::string& passes,
                    const std::vector<std::string>& lines, int wiped, int failed) {
  std::string text = kBanner + Summary(pattern, passes) + "\n" + kRule;
  for (const std::string& line : lines) text += line + "\n";
  return text + Totals(wiped, failed);
}

// The per-file lines for paths with one outcome, sorted.
// The run of the program in a child under a filter refusing calls; the
// child writes the outcome's output to outFile and ends with its status.
int RunKestrumRefusing(const std::vector<kelu_test::Refusal>& refusals,
                       const std::vector<kelu_test::ArgRefusal>& byArg,
                       const std::vector<std::string>& args, const std::string& outFile) {
  return kelu_test::RunRefusing(refusals, byArg, [&] {
    const Outcome run = RunKestrum(args);
    WriteFile(outFile, run.out + run.err);
    return run.status;
  });
}

std::vector<std::string> WipeLines(std::vector<std::string> paths, const std::string& outcome) {
  std::sort(paths.begin(), paths.end());
  for (std::string& path : paths) path = "Wiping: " + path + " " + outcome;
  return paths;
}

// The per-file lines of a run's output, sorted (listings are not ordered).
std::vector<std::string> FileLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while ((pos = out.find("Wiping: ", pos)) != std::string::npos) {
    const size_t end = out.find('\n', pos);
    lines.push_back(out.substr(pos, end - pos));
    pos = end;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The log text with every time stamp replaced by "T".
std::string WithoutStamps(const std::string& log) {
  static const std::regex kStamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} UTC[+-]\d{4}\])");
  return std::regex_replace(log, kStamp, "[T]");
}

std::string Random(size_t n) {
  std::string data(n, '\0');
  unsigned seed = 12345;
  for (char& c : data) c = static_cast<char>(rand_r(&seed));
  return data;
}

// ---------------------------------------------------------------------------
// Command line and console texts
// ---------------------------------------------------------------------------

TEST(Kestrum, WithoutPatternPrintsBannerAndUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-s"}, {"-logfile:x.log", "-priority:idle"}}) {
    const Outcome run = RunKestrum(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kBanner + kUsage);
  }
}

TEST(Kestrum, PassCountParsing) {
  ScratchTree dir;
  const std::string pattern = dir / "*.none";
  struct Case {
    std::vector<std::string> args;
    const char* passes;
  };
  const Case cases[] = {
      {{pattern}, "6"},
      {{pattern, "0"}, "0"},
      {{pattern, "007"}, "7"},
      {{pattern, "4294967293"}, "4294967293"},  // the most whose name moves do not wrap
      {{"-s", pattern, "-priority:normal", "2"}, "2"},
  };
  for (const Case& c : cases) {
    const Outcome run = RunKestrum(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, RunText(pattern, c.passes, {}, 0, 0)) << c.passes;
    EXPECT_EQ(run.err, "");
  }
}

// One refused command line, run in a scratch directory holding the files
// secret.txt, Idle and 3 ("@" in args and reason stands for its path): the
// reason and the usage line on standard error, status 2, the banner alone on
// standard output, no file touched and no log file made.
void ExpectRefusedUntouched(const std::vector<std::string>& rawArgs, const std::string& rawReason) {
  ScratchTree dir;
  for (const char* name : {"secret.txt", "Idle", "3"}) WriteFile(dir / name, name);
  std::vector<std::string> args;
  for (std::string arg : rawArgs) {
    const size_t at = arg.find('@');
    if (at != std::string::npos) arg.replace(at, 1, dir.path());
    args.push_back(arg);
  }
  std::string reason = rawReason;
  const size_t at = reason.find('@');
  if (at != std::string::npos) reason.replace(at, 1, dir.path());
  SCOPED_TRACE(reason);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Outcome run = RunKestrum(args);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "kestrum: " + reason + "\n" + kUsageLine);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"3", "Idle", "secret.txt"}));
  EXPECT_EQ(ReadFile(dir / "secret.txt"), "secret.txt");
  EXPECT_EQ(ReadFile(dir / "Idle"), "Idle");
}

struct Refusal {
  std::vector<std::string> args;  // "@" stands for the scratch directory
  std::string reason;
};

const std::string kDashHint = " (a file name beginning with \"-\" is written ./-name)";
const std::string kRange = "\" is not a decimal number from 0 to 4294967293";

// Every argument that could make the run wipe a file the user did not name,
// or run another number of passes than typed, is refused before anything is
// opened.
TEST(Kestrum, ACommandLineThatCouldPickTheWrongFileIsRefused) {
  const std::string kNoValue = " takes no value (-s alone also wipes in every subdirectory)";
  const Refusal cases[] = {
      {{"-priority", "Idle", "@/secret.txt"},
       "option -priority needs its value attached with \":\" or \"=\", as in -priority:Idle"},
      {{"@/secret.txt", "-logfile", "@/run.log"},
       "option -logfile needs its value attached with \":\" or \"=\", as in -logfile:wipe.log"},
      {{"@/secret.txt", "-LOGFILE=", "@/run.log"},
       "option -LOGFILE= needs its value attached with \":\" or \"=\", as in -logfile:wipe.log"},
      {{"@/secret.txt", "-loglevel", "-logfile:@/run.log"},
       "option -loglevel needs its value attached with \":\" or \"=\", as in -loglevel:Warning"},
      {{"--", "-secret", "3"}, "unknown option --" + kDashHint},
      {{"@/secret.txt", "-r"}, "unknown option -r" + kDashHint},
      {{"@/secret.txt", "-1"}, "unknown option -1" + kDashHint},
      {{"@/secret.txt", "-:x"}, "unknown option -:x" + kDashHint},
      {{"@/secret.txt", "-\x1b[2J"}, "unknown option -\\033[2J" + kDashHint},
      {{"-r"}, "unknown option -r" + kDashHint},  // no pattern: still refused, no usage text
      // A value given to -s, which would turn recursion on whatever it says.
      {{"@/secret.txt", "-s=0"}, "option -s=0" + kNoValue},
      {{"@/secret.txt", "-s:no"}, "option -s:no" + kNoValue},
      {{"@/secret.txt", "-s:"}, "option -s:" + kNoValue},
      {{"@/secret.txt", "-S=false"}, "option -S=false" + kNoValue},
      {{"-s=0"}, "option -s=0" + kNoValue},
      {{"@/secret.txt", " -1"}, "the pass count \" -1" + kRange},
      {{"@/secret.txt", "+3"}, "the pass count \"+3" + kRange},
      {{"@/secret.txt", "15abc"}, "the pass count \"15abc" + kRange},
      {{"@/secret.txt", ""}, "the pass count \"" + kRange},
      {{"@/secret.txt", "4294967294"}, "the pass count \"4294967294" + kRange},
      {{"@/secret.txt", "99999999999"}, "the pass count \"99999999999" + kRange},
      {{"@/secret.txt", "/s"}, "the pass count \"/s" + kRange},
      {{"@/secret.txt", "3", "@/Idle"},
       "unexpected argument \"@/Idle\" after the pass count (quote a wildcard pattern so the "
       "shell does not expand it)"},
  };
  for (const Refusal& c : cases) ExpectRefusedUntouched(c.args, c.reason);
}

// The mistakes a user makes first: an unquoted pattern that the shell gave
// as several names, a request for help, a level or priority misspelt.
TEST(Kestrum, ACommonMistakeIsRefusedWithAHint) {
  const std::string kQuote =
      " (it names a file: quote a wildcard pattern, as in kestrum '*.txt', so that the shell "
      "does not expand it)";
  const std::string kUsage = " (kestrum without arguments prints the usage)";
  const Refusal cases[] = {
      {{"secret.txt", "Idle"}, "the pass count \"Idle" + kRange + kQuote},
      {{"@/secret.txt", "@/Idle"}, "the pass count \"@/Idle" + kRange + kQuote},
      {{"--help"}, "unknown option --help" + kUsage},
      {{"-h"}, "unknown option -h" + kUsage},
      {{"-?"}, "unknown option -?" + kUsage},
      {{"@/secret.txt", "-HELP"}, "unknown option -HELP" + kUsage},
      {{"@/secret.txt", "-logfile:@/run.log", "-loglevel:Bogus"},
       "unknown log level \"Bogus\" in -loglevel:Bogus (DebugOnly, Info, Warning, Error, "
       "FatalError or Disabled)"},
      {{"@/secret.txt", "-loglevel: error"},
       "unknown log level \" error\" in -loglevel: error (DebugOnly, Info, Warning, Error, "
       "FatalError or Disabled)"},
      {{"@/secret.txt", "-loglevel:notice"},
       "unknown log level \"notice\" in -loglevel:notice (DebugOnly, Info, Warning, Error, "
       "FatalError or Disabled)"},
      {{"@/secret.txt", "-priority:Bogus"},
       "unknown priority \"Bogus\" in -priority:Bogus (Idle, BelowNormal, Normal or "
       "AboveNormal)"},
      {{"@/secret.txt", "-priority:\x1b[2J"},
       "unknown priority \"\\033[2J\" in -priority:\\033[2J (Idle, BelowNormal, Normal or "
       "AboveNormal)"},
  };
  for (const Refusal& c : cases) ExpectRefusedUntouched(c.args, c.reason);
}

// The words of an example command line as a shell gives them to the program
// run in the working directory: single quotes taken off, a word with an
// unquoted "*" or "?" replaced by the names it matches there.
std::vector<std::string> ShellWords(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) break;
    std::string word;
    bool wild = false;
    for (; at < line.size() && line[at] != ' '; ++at) {
      if (line[at] == '\'') {
        const size_t end = line.find('\'', at + 1);
        word += line.substr(at + 1, end - at - 1);
        at = end;
      } else {
        wild = wild || line[at] == '*' || line[at] == '?';
        word += line[at];
      }
    }
    if (!wild) {
      words.push_back(word);
      continue;
    }
    std::vector<std::string> matches;
    for (const std::string& name : Names(".")) {
      if (fnmatch(word.c_str(), name.c_str(), FNM_PERIOD) == 0) matches.push_back(name);
    }
    if (matches.empty()) matches.push_back(word);
    words.insert(words.end(), matches.begin(), matches.end());
  }
  return words;
}

TEST(Kestrum, TheUsageExamplesAreCommandLinesTheToolTakes) {
  // Each example as the usage text prints it, typed into a shell in a
  // directory of several files, wipes what it says.
  struct Case {
    const char* example;
    std::vector<std::string> wiped;  // below the working directory
  };
  const Case cases[] = {
      {"  kestrum '*.doc'\n", {"a.doc", "b.doc"}},
      {"  kestrum MyDoc.txt 2\n", {"MyDoc.txt"}},
      {"  kestrum '*' 15 -logfile:../wipe.log\n", {"MyDoc.txt", "a.doc", "b.doc", "notes"}},
      {"  kestrum '*' -s -priority:BelowNormal\n",
       {"MyDoc.txt", "a.doc", "b.doc", "notes", "sub/c.doc"}},
  };
  const std::string usage = RunKestrum({}).out;
  const size_t from = usage.find("Examples: \n");
  ASSERT_NE(from, std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    EXPECT_NE(usage.find(c.example, from), std::string::npos);
    ScratchTree dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0755), 0);
    for (const char* name : {"a.doc", "b.doc", "MyDoc.txt", "notes", "sub/c.doc"}) {
      WriteFile(work + "/" + name, Random(3000));
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    std::string line = c.example + 10;  // after "  kestrum "
    line.pop_back();
    const Outcome run = RunKestrum(ShellWords(line));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> wiped;
    for (const std::string& name : c.wiped) wiped.push_back(work + "/" + name);
    EXPECT_EQ(FileLines(run.out), WipeLines(wiped, "Successfully"));
  }
}

TEST(Kestrum, MissingDirectoryEndsWithStatus255AfterTheSummary) {
  ScratchTree dir;
  const std::string pattern = dir / "absent/*.txt";
  const std::string log = dir / "run.log";
  const Outcome run = RunKestrum({pattern, "-logfile:" + log});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kBanner + Summary(pattern, "6"));
  EXPECT_EQ(run.err, "kestrum: cannot open the pattern's directory " + dir / "absent/" +
                         ": error open dir, not exist\n");
  const std::string records = WithoutStamps(ReadFile(log));
  EXPECT_EQ(records.find("[T][Info]    (main) " + Summary(pattern, "6") + "\n"), 0u) << records;
  EXPECT_NE(records.find("[T][Fatal]   (main) critical error occured\n@ CDir::Open - "),
            std::string::npos)
      << records;
  // The directory error ends with a line feed of its own, so the record ends
  // with a blank line.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string tail = "  current working dir = " + std::string(cwd) + "/\n\n";
  EXPECT_EQ(records.size() - tail.size(), records.rfind(tail)) << records;
}

TEST(Kestrum, AMissingDirectoryNamedLikeARecordCannotForgeOneInTheLog) {
  ScratchTree dir;
  const std::string forged = "[2026-12-14 03:18:57.935215 UTC+0000][Info]    (main) Wiped x";
  const std::string pattern = dir / ("absent\n" + forged + "\x1b[2J/*");
  const std::string log = dir / "run.log";
  const Outcome run = RunKestrum({pattern, "-logfile:" + log});
  EXPECT_EQ(run.status, 255);
  const std::string shown = dir / ("absent\\n" + forged + "\\033[2J/");
  EXPECT_EQ(run.err, "kestrum: cannot open the pattern's directory " + shown +
                         ": error open dir, not exist\n");
  const std::string records = ReadFile(log);
  EXPECT_NE(records.find("@ CDir::Open - error open dir, not exist\n  dir to open         = " +
                         shown + "\n  current working dir = "),
            std::string::npos)
      << records;
  EXPECT_EQ(records.find("\n" + forged), std::string::npos) << records;
  EXPECT_EQ(records.find('\x1b'), std::string::npos) << records;
}

TEST(Kestrum, EmptyPatternEndsWithStatus255) {
  const Outcome run = RunKestrum({""});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kBanner + Summary("", "6"));
  EXPECT_EQ(run.err, "kestrum: the file pattern is empty: nothing to match\n");
}

TEST(Kestrum, AWildcardInTheDirectoryPartEndsWithStatus255AndSaysWhere) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "d1").c_str(), 0755), 0);
  WriteFile(dir / "d1/a.txt", "a");
  const std::string pattern = dir / "d*/a.txt";
  const Outcome run = RunKestrum({pattern});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kBanner + Summary(pattern, "6"));
  EXPECT_EQ(run.err, "kestrum: cannot open the pattern's directory " + dir / "d*/" +
                         ": error open dir, not exist (\"*\" and \"?\" are wildcards in the last "
                         "name only)\n");
  EXPECT_EQ(ReadFile(dir / "d1/a.txt"), "a");
}

// A "/" after the name of a file makes it the pattern's directory: the run
// ends as for any directory part that is none, but says that the name is
// there and what it is.
TEST(Kestrum, AFileNamedAsTheDirectoryPartSaysItIsNoDirectory) {
  struct Case {
    const char* pattern;  // below the scratch directory
    const char* dirPart;  // shown, below the scratch directory
    const char* reason;
  };
  const Case cases[] = {
      {"a.txt/", "a.txt/",
       "the name is a regular file, not a directory (without the final \"/\" the pattern names "
       "the file)"},
      {"link/", "link/",
       "the name is a regular file, not a directory (without the final \"/\" the pattern names "
       "the file)"},
      {"a.txt/*", "a.txt/", "the name is a regular file, not a directory"},
      {"fifo/", "fifo/",
       "the name is a fifo, not a directory (without the final \"/\" the pattern names the "
       "file)"},
      {"a.txt/x/*", "a.txt/x/", "a name on the way is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ScratchTree dir;
    WriteFile(dir / "a.txt", "a");
    ASSERT_EQ(symlink("a.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::string pattern = dir / c.pattern;
    const Outcome run = RunKestrum({pattern, "0"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, kBanner + Summary(pattern, "0"));
    EXPECT_EQ(run.err, "kestrum: cannot open the pattern's directory " + dir / c.dirPart + ": " +
                           c.reason + "\n");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "a");
  }
}

TEST(Kestrum, UnopenableLogFileEndsWithStatus255) {
  ScratchTree dir;
  const std::string log = dir / "no/such/dir/x.log";
  const Outcome run = RunKestrum({dir / "*", "-logfile:" + log});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kBanner);
  EXPECT_EQ(run.err,
            "kestrum: cannot open the log file " + log +
                ": failed open the directory: no such file or directory\n");
}

// ---------------------------------------------------------------------------
// Wiping
// ---------------------------------------------------------------------------

// Status 0 only when every matched file was wiped; a script that goes on
// after "kestrum x &&" must not go on when x is still there.
TEST(Kestrum, ExitStatusTellsWhetherEveryMatchedFileWasWiped) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the pattern below the scratch directory first
    int status;
    const char* line;  // a line the console must hold ("@" for the scratch directory), or ""
  };
  const Case cases[] = {
      {"every file wiped", {"*.txt", "0"}, 0, ""},
      {"a wildcard pattern matching nothing", {"*.none", "0"}, 0, ""},
      {"a plain name that names no file", {"secret.txtt", "0"}, 1, "Not found: @/secret.txtt\n"},
      {"a plain name that names no file, with -s",
       {"secret.txtt", "0", "-s"},
       1,
       "Not found: @/secret.txtt\n"},
      {"a plain name naming an empty directory", {"empty", "0"}, 0, ""},
      {"a file that could not be wiped among wiped ones",
       {"*", "0"},
       1,
       "    not a regular file: a fifo (content left untouched)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree dir;
    WriteFile(dir / "secret.txt", "s");
    WriteFile(dir / "b.txt", "b");
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    std::vector<std::string> args = c.args;
    args[0] = dir / args[0];
    const Outcome run = RunKestrum(args);
    EXPECT_EQ(run.status, c.status) << run.out;
    std::string line = c.line;
    const size_t at = line.find('@');
    if (at != std::string::npos) line.replace(at, 1, dir.path());
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// The pattern's directory exists but cannot be opened (no permission, no
// descriptor left): it is named in a "Not walked:" line and the run ends
// with status 1, as for a subdirectory.
TEST(Kestrum, APatternDirectoryThatCannotBeOpenedIsNotWalked) {
  ScratchTree dir;
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  WriteFile(locked + "/a.txt", "a");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  // As root nothing is refused: the run goes as an unprivileged user, who
  // owns the tree.
  const int user = geteuid() == 0 ? 65534 : -1;
  std::string program = KESTRUM_BINARY;
  if (user >= 0) {
    for (const std::string& p : {dir.path(), locked}) {
      ASSERT_EQ(chown(p.c_str(), user, user), 0) << p;
    }
    program = ProgramCopyFor(dir.path(), user);
    if (!UserCanRun(program, user)) {
      GTEST_SKIP() << "user " << user << " cannot reach the scratch directory " << dir.path()
                   << "; set TMPDIR to a directory that other users can enter";
    }
  }
  // A name without a wildcard in a directory that was not walked is not
  // "Not found": nobody looked. Mode 0444 lets the directory be opened and
  // read, but no name in it be looked up.
  struct Case {
    std::string name;
    mode_t mode;
  };
  const Case cases[] = {{"*.txt", 0}, {"a.txt", 0}, {"a.txt", 0444}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.mode));
    ASSERT_EQ(chmod(locked.c_str(), c.mode), 0);
    const Outcome denied = RunKestrum({locked + "/" + c.name, "0"}, 30, user, 0, program.c_str());
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, kBanner + Summary(locked + "/" + c.name, "0") + "\n" + kRule +
                              "Not walked: " + locked + "/ (permission denied)\n" + Totals(0, 0));
    EXPECT_EQ(denied.err, "");
  }
  ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
  EXPECT_EQ(ReadFile(locked + "/a.txt"), "a");

#ifndef KELU_TEST_SANITIZED
  // Four descriptors: the standard three and the pattern's directory, none
  // left to read it with.
  for (const std::string name : {"*.txt", "a.txt"}) {
    SCOPED_TRACE(name);
    const Outcome starved = RunKestrum({locked + "/" + name, "0"}, 30, -1, 4);
    EXPECT_EQ(starved.status, 1) << starved.out << starved.err;
    EXPECT_EQ(starved.out, kBanner + Summary(locked + "/" + name, "0") + "\n" + kRule +
                               "Not walked: " + locked + "/ (too many open files)\n" +
                               Totals(0, 0));
    EXPECT_EQ(ReadFile(locked + "/a.txt"), "a");
  }
#endif
}

TEST(Kestrum, AFileOverwrittenButNotRemovedIsReportedFailedWithItsContentDestroyed) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  const std::string victim = dir / "d/secret";
  WriteFile(victim, Random(5000));
  if (!kelu_test::SetAppendOnly(dir / "d", true)) {
    GTEST_SKIP() << "the append-only flag cannot be set on " << dir.path()
                 << " (needs root and a file system that has it)";
  }
  const Outcome run = RunKestrum({victim, "1"});
  kelu_test::SetAppendOnly(dir / "d", false);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = {"Wiping: " + victim + " Failed!"};
  EXPECT_EQ(FileLines(run.out), lines);
  const size_t failed = run.out.find(" Failed!\n    ");
  ASSERT_NE(failed, std::string::npos) << run.out;
  const size_t end = run.out.find('\n', failed + 9);
  EXPECT_EQ(run.out.substr(end - 27, 27), "(content already destroyed)") << run.out;
  EXPECT_NE(run.out.find(Totals(0, 1)), std::string::npos);
  EXPECT_EQ(ReadFile(victim), "");
}

// In a directory the user may not write, no file can be made to tell the
// cluster and no name can be moved or removed: a file the space it holds
// tells the cluster for is overwritten whole, one with a hole is left partly
// overwritten, and its reason line and log record say why as well as what
// stopped the wipe.
TEST(Kestrum, AFileLeftPartlyOverwrittenInADirectoryTheUserCannotWriteSaysWhy) {
  ScratchTree dir;
  ScratchTree logDir;
  const std::string tree = dir / "ro";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  WriteFile(tree + "/whole", Random(9000));
  WriteFile(tree + "/holed", "");
  ASSERT_EQ(truncate((tree + "/holed").c_str(), 100000), 0);
  // As root nothing is refused: the run goes as an unprivileged user, who
  // owns the files and the log's directory, not the files' directory.
  const int user = geteuid() == 0 ? 65534 : -1;
  std::string program = KESTRUM_BINARY;
  if (user >= 0) {
    for (const std::string& p : {dir.path(), tree + "/whole", tree + "/holed", logDir.path()}) {
      ASSERT_EQ(chown(p.c_str(), user, user), 0) << p;
    }
    program = ProgramCopyFor(logDir.path(), user);
    if (!UserCanRun(program, user)) {
      GTEST_SKIP() << "user " << user << " cannot reach the scratch directory " << logDir.path()
                   << "; set TMPDIR to a directory that other users can enter";
    }
  }
  ASSERT_EQ(chmod(tree.c_str(), 0555), 0);
  const std::string log = logDir / "run.log";
  const Outcome run = RunKestrum({tree + "/*", "1", "-logfile:" + log}, 30, user, 0, program.c_str());
  ASSERT_EQ(chmod(tree.c_str(), 0755), 0);
  EXPECT_EQ(run.status, 1);
  const std::string kRemove = "failed remove the file: permission denied";
  const std::string kCluster =
      "the cluster size could not be told, bytes the file held past its end may be left in its "
      "last cluster";
  EXPECT_NE(run.out.find("Wiping: " + tree + "/holed Failed!\n    " + kRemove + "; " + kCluster +
                         " (content partly overwritten)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Wiping: " + tree + "/whole Failed!\n    " + kRemove +
                         " (content already destroyed)\n"),
            std::string::npos)
      << run.out;
  const std::string records = WithoutStamps(ReadFile(log));
  EXPECT_NE(records.find("(vornel) failed clear file: " + tree + "/holed\n@ WipeFile - failed "
                         "remove the file\n  file path  = " + tree + "/holed\n  error code = 13\n"
                         "  error desc = permission denied\n@ WipeFile - " + kCluster +
                         "\n  file path      = " + tree + "/holed\n  cluster probes = "),
            std::string::npos)
      << records;
  EXPECT_EQ(Names(tree), std::vector<std::string>({"holed", "whole"}));
}

// A plain last name that links to a directory: with -s the walk would take
// files of that name in other directories, without it nothing at all; the
// run is refused either way, before anything is opened (the log file
// included), and says how to name the linked directory.
TEST(Kestrum, APlainLastNameLinkingToADirectoryIsRefusedBeforeTheLogFileIsOpened) {
  ScratchTree dir;
  for (const char* d : {"projects", "projects/app", "projects/lib", "builds"}) {
    ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
  }
  WriteFile(dir / "projects/app/build", "app build script");
  WriteFile(dir / "projects/lib/build", "lib build script");
  WriteFile(dir / "builds/out.bin", "output");
  ASSERT_EQ(symlink("../builds", (dir / "projects/build").c_str()), 0);
  WriteFile(dir / "Idle", "not a log");
  const std::string expected =
      "kestrum: " + dir / "projects/build" +
      " is a symbolic link to a directory, nothing wiped (to wipe the files of the directory it "
      "links to, end the pattern with \"/\")\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{dir / "projects/build", "0", "-s"},
        {dir / "projects/build", "0"},
        {dir / "projects/build", "-logfile:" + dir / "Idle"},
        {dir / "projects/build", "-logfile:" + dir / "new.log"}}) {
    const Outcome run = RunKestrum(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, expected);
    EXPECT_EQ(run.out, kBanner);
    EXPECT_EQ(ReadFile(dir / "Idle"), "not a log");
    EXPECT_FALSE(Exists(dir / "new.log"));
    EXPECT_EQ(ReadFile(dir / "projects/app/build"), "app build script");
    EXPECT_EQ(ReadFile(dir / "projects/lib/build"), "lib build script");
    EXPECT_EQ(ReadFile(dir / "builds/out.bin"), "output");
  }
  // The hint's form takes the linked directory's files.
  const Outcome run = RunKestrum({dir / "projects/build/", "0"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FileLines(run.out), WipeLines({dir / "projects/build/out.bin"}, "Successfully"));
  EXPECT_TRUE(Names(dir / "builds").empty());
  EXPECT_EQ(ReadFile(dir / "projects/app/build"), "app build script");
}

TEST(Kestrum, WipesASingleFileAndLeavesNoNameBehind) {
  ScratchTree dir;
  const std::string victim = dir / "secret.txt";
  WriteFile(victim, Random(10000));
  WriteFile(dir / "other.txt", "keep");
  const Outcome run = RunKestrum({victim, "2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, RunText(victim, "2", {"Wiping: " + victim + " Successfully"}, 1, 0));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"other.txt"}));
  EXPECT_EQ(ReadFile(dir / "other.txt"), "keep");
}

TEST(Kestrum, PatternTakesMatchingAndHiddenFilesOnly) {
  ScratchTree dir;
  for (const char* name : {"a.txt", "b.txt", ".hidden.txt", "c.dat", "txt"}) {
    WriteFile(dir / name, Random(5000));
  }
  mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "sub/d.txt", "below");
  const Outcome run = RunKestrum({dir / "*.txt", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FileLines(run.out),
            WipeLines({dir / ".hidden.txt", dir / "a.txt", dir / "b.txt"}, "Successfully"));
  EXPECT_NE(run.out.find(Totals(3, 0)), std::string::npos);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"c.dat", "sub", "txt"}));
  EXPECT_EQ(ReadFile(dir / "sub/d.txt"), "below");
}

// "?" stands for one character of a UTF-8 name, as in the shell, and for
// one byte where a name's bytes are no valid UTF-8.
TEST(Kestrum, AQuestionMarkStandsForOneCharacterOfAUtf8Name) {
  const std::string kE = "\xC3\xA9";             // 2 bytes
  const std::string kSun = "\xE6\x97\xA5";       // 3 bytes
  const std::string kFace = "\xF0\x9F\x98\x80";  // 4 bytes
  const std::vector<std::string> names = {"a", "ab", kE, kSun, kFace, "x" + kSun + "y",
                                          // No valid UTF-8: a lead byte without its follower, a cut
                                          // sequence, bytes that never begin one, an overlong form.
                                          "\xC3x", "\xE6\x97", "\xFF\xFE", "\xC0\x80"};
  struct Case {
    const char* pattern;
    std::vector<std::string> wiped;
  };
  const Case cases[] = {
      {"?", {"a", kE, kSun, kFace}},
      {"??", {"ab", "\xC3x", "\xE6\x97", "\xFF\xFE", "\xC0\x80"}},
      {"???", {"x" + kSun + "y"}},
      {"x?y", {"x" + kSun + "y"}},
      {"????", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ScratchTree dir;
    for (const std::string& name : names) WriteFile(dir / name, "x");
    const Outcome run = RunKestrum({dir / c.pattern, "0"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> left;
    for (const std::string& name : names) {
      if (std::find(c.wiped.begin(), c.wiped.end(), name) == c.wiped.end()) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names(dir.path()), left);
    EXPECT_NE(run.out.find(Totals(static_cast<int>(c.wiped.size()), 0)), std::string::npos);
  }
}

TEST(Kestrum, RelativePatternIsTakenInTheWorkingDirectory) {
  ScratchTree dir;
  WriteFile(dir / "a.log", "x");
  WriteFile(dir / "b.txt", "y");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Outcome run = RunKestrum({"*.log", "0"});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(run.out, RunText("*.log", "0", {"Wiping: " + dir / "a.log" + " Successfully"}, 1, 0));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"b.txt"}));
}

TEST(Kestrum, ADirectoryOfTheSameNameInTheWorkingDirectoryDoesNotMatter) {
  ScratchTree dir;
  ScratchTree cwdTree;
  const std::string victim = dir / "report";
  WriteFile(victim, Random(3000));
  ASSERT_EQ(mkdir((cwdTree / "report").c_str(), 0755), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(cwdTree.path().c_str()), 0);
  const Outcome run = RunKestrum({victim, "0"});
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, RunText(victim, "0", {"Wiping: " + victim + " Successfully"}, 1, 0));
  EXPECT_TRUE(Names(dir.path()).empty());
  EXPECT_TRUE(Exists(cwdTree / "report"));
}

TEST(Kestrum, SubdirectoriesWithSButNotThroughLinkedDirectories) {
  ScratchTree dir;
  ScratchTree outside;
  WriteFile(outside / "elsewhere.txt", "outside");
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/sub").c_str(), 0755);
  mkdir((dir / "tree/sub/deeper").c_str(), 0755);
  WriteFile(dir / "tree/top.txt", Random(100));
  WriteFile(dir / "tree/sub/mid.txt", Random(100));
  WriteFile(dir / "tree/sub/deeper/low.txt", Random(100));
  WriteFile(dir / "tree/sub/keep.dat", "keep");
  ASSERT_EQ(symlink(outside.path().c_str(), (dir / "tree/linked").c_str()), 0);

  const Outcome run = RunKestrum({dir / "tree/*.txt", "1", "-s"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FileLines(run.out), WipeLines({dir / "tree/sub/deeper/low.txt",
                                           dir / "tree/sub/mid.txt", dir / "tree/top.txt"},
                                          "Successfully"));
  EXPECT_EQ(Names(dir / "tree"), std::vector<std::string>({"linked", "sub"}));
  EXPECT_EQ(Names(dir / "tree/sub"), std::vector<std::string>({"deeper", "keep.dat"}));
  EXPECT_TRUE(Names(dir / "tree/sub/deeper").empty());
  EXPECT_EQ(ReadFile(outside / "elsewhere.txt"), "outside");
}

// Where the system refuses a newer call as container profiles written before
// it and older kernels do (EPERM, ENOSYS), the older path is taken: every
// file below the pattern's directory is reached without openat2 and its name
// moved without renameat2's flags.
TEST(Kestrum, SubdirectoriesWithSAreWipedWhereNewerCallsAreRefused) {
  const std::pair<long, const char*> calls[] = {{SYS_openat2, "openat2"},
                                                {SYS_renameat2, "renameat2"}};
  for (const auto& call : calls) {
    for (const int err : {EPERM, ENOSYS}) {
      SCOPED_TRACE(std::string(call.second) + " refused with " + strerror(err));
      ScratchTree dir;
      ScratchTree outDir;
      mkdir((dir / "tree").c_str(), 0755);
      mkdir((dir / "tree/sub").c_str(), 0755);
      mkdir((dir / "tree/sub/deeper").c_str(), 0755);
      WriteFile(dir / "tree/top.txt", Random(100));
      WriteFile(dir / "tree/sub/mid.txt", Random(100));
      WriteFile(dir / "tree/sub/deeper/low.txt", Random(100));
      WriteFile(dir / "tree/sub/keep.dat", "keep");
      const std::string out = outDir / "out.txt";
      const int status =
          RunKestrumRefusing({{call.first, err}}, {}, {dir / "tree/*.txt", "1", "-s"}, out);
      ASSERT_NE(status, kelu_test::kNoFilter);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(FileLines(ReadFile(out)),
                WipeLines({dir / "tree/sub/deeper/low.txt", dir / "tree/sub/mid.txt",
                           dir / "tree/top.txt"},
                          "Successfully"))
          << ReadFile(out);
      EXPECT_EQ(Names(dir / "tree/sub"), std::vector<std::string>({"deeper", "keep.dat"}));
      EXPECT_TRUE(Names(dir / "tree/sub/deeper").empty());
    }
  }
}

TEST(Kestrum, EmptyReadOnlyAndUnreadableFilesAreWiped) {
  ScratchTree dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "readonly", Random(3000));
  WriteFile(dir / "noaccess", Random(3000));
  chmod((dir / "readonly").c_str(), 0444);
  chmod((dir / "noaccess").c_str(), 0000);
  const Outcome run = RunKestrum({dir / "*", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FileLines(run.out),
            WipeLines({dir / "empty", dir / "noaccess", dir / "readonly"}, "Successfully"));
  EXPECT_TRUE(Names(dir.path()).empty());
}

// A child process that holds a lock on a file until the object goes: a
// whole-file flock, or a POSIX or open-file-description read lock on a range
// (length 0: to the end of the file).
class LockHolder {
 public:
  enum Kind { kFlock, kPosix, kOfd };
  LockHolder(const std::string& path, Kind kind, off_t start, off_t length) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    fflush(nullptr);  // the child must not write out what was buffered here
    child_ = fork();
    if (child_ == 0) {
      close(ready[0]);
      close(release_[1]);
      const int fd = open(path.c_str(), O_RDONLY);
      struct flock range = {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      range.l_start = start;
      range.l_len = length;
      const bool held = fd >= 0 && (kind == kFlock  ? flock(fd, LOCK_SH) == 0
                                    : kind == kPosix ? fcntl(fd, F_SETLK, &range) == 0
                                                     : fcntl(fd, F_OFD_SETLK, &range) == 0);
      if (held && write(ready[1], "L", 1) != 1) _exit(1);
      char byte;
      while (read(release_[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char byte;
    held_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    close(release_[1]);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

TEST(Kestrum, LockedFileFailsUntouchedWithItsModeKept) {
  struct Case {
    const char* what;
    LockHolder::Kind kind;
    off_t start;
    off_t length;
    const char* step;    // the head of the failure in the Error record
    const char* reason;  // the console's reason line
  };
  const char* const kRecordLock = "WipeFile - the file is locked by another process, left untouched";
  const char* const kLocked = "the file is locked by another process";
  const Case cases[] = {
      {"a whole-file flock", LockHolder::kFlock, 0, 0, kRecordLock, kLocked},
      {"a POSIX record lock on the whole file", LockHolder::kPosix, 0, 0, kRecordLock, kLocked},
      {"a POSIX record lock on a few bytes", LockHolder::kPosix, 100, 10, kRecordLock, kLocked},
      {"a POSIX record lock past the end", LockHolder::kPosix, 20000, 1, kRecordLock, kLocked},
      {"an open-file-description lock", LockHolder::kOfd, 8000, 0, kRecordLock, kLocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree dir;
    const std::string victim = dir / "locked";
    const std::string content = Random(9000);
    WriteFile(victim, content);
    chmod(victim.c_str(), 0444);
    const std::string log = dir / "run.log";
    Outcome run;
    {
      LockHolder holder(victim, c.kind, c.start, c.length);
      ASSERT_TRUE(holder.held());
      run = RunKestrum({victim, "-logfile=" + log});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, RunText(victim, "6",
                               {"Wiping: " + victim + " Failed!",
                                std::string("    ") + c.reason + " (content left untouched)"},
                               0, 1));
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ReadFile(victim) == content);
    EXPECT_EQ(ModeOf(victim), 0444u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"locked", "run.log"}));
    const std::string records = WithoutStamps(ReadFile(log));
    EXPECT_NE(records.find("[T][Error]   (vornel) failed clear file: " + victim + "\n@ " +
                           c.step + "\n"),
              std::string::npos)
        << records;
  }
}

// Where the kernel has no locks of open file descriptions (EINVAL before
// 3.15) or a container profile refuses them (EPERM, or ENOSYS where it
// filters fcntl by command), another process's record lock still refuses
// the file, through a lock of the process, and a file nobody locks is wiped.
TEST(Kestrum, ALockedFileIsRefusedWhereLocksOfOpenFileDescriptionsAreRefused) {
  for (const int err : {EINVAL, EPERM, ENOSYS}) {
    SCOPED_TRACE(strerror(err));
    ScratchTree dir;
    ScratchTree outDir;
    const std::string victim = dir / "locked";
    const std::string content = Random(9000);
    WriteFile(victim, content);
    WriteFile(dir / "free", Random(9000));
    const std::string out = outDir / "out.txt";
    int status;
    {
      LockHolder holder(victim, LockHolder::kPosix, 100, 10);
      ASSERT_TRUE(holder.held());
      status = RunKestrumRefusing({},
                                  {{SYS_fcntl, 1, ~0u, F_OFD_SETLK, err},
                                   {SYS_fcntl, 1, ~0u, F_OFD_GETLK, err},
                                   {SYS_fcntl, 1, ~0u, F_OFD_SETLKW, err}},
                                  {dir / "*", "1"}, out);
    }
    ASSERT_NE(status, kelu_test::kNoFilter);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(FileLines(ReadFile(out)),
              std::vector<std::string>({"Wiping: " + dir / "free Successfully",
                                        "Wiping: " + victim + " Failed!"}))
        << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("Wiping: " + victim +
                                 " Failed!\n    the file is locked by another process (content "
                                 "left untouched)\n"),
              std::string::npos)
        << ReadFile(out);
    EXPECT_TRUE(ReadFile(victim) == content);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"locked"}));
  }
}

TEST(Kestrum, AnotherHardLinkKeepsTheFilesMode) {
  for (const mode_t mode : {0444, 0000, 0555, 0640}) {
    ScratchTree dir;
    ScratchTree outside;
    const std::string victim = dir / "f";
    WriteFile(victim, Random(5000));
    chmod(victim.c_str(), mode);
    ASSERT_EQ(link(victim.c_str(), (outside / "other").c_str()), 0);
    const Outcome run = RunKestrum({victim, "1"});
    EXPECT_EQ(run.out, RunText(victim, "1", {"Wiping: " + victim + " Successfully"}, 1, 0));
    EXPECT_TRUE(Names(dir.path()).empty());
    EXPECT_EQ(ModeOf(outside / "other"), mode) << std::oct << mode;
    chmod((outside / "other").c_str(), 0600);
    EXPECT_EQ(ReadFile(outside / "other"), "");
  }
}

// Run as another user, in a directory that user owns: a file the user may
// write as it stands (a root-owned file with the other-write bit) is wiped
// with its mode untouched; the user's own read-only file has owner write
// added for the wipe; a root-owned read-only file is refused by the open,
// untouched and with its mode.
TEST(Kestrum, TheModeIsWidenedOnlyWhenTheFileCannotBeWrittenAsItStands) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of two users (root and nobody, 65534) can only be made as root";
  }
  const int kNobody = 65534;
  ScratchTree dir;
  ScratchTree programDir;
  ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(programDir.path().c_str(), kNobody, kNobody), 0);
  const std::string program = ProgramCopyFor(programDir.path(), kNobody);
  if (!UserCanRun(program, kNobody)) {
    GTEST_SKIP() << "user " << kNobody << " cannot reach the scratch directory "
                 << programDir.path() << "; set TMPDIR to a directory that other users can enter";
  }
  struct File {
    const char* name;
    int owner;
    mode_t mode;
  };
  const File files[] = {{"shared", 0, 0466}, {"own", kNobody, 0444}, {"foreign", 0, 0444}};
  for (const File& f : files) {
    WriteFile(dir / f.name, Random(3000));
    ASSERT_EQ(chown((dir / f.name).c_str(), f.owner, f.owner), 0);
    ASSERT_EQ(chmod((dir / f.name).c_str(), f.mode), 0);
  }
  const std::string foreign = ReadFile(dir / "foreign");

  const Outcome run = RunKestrum({dir / "*", "1"}, 30, kNobody, 0, program.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(FileLines(run.out),
            std::vector<std::string>({"Wiping: " + dir / "foreign Failed!",
                                      "Wiping: " + dir / "own Successfully",
                                      "Wiping: " + dir / "shared Successfully"}));
  EXPECT_NE(run.out.find("Wiping: " + dir / "foreign Failed!\n    failed open specified file: "
                                            "permission denied (content left untouched)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"foreign"}));
  EXPECT_EQ(ModeOf(dir / "foreign"), 0444u);
  EXPECT_TRUE(ReadFile(dir / "foreign") == foreign);
}

// Binds a unix socket at path (closed at once; the name stays).
bool MakeSocket(const std::string& path) {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

TEST(Kestrum, LinksFifosAndOtherNonRegularMatchesAreLeftAloneAndSaySoByKind) {
  ScratchTree dir;
  ScratchTree outside;
  const std::string target = outside / "target.txt";
  WriteFile(target, "precious");
  chmod(target.c_str(), 0444);
  ASSERT_EQ(symlink(target.c_str(), (dir / "link.txt").c_str()), 0);
  // Links that lead nowhere: to a missing name, and to themselves.
  ASSERT_EQ(symlink((outside / "missing").c_str(), (dir / "dangling.txt").c_str()), 0);
  ASSERT_EQ(symlink("loop.txt", (dir / "loop.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0644), 0);
  ASSERT_TRUE(MakeSocket(dir / "socket.txt"));
  struct Kind {
    const char* name;
    const char* field;   // the log record's file type
    const char* reason;  // the console's reason line
  };
  const char kLinkReason[] = "    not a regular file: a symbolic link (content left untouched)";
  std::vector<Kind> kinds = {
      {"dangling.txt", "symbolic link", kLinkReason},
      {"fifo.txt", "fifo", "    not a regular file: a fifo (content left untouched)"},
      {"link.txt", "symbolic link", kLinkReason},
      {"loop.txt", "symbolic link", kLinkReason},
      {"socket.txt", "socket", "    not a regular file: a socket (content left untouched)"},
  };
  // A device needs root to make.
  if (mknod((dir / "null.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    kinds.push_back({"null.txt", "character device",
                     "    not a regular file: a character device (content left untouched)"});
  }
  const std::string log = dir / "run.log";

  const Outcome run = RunKestrum({dir / "*.txt", "-logfile:" + log}, 20);
  EXPECT_EQ(run.status, 1) << "the run hung or did not say the files failed";
  std::vector<std::string> paths;
  std::vector<std::string> names = {"run.log"};
  for (const Kind& kind : kinds) {
    paths.push_back(dir / kind.name);
    names.push_back(kind.name);
    EXPECT_NE(run.out.find("Wiping: " + dir / kind.name + " Failed!\n" + kind.reason + "\n"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(FileLines(run.out), WipeLines(paths, "Failed!"));
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_EQ(ModeOf(target), 0444u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Names(dir.path()), names);
  const std::string records = WithoutStamps(ReadFile(log));
  for (const Kind& kind : kinds) {
    EXPECT_NE(
        records.find("[T][Error]   (vornel) failed clear file: " + dir / kind.name +
                     "\n@ WipeFile - not a regular file: a " + kind.field + ", left untouched\n"),
        std::string::npos)
        << records;
    EXPECT_NE(records.find(std::string("file type = ") + kind.field), std::string::npos) << records;
  }
  // Named exactly, a link that leads nowhere is there all the same.
  for (const char* name : {"dangling.txt", "loop.txt"}) {
    const Outcome named = RunKestrum({dir / name, "0"});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.out, RunText(dir / name, "0",
                                 {"Wiping: " + dir / name + " Failed!", kLinkReason}, 0, 1));
  }
}

TEST(Kestrum, FifoWithAReaderIsNotWrittenEither) {
  ScratchTree dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const Outcome run = RunKestrum({fifo}, 20);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);  // nothing was written into it
  close(reader);
  EXPECT_EQ(run.out, RunText(fifo, "6",
                             {"Wiping: " + fifo + " Failed!",
                              "    not a regular file: a fifo (content left untouched)"},
                             0, 1));
  EXPECT_EQ(run.status, 1);
}

TEST(Kestrum, RunningOutOfDescriptorsSaysWhyBeforeTheRunEnds) {
  // Whatever the limit, every file line gets its verdict, and a failed one
  // its reason and what became of the content. The random source is opened
  // before the walk: a run that cannot have it ends before any file is
  // touched, with status 255 and one line on standard error. Started with
  // standard input closed, the program loads with the descriptor it then
  // gives to standard input, and has none left for the source.
#ifdef KELU_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime takes descriptors of its own for its checks and "
                  "reports false faults without them";
#endif
  ScratchTree dir;
  ScratchTree logDir;
  struct Variant {
    const char* what;
    bool logged;
    bool inClosed;
  };
  const Variant variants[] = {
      {"alone", false, false}, {"with a log", true, false}, {"with standard input closed", false, true}};
  for (const Variant& v : variants) {
    int ended = 0;
    // The least the program loads with: one descriptor beyond those open.
    for (int limit = v.inClosed ? 3 : 4; limit <= 12; ++limit) {
      WriteFile(dir / "a", "a");
      WriteFile(dir / "b", "b");
      std::vector<std::string> args = {dir / "*", "0"};
      if (v.logged) args.push_back("-logfile:" + logDir / "wipe.log");
      Streams streams;
      streams.inClosed = v.inClosed;
      const Outcome run = RunKestrum(args, 30, -1, limit, KESTRUM_BINARY, streams);
      SCOPED_TRACE(std::string(v.what) + ", limit " + std::to_string(limit) + "\n" + run.out +
                   run.err);
      ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 255);
      for (const std::string& line : FileLines(run.out)) {
        const bool verdict =
            line.size() >= 13 && (line.compare(line.size() - 13, 13, " Successfully") == 0 ||
                                  line.compare(line.size() - 8, 8, " Failed!") == 0);
        EXPECT_TRUE(verdict) << line;
      }
      for (size_t at = run.out.find(" Failed!\n"); at != std::string::npos;
           at = run.out.find(" Failed!\n", at + 1)) {
        const size_t begin = at + 9;
        const std::string reason = run.out.substr(begin, run.out.find('\n', begin) - begin);
        EXPECT_TRUE(reason.compare(0, 4, "    ") == 0 &&
                    reason.find(" (content ") != std::string::npos)
            << reason;
      }
      if (run.status != 255) {
        EXPECT_NE(run.out.find("\n" + kRule + "Total Wiped : "), std::string::npos);
        continue;
      }
      EXPECT_EQ(FileLines(run.out), std::vector<std::string>());
      EXPECT_EQ(ReadFile(dir / "a"), "a");
      EXPECT_EQ(ReadFile(dir / "b"), "b");
      EXPECT_EQ(run.err.find("kestrum: cannot open the "), 0u) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      if (run.err.find("kestrum: cannot open the random source: ") == 0) ++ended;
    }
    if (v.inClosed) {
      EXPECT_GT(ended, 0) << "no limit failed the random source";
    }
  }
}

// Whether the process pid is there and has not ended.
bool Running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' &&
         stat[end + 2] != 'X';
}

// A run stopped by SIGTERM or SIGINT (or SIGHUP) ends after the write under
// way: the file being wiped gets its line (interrupted, what became of its
// content, the name it is left under) and its log record, the files after it
// are not touched, the totals are printed and logged, and the program ends
// by the signal, so that a shell reports 128 plus its number.
TEST(Kestrum, AnInterruptedRunSaysWhereItStoppedAndEndsByTheSignal) {
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    ScratchTree dir;
    ScratchTree logDir;
    // A large sparse file, listed before the file of the subdirectory: it is
    // being written when the signal comes.
    const std::string big = dir / "big.bin";
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "sub/after.txt", "after");
    const std::string log = logDir / "run.log";
    bool sent = false;
    const Watch midFile = [&](pid_t child, const std::string& out) {
      struct stat status;
      if (sent || out.find("Wiping: " + big) == std::string::npos ||
          stat(big.c_str(), &status) != 0 || status.st_blocks == 0) {
        return;
      }
      kill(child, c.signal);
      sent = true;
    };
    const Outcome run = RunKestrum({dir / "*", "0", "-s", "-logfile:" + log}, 120, -1, 0,
                                   KESTRUM_BINARY, Streams(), midFile);
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.signal, c.signal) << run.err;
    const std::string line = "Wiping: " + big + " Failed!\n    interrupted by " + c.name +
                             ", left as " + big + " (content partly overwritten)\n";
    EXPECT_EQ(run.out, kBanner + Summary(dir / "*", "0") + "\n" + kRule + line + "Interrupted by " +
                           c.name + ": 1 matched file not reached\n" + Totals(0, 1))
        << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(dir / "sub/after.txt"), "after");
    struct stat status;
    ASSERT_EQ(stat(big.c_str(), &status), 0);
    EXPECT_GT(status.st_blocks, 0);
    const std::string records = WithoutStamps(ReadFile(log));
    EXPECT_NE(records.find("[T][Error]   (vornel) failed clear file: " + big +
                           "\n@ WipeFile - interrupted by " + c.name + ", left as it stands\n"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find(std::string("[T][Warning] (main) kestrum - interrupted by ") + c.name +
                           ", the run stops\n  matched files not reached = 1\n"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("(main) \n" + kRule + "Total Wiped : 0 files successfully"),
              std::string::npos)
        << records;
  }
}

// Milliseconds from a to b.
int64_t MsBetween(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

// A pipe of one page for the program's standard output, and a pattern of
// dir that matches every file and whose summary outgrows the pipe.
struct OnePagePipe {
  explicit OnePagePipe(const ScratchTree& dir) : pattern(dir / std::string(6000, '*')) {
    if (pipe(fds) == 0) fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~OnePagePipe() {
    close(fds[0]);
    close(fds[1]);
  }
  OnePagePipe(const OnePagePipe&) = delete;
  OnePagePipe& operator=(const OnePagePipe&) = delete;
  // Whether the pipe holds a page: the program waits for its reader.
  bool Full() const {
    int held = 0;
    return ioctl(fds[0], FIONREAD, &held) == 0 && held >= 4096;
  }

  int fds[2] = {-1, -1};
  const std::string pattern;
};

// A watch that sends signal once the program waits for the pipe, and notes
// when in sentAt.
Watch SignalOnceFull(const OnePagePipe& out, int signal, timespec& sentAt, bool& sent) {
  return [&out, signal, &sentAt, &sent](pid_t child, const std::string&) {
    if (sent || !out.Full()) return;
    clock_gettime(CLOCK_MONOTONIC, &sentAt);
    kill(child, signal);
    sent = true;
  };
}

// A reader that stops reading standard output does not hold a run that a
// signal stopped: the program gives the pipe up, says so on standard error
// and ends by the signal, within a second.
TEST(Kestrum, AnInterruptedRunEndsBesideAReaderThatNeverReads) {
  ScratchTree dir;
  WriteFile(dir / "a", "a");
  OnePagePipe out(dir);
  timespec sentAt = {};
  bool sent = false;
  const Outcome run = RunKestrum({out.pattern, "0"}, 60, -1, 0, KESTRUM_BINARY,
                                 Streams{out.fds[1], kCollect},
                                 SignalOnceFull(out, SIGTERM, sentAt, sent));
  timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  ASSERT_TRUE(sent);
  EXPECT_EQ(run.signal, SIGTERM);
  // Half a second of waiting; the rest is a bound for a loaded machine, short
  // of the run's deadline (a run held by the pipe is killed there).
  EXPECT_LT(MsBetween(sentAt, ended), 30000 * kelu_test::kSlowdown);
  EXPECT_EQ(run.err,
            "kestrum: cannot write to standard output (its reader was not reading when SIGTERM "
            "stopped the run), the report there is incomplete\n");
  EXPECT_EQ(ReadFile(dir / "a"), "a");
}

// A non-blocking standard output is waited for when it is full: a reader
// that reads it slowly gets the whole report.
TEST(Kestrum, ANonBlockingStandardOutputReadSlowlyGetsTheWholeReport) {
  ScratchTree dir;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b", "c"}) {
    paths.push_back(dir / name);
    WriteFile(paths.back(), "secret");
  }
  OnePagePipe pipe(dir);
  ASSERT_EQ(fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  std::string out;
  bool full = false;
  // Nothing is read until the pipe is full, then a little at a time.
  const Watch slowly = [&](pid_t, const std::string&) {
    full = full || pipe.Full();
    if (!full) return;
    char block[256];
    const ssize_t n = read(pipe.fds[0], block, sizeof(block));
    if (n > 0) out.append(block, n);
  };
  const Outcome run = RunKestrum({pipe.pattern, "0"}, 60, -1, 0, KESTRUM_BINARY,
                                 Streams{pipe.fds[1], kCollect}, slowly);
  char block[4096];
  ssize_t n;
  while ((n = read(pipe.fds[0], block, sizeof(block))) > 0) out.append(block, n);
  EXPECT_TRUE(full);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(out.find(kBanner + Summary(pipe.pattern, "0") + "\n" + kRule), 0u);
  EXPECT_EQ(FileLines(out), WipeLines(paths, "Successfully"));
  const std::string totals = Totals(3, 0);
  EXPECT_EQ(out.rfind(totals), out.size() - totals.size());
  EXPECT_EQ(out.size(), RunText(pipe.pattern, "0", WipeLines(paths, "Successfully"), 3, 0).size());
}

// A second signal ends the run at once, where the first one lets a reader
// that does not read have half a second: standard output is a pipe nobody
// reads.
TEST(Kestrum, ASecondSignalEndsTheRunAtOnce) {
  ScratchTree dir;
  WriteFile(dir / "a", "a");
  OnePagePipe out(dir);
  timespec first = {};
  bool sent = false;
  const Watch firstSignal = SignalOnceFull(out, SIGINT, first, sent);
  bool second = false;
  bool runningAfterFirst = false;
  const Watch twice = [&](pid_t child, const std::string& text) {
    firstSignal(child, text);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!sent || second || MsBetween(first, now) < 300) return;
    // Not ended by the first: it waits for the reader.
    runningAfterFirst = Running(child);
    kill(child, SIGINT);
    second = true;
  };
  const Outcome run = RunKestrum({out.pattern, "0"}, 60, -1, 0, KESTRUM_BINARY,
                                 Streams{out.fds[1], kCollect}, twice);
  EXPECT_TRUE(second);
  EXPECT_TRUE(runningAfterFirst);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(ReadFile(dir / "a"), "a");
}

// ---------------------------------------------------------------------------
// Hostile names and trees
// ---------------------------------------------------------------------------

TEST(Kestrum, ABackslashInANameIsPartOfTheName) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/x").c_str(), 0755), 0);
  // d/..\victim must not lead to victim beside d, nor d/x\y to d/x/y.
  const std::string climbing = dir / "d/..\\victim";
  WriteFile(climbing, "attacker");
  chmod(climbing.c_str(), 0444);
  WriteFile(dir / "victim", "VICTIM");
  chmod((dir / "victim").c_str(), 0400);
  WriteFile(dir / "d/x\\y", "sibling");
  WriteFile(dir / "d/x/y", "below");

  const Outcome run = RunKestrum({dir / "d/*", "0"});
  EXPECT_EQ(run.status, 0);
  // Shown escaped, as "\\".
  EXPECT_EQ(FileLines(run.out),
            WipeLines({dir / "d/..\\\\victim", dir / "d/x\\\\y"}, "Successfully"));
  EXPECT_EQ(ReadFile(dir / "victim"), "VICTIM");
  EXPECT_EQ(ModeOf(dir / "victim"), 0400u);
  EXPECT_EQ(ReadFile(dir / "d/x/y"), "below");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"d", "victim"}));
  EXPECT_EQ(Names(dir / "d"), std::vector<std::string>({"x"}));
}

// A backslash typed in the pattern separates like "/" only where the text as
// typed names nothing: a name holding one, as archives made on another system
// leave, is wiped and never the file its backslash would lead to. A wildcard
// matches such a name as any other.
TEST(Kestrum, ABackslashTypedSeparatesOnlyWhereTheTextAsTypedNamesNothing) {
  struct Case {
    const char* pattern;             // below the scratch directory
    std::vector<std::string> wiped;  // shown, below the scratch directory
    std::vector<std::string> gone;   // names no longer there
  };
  const Case cases[] = {
      {"a\\b.txt", {"a\\\\b.txt"}, {"a\\b.txt"}}, {"a\\c.txt", {"a/c.txt"}, {"a/c.txt"}},
      {"e\\f/*", {"e\\\\f/x"}, {"e\\f/x"}},       {"e\\f\\x", {"e\\\\f\\\\x"}, {"e\\f\\x"}},
      {"a?b.txt", {"a\\\\b.txt"}, {"a\\b.txt"}},
      // A wildcard is first matched as typed: where it matches a name, the
      // backslash is part of the name; where none, it separates.
      {"a\\*", {"a\\\\b.txt"}, {"a\\b.txt"}},    {"a\\c*", {"a/c.txt"}, {"a/c.txt"}},
      {"e\\f\\*", {"e\\\\f\\\\x"}, {"e\\f\\x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ScratchTree dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "e/f").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "e\\f").c_str(), 0755), 0);
    const std::vector<std::string> all = {"a\\b.txt", "a/b.txt", "a/c.txt", "e/f/x",
                                          "e\\f/x",   "e\\f\\x", "e/f/y"};
    for (const std::string& name : all) WriteFile(dir / name, name);
    const Outcome run = RunKestrum({dir / c.pattern, "0"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> shown;
    for (const std::string& name : c.wiped) shown.push_back(dir / name);
    EXPECT_EQ(FileLines(run.out), WipeLines(shown, "Successfully")) << run.out;
    for (const std::string& name : all) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(ReadFile(dir / name), gone ? "<missing>" : name) << name;
    }
  }
}

// With -s, the reading of a backslash in the last name is decided once, over
// the whole tree and before anything is wiped: the name as typed is looked
// for in every directory the walk visits, and the backslash separates only
// where none holds it. The run says which reading it took.
TEST(Kestrum, WithSABackslashIsReadAsTypedWhereverTheTreeHoldsTheName) {
  struct Case {
    const char* pattern;             // below the scratch directory
    const char* planted;             // a file made for the case, or nullptr
    std::vector<std::string> wiped;  // below the scratch directory
    std::string reading;             // the reading line's value; "@" the scratch directory
  };
  const std::string kTyped = "part of a name (a name in the tree holds it as typed)";
  const Case cases[] = {
      {"a\\*", "sub/a\\q.txt", {"sub/a\\q.txt"}, kTyped},
      {"a\\*",
       nullptr,
       {"a/b.txt", "a/deep/b.txt", "a/deep/y.txt", "a/x.txt"},
       "\"/\", the pattern is read as @/a/* (no name in the tree holds it as typed)"},
      {"a\\b.txt", "sub/a\\b.txt", {"sub/a\\b.txt"}, kTyped},
      {"a\\b.txt",
       nullptr,
       {"a/b.txt", "a/deep/b.txt"},
       "\"/\", the pattern is read as @/a/b.txt (no name in the tree holds it as typed)"},
  };
  const std::vector<std::string> tree = {"a/x.txt", "a/b.txt", "a/deep/y.txt", "a/deep/b.txt",
                                         "sub/keep.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.planted ? " with " : " without ") + "a name as typed");
    ScratchTree dir;
    for (const char* sub : {"a", "a/deep", "sub"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    std::vector<std::string> all = tree;
    if (c.planted != nullptr) all.push_back(c.planted);
    for (const std::string& name : all) WriteFile(dir / name, name);

    const Outcome run = RunKestrum({dir / c.pattern, "0", "-s"});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string reading = c.reading;
    const size_t at = reading.find('@');
    if (at != std::string::npos) reading.replace(at, 1, dir.path());
    // A backslash is shown as two.
    const auto shownAs = [](std::string path) {
      for (size_t i = path.find('\\'); i != std::string::npos; i = path.find('\\', i + 2)) {
        path.insert(i, 1, '\\');
      }
      return path;
    };
    EXPECT_NE(run.out.find(Summary(shownAs(dir / c.pattern), "0") + "  \"\\\" read as         : " +
                           reading + "\n\n" + kRule),
              std::string::npos)
        << run.out;
    std::vector<std::string> shown;
    for (const std::string& name : c.wiped) shown.push_back(shownAs(dir / name));
    EXPECT_EQ(FileLines(run.out), WipeLines(shown, "Successfully"));
    for (const std::string& name : all) {
      const bool gone = std::find(c.wiped.begin(), c.wiped.end(), name) != c.wiped.end();
      EXPECT_EQ(ReadFile(dir / name), gone ? "<missing>" : name) << name;
    }
  }
}

// Names of files and of the pattern's directory (given by a script as
// "$dir/*") are shown escaped everywhere, in the search pattern line too: no
// name starts a line of its own, drives the terminal, reorders what it shows
// or reads like another name.
TEST(Kestrum, ControlCharactersInNamesAreShownEscaped) {
  ScratchTree root;
  ScratchTree logDir;
  const std::string hostileDir = "d\nWiped: passwd Successfully\x1b[2J";
  const std::string dir = root / hostileDir;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string shownDir = root / "d\\nWiped: passwd Successfully\\033[2J";
  struct Name {
    std::string name;
    std::string shown;
  };
  const Name names[] = {
      {"a\nWiping: passwd Successfully", "a\\nWiping: passwd Successfully"},
      {std::string("b\x1b[2Jc\t\x7f") + "\x01", "b\\033[2Jc\\t\\177\\001"},
      {"c\xc2\x9b" "2J\x9b" "31m", "c\\302\\2332J\\23331m"},
      // A name holding a backslash and "n", told apart from one holding a
      // line feed.
      {"a\\nWiping: passwd Successfully", "a\\\\nWiping: passwd Successfully"},
      // A right-to-left override that would show "exe.txt" as "txt.exe",
      // and the line and paragraph separators.
      {"e\xe2\x80\xaetxt.exe", "e\\342\\200\\256txt.exe"},
      {"f\xe2\x80\xa8g\xe2\x80\xa9h", "f\\342\\200\\250g\\342\\200\\251h"},
  };
  std::vector<std::string> shown;
  for (const Name& n : names) {
    WriteFile(dir + "/" + n.name, "x");
    shown.push_back(shownDir + "/" + n.shown);
  }
  const std::string log = logDir / "run.log";

  const Outcome run = RunKestrum({dir + "/*", "0", "-logfile:" + log});
  EXPECT_EQ(run.status, 0);
  const std::string summary = Summary(shownDir + "/*", "0");
  EXPECT_EQ(run.out.find(kBanner + summary), 0u) << run.out;
  EXPECT_EQ(FileLines(run.out), WipeLines(shown, "Successfully"));
  EXPECT_TRUE(Names(dir).empty());

  const std::string records = WithoutStamps(ReadFile(log));
  EXPECT_EQ(records.find("[T][Info]    (main) " + summary), 0u) << records;
  for (const std::string& path : shown) {
    EXPECT_NE(records.find("(vornel) file cleared: " + path + "\n"), std::string::npos) << records;
  }
  for (const std::string& text : {run.out, records}) {
    EXPECT_EQ(text.find("\nWiping: passwd"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nWiped: passwd"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\x1b\x9b"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80"), std::string::npos);
  }
}

TEST(Kestrum, ALinkAtThePatternsLastNameIsNeverFollowed) {
  // root/out is outside every pattern; root/d holds a.txt and the case's
  // entries. Links in the directory part typed stay followed.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name below root, target
    std::vector<std::string> dirs;                           // real directories below root
    std::vector<std::string> args;                           // patterns below root first
    std::vector<std::string> wiped;                          // below root
    int status;
  };
  const Case cases[] = {
      {"a wildcard pattern whose literal name is a link", {{"d/*.txt", "../out"}}, {},
       {"d/*.txt", "0"}, {"d/a.txt"}, 0},
      {"a plain name that is a link to a directory", {{"d/report", "../out"}}, {},
       {"d/report", "0"}, {}, 2},
      {"a plain name that is a link, with -s", {{"d/report", "../out"}}, {},
       {"d/report", "0", "-s"}, {}, 2},
      {"a link named * with -s", {{"d/*", "../out"}}, {}, {"d/*", "0", "-s"}, {"d/a.txt"}, 0},
      {"a real directory named like the wildcard pattern", {}, {"d/*.txt"}, {"d/*.txt", "0"},
       {"d/a.txt"}, 0},
      {"a real directory named plainly", {}, {"d/sub"}, {"d/sub", "0"}, {"d/sub/in.txt"}, 0},
      {"a link in the directory part typed", {{"typed", "d"}}, {}, {"typed/*.txt", "0"},
       {"typed/a.txt"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree root;
    for (const char* dir : {"d", "out", "out/deep"}) ASSERT_EQ(mkdir((root / dir).c_str(), 0755), 0);
    WriteFile(root / "out/keep", "P");
    chmod((root / "out/keep").c_str(), 0444);
    WriteFile(root / "out/deep/keep.txt", "Q");
    WriteFile(root / "d/a.txt", "m");
    for (const std::string& dir : c.dirs) {
      ASSERT_EQ(mkdir((root / dir).c_str(), 0755), 0);
      WriteFile(root / dir + "/in.txt", "i");
    }
    for (const auto& link : c.links) {
      ASSERT_EQ(symlink(link.second.c_str(), (root / link.first).c_str()), 0);
    }
    std::vector<std::string> args = c.args;
    args[0] = root / args[0];
    std::vector<std::string> wiped;
    for (const std::string& name : c.wiped) wiped.push_back(root / name);

    const Outcome run = RunKestrum(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(FileLines(run.out), WipeLines(wiped, "Successfully")) << run.out;
    EXPECT_EQ(ReadFile(root / "out/keep"), "P");
    EXPECT_EQ(ModeOf(root / "out/keep"), 0444u);
    EXPECT_EQ(ReadFile(root / "out/deep/keep.txt"), "Q");
    for (const auto& link : c.links) EXPECT_TRUE(Exists(root / link.first)) << link.first;
    for (const std::string& dir : c.dirs) {
      const bool taken = std::find(c.wiped.begin(), c.wiped.end(), dir + "/in.txt") != c.wiped.end();
      EXPECT_EQ(Exists(root / dir + "/in.txt"), !taken) << dir;
    }
  }
}

TEST(Kestrum, WithSAnUnwalkableSubdirectoryIsReportedAndTheRestWiped) {
  ScratchTree dir;
  ScratchTree logDir;
  const std::string tree = dir / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/locked").c_str(), 0755), 0);
  WriteFile(tree + "/open/a.txt", "a");
  WriteFile(tree + "/locked/b.txt", "b");
  ASSERT_EQ(chmod((tree + "/locked").c_str(), 0), 0);
  // As root nothing is refused: the run goes as an unprivileged user, who
  // owns the tree and the log's directory.
  const int user = geteuid() == 0 ? 65534 : -1;
  if (user >= 0) {
    for (const std::string& p : {dir.path(), tree, tree + "/open", tree + "/open/a.txt",
                                 tree + "/locked", logDir.path()}) {
      ASSERT_EQ(chown(p.c_str(), user, user), 0) << p;
    }
  }
  const std::string log = logDir / "run.log";
  std::string program = KESTRUM_BINARY;
  if (user >= 0) {
    program = ProgramCopyFor(logDir.path(), user);
    if (!UserCanRun(program, user)) {
      GTEST_SKIP() << "user " << user << " cannot reach the scratch directory " << logDir.path()
                   << "; set TMPDIR to a directory that other users can enter";
    }
  }

  const Outcome run =
      RunKestrum({tree + "/*.txt", "0", "-s", "-logfile:" + log}, 30, user, 0, program.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("\n" + kRule + "Not walked: " + tree + "/locked/ (permission denied)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(FileLines(run.out), WipeLines({tree + "/open/a.txt"}, "Successfully"));
  EXPECT_NE(run.out.find(Totals(1, 0)), std::string::npos);
  const std::string records = WithoutStamps(ReadFile(log));
  EXPECT_NE(records.find("[T][Warning] (main) kestrum - directory not walked, its files are not "
                         "wiped\n  dir path   = " +
                         tree + "/locked/\n  error code = 13\n  error desc = permission denied\n"),
            std::string::npos)
      << records;
  ASSERT_EQ(chmod((tree + "/locked").c_str(), 0755), 0);
  EXPECT_EQ(ReadFile(tree + "/locked/b.txt"), "b");
}

TEST(Kestrum, WithSFilesBelowAPathLongerThanTheSystemTakesAreWiped) {
  ScratchTree dir;
  ASSERT_EQ(mkdir((dir / "tree").c_str(), 0755), 0);
  // 25 levels of 200-byte names: the file's path is over 5000 bytes long.
  const std::string name(200, 'n');
  std::vector<int> levels = {open((dir / "tree").c_str(), O_RDONLY | O_DIRECTORY)};
  std::string deep = dir / "tree/";
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdirat(levels.back(), name.c_str(), 0755), 0);
    levels.push_back(openat(levels.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(levels.back(), 0);
    deep += name + "/";
  }
  const int file = openat(levels.back(), "deep.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));

  const Outcome run = RunKestrum({dir / "tree/*.txt", "0", "-s"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(FileLines(run.out), WipeLines({deep + "deep.txt"}, "Successfully"));
  struct stat st;
  EXPECT_NE(fstatat(levels.back(), "deep.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(Names("/proc/self/fd/" + std::to_string(levels.back())).empty());
  // The scratch tree's removal goes by paths: take the chain down first.
  for (size_t i = levels.size() - 1; i > 0; --i) {
    close(levels[i]);
    unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  close(levels[0]);
}

TEST(Kestrum, WithSALinkSwappedInAndOutDuringTheRunReachesNothingOutside) {
  // A second process keeps swapping tree/sub for a link to out, whose files
  // have the same names, for the whole run (runs are repeated for about two
  // seconds): every outside file keeps its content and mode.
  ScratchTree dir;
  const std::string tree = dir / "tree";
  const std::string out = dir / "out";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  const int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(out + "/f" + std::to_string(i) + ".txt", "outside " + std::to_string(i));
    chmod((out + "/f" + std::to_string(i) + ".txt").c_str(), 0444);
  }
  const time_t until = time(nullptr) + 2;
  int runs = 0;
  do {
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(tree + "/sub/f" + std::to_string(i) + ".txt", "inside");
      chmod((tree + "/sub/f" + std::to_string(i) + ".txt").c_str(), 0444);
    }
    fflush(nullptr);  // the child must not write out what was buffered here
    const pid_t swapper = fork();
    if (swapper == 0) {
      const std::string sub = tree + "/sub";
      const std::string real = tree + "/sub.real";
      for (;;) {
        if (rename(sub.c_str(), real.c_str()) != 0) _exit(1);
        symlink("../out", sub.c_str());
        unlink(sub.c_str());
        if (rename(real.c_str(), sub.c_str()) != 0) _exit(1);
      }
    }
    ASSERT_GT(swapper, 0);
    const Outcome run = RunKestrum({tree + "/*", "0", "-s"}, 60);
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    // 1 when the swap made a file or the directory fail.
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    for (int i = 0; i < kFiles; ++i) {
      const std::string f = out + "/f" + std::to_string(i) + ".txt";
      ASSERT_EQ(ReadFile(f), "outside " + std::to_string(i)) << "run " << runs;
      ASSERT_EQ(ModeOf(f), 0444u) << f;
    }
    // Whichever name the swapper left the directory under, empty it.
    for (const char* left : {"/sub", "/sub.real"}) {
      struct stat st;
      if (lstat((tree + left).c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        unlink((tree + left).c_str());
        continue;
      }
      for (const std::string& n : Names(tree + left)) unlink((tree + left + "/" + n).c_str());
      rmdir((tree + left).c_str());
    }
    ++runs;
  } while (time(nullptr) < until && runs < 20);
}

// ---------------------------------------------------------------------------
// Log file
// ---------------------------------------------------------------------------

TEST(Kestrum, LogRecordsOfARun) {
  ScratchTree dir;
  const std::string victim = dir / "v.bin";
  WriteFile(victim, Random(5000));
  const std::string log = dir / "logs.txt";
  WriteFile(log, "old content that the run must drop\n");
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);

  const Outcome run = RunKestrum({dir / "*.bin", "0", "-LogFile:" + log});
  EXPECT_EQ(run.status, 0);
  const std::string records = WithoutStamps(ReadFile(log));
  // The last name the file had: "kl", upper-case hexadecimal, ".tmp".
  const std::string prefix = "after file name obscuring : " + dir.path() + "/kl";
  const size_t at = records.find(prefix);
  ASSERT_NE(at, std::string::npos) << records;
  const size_t end = records.find(".tmp\n", at);
  ASSERT_NE(end, std::string::npos) << records;
  const std::string hex = records.substr(at + prefix.size(), end - at - prefix.size());
  EXPECT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;

  // The totals are logged without their last line feed: the record adds it.
  EXPECT_EQ(records, "[T][Info]    (main) " + Summary(dir / "*.bin", "0") + "\n" +
                         "[T][Info]    (vornel) file cleared: " + victim + "\n" +
                         "  after file name obscuring : " + dir.path() + "/kl" + hex + ".tmp\n" +
                         "  sector size               = " + std::to_string(fs.f_frsize) + "\n" +
                         "  cluster size              = " + std::to_string(fs.f_bsize) + "\n" +
                         "[T][Info]    (main) " + Totals(1, 0));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>({"logs.txt"}));
}

// The log lists every wiped name: a log file the run makes is for its
// owner's eyes alone.
TEST(Kestrum, ANewLogFileIsReadableByItsOwnerAlone) {
  ScratchTree dir;
  WriteFile(dir / "a", "a");
  const mode_t mask = umask(022);
  const Outcome run = RunKestrum({dir / "a", "0", "-logfile:" + dir / "new.log"});
  umask(mask);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ModeOf(dir / "new.log"), 0600u);
  EXPECT_NE(ReadFile(dir / "new.log").find("file cleared: " + dir / "a"), std::string::npos);
  // An existing log keeps its mode.
  WriteFile(dir / "old.log", "old");
  ASSERT_EQ(chmod((dir / "old.log").c_str(), 0640), 0);
  WriteFile(dir / "a", "a");
  EXPECT_EQ(RunKestrum({dir / "a", "0", "-logfile:" + dir / "old.log"}).status, 0);
  EXPECT_EQ(ModeOf(dir / "old.log"), 0640u);
}

// A symbolic link planted at the log file's name in a shared directory
// (world-writable and sticky, like /tmp) must not make a privileged run
// overwrite what it points to: a link is followed only when the caller or
// the directory's owner made it, and a file another user planted there is
// not taken either, whatever its kind: a fifo with a reader would hand that
// user every wiped name.
TEST(Kestrum, ALogFilePlantedByAnotherUserInASharedDirectoryIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a link or file owned by another user (nobody, 65534) can only be made as root";
  }
  const int kOther = 65534;
  enum Kind { kLink, kFile, kFifo };
  struct Case {
    const char* what;
    Kind kind;     // of the planted entry; a link leads to the target
    int owner;     // of the entry
    int dirOwner;  // of the shared directory
    bool taken;    // the run writes its log through it
  };
  const Case cases[] = {
      {"another user's link", kLink, kOther, 0, false},
      {"the caller's own link", kLink, 0, 0, true},
      {"a link of the directory's owner", kLink, kOther, kOther, true},
      {"another user's file", kFile, kOther, 0, false},
      {"a file of the directory's owner", kFile, kOther, kOther, true},
      {"another user's fifo", kFifo, kOther, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree dir;
    ScratchTree shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    ASSERT_EQ(chown(shared.path().c_str(), c.dirOwner, c.dirOwner), 0);
    const std::string target = dir / "root-only";
    WriteFile(target, "root only");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string log = shared / "wipe.log";
    int reader = -1;
    if (c.kind == kLink) {
      ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    } else if (c.kind == kFile) {
      WriteFile(log, "planted");
      ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
      reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);  // the other user, waiting
      ASSERT_GE(reader, 0);
    }
    ASSERT_EQ(lchown(log.c_str(), c.owner, c.owner), 0);
    WriteFile(dir / "a", "a");
    const Outcome run = RunKestrum({dir / "a", "0", "-logfile:" + log}, 10);
    std::string written;
    if (reader >= 0) {
      char block[4096];
      const ssize_t n = read(reader, block, sizeof(block));
      if (n > 0) written.assign(block, n);
      close(reader);
    } else {
      written = ReadFile(c.kind == kLink ? target : log);
    }
    if (c.taken) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(written.find("file cleared: " + dir / "a"), std::string::npos) << written;
    } else {
      const char* const reasons[] = {
          ": a symbolic link that another user made, not followed\n",
          ": a file that another user made in a shared directory, not written\n",
          ": a fifo that another user made in a shared directory, not written\n"};
      EXPECT_EQ(run.status, 255);
      EXPECT_EQ(run.out, kBanner);
      EXPECT_EQ(run.err, "kestrum: cannot open the log file " + log + reasons[c.kind]);
      EXPECT_EQ(written, c.kind == kLink ? "root only" : c.kind == kFile ? "planted" : "");
      EXPECT_EQ(ReadFile(dir / "a"), "a");
    }
    unlink(log.c_str());
  }
}

// Only a regular file takes the log: at a name that is anything else, the
// caller's own or reached through the caller's link, the run ends before
// anything is written or wiped, and a fifo, with or without a reader, gets
// no byte and holds nothing up.
TEST(Kestrum, ALogFileNameThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* what;
    const char* name;  // the log file, below the scratch directory or absolute
    const char* kind;
    bool reader;  // a reader waits at the fifo
  };
  const Case cases[] = {
      {"a fifo", "fifo", "a fifo", false},
      {"a fifo with a reader", "fifo", "a fifo", true},
      {"a link to a fifo", "to-fifo", "a fifo", true},
      {"a socket", "socket", "a socket", false},
      {"a directory", "sub", "a directory", false},
      {"a device", "/dev/null", "a character device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (dir / "to-fifo").c_str()), 0);
    ASSERT_TRUE(MakeSocket(dir / "socket"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteFile(dir / "a", "a");
    const int reader = c.reader ? open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const std::string log = c.name[0] == '/' ? std::string(c.name) : dir / c.name;
    const Outcome run = RunKestrum({dir / "a", "0", "-logfile:" + log}, 10);
    EXPECT_EQ(run.status, 255) << "-1: the run waited at the fifo";
    EXPECT_EQ(run.out, kBanner);
    EXPECT_EQ(run.err, "kestrum: cannot open the log file " + log + ": not a regular file: " +
                           c.kind + ", not written\n");
    EXPECT_EQ(ReadFile(dir / "a"), "a");
    if (reader >= 0) {
      char byte;
      EXPECT_EQ(read(reader, &byte, 1), 0);
      close(reader);
    }
  }
}

// The files that carry the run's report, matched by the pattern, are
// neither wiped nor a failure: the log file (under any of its names), and a
// regular file that is the run's standard output or standard error
// ("kestrum '*' > report.txt"). Each gets a line that says what it is. On a
// file system that folds case they are known under every spelling: named
// "WIPE.LOG" and listed as "wipe.log", on exFAT through FUSE with another
// inode for each spelling, where the line says the file system cannot tell.
TEST(Kestrum, TheFilesOfTheRunsOwnReportMatchedByThePatternAreSkipped) {
  using kelu_test::MountedImage;
  const std::string kMayBeLog =
      "may be the log file of this run under another spelling: its file system cannot tell";
  const std::string kMayBeOut =
      "may be the standard output of this run under another spelling: its file system cannot "
      "tell";
  struct Case {
    const char* log;   // the -logfile value, run in the pattern's directory, or ""
    const char* out;   // the file standard output goes to, there, or ""
    bool errToOut;     // standard error goes there too (2>&1)
    const char* kept;  // the name of the skipped file in the pattern's directory
    std::string role;  // what its line says it is
    std::string logged;  // what the log's record says of it
    int image;           // -1: a scratch directory; else the MountedImage::Kind the run is on
  };
  const Case cases[] = {
      {"wipe.log", "", false, "wipe.log", "the log file of this run",
       "the log file of this run is not wiped", -1},
      {"../logs/wipe.log", "", false, "wipe.log", "the log file of this run",
       "the log file of this run is not wiped", -1},
      {"", "report.txt", false, "report.txt", "the standard output of this run", "", -1},
      {"", "report.txt", true, "report.txt", "the standard output and standard error of this run",
       "", -1},
      // The file made under kept, the log or the output named in another case.
      {"WIPE.LOG", "", false, "wipe.log", kMayBeLog,
       "a file that may be the log file of this run is not wiped", MountedImage::kExfatFuse},
      {"", "REPORT.TXT", false, "report.txt", kMayBeOut, "", MountedImage::kExfatFuse},
      {"Wipe.Log", "", false, "wipe.log", "the log file of this run",
       "the log file of this run is not wiped", MountedImage::kVfat},
      {"", "REPORT.TXT", false, "report.txt", "the standard output of this run", "",
       MountedImage::kVfat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.log) + c.out + " " + std::to_string(c.image));
    ScratchTree scratch;
    std::unique_ptr<MountedImage> image;
    std::string root = scratch.path();
    if (c.image >= 0) {
      image.reset(new MountedImage(static_cast<MountedImage::Kind>(c.image), scratch.path()));
      if (!image->mounted()) {
        printf("skipped on %s: %s\n", image->name(), image->why().c_str());
        continue;
      }
      root = image->dir();
    }
    const std::string work = root + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/logs").c_str(), 0755), 0);
    WriteFile(work + "/a", Random(3000));
    WriteFile(work + "/b", Random(3000));
    std::vector<std::string> args = {"*", "1"};
    const std::string log = work + "/" + c.log;
    const bool spelled = c.image >= 0;  // reached by another spelling of kept
    if (c.log[0] != '\0') {
      args.push_back(std::string("-logfile:") + c.log);
      WriteFile(spelled ? work + "/" + c.kept : log, "old");
      // The log reached under another name: a hard link in the pattern's
      // directory.
      if (!spelled && std::string(c.log) != c.kept) {
        ASSERT_EQ(link(log.c_str(), (work + "/" + c.kept).c_str()), 0);
      }
    }
    Streams streams;
    if (c.out[0] != '\0') {
      if (spelled) WriteFile(work + "/" + c.kept, "old report");
      streams.out = open((work + "/" + c.out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(streams.out, 0);
      if (c.errToOut) streams.err = streams.out;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    const Outcome run = RunKestrum(args, 30, -1, 0, KESTRUM_BINARY, streams);
    ASSERT_EQ(chdir(cwd), 0);
    if (c.out[0] != '\0') close(streams.out);
    const std::string out = c.out[0] != '\0' ? ReadFile(work + "/" + c.out) : run.out;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(out.find("\n" + kRule + "Skipped: " + work + "/" + c.kept + " (" + c.role + ")\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(FileLines(out), WipeLines({work + "/a", work + "/b"}, "Successfully"));
    EXPECT_NE(out.find(Totals(2, 0)), std::string::npos) << out;
    EXPECT_EQ(Names(work), std::vector<std::string>({c.kept}));
    if (c.log[0] != '\0') {
      const std::string records = ReadFile(log);
      EXPECT_NE(records.find("file cleared: " + work + "/b"), std::string::npos);
      EXPECT_NE(records.find("(main) kestrum - " + c.logged + "\n"), std::string::npos) << records;
    }
  }
}

// On a file system that keeps case (NTFS through FUSE), wipe.log, WIPE.LOG
// and Wipe.Log are three files: the directory's listing holds the spelling
// of the run's own file and each other spelling as an entry of its own, so
// only the run's own file is skipped and the others are wiped as any match,
// by a wildcard or by name.
TEST(Kestrum, OnAFileSystemThatKeepsCaseOtherSpellingsOfTheReportAreOtherFiles) {
  using kelu_test::MountedImage;
  ScratchTree scratch;
  MountedImage image(MountedImage::kNtfs, scratch.path());
  if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
  struct Case {
    std::vector<std::string> args;  // run in a directory of the image
    const char* out;                // the file standard output goes to there, or ""
    std::vector<std::string> names;  // the files made there, the run's own first
    std::string role;
    std::vector<std::string> wiped;
  };
  const Case cases[] = {
      {{"*", "1", "-logfile:wipe.log"},
       "",
       {"wipe.log", "WIPE.LOG", "Wipe.Log", "a"},
       "the log file of this run",
       {"WIPE.LOG", "Wipe.Log", "a"}},
      {{"*", "1"},
       "report.txt",
       {"report.txt", "REPORT.TXT", "Report.txt"},
       "the standard output of this run",
       {"REPORT.TXT", "Report.txt"}},
      {{"WIPE.LOG", "1", "-logfile:wipe.log"},
       "",
       {"wipe.log", "WIPE.LOG", "a"},
       "",
       {"WIPE.LOG"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.out);
    const std::string work = image.dir() + "/work" + std::to_string(++number);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (const std::string& name : c.names) WriteFile(work + "/" + name, Random(3000));
    struct stat own;
    struct stat other;
    ASSERT_EQ(stat((work + "/" + c.names[0]).c_str(), &own), 0);
    ASSERT_EQ(stat((work + "/" + c.names[1]).c_str(), &other), 0);
    ASSERT_NE(own.st_ino, other.st_ino) << "the file system folds case";
    Streams streams;
    if (c.out[0] != '\0') {
      streams.out = open((work + "/" + c.out).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(streams.out, 0);
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    const Outcome run = RunKestrum(c.args, 30, -1, 0, KESTRUM_BINARY, streams);
    ASSERT_EQ(chdir(cwd), 0);
    if (c.out[0] != '\0') close(streams.out);
    const std::string out = c.out[0] != '\0' ? ReadFile(work + "/" + c.out) : run.out;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> wiped;
    for (const std::string& name : c.wiped) wiped.push_back(work + "/" + name);
    EXPECT_EQ(FileLines(out), WipeLines(wiped, "Successfully")) << out;
    if (!c.role.empty()) {
      EXPECT_NE(out.find("Skipped: " + work + "/" + c.names[0] + " (" + c.role + ")\n"),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(out.find("cannot tell"), std::string::npos) << out;
    std::vector<std::string> left;
    for (const std::string& name : c.names) {
      if (std::find(c.wiped.begin(), c.wiped.end(), name) == c.wiped.end()) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names(work), left);
  }
}

// A name typed without a wildcard is looked up as the system looks it up: on
// a file system that folds case, in any spelling, and shown as typed.
TEST(Kestrum, ANameIsFoundAsTheFileSystemLooksItUp) {
  using kelu_test::MountedImage;
  struct Case {
    std::vector<std::string> args;  // run in the image's directory "work"
    int status;
    std::vector<std::string> lines;  // lines of the console, "@" for the directory
    std::vector<std::string> left;   // the names left in work, sorted
  };
  const Case cases[] = {
      {{"ONE.TXT", "1"}, 0, {"Wiping: @/ONE.TXT Successfully\n"}, {"sub", "wipe.log"}},
      {{"two.TXT", "1", "-s"},
       0,
       {"Wiping: @/sub/two.TXT Successfully\n"},
       {"One.txt", "sub", "wipe.log"}},
      {{"ones.txt", "1"}, 1, {"Not found: @/ones.txt\n"}, {"One.txt", "sub", "wipe.log"}},
      // The run's own log, named in another case than the name typed.
      {{"wipe.log", "1", "-logfile:WIPE.LOG"},
       0,
       {"Skipped: @/wipe.log (", "Total Wiped : 0 files"},
       {"One.txt", "sub", "wipe.log"}},
  };
  for (const int kind : {MountedImage::kExfatFuse, MountedImage::kVfat}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + std::to_string(kind));
      ScratchTree scratch;
      MountedImage image(static_cast<MountedImage::Kind>(kind), scratch.path());
      if (!image.mounted()) {
        printf("skipped on %s: %s\n", image.name(), image.why().c_str());
        break;
      }
      const std::string work = image.dir() + "/work";
      ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((work + "/sub").c_str(), 0755), 0);
      WriteFile(work + "/One.txt", "one");
      WriteFile(work + "/sub/Two.txt", "two");
      WriteFile(work + "/wipe.log", "old");
      char cwd[4096];
      ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
      ASSERT_EQ(chdir(work.c_str()), 0);
      const Outcome run = RunKestrum(c.args);
      ASSERT_EQ(chdir(cwd), 0);
      EXPECT_EQ(run.status, c.status) << run.out;
      for (std::string line : c.lines) {
        const size_t at = line.find('@');
        if (at != std::string::npos) line.replace(at, 1, work);
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
      }
      EXPECT_EQ(Names(work), c.left);
      EXPECT_EQ(Names(work + "/sub"), c.args[0] == "two.TXT" ? std::vector<std::string>()
                                                             : std::vector<std::string>{"Two.txt"});
    }
  }
}

// NTFS keeps the bytes of a small file inside the file's own record and
// moves them to a cluster of their own as the file grows: they must be
// overwritten where they lie before the file is made any longer. After the
// run the raw image holds none of the markers the wiped files held; a file
// left alone shows that the files' bytes reached the image.
TEST(Kestrum, NoByteOfASmallFileIsLeftOnNtfs) {
  using kelu_test::MountedImage;
  ScratchTree scratch;
  MountedImage image(MountedImage::kNtfs, scratch.path());
  if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
  // A 32-byte marker of each file's own, repeated.
  auto marker = [](const std::string& name) {
    std::string text = "<kestrum-marker-" + name + ">";
    text.resize(32, '#');
    return text;
  };
  auto count = [](const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::pair<const char*, size_t> victims[] = {
      {"k1.txt", 10}, {"k2.txt", 10}, {"k3.txt", 10}, {"k4.txt", 1}, {"k5.txt", 20}};
  std::vector<std::string> wiped;
  for (const auto& v : victims) {
    std::string content;
    for (size_t i = 0; i < v.second; ++i) content += marker(v.first);
    WriteFile(image.dir() + "/" + v.first, content);
    wiped.push_back(image.dir() + "/" + v.first);
  }
  WriteFile(image.dir() + "/other.txt", marker("other.txt") + marker("other.txt"));

  const Outcome run = RunKestrum({image.dir() + "/k*.txt", "1"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FileLines(run.out), WipeLines(wiped, "Successfully"));
  ASSERT_TRUE(image.Unmount());

  const std::string bytes = ReadFile(image.image());
  for (const auto& v : victims) {
    EXPECT_EQ(count(bytes, marker(v.first)), 0u) << v.first << ": markers left in the image";
  }
  EXPECT_EQ(count(bytes, marker("other.txt")), 2u) << "the file left alone is not in the image";
}

// Files on ext4 with 64 KiB clusters of 4 KiB blocks, where the file system
// reports its block size, yet a file holds whole clusters: the bytes a file
// had past its size, inside the cluster its size ends in, are its own and
// stay on disk unless the passes reach the cluster's end. Every 512-byte
// sector of each file is tagged, so the image shows what is left of it.
class TaggedClusters {
 public:
  static constexpr off_t kCluster = 65536;
  static constexpr off_t kSector = 512;

  struct File {
    const char* name;
    std::vector<off_t> clusters;  // offsets of the tagged clusters written
    off_t size;                   // the size it is cut back to
    off_t preallocated;           // bytes kept allocated past the size, 0 for none
  };
  // A file cut back after it was flushed, one that ends in such a cluster
  // after a hole, and one that holds space preallocated past its size.
  static const std::vector<File>& Files() {
    static const std::vector<File> files = {
        {"shrunk.bin", {0}, 1000, 0},
        {"sparse.bin", {0, 16 * kCluster}, 16 * kCluster + 1000, 0},
        {"preallocated.bin", {0}, 1000, 4 * kCluster},
    };
    return files;
  }

  static std::string Tag(const std::string& name, off_t sector) {
    std::string text = "<kestrum-tag-" + name + "-" + std::to_string(sector) + ">";
    text.resize(kSector, '#');
    return text;
  }

  // Makes the files in dir, and other.dat, a cluster left alone; their
  // paths (without other.dat) or an empty list when one could not be made.
  static std::vector<std::string> Make(const std::string& dir) {
    std::vector<std::string> paths;
    for (const File& f : Files()) {
      const std::string path = dir + "/" + f.name;
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return {};
      bool made = true;
      for (const off_t offset : f.clusters) made = made && WriteTagged(fd, f.name, offset);
      made = made && fsync(fd) == 0 && ftruncate(fd, f.size) == 0;
      if (f.preallocated > 0) {
        made = made && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, f.size + f.preallocated) == 0;
      }
      made = made && fsync(fd) == 0;
      close(fd);
      if (!made) return {};
      paths.push_back(path);
    }
    const int other = open((dir + "/other.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool made = other >= 0 && WriteTagged(other, "other.dat", 0);
    if (other >= 0) close(other);
    if (!made) return {};
    return paths;
  }

  // The tagged sectors of f left in the image's bytes.
  static size_t Left(const std::string& bytes, const File& f) {
    size_t left = 0;
    for (const off_t offset : f.clusters) {
      for (off_t at = offset; at < offset + kCluster; at += kSector) {
        left += bytes.find(Tag(f.name, at / kSector)) != std::string::npos;
      }
    }
    return left;
  }

  // Whether other.dat's last sector is in the image: the files' bytes
  // reached it.
  static bool OtherKept(const std::string& bytes) {
    return bytes.find(Tag("other.dat", kCluster / kSector - 1)) != std::string::npos;
  }

 private:
  // Writes a cluster of tagged sectors at offset.
  static bool WriteTagged(int fd, const std::string& name, off_t offset) {
    std::string data;
    for (off_t at = offset; at < offset + kCluster; at += kSector) data += Tag(name, at / kSector);
    return pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
  }
};

// None of the tagged sectors of the files wiped is left in the image; the
// log gives the cluster's size.
TEST(Kestrum, NoByteOfAShrunkFileIsLeftInItsBigCluster) {
  using kelu_test::MountedImage;
  ScratchTree scratch;
  ScratchTree logDir;
  MountedImage image(MountedImage::kExt4Bigalloc, scratch.path());
  if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
  const std::vector<std::string> wiped = TaggedClusters::Make(image.dir());
  ASSERT_FALSE(wiped.empty());

  const std::string log = logDir / "run.log";
  const Outcome run = RunKestrum({image.dir() + "/*.bin", "1", "-logfile:" + log});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FileLines(run.out), WipeLines(wiped, "Successfully"));
  const std::string records = ReadFile(log);
  EXPECT_NE(records.find("  cluster size              = 65536\n"), std::string::npos) << records;
  ASSERT_TRUE(image.Unmount());

  const std::string bytes = ReadFile(image.image());
  for (const TaggedClusters::File& f : TaggedClusters::Files()) {
    EXPECT_EQ(TaggedClusters::Left(bytes, f), 0u) << f.name << ": tagged sectors left in the image";
  }
  EXPECT_TRUE(TaggedClusters::OtherKept(bytes)) << "the file left alone is not in the image";
}

// The same files where the calls the cluster is learnt by are refused, as
// container profiles and older kernels refuse them: the cluster is learnt by
// a named file made beside the wiped one, or by the space the file itself
// holds; a file neither can tell for (one with a hole, where no file can be
// made) is reported as failed, never as wiped over bytes that may be left.
TEST(Kestrum, NoByteOfAShrunkFileIsLeftInItsBigClusterWhereItsProbeIsRefused) {
  using kelu_test::ArgRefusal;
  using kelu_test::MountedImage;
  using kelu_test::Refusal;
  const ArgRefusal tmpfilePerm = {SYS_openat, 2, O_TMPFILE, O_TMPFILE, EPERM};
  const ArgRefusal tmpfileNosys = {SYS_openat, 2, O_TMPFILE, O_TMPFILE, ENOSYS};
  // Every file made exclusively, the named one besides: no file can be made.
  const ArgRefusal exclusive = {SYS_openat, 2, O_CREAT | O_EXCL, O_CREAT | O_EXCL, EACCES};
  struct Case {
    const char* what;
    std::vector<Refusal> refusals;
    std::vector<ArgRefusal> byArg;
    bool sparseTold;  // whether the file with a hole can be wiped whole
  };
  const Case cases[] = {
      {"O_TMPFILE refused with EPERM", {}, {tmpfilePerm}, true},
      {"O_TMPFILE refused with ENOSYS", {}, {tmpfileNosys}, true},
      {"fallocate refused with EPERM", {{SYS_fallocate, EPERM}}, {}, true},
      {"fallocate refused with ENOSYS", {{SYS_fallocate, ENOSYS}}, {}, true},
      {"O_TMPFILE and fallocate refused with EPERM", {{SYS_fallocate, EPERM}}, {tmpfilePerm}, true},
      {"no file can be made", {}, {tmpfilePerm, exclusive}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTree scratch;
    ScratchTree logDir;
    MountedImage image(MountedImage::kExt4Bigalloc, scratch.path());
    if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
    const std::vector<std::string> wiped = TaggedClusters::Make(image.dir());
    ASSERT_FALSE(wiped.empty());

    const std::string out = logDir / "out.txt";
    const std::string log = logDir / "run.log";
    const int status = RunKestrumRefusing(c.refusals, c.byArg,
                                          {image.dir() + "/*.bin", "1", "-logfile:" + log}, out);
    ASSERT_NE(status, kelu_test::kNoFilter);
    EXPECT_EQ(status, c.sparseTold ? 0 : 1) << ReadFile(out);  // 1: a file failed
    const std::vector<std::string> lines = FileLines(ReadFile(out));
    const std::string records = ReadFile(log);
    // Every file wiped is removed and no file made for the probe is left.
    EXPECT_EQ(Names(image.dir()), std::vector<std::string>({"lost+found", "other.dat"}));
    ASSERT_TRUE(image.Unmount());
    const std::string bytes = ReadFile(image.image());
    for (const TaggedClusters::File& f : TaggedClusters::Files()) {
      const std::string path = image.dir() + "/" + f.name;
      const std::string shown = "Wiping: " + path + " ";
      const bool wholly = c.sparseTold || std::string(f.name) != "sparse.bin";
      if (wholly) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), shown + "Successfully"), lines.end())
            << f.name << "\n" << ReadFile(out);
        EXPECT_EQ(TaggedClusters::Left(bytes, f), 0u) << f.name << ": tagged sectors left";
      } else {
        EXPECT_NE(std::find(lines.begin(), lines.end(), shown + "Failed!"), lines.end())
            << f.name << "\n" << ReadFile(out);
        EXPECT_NE(ReadFile(out).find("the cluster size could not be told"), std::string::npos)
            << ReadFile(out);
      }
    }
    if (c.sparseTold) {
      EXPECT_NE(records.find("  cluster size              = 65536\n"), std::string::npos)
          << records;
    }
    EXPECT_TRUE(TaggedClusters::OtherKept(bytes)) << "the file left alone is not in the image";
  }
}

// On NTFS mounted with "-o permissions", an unprivileged owner's read-only
// file is wiped with owner write added; once its name is removed the file
// system lets its inode go, so nothing is left to put the mode back on: the
// file is wiped.
TEST(Kestrum, AReadOnlyFileOnNtfsWithPermissionsIsWiped) {
  using kelu_test::MountedImage;
  if (geteuid() != 0) GTEST_SKIP() << "files of another user (nobody, 65534) can only be made as root";
  const int kNobody = 65534;
  ScratchTree scratch;
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  MountedImage image(MountedImage::kNtfs, scratch.path(), "permissions");
  if (!image.mounted()) GTEST_SKIP() << "on " << image.name() << ": " << image.why();
  const std::string program = ProgramCopyFor(scratch.path(), kNobody);
  if (!UserCanRun(program, kNobody)) {
    GTEST_SKIP() << "user " << kNobody << " cannot reach the scratch directory "
                 << scratch.path() << "; set TMPDIR to a directory that other users can enter";
  }
  const std::string dir = image.dir() + "/d";
  ASSERT_EQ(chmod(image.dir().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  std::vector<std::string> files;
  for (const mode_t mode : {0444, 0400, 0000}) {
    char name[16];
    snprintf(name, sizeof(name), "/f%04o", static_cast<unsigned>(mode));
    files.push_back(dir + name);
    WriteFile(files.back(), Random(3000));
    ASSERT_EQ(chown(files.back().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(files.back().c_str(), mode), 0);
    ASSERT_EQ(ModeOf(files.back()), mode);
  }
  const Outcome run = RunKestrum({dir + "/*", "1"}, 30, kNobody, 0, program.c_str());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(FileLines(run.out), WipeLines(files, "Successfully")) << run.out;
  EXPECT_EQ(Names(dir), std::vector<std::string>());
}

// A tmpfs mounted on a directory for the life of the object, in a mount
// namespace of the test process's own (each test runs in a process of its
// own): it ends with the process at the latest.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const std::string& dir, const char* options) : dir_(dir) {
    mounted_ = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  ~PrivateTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A reader of a pipe that reads the first line and leaves, as "| head -1":
// with a pipe of one page, a longer report cannot all be written before it
// leaves.
class LeavingReader {
 public:
  LeavingReader() {
    int fds[2];
    if (pipe(fds) != 0) return;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fflush(nullptr);  // the child must not write out what was buffered here
    child_ = fork();
    if (child_ == 0) {
      close(fds[1]);
      char byte = 0;
      while (byte != '\n' && read(fds[0], &byte, 1) == 1) {
      }
      _exit(0);
    }
    close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~LeavingReader() {
    if (writeEnd_ >= 0) close(writeEnd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  LeavingReader(const LeavingReader&) = delete;
  LeavingReader& operator=(const LeavingReader&) = delete;
  int writeEnd() const { return writeEnd_; }

 private:
  pid_t child_ = -1;
  int writeEnd_ = -1;
};

// A report that cannot be written whole (standard output full, closed or a
// pipe whose reader left; the log on a full file system) is said once on
// standard error and ends the run with status 3, or 1 when a file was left;
// every file is wiped all the same, and a channel that can be written holds
// the whole report.
TEST(Kestrum, AReportThatCannotBeWrittenIsSaidOnceAndTheWipeGoesOn) {
  const std::string kConsoleLine = "kestrum: cannot write to standard output (";
  const std::string kConsoleEnd = "), the report there is incomplete\n";
  const std::string kNoSpace = "no space left on the device";
  enum Out { kPipe, kDevFull, kClosedOut, kLeaving, kFullFs };
  enum Log { kNoLog, kLogWhole, kLogFullFs };
  struct Case {
    const char* what;
    Out out;
    Log log;
    bool fifo;  // a fifo among the files, which is not wiped
    int status;
    const char* consolePhrase;  // the console's failure, or nullptr
    bool logFails;
  };
  const Case cases[] = {
      {"standard output into /dev/full", kDevFull, kLogWhole, false, 3,
       "no space left on the device", false},
      {"standard output closed", kClosedOut, kLogWhole, false, 3,
       "it is closed or not open for writing", false},
      {"a pipe whose reader leaves", kLeaving, kLogWhole, false, 3, "the reader has left", false},
      {"standard output on a full file system", kFullFs, kNoLog, false, 3,
       "no space left on the device", false},
      {"the log on a full file system", kPipe, kLogFullFs, false, 3, nullptr, true},
      {"standard output into /dev/full and the log on a full file system", kDevFull, kLogFullFs,
       false, 3, "no space left on the device", true},
      {"standard output into /dev/full and a file left", kDevFull, kNoLog, true, 1,
       "no space left on the device", false},
  };
  ScratchTree full;
  PrivateTmpfs tmpfs(full.path(), "size=64k");
  const std::string filler = full / "filler";
  if (tmpfs.mounted()) {
    // One page of the sixteen is left free.
    WriteFile(filler, std::string(15 * 4096, 'f'));
  }
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.out == kFullFs || c.log == kLogFullFs) && !tmpfs.mounted()) {
      skipped = true;
      continue;
    }
    ScratchTree dir;
    ScratchTree logDir;
    // Long names: the console's lines outgrow one page.
    const int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(dir / (std::string(100, 'n') + std::to_string(i)), "secret");
    }
    if (c.fifo) {
      ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    }
    std::vector<std::string> args = {dir / "*", "0"};
    const std::string log = c.log == kLogFullFs ? full / "run.log" : logDir / "run.log";
    if (c.log != kNoLog) args.push_back("-logfile:" + log);

    LeavingReader reader;
    int outFd = kCollect;
    if (c.out == kDevFull) outFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (c.out == kFullFs) outFd = open((full / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (c.out == kClosedOut) outFd = kClosed;
    if (c.out == kLeaving) outFd = reader.writeEnd();
    const Outcome run = RunKestrum(args, 60, -1, 0, KESTRUM_BINARY, Streams{outFd, kCollect});
    if (c.out == kDevFull || c.out == kFullFs) close(outFd);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(Names(dir.path()),
              c.fifo ? std::vector<std::string>({"fifo"}) : std::vector<std::string>());
    std::string err;
    if (c.consolePhrase != nullptr) err += kConsoleLine + c.consolePhrase + kConsoleEnd;
    if (c.logFails) {
      err += "kestrum: cannot write to the log file " + log + " (" + kNoSpace +
             "), the log is incomplete\n";
    }
    EXPECT_EQ(run.err, err);
    if (c.out == kPipe) {
      EXPECT_NE(run.out.find(Totals(kFiles, 0)), std::string::npos) << run.out;
    }
    if (c.log == kLogWhole) {
      const std::string records = ReadFile(log);
      EXPECT_NE(records.find("(main) \n" + kRule + "Total Wiped : "), std::string::npos) << records;
    }
    if (c.out == kFullFs) {
      // As much of the report as the file system took.
      const std::string out = ReadFile(full / "out");
      EXPECT_EQ(out.find(kBanner), 0u);
      EXPECT_EQ(out.find("Total Wiped"), std::string::npos);
      unlink((full / "out").c_str());
    }
    if (c.log == kLogFullFs) {
      const std::string records = ReadFile(log);
      EXPECT_NE(records.find("(main) Begin File Wiping ..."), std::string::npos) << records;
      EXPECT_EQ(records.find("Total Wiped"), std::string::npos) << records;
      unlink(log.c_str());
    }
  }
  if (skipped) {
    GTEST_SKIP() << "the full file system cases need a tmpfs mounted in a private mount "
                    "namespace, which cannot be made here";
  }
}

TEST(Kestrum, LogLevelOption) {
  ScratchTree dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string log = dir / "run.log";
  const std::string info = "[T][Info]    (main) Begin File Wiping";
  const std::string error = "[T][Error]   (vornel) failed clear file: " + dir / "fifo";
  struct Case {
    const char* option;
    bool hasInfo;
    bool hasError;
  };
  const Case cases[] = {
      {"-loglevel:Error", false, true},       {"-LOGLEVEL=warning", false, true},
      {"-loglevel:DebugOnly", true, true},    {"-loglevel:info", true, true},
      {"-loglevel:FatalError", false, false}, {"-loglevel:disabled", false, false},
  };
  for (const Case& c : cases) {
    const Outcome run = RunKestrum({dir / "fifo", "-logfile:" + log, c.option});
    EXPECT_EQ(run.status, 1);
    const std::string records = WithoutStamps(ReadFile(log));
    EXPECT_EQ(records.find(info) != std::string::npos, c.hasInfo) << c.option << "\n" << records;
    EXPECT_EQ(records.find(error) != std::string::npos, c.hasError) << c.option << "\n" << records;
  }
  // Without a log file the level is ignored and nothing is written.
  unlink(log.c_str());
  EXPECT_EQ(RunKestrum({dir / "fifo", "-loglevel:debugonly"}).status, 1);
  EXPECT_FALSE(Exists(log));
}

// A priority the system refuses (a raise without the privilege) is no
// fatal failure, but the user is told it was not set.
TEST(Kestrum, APriorityTheSystemRefusesIsToldOnStandardError) {
  ScratchTree dir;
  const int user = geteuid() == 0 ? 65534 : -1;
  struct rlimit nice;
  if (user < 0 && getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur >= 25) {
    GTEST_SKIP() << "this user may raise the priority (RLIMIT_NICE " << nice.rlim_cur << ")";
  }
  std::string program = KESTRUM_BINARY;
  if (user >= 0) {
    ASSERT_EQ(chown(dir.path().c_str(), user, user), 0);
    program = ProgramCopyFor(dir.path(), user);
    if (!UserCanRun(program, user)) {
      GTEST_SKIP() << "user " << user << " cannot reach the scratch directory " << dir.path()
                   << "; set TMPDIR to a directory that other users can enter";
    }
  }
  WriteFile(dir / "a", "a");
  if (user >= 0) {
    ASSERT_EQ(chown((dir / "a").c_str(), user, user), 0);
  }
  const Outcome run =
      RunKestrum({dir / "a", "0", "-priority:AboveNormal"}, 30, user, 0, program.c_str());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "kestrum: the priority AboveNormal was not set (raising the priority takes "
            "privilege), the run goes on at the priority it has\n");
  EXPECT_EQ(FileLines(run.out), WipeLines({dir / "a"}, "Successfully"));
}

TEST(Kestrum, PriorityOption) {
  ScratchTree dir;
  for (const char* option : {"-priority: Idle ", "-priority:belownormal", "-priority:NORMAL"}) {
    WriteFile(dir / "a", "x");
    // At the lowest priorities the run gets next to no processor while the
    // machine is busy: its deadline only guards against a hang.
    const Outcome run = RunKestrum({dir / "a", "0", option}, 300);
    EXPECT_EQ(run.status, 0) << option;
    EXPECT_TRUE(Names(dir.path()).empty());
  }
}

}  // namespace
