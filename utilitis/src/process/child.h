// Child processes: PosixFork starts one from a command line with an optional
// working folder, environment, priority class, user, detachment, suspension
// and pipes on its standard descriptors; RunCommand runs one to its end and
// collects what it writes. CProcess::Create (process/process.h) is the
// handle's form of PosixFork.
//
// The child's set-up runs in this order: priority class, working folder,
// detaching (setsid, descriptors 0-2 on "/dev/null"), pipes on descriptors
// 0-2, stopping itself (suspended), environment, user, program. Everything the
// child needs is prepared before it starts, and until its exec the child
// makes only async-signal-safe calls: it takes no lock that another thread of
// the parent might hold. Most children start as a clone that shares the
// parent's memory until its exec (as a spawn does), with the parent's signal
// handlers reset and the caller's signal mask; those that stop themselves or
// switch user are forked. Every descriptor the library opens is close-on-exec,
// so the child's program inherits descriptors 0-2 from the set-up and nothing
// else of the library's. The child first closes its copies of the
// descriptors that CSysFile objects hold under a sharing lock (one that
// lasts until the last descriptor of the file goes), as the parent lists
// them, or where the list may not be whole every close-on-exec one (listed
// in /proc, else asked for up to the hard limit of descriptors): from the
// return of PosixFork on it holds no such lock of its parent's, also while
// it stays stopped; until then an open refused by a sharing lock waits for
// the start (platform/childstarts.h).
//
// A set-up step that fails ends the child with status 255, without running
// the program; the parent logs "failed create child process\n@ " and the
// step's message at debug level under "util.process". The parent returns
// once the child has replaced its image (or failed, or stopped itself), so
// the record is in the log when PosixFork returns; a child started suspended
// reports nothing of the steps after its stop but its status.
//
// Switching user: the account's supplementary groups, its group and its user,
// each checked; a child that cannot switch completely ends with status 255.
//
// Thread-safety: any thread may start children; starts are serialised.
//
//   CPipe out, in;
//   CProcess child;
//   child.Create(out, in, "ls -l /tmp", "", {}, -1, false, false);
//   ... read out to its end ...; child.Wait(); child.GetExitCode();
#ifndef KELU_PROCESS_CHILD_H_
#define KELU_PROCESS_CHILD_H_

#include <stdint.h>

#include <vector>

#include "file/pipe.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

class CCmdLineParser;

// Starts a child running commandLine (split as CCmdLineParser::ParseCmdLine
// does, without expansion; the program searched along the child's PATH when it
// has no '/') and registers it in the exit table with one handle; returns its
// process id. workDir empty: the parent's; env: "name=value" assignments put
// into the child's environment in order; priorityClass -1: the parent's;
// userName empty: no switch; suspended: the child stops itself (SIGSTOP)
// before its environment, user and program, and PosixFork returns once it is
// stopped. Pipes are made only when both output and input are given: output
// receives the read end on the child's standard output, error (when given)
// the read end on its standard error (else standard error shares the output
// pipe), input the write end on its standard input.
// Throws procExp 2 (fork failed), 34 (exit table); pipeExp when a pipe
// cannot be made. An argument, the working directory, an environment
// assignment or the user name holding a NUL (the system would take it cut
// there) is refused with procExp 2 before anything starts; a NUL between the
// arguments of the command line is a blank, as the tokenizer makes it.
// An empty argument ('' or "") is dropped, as the tokenizer drops it.
int PosixFork(const stringEx& commandLine, const stringEx& workDir,
              const std::vector<stringEx>& env, int priorityClass, bool suspended, bool detached,
              const stringEx& userName, CPipe* output, CPipe* error, CPipe* input)
    KL_THROWS(procExp, fileExp);
// The same with wide texts, converted to the system encoding before the fork;
// a text without an exact system form (ConvWStrToSysStrExact) is refused with
// procExp 2 and the reason, and nothing is started.
int PosixFork(const wstringEx& commandLine, const wstringEx& workDir,
              const std::vector<wstringEx>& env, int priorityClass, bool suspended, bool detached,
              const wstringEx& userName, CPipe* output, CPipe* error, CPipe* input)
    KL_THROWS(procExp, fileExp);

// Replaces the calling process's image with the program of parser's entry 0
// (searched along PATH when it has no '/'), with every entry as an argument.
// Returns only by throwing procExp 2: "nothing to execute" without entries,
// "failed execute new image" when the system refuses, or for an entry holding
// a NUL, before anything is done.
void PosixExec(const CCmdLineParser& parser) KL_THROWS(procExp);

// Makes the calling process run as userName: its supplementary groups, its
// group, then its user, each checked (no fall-back to the effective ids).
// Throws procExp 2 for an account that cannot be read or found, or a switch the
// system refuses (the process may then have switched its groups already); a
// user name holding a NUL is refused before anything is switched.
void SwitchUser(const stringEx& userName) KL_THROWS(procExp);

// dup2(from, to), repeated after EINTR; from stays open. from == to only
// clears to's close-on-exec flag. Throws procExp 2.
void PosixDupAndClose(int from, int to) KL_THROWS(procExp);

// Runs commandLine as a child (as PosixFork, not suspended: an empty argument
// is dropped) with its standard output and error on pipes, collects both into
// output and errors (emptied first), waits for it and returns its exit code
// (255 when its set-up or program start failed; the signal number, plus 128
// with a core image, when a signal ended it). The child's standard input is an
// empty pipe that is closed before collecting. Throws procExp (starting,
// waiting), pipeExp (reading; the child is then neither waited for nor ended).
int32_t RunCommand(const stringEx& commandLine, byteEx& output, byteEx& errors, bool detached,
                   const stringEx& workDir, int32_t priorityClass, const std::vector<stringEx>& env)
    KL_THROWS(pipeExp, procExp);

}  // namespace Kelu

#endif  // KELU_PROCESS_CHILD_H_
