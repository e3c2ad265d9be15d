#!/usr/bin/env python3
"""Checks that a cancelled thread unwinds through the library, and only
where every object is whole.

A thread cancelled (pthread_cancel, deferred) acts on it at the next
cancellation point of the C library it reaches (close, open, read, write,
poll, the waits ...) by unwinding its stack; the GNU C library switches to
asynchronous cancellation around the system call, so a request that lands
just after a call with an effect completed unwinds with the effect done and
its result lost (a descriptor leaked, bytes taken, a lock taken). The
unwinding ends the whole process where it meets a function that lets nothing
out (KL_NOTHROW, noexcept, a destructor), and a catch (...) that does not
rethrow it ends the process too ("exception not rethrown"). A request made
while cancellation is held off (CNoCancelGuard, platform/nocancel.h) acts
at the next cancellation point, or where the library takes it up
(TakeUpCancellation). So:

1. Every system-call wrapper (the Posix... functions of utilitis/src/*/
   posix_*.cpp) that lets nothing out and calls a cancellation point, directly
   or through an entry of its component's table of calls, holds the caller's
   cancellation off for the call (CNoCancelGuard, or CForkFenceGuard, which
   holds one). An entry is a cancellation point where its default is the C
   library's call of that name, or a function of the file that calls one
   without holding cancellation off.
2. Every call of such an entry outside the wrappers sits in a function that
   holds cancellation off, unless the entry is a wait without an effect
   (poll, a sleep: see WAIT_POINTS).
3. Every catch (...) rethrows what it caught (its last statement is
   "throw;"), follows a handler of abi::__forced_unwind, or sits in a
   function that lets nothing out (the rules below keep cancellations out
   of those) or that holds cancellation off before it.
4. No wait for outside input is held off with no way for a request to act
   (read on the sources, outside the wrappers' bodies where a rule names
   them):
   a. poll, ppoll, select, pselect or epoll_wait, or a wrapper of one, with a
      time limit that is not a literal number of 0 or more, called where the
      function holds cancellation off before the call, or inside a wrapper
      that holds it off around the call: the wait may last for good.
   b. the system's wait for another process's lock: a waiting lock command
      of fcntl (F_SETLKW, F_OFD_SETLKW) named anywhere, flock passed to
      AsCancellationPoint (platform/cancelpoint.h, which makes flock's wait
      a cancellation point as the C library makes its own), or a call of a
      wrapper that makes that wait as a cancellation point (one of the
      wrappers' files that names the command, or passes flock so, without
      holding cancellation off). Where the function holds cancellation off
      before it (or names the command to a wrapper that holds it off), the
      wait may last for good: only the functions listed may. Where it does
      not, the wait is a cancellation point by asynchronous cancellation
      around the call, so a request can land just as the lock is granted.
      A process's record lock (F_SETLKW) is a caller's byte-range lock: the
      library keeps none of its own of that kind (any close of the file in
      the process would drop it), and a range granted so stays held, as after
      the C library's fcntl, the caller's to let go. A lock of the library's
      own (an open file's, F_OFD_SETLKW, or flock's) would be held by nobody:
      the function must declare, before the wait, a guard that sets the lock
      back as the unwinding leaves (UNDO_GUARDS).
   c. flock without LOCK_NB: the same wait, which the C library never makes
      a cancellation point. Every call of flock or of a wrapper of it names
      LOCK_NB or LOCK_UN in its operation (a wrapper that passes its own
      parameter on is read at its callers); the wait is made through
      AsCancellationPoint instead, read as in b.
   d. a read or write of a descriptor that may wait (a pipe, FIFO, socket
      or terminal, an event, timer, signal or watch descriptor, anything not
      known to be a regular file, directory or block device) through a
      wrapper that holds cancellation off (PosixRead, PosixWrite, an entry
      read or write of a table; a direct ::read or ::write where the
      function holds it off): the function reads or writes that way only
      files that never wait (regular files, /proc), those that may, or that
      it cannot tell, going through the waiting forms, the system's call as
      its cancellation point (PosixReadWaiting, PosixWriteWaiting); it is
      listed in QUIET_READERS with the reason.
   e. a wait for a child process (waitpid, wait4 or waitid, directly or
      through a table's entry) whose options lack WNOHANG, made where the
      function holds cancellation off before it, a call of a wrapper that
      holds cancellation off around one, or a call held off of a wrapper that
      passes its caller's options on (both read in the wrappers' files): the
      function must also call, before it, a wait that acts on a request and
      leaves the child to be reaped (CHILD_WAIT_HELPERS), or kill the child
      with SIGKILL (a cleanup reaping what it ended).
   A log's record is the one wait for outside input held off on purpose:
   logging never acts on a request, so a record waits for a destination
   that takes no bytes (the loggers write through CSysFile, whose waits the
   rules read as they are).
   What a rule cannot see (a wait made through a call of another function,
   a time limit that a variable holds, a loop of bounded waits that never
   ends) is left to the sweeps and the wait tests (thread_test
   Cancelled*); the functions a rule names on purpose are listed below
   with the reason each may.
With the built library given (its functions and calls as objdump reads them,
with the source lines of its line tables; a function's kind, whether it may
let an unwinding out, from the sources' declarations, matched by qualified
name). A call through a pointer reaches, as far as the reading can tell:
through a slot of a virtual table, the functions in that slot of the
library's virtual tables whose name the call's source line calls; through a
std::function, the handlers of the lambdas made in the calling function or
in one that calls it, of the std::function types it takes or makes (and
every handler of a function pointer); through an entry of a component's
table of system calls (the static a Get...PosixCalls() returns, followed
through the registers that hold its address or an entry loaded from it),
the entry's default, as the program runs it (a test's seam replaces it only
in the tests): the library's function, or the C library's call of that
name, a cancellation point where it is one; any other call (a pointer passed in, a
field of a table or of a hook, a slot none of whose functions the line
names), every function of the library whose address is taken (in code or in
data, also without a relocation) and the virtual functions the line names in
any slot, but the defaults of the wrappers' tables of calls (rules 1 and 2
read their callers in the sources) and the functions only the system calls
(CALLED_BY_THE_SYSTEM: a thread's start routine, a clone's child). Where no
source line can be read, a call through a slot reaches every function in it
besides. So rules 6 and 8 see a function reach one that acts through any
chain of direct, virtual and pointer calls within the library. What they
cannot see is code outside it: the back ends reached through dlsym
(libiconv, ICU: their opening and closing run inside the fork fence, which
holds cancellation off), the C library's own callbacks, and the program's
handlers and hooks, which the library calls as the system would have.
5. Every function of the library outside the wrappers' files that calls a
   cancellation point with an effect (anything but WAIT_POINTS) holds
   cancellation off (its code calls pthread_setcancelstate, a guard's), or is
   one of the few listed below (DELIBERATE) with its reason.
6. A function that lets nothing out (KL_NOTHROW, noexcept, a destructor)
   reaches no cancellation point and no take-up, directly or through a
   function that may act on one, unless it holds cancellation off: a function
   acts on one when it takes one up (pthread_testcancel), is declared
   KL_CANCELS, or may unwind, holds nothing off and calls a cancellation
   point or a function that acts on one.
7. A request held off is taken up on the way back: walking up from a
   function that holds cancellation off through its callers, each caller
   either takes a request up (pthread_testcancel, or a call of a function
   that does or is declared KL_CANCELS), or passes it to its own callers; a
   destructor ends the walk (it runs where its object's scope ends, and the
   request waits for that scope's next take-up or cancellation point), and
   so does a function without callers in the library that lets nothing out
   (the program's next cancellation point acts). A function without callers
   in the library that may unwind and takes nothing up is a fault: a
   throwing library operation returns with the request held. Taking a lock
   (the light lock's, the light semaphore's and the read/write lock's
   waits, the fork gates') holds a request off on purpose, to be taken up
   by the holder's next take-up, and so do letting go (a close, an unlock)
   and logging, which destructors and catch blocks call where nothing may
   unwind: the caller's next cancellation point acts (HELD_UNTIL_LATER).
   A take-up anywhere in a
   function counts: the reading does not see whether it comes after the
   call that held the request off, nor whether a guard covers one call or
   all of them.
8. A request acts nowhere inside a signal handler of the library's. In the
   sources: every function the library installs as a handler (named to
   sa_handler or sa_sigaction; signal() takes no mask and is refused) is
   installed with the C library's own signals in the action's mask
   (AddReservedSignals, platform/nocancel.h, the last write to the mask
   before the sigaction call): the system holds a cancellation's signal
   while the handler runs, so that a request made meanwhile, with the
   interrupted thread inside a blocking call of the C library (where its
   cancellation acts at once, asynchronously), acts once the handler has
   returned, in the interrupted call. In the built library: a handler
   reaches, directly or through any chain of calls as rule 6 reads them, no
   cancellation point, no take-up, nothing declared KL_CANCELS and no change
   of the cancellation state (a guard's giving back acts on a pending
   request at once where the interrupted code had asynchronous cancellation
   on, whatever the mask). A handler that never returns ([[noreturn]]) and
   holds cancellation off may: it never gives it back. The program's own
   handler, which the library's SIGCHLD handler calls (PROGRAM_HANDLER_CALLS,
   by the source function that makes the call, wherever it was inlined), is
   not followed.

Prints file:line (or the function) for each fault and exits 1.

    scripts/check_cancellation.py [source-root [library]]
    scripts/check_cancellation.py --self-test     plants faults in a scratch tree
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections import deque

# The C library's cancellation points (those POSIX requires, and those of its
# "may be" list that the GNU C library makes ones), by the names a call uses.
CANCEL_POINTS = {
    "accept", "accept4", "clock_nanosleep", "close", "connect", "creat", "fclose", "fdatasync",
    "fflush", "fgetc", "fgets", "fopen", "fprintf", "fputc", "fputs", "fread", "fscanf", "fsync",
    "fwrite", "getc", "getdelim", "getgrgid_r", "getgrnam_r", "getgrouplist", "getline",
    "getpwnam_r", "getpwuid_r", "getrandom", "lockf", "mkostemp", "mkstemp", "mq_receive",
    "mq_send", "mq_timedreceive", "mq_timedsend", "msync", "nanosleep", "open", "open64",
    "openat", "openat64", "pause", "poll", "ppoll", "pread", "pread64", "preadv", "preadv2",
    "preadv64v2", "printf", "pselect", "pthread_cond_clockwait", "pthread_cond_timedwait",
    "pthread_cond_wait", "pthread_join", "pthread_testcancel", "putc", "puts", "pwrite",
    "pwrite64", "pwritev", "pwritev2", "pwritev64v2", "read", "readv", "recv", "recvfrom",
    "recvmsg", "select", "sem_clockwait", "sem_timedwait", "sem_wait", "send", "sendmsg", "sendto",
    "sigsuspend", "sigtimedwait", "sigwait", "sigwaitinfo", "sleep", "sync_file_range", "system",
    "tcdrain", "tmpfile", "usleep", "vfprintf", "vprintf", "wait", "wait3", "wait4", "waitid",
    "waitpid", "write", "writev", "fallocate", "fallocate64", "epoll_wait", "epoll_pwait",
}
# The library's own cancellation points, made as the C library makes its own
# (platform/cancelpoint.h): read as the C library's.
CANCEL_POINTS |= {"OpenAtAsCancellationPoint"}
# The points that are waits without an effect a request landing after them
# would lose (or whose effect a cleanup undoes: a condition wait takes its
# mutex again, a semaphore's wait is the library's own cancellation point):
# a function that may unwind may reach them without holding cancellation off.
WAIT_POINTS = {
    "clock_nanosleep", "epoll_pwait", "epoll_wait", "nanosleep", "pause", "poll", "ppoll",
    "pselect", "pthread_cond_clockwait", "pthread_cond_timedwait", "pthread_cond_wait",
    "pthread_join", "pthread_testcancel", "select", "sem_clockwait", "sem_timedwait", "sem_wait",
    "sigsuspend", "sigtimedwait", "sigwait", "sigwaitinfo", "sleep", "tcdrain", "usleep",
}
# The waits for a descriptor among them, with the index of their time limit.
POLLS = {"poll": 2, "ppoll": 2, "select": 4, "pselect": 4, "epoll_wait": 3, "epoll_pwait": 3}
# fcntl is one for its waiting lock commands alone: a table's entry of it
# counts, a direct call (F_SETFD, F_GETFL, F_DUPFD ...) is left to the reading
# of the wrappers.
TABLE_ONLY_POINTS = {"fcntl"}
GUARDS = ("CNoCancelGuard", "CForkFenceGuard")
# The guards that set a lock of the library's own back where an unwinding
# leaves its wait (rule 4b).
UNDO_GUARDS = ("CByteWaitUndo", "CSetUpWaitUndo")
# The waiting lock command of a process's record locks, the callers'
# byte-range locks (rule 4b).
RECORD_LOCK_WAIT = "F_SETLKW"
# flock's wait made a cancellation point (rule 4b).
FLOCK_POINT = r"\bAsCancellationPoint\s*\([^;]*\bflock\b"
# The waits for a child's end that act on a request and leave the child to be
# reaped (rule 4e).
CHILD_WAIT_HELPERS = ("PosixAwaitChildEnd", "AwaitPidFd")
# The waits for a child, with the index of their options (rule 4e).
CHILD_WAITS = {"waitpid": 2, "wait4": 2, "waitid": 3}
# The reads and writes through wrappers that hold cancellation off (rule 4d).
GUARDED_TRANSFERS = ("PosixRead", "PosixWrite")
TRANSFER_ENTRIES = ("read", "write")

# Functions of the built library that are cancellation points on purpose
# (demangled names, matched at their start), with the reason each may be.
DELIBERATE = [
    ("Kelu::CCFile::",
     "a standard-I/O file: its reads, writes and flushes are the C library's own cancellation "
     "points, through which the stream unwinds whole, and its members let the unwinding pass"),
    ("Kelu::(anonymous namespace)::GetByte(", "CCFile's, as above"),
    ("Kelu::(anonymous namespace)::PutByte(", "CCFile's, as above"),
    ("Kelu::(anonymous namespace)::CChildRun::",
     "a forked child's own steps up to its exec, made with the cancellation its parent held off "
     "before the fork"),
    ("kelu_cancel_type_back",
     "the end of a stretch of asynchronous cancellation (platform/cancelpoint.cpp): a close of "
     "no descriptor, the C library's cancellation point whose switch back takes in a request "
     "on its way"),
    ("Kelu::(anonymous namespace)::CloseParentCopies(", "a step of CChildRun's, as above"),
    ("Kelu::(anonymous namespace)::CCloseRuns::", "a step of CChildRun's, as above"),
    ("Kelu::RunCommand(",
     "its wait for the child's output: the pipes and the handle unwind closed, the child runs on"),
    ("Kelu::rx_tree_dump(", "the regular-expression compiler's debugging dump, made inside "
     "compile, which holds cancellation off"),
    ("Kelu::rx_build_node_nfa(", "as rx_tree_dump"),
    ("Kelu::rx_nfa_optimize(", "as rx_tree_dump"),
    ("Kelu::(anonymous namespace)::debug_tree(", "as rx_tree_dump"),
    ("Kelu::(anonymous namespace)::dump_node(", "as rx_tree_dump"),
    ("Kelu::(anonymous namespace)::optimize(Kelu::rx_nfa*", "as rx_tree_dump"),
    # Helpers an optimiser may leave apart from the function that holds
    # cancellation off around them (their only caller).
    ("Kelu::(anonymous namespace)::ReadWhole(Kelu::stringEx const&)::Closer::",
     "the close of the memory map reader's descriptor, inside the reader's hold"),
    ("Kelu::(anonymous namespace)::RunMountCommand(",
     "made inside the reading of the mount table, which holds cancellation off"),
]

# Functions whose address the library takes only to hand them to the system,
# which calls them; no call through a pointer of the library's reaches them
# (demangled names, matched at their start), with the reason.
CALLED_BY_THE_SYSTEM = [
    ("Kelu::CThread_Imp::ThreadEntry(", "a thread's start routine, given to pthread_create"),
    ("Kelu::(anonymous namespace)::SharedChildMain(", "a child's first function, given to clone"),
]

# Functions of the library's signal handlers that call the program's own
# handler through a pointer (rule 8 does not follow it: the program installed
# it, and the library calls it as the system would have), with the reason.
PROGRAM_HANDLER_CALLS = {
    "(anonymous namespace)::CallEarlier": "the program's SIGCHLD handler from before the "
                                          "library's, called after the table's work",
}


def source_function_at(at, sources):
    """The key (Function.key) of the function whose body holds the source
    line at (file, number), wherever the compiler put its code; None when
    unknown."""
    if at is None:
        return None
    path, number = at[:2]
    if path not in sources:
        try:
            sources[path] = [(f.line(), f.line(len(f.body)), f.key()) for f in functions(path)]
        except OSError:
            sources[path] = []
    for first, last, key in sources[path]:
        if first <= number <= last:
            return key
    return None

# Functions that hold a request off on purpose for their caller's next take-up
# (rule 7): demangled names, matched at their start, with the reason.
HELD_UNTIL_LATER = [
    ("Kelu::CFastLock::", "taking a light lock: a take-up there would unwind with the lock "
     "taken before its guard is made; the holder's next take-up acts"),
    ("Kelu::CFastSem::", "taking a light semaphore's unit, as CFastLock"),
    ("Kelu::(anonymous namespace)::TryInRounds", "the light locks' timed attempts, as CFastLock"),
    ("Kelu::TRWLock", "taking a read/write lock, as CFastLock"),
    ("Kelu::(anonymous namespace)::AwaitGate(", "a fork gate, passed on the way to a lock, "
     "as CFastLock"),
    ("Kelu::textconv::ComputeOnceFirst<", "a process-wide value of the text conversion made "
     "once: the next take-up or cancellation point of the caller acts"),
    ("Kelu::log_internal::WatchExit(", "the exit handler of the logs, registered once, as "
     "ComputeOnceFirst"),
    ("Kelu::reg_internal::WatchExit(", "the exit handler of the stores, as log_internal::WatchExit"),
    ("Kelu::EnvMgrGetHolder(", "the environment manager's holder, made once, as "
     "ComputeOnceFirst"),
    ("Kelu::rx_cache_", "a compiled pattern's lock, taken inside the fork fence: as CFastLock"),
    # Letting go, which cleanup code calls where nothing may unwind: the next
    # operation's take-up acts.
    ("Kelu::CSysFile::Close(", "letting go of a file"),
    ("Kelu::CSysFile::Unlock(", "letting go of a byte range"),
    ("Kelu::CSysFile::operator=(", "letting go of a file for another"),
    ("Kelu::CSysFile::__Release(", "the object's own steps of letting go"),
    ("Kelu::CSysFile::__Close(", "the object's own steps of letting go"),
    ("Kelu::CSysFile::__Take(", "the object's own steps of letting go"),
    ("Kelu::CCFile::operator=(", "letting go of a stream for another"),
    ("Kelu::CCFile::__Exchange(", "letting go of a stream"),
    ("Kelu::CFakeRegistry::Close(", "letting go of a store's handle"),
    # Logging, which cleanup code calls too: no call of it acts on a request,
    # and one held off while a record is written (or waits for its
    # destination) acts at the caller's next cancellation point. Listed
    # whole, as the level forms are made by macros, which the sources'
    # reading does not see.
    ("Kelu::CLog::", "a log's writes, flush, mode switch and end"),
    ("Kelu::log_internal::LogToDefault", "the module-level calls' write to the default log"),
    ("Kelu::CStreamLogger::", "a logger's write and flush"),
    ("Kelu::CFileLogger<", "a logger's write and flush"),
    ("Kelu::CPeriodFileLogger<", "a logger's write"),
    ("Kelu::CLogLineWriter::", "a file logger's line writing"),
]

# Functions named on purpose by rule 4, with the reason (function names as the
# sources give them, matched in full; the rule's letter first).
RULE4_LISTED = {
    ("e", "StartChild"): "waits for the child it has just forked to stop itself (a start "
                         "asked suspended): a step of the start, which is not cut",
}
# The functions that read or write through a guarded transfer only files
# that never wait (rule 4d), with the reason.
QUIET_READERS = {
    "CSysFile::__ReadOnce": "reads held off only a descriptor that never waits (a regular "
                            "file, a directory, a block device, as its status says); one that "
                            "may, or whose kind cannot be told, is read with PosixReadWaiting",
    "CSysFile::Write": "writes held off only a descriptor that never waits; one that may, or "
                       "whose kind cannot be told, is written with PosixWriteWaiting",
    "(anonymous namespace)::ReadWhole": "/proc/<pid>/maps, which never waits",
    "CMountIds::FromFdInfo": "/proc/self/fdinfo, which never waits",
    "internal::(anonymous namespace)::ReadThreadUmask": "/proc/thread-self/status, which never "
                                                        "waits",
    "internal::(anonymous namespace)::ReadProcText": "a thread's children and a child's fdinfo in "
                                                     "/proc, which never wait",
}
# Work under way elsewhere (the directory operations), reported as warnings, not faults, until it lands: rule 4 by
# (rule letter, file, function), rules 6 and 7 by the reported function's name
# (matched at its start); each with whose work it is. Empty once it has landed.
PENDING = {}
PENDING_LIBRARY = []

IDENT = r"[A-Za-z_]\w*"


def strip(text):
    """text with comments, string and character literals and preprocessor
    lines blanked out (newlines kept, so offsets give the same lines)."""
    out = []
    i = 0
    n = len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "/" and text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        if c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append(re.sub(r"[^\n]", " ", text[i:end]))
                i = end
                continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        out.append(c)
        if c == "\n":
            line_start = True
        elif not c.isspace():
            line_start = False
        i += 1
    return "".join(out)


def matching(text, open_at, opening="{", closing="}"):
    """The offset just past the bracket that closes the one at open_at."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)




HEAD_END = re.compile(r"\)\s*(?:const\s*|override\s*|final\s*|mutable\s*|volatile\s*|&\s*|"
                      r"KL_NOTHROW\s*|KL_CANCELS\s*|KL_THROWS\s*\([^()]*\)\s*|"
                      r"noexcept\s*(?:\([^()]*\))?\s*|->\s*[\w:<>,\s*&]+?\s*)*$")


def drop_templates(name):
    """name without its template arguments (balanced <...>)."""
    previous = None
    while previous != name:
        previous = name
        name = re.sub(r"<[^<>]*>", "", name)
    return name


def head_name(signature):
    """The qualified name of the function whose head (up to its parameter
    list's ")") is signature, template arguments dropped; None for none."""
    # The parameter list: the "(" that matches the head's last ")".
    depth = 0
    for i in range(len(signature) - 1, -1, -1):
        if signature[i] == ")":
            depth += 1
        elif signature[i] == "(":
            depth -= 1
            if depth == 0:
                before = signature[:i].rstrip()
                break
    else:
        return None
    before = drop_templates(before)
    m = re.search(r"((?:" + IDENT + r"\s*::\s*)*(?:~\s*)?(?:operator\s*\S+?|" + IDENT + r"))\s*$",
                  before)
    return re.sub(r"\s+", "", m.group(1)) if m else None


class Function:
    def __init__(self, name, head, body, offset, path, text, scope=()):
        self.name = name
        self.head = head
        self.body = body  # with its braces
        self.offset = offset  # of the body's opening brace
        self.path = path
        self.text = text
        self.scope = tuple(scope)

    def line(self, at=0):
        return self.text.count("\n", 0, self.offset + at) + 1

    def key(self):
        """The qualified name, as a key for the built library's functions:
        namespaces and classes outside Kelu's, template arguments dropped."""
        return "::".join(list(self.scope) + [self.name])

    def lets_nothing_out(self):
        return lets_nothing_out(self.head, self.name)

    def cancels(self):
        return "KL_CANCELS" in self.head

    def guard_before(self, at):
        """Whether the body holds cancellation off before offset at."""
        return any(g in self.body[:at] for g in GUARDS)


def lets_nothing_out(head, name):
    return ("KL_NOTHROW" in head or re.search(r"\bnoexcept\b(?!\s*\(\s*false)", head) is not None
            or re.search(r"\bthrow\s*\(\s*\)", head) is not None or "~" in name)


_FUNCTIONS = {}


def functions(path):
    """The function bodies of the file that are not inside another one, with
    the namespaces and classes around each (Kelu's left out). Read once for
    each state of the file."""
    status = os.stat(path)
    stamp = (path, status.st_mtime_ns, status.st_size)
    if stamp not in _FUNCTIONS:
        _FUNCTIONS[stamp] = read_functions(path)
    return _FUNCTIONS[stamp]


def read_functions(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = strip(handle.read())
    found = []
    scopes = []  # (end offset, name or None)
    i = 0
    last = 0  # where the text before the next brace begins
    while True:
        brace = text.find("{", i)
        if brace < 0:
            break
        closer = text.find("}", i)
        if 0 <= closer < brace:
            i = last = closer + 1
            while scopes and scopes[-1][0] <= i:
                scopes.pop()
            continue
        head = text[last:brace]
        cut = max(head.rfind(";"), head.rfind("}"))
        head = head[cut + 1:]
        stripped = head.strip()
        scope_name = None
        m = re.match(r"^(?:inline\s+)?namespace\b\s*(" + IDENT + r")?", stripped)
        if m:
            scope_name = m.group(1) or "(anonymous namespace)"
            if scope_name == "Kelu":
                scope_name = ""
        elif re.match(r'^extern\s*"', stripped):
            scope_name = ""
        elif re.search(r"\b(?:class|struct|union|enum)\b[^()=]*$", stripped):
            # A nested class defined out of its enclosing one (struct A::B)
            # is a scope of both names.
            m = re.search(r"\b(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?((?:" + IDENT +
                          r"\s*::\s*)*" + IDENT + r")\s*(?:final\s*)?(?::(?!:)[^{]*)?$",
                          drop_templates(stripped))
            scope_name = re.sub(r"\s+", "", m.group(1)) if m else ""
        if scope_name is not None:
            end = matching(text, brace)
            scopes.append((end, scope_name))
            i = last = brace + 1  # a scope: look inside it
            continue
        end = matching(text, brace)
        # A constructor's initializers end in ")" too: cut at the list's ":".
        signature = re.sub(r"\)((?:\s*(?:KL_NOTHROW|KL_CANCELS|KL_THROWS\s*\([^()]*\)|"
                           r"noexcept\s*(?:\([^()]*\))?))*)\s*:[^:].*$", r")\1", stripped,
                           flags=re.S)
        if HEAD_END.search(signature) and "=" not in signature.split("(")[0]:
            name = head_name(re.sub(r"\)\s*(?:const|override|final|mutable|volatile|&|KL_NOTHROW|"
                                    r"KL_CANCELS|KL_THROWS\s*\([^()]*\)|noexcept\s*(?:\([^()]*\))?|"
                                    r"->\s*[\w:<>,\s*&]+?|\s)*$", ")", signature))
            if name is not None and name not in ("if", "for", "while", "switch", "catch",
                                                 "return"):
                scope = [n for _, n in scopes if n]
                found.append(Function(name, stripped, text[brace:end], brace, path, text, scope))
        i = last = end
        while scopes and scopes[-1][0] <= i:
            scopes.pop()
    return found


def calls(body, names, qualified_only=False):
    """(offset, name) of each call in body of a name in names: ::name( or a
    bare name( (not a member's, not a declaration's)."""
    found = []
    for m in re.finditer(r"(::\s*|[.>]\s*|\b)(" + IDENT + r")\s*\(", body):
        name = m.group(2)
        if name not in names:
            continue
        lead = m.group(1).strip()
        if lead in (".", ">"):
            continue
        if lead != "::":
            if qualified_only:
                continue
            before = body[:m.start()].rstrip()
            # A declaration or definition of the name, not a call.
            if re.search(r"[\w>*&]$", before) and not re.search(r"\b(?:return|else|do)$", before):
                continue
        found.append((m.start(2), name))
    return found


def call_arguments(body, at):
    """The arguments (text) of the call whose name starts at offset at."""
    open_at = body.find("(", at)
    close = matching(body, open_at, "(", ")")
    inner = body[open_at + 1:close - 1]
    args = []
    depth = 0
    current = ""
    for c in inner:
        if c in "([{<" and not (c == "<" and current.rstrip().endswith("<")):
            depth += 1 if c != "<" else 0
        if c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            args.append(current.strip())
            current = ""
            continue
        current += c
    if current.strip():
        args.append(current.strip())
    return args


def direct_points(f):
    """(offset, name) of each call of the C library's cancellation points in
    f; fcntl counts in a function of a lock record (its waiting commands)."""
    found = calls(f.body, CANCEL_POINTS)
    if "flock" in f.head or re.search(r"\bF_(?:OFD_)?SETLKW\b", f.body):
        found += calls(f.body, TABLE_ONLY_POINTS)
    return found


def table_receivers(body):
    receivers = [r"Get\w*PosixCalls\s*\(\s*\)"]
    for m in re.finditer(r"(?:\w+PosixCalls|auto)\s*&\s*(" + IDENT + r")\s*=\s*Get\w*PosixCalls",
                         body):
        receivers.append(re.escape(m.group(1)))
    return receivers


def entry_calls(body, entries):
    """(offset, entry) of each call of a table entry: through the table's
    getter (GetFilePosixCalls().close(...)) or a reference bound to it in the
    body (ProcessPosixCalls& sys = ...; sys.waitpid(...))."""
    pattern = r"(?:" + "|".join(table_receivers(body)) + r")\s*\.\s*(" + IDENT + r")\s*\("
    return [(m.start(1), m.group(1)) for m in re.finditer(pattern, body)
            if m.group(1) in entries]


def read_tables(root):
    """{entry name: (default, posix file)} of every component's table, and
    the set of entries that are cancellation points."""
    entries = {}
    for component in sorted(os.listdir(root)):
        directory = os.path.join(root, component)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if not (name.startswith("posix_") and name.endswith(".h")):
                continue
            header = os.path.join(directory, name)
            source = header[:-2] + ".cpp"
            if not os.path.exists(source):
                continue
            with open(header, encoding="utf-8") as handle:
                htext = strip(handle.read())
            with open(source, encoding="utf-8") as handle:
                stext = strip(handle.read())
            for table in re.finditer(r"struct\s+(\w+PosixCalls)\s*\{", htext):
                body = htext[table.end():matching(htext, table.end() - 1)]
                fields = re.findall(r"\(\s*\*\s*(" + IDENT + r")\s*\)\s*\(", body)
                init = re.search(r"\b" + table.group(1) + r"\s+\w+\s*=\s*\{", stext)
                if init is None:
                    continue
                values = stext[init.end():matching(stext, init.end() - 1) - 1]
                defaults = [v.strip() for v in values.split(",")]
                for field, default in zip(fields, defaults):
                    entries[field] = (default, source)
    local = {}
    for source in {s for _, s in entries.values()}:
        for f in functions(source):
            local[(source, f.name.split("::")[-1])] = f
    points = set()
    waits = set()
    for field, (default, source) in entries.items():
        host = default.lstrip(":").strip()
        if default.startswith("::"):
            if host in CANCEL_POINTS or host in TABLE_ONLY_POINTS:
                points.add(field)
                if host in WAIT_POINTS:
                    waits.add(field)
            continue
        f = local.get((source, host))
        if f is None:
            continue
        inside = direct_points(f)
        if inside and not f.guard_before(len(f.body)):
            points.add(field)
            if all(name in WAIT_POINTS for _, name in inside):
                waits.add(field)
    return entries, points, waits


def source_files(root):
    for directory, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(directory, name)


def listed(rule, f, shown):
    """The warning for a fault of rule at f that PENDING lists, or None."""
    reason = PENDING.get((rule, shown, f.key()))
    if reason is None:
        return None
    return "%s: %s: left to %s (rule %s)" % (shown, f.key(), reason, rule)


def child_waits(f, receivers):
    """(offset, name, options) of each wait for a child in f (direct, or
    through a table's entry) whose options lack WNOHANG."""
    found = []
    for m in re.finditer(r"(" + receivers + r"|::\s*|\b)(" + "|".join(CHILD_WAITS) +
                         r")\s*\(", f.body):
        name = m.group(2)
        if re.search(r"[.>]\s*$", m.group(1) or "") and not re.search(r"Posix", m.group(1)):
            continue
        if not m.group(1).strip() and re.search(r"[\w>*&]\s*$", f.body[:m.start(2)]) and \
                not re.search(r"\b(?:return|else|do)\s*$", f.body[:m.start(2)]):
            continue  # a declaration
        args = call_arguments(f.body, m.start(2))
        index = CHILD_WAITS[name]
        options = args[index] if index < len(args) else ""
        if re.search(r"\bWNOHANG\b", options):
            continue
        found.append((m.start(2), name, options))
    return found


def rule4(f, shown, entries, wrapper_file, guarded_wrappers, flock_wrappers,
          child_wait_wrappers, child_wait_passers, lock_wait_wrappers):
    """Rule 4's faults of f: (rule letter, offset, text)."""
    found = []
    body = f.body
    # a. A wait for a descriptor without a limit, held off.
    receivers = r"(?:" + "|".join(table_receivers(body)) + r")\s*\.\s*"
    for m in re.finditer(r"(?:" + receivers + r"|::\s*|\b)(" + "|".join(
            list(POLLS) + ["PosixPoll"]) + r")\s*\(", body):
        name = m.group(1)
        if name == "PosixPoll" and wrapper_file:
            continue
        args = call_arguments(body, m.start(1))
        index = POLLS.get(name, 2)
        limit = args[index] if index < len(args) else ""
        bounded = re.match(r"^\d+$", limit) is not None
        held = f.guard_before(m.start(1)) or (name == "PosixPoll" and "PosixPoll" in
                                              guarded_wrappers)
        if held and not bounded:
            found.append(("a", m.start(1), "waits in %s (time limit %s) with cancellation held "
                          "off" % (name, limit or "?")))
    # b. The system's wait for a lock: held off, for good; or a cancellation
    # point without a guard that sets back a lock of the library's own
    # granted as a request lands.
    waits = [(m.start(), m.group(0), f.guard_before(m.start()) or held_by_wrapper(
        body, m.start(), guarded_wrappers), m.group(0) == RECORD_LOCK_WAIT)
        for m in re.finditer(r"\bF_(?:OFD_)?SETLKW\b", body)]
    waits += [(m.start(), "flock through AsCancellationPoint", f.guard_before(m.start()), False)
              for m in re.finditer(FLOCK_POINT, body)]
    if not wrapper_file:
        waits += [(m.start(1), "through " + m.group(1), f.guard_before(m.start(1)),
                   lock_wait_wrappers.get(m.group(1)) == RECORD_LOCK_WAIT)
                  for m in re.finditer(r"\b(" + "|".join(sorted(lock_wait_wrappers) or
                                                         ["PosixSetLockWaiting"]) + r")\s*\(",
                                       body)]
    for at, what, held, records in waits:
        if wrapper_file and not held:
            continue  # a wrapper that makes the wait a cancellation point: read at its callers
        if held:
            found.append(("b", at, "waits for another process's lock (%s) with cancellation held "
                          "off, which may last for good" % what))
        elif records:
            continue  # a caller's byte-range lock: a range granted stays held, as after fcntl
        elif not any(re.search(r"\b" + g + r"\b", body[:at]) for g in UNDO_GUARDS):
            found.append(("b", at, "waits for another process's lock (%s) as a cancellation "
                          "point, with no guard that sets back a lock granted as a request "
                          "lands" % what))
    # c. flock without LOCK_NB.
    for m in re.finditer(r"(?:" + receivers + r"|::\s*|\b)(flock|" + "|".join(
            sorted(flock_wrappers) or ["PosixFlock"]) + r")\s*\(", body):
        if m.group(1) == "flock" and m.group(0).lstrip(":").strip().startswith("flock") and \
                re.search(r"[\w>*&]\s*$", body[:m.start(1)]) and "::" not in m.group(0) and \
                not re.search(r"\b(?:return|else|do)\s*$", body[:m.start(1)]):
            continue  # a declaration
        args = call_arguments(body, m.start(1))
        operation = args[1] if len(args) > 1 else ""
        if re.search(r"\bLOCK_(?:NB|UN)\b", operation):
            continue
        if wrapper_file and operation in re.findall(IDENT, f.head):
            continue  # its caller's operation: read there
        if operation and re.match(r"^" + IDENT + r"$", operation) and \
                re.search(r"\bLOCK_(?:NB|UN)\b", body):
            continue  # a variable the function sets from LOCK_NB forms
        found.append(("c", m.start(1), "takes a whole-file lock waiting (flock %s), which no "
                      "request can cut" % (operation or "?")))
    # d. A guarded read or write with no wait that acts before it.
    if not wrapper_file:
        transfers = [(m.start(1), m.group(1)) for m in re.finditer(
            r"\b(" + "|".join(GUARDED_TRANSFERS) + r")\s*\(", body)]
        transfers += [(at, name) for at, name in entry_calls(body, set(TRANSFER_ENTRIES))]
        for at, name in calls(body, {"read", "write"}, qualified_only=True):
            if f.guard_before(at):
                transfers.append((at, name))
        for at, name in transfers:
            if f.key() in QUIET_READERS:
                continue
            found.append(("d", at, "reads or writes through %s, held off, where the descriptor "
                          "may wait for a peer" % name))
    # e. A wait for a child, held off, with no wait that acts before it.
    if not wrapper_file:
        held = [(at, name) for at, name, _ in child_waits(f, "|".join(
            table_receivers(body)) + r"\s*\.\s*") if f.guard_before(at)]
        held += [(m.start(1), m.group(1)) for m in re.finditer(
            r"\b(" + "|".join(sorted(child_wait_wrappers) or ["PosixWaitChild"]) + r")\s*\(",
            body)]
        # A wrapper that passes its caller's options on, called held off.
        for m in re.finditer(r"\b(" + "|".join(sorted(child_wait_passers) or ["PosixWait"]) +
                             r")\s*\(", body):
            if f.guard_before(m.start(1)) and not any(
                    re.search(r"\bWNOHANG\b", a) for a in call_arguments(body, m.start(1))):
                held.append((m.start(1), m.group(1)))
        for at, name in held:
            before = body[:at]
            if any(re.search(r"\b" + w + r"\s*\(", before) for w in CHILD_WAIT_HELPERS):
                continue
            if re.search(r"\bkill\s*\([^;]*\bSIGKILL\b", before):
                continue
            found.append(("e", at, "waits for a child through %s, held off, with no wait that "
                          "acts on a request before it" % name))
    return found


def held_by_wrapper(body, at, guarded_wrappers):
    """Whether the text at offset at of body is an argument of a call of a
    wrapper that holds cancellation off."""
    start = body.rfind("(", 0, at)
    while start >= 0:
        m = re.search(r"\b(" + IDENT + r")\s*$", body[:start])
        if m and m.group(1) in guarded_wrappers and matching(body, start, "(", ")") > at:
            return True
        start = body.rfind("(", 0, start)
    return False


# What a handler's installation writes to its action's mask, by the last of
# which the mask stands when sigaction is called (rule 8).
MASK_WRITES = r"(?:\b{0}\s*\.\s*sa_mask\s*=|\bsig(?:empty|fill)set\s*\(\s*&\s*{0}\s*\.\s*sa_mask\b|" \
              r"\bmemset\s*\(\s*&\s*{0}\s*,|\b(AddReservedSignals)\s*\(\s*&\s*{0}\s*\.\s*sa_mask\b)"


def installed_handlers(f):
    """(offset, handler, action) of each function f installs as a signal
    handler: a function named to sa_handler or sa_sigaction (not SIG_IGN or
    SIG_DFL), or given to signal()."""
    found = []
    for m in re.finditer(r"\b(" + IDENT + r")\s*\.\s*sa_(?:handler|sigaction)\s*=\s*(?:&\s*)?"
                         r"((?:" + IDENT + r"\s*::\s*)*" + IDENT + r")\s*;", f.body):
        if m.group(2) not in ("SIG_IGN", "SIG_DFL", "nullptr", "NULL"):
            found.append((m.start(2), m.group(2).split("::")[-1].strip(), m.group(1)))
    for m in re.finditer(r"\bsignal\s*\(\s*[^,;()]+,\s*(?:&\s*)?(" + IDENT + r")\s*\)", f.body):
        if m.group(1) not in ("SIG_IGN", "SIG_DFL"):
            found.append((m.start(1), m.group(1), None))
    return found


def rule8_sources(f):
    """Rule 8's faults of f's installations: (offset, text)."""
    found = []
    for at, handler, action in installed_handlers(f):
        if action is None:
            found.append((at, "installs %s as a signal handler through signal(), which takes no "
                          "mask: the C library's own signals are not held while it runs" % handler))
            continue
        call = re.compile(r"\bsigaction\s*\([^;]*&\s*" + re.escape(action) + r"\b")
        install = call.search(f.body, at)
        if install is None:
            continue
        writes = list(re.finditer(MASK_WRITES.format(re.escape(action)), f.body[:install.start()]))
        if not writes or writes[-1].group(1) is None:
            found.append((at, "installs %s as a signal handler without the C library's own "
                          "signals in its mask (AddReservedSignals): a cancellation may land "
                          "in it" % handler))
    return found


def check_sources(root):
    faults = []
    warnings = []
    entries, points, waits = read_tables(root)
    # The wrappers that hold cancellation off around a poll or a flock, and
    # those that make the wait for a lock a cancellation point.
    guarded_wrappers = set()
    lock_wait_wrappers = {}  # name: RECORD_LOCK_WAIT, or "own" for a lock of the library's own
    flock_wrappers = set()
    child_wait_wrappers = set()
    child_wait_passers = set()
    for path in source_files(root):
        if not (os.path.basename(path).startswith("posix_") and path.endswith(".cpp")):
            continue
        for f in functions(path):
            if f.guard_before(len(f.body)):
                guarded_wrappers.add(f.name)
            elif re.search(r"\bF_(?:OFD_)?SETLKW\b", f.body) or re.search(FLOCK_POINT, f.body):
                # A wrapper of a record lock's wait alone waits for a caller's range.
                only_records = re.search(r"\bF_OFD_SETLKW\b", f.body) is None and \
                    re.search(FLOCK_POINT, f.body) is None
                lock_wait_wrappers[f.name] = RECORD_LOCK_WAIT if only_records else "own"
            if entry_calls(f.body, {"flock"}) or calls(f.body, {"flock"}, qualified_only=True):
                flock_wrappers.add(f.name)
            if child_waits(f, "|".join(table_receivers(f.body)) + r"\s*\.\s*"):
                if f.guard_before(len(f.body)):
                    child_wait_wrappers.add(f.name)
                else:
                    child_wait_passers.add(f.name)
    for path in source_files(root):
        shown = os.path.relpath(path, root)
        wrapper_file = os.path.basename(path).startswith("posix_") and path.endswith(".cpp")
        for f in functions(path):
            # Rules 1 and 2.
            reached = entry_calls(f.body, points)
            if wrapper_file:
                reached += direct_points(f)
            elif not f.lets_nothing_out():
                reached = [(at, name) for at, name in reached if name not in waits]
            applies = f.lets_nothing_out() if wrapper_file else True
            if applies:
                for at, name in reached:
                    if not f.guard_before(at):
                        faults.append("%s:%d: %s reaches the cancellation point %s without "
                                      "holding cancellation off" %
                                      (shown, f.line(at), f.name, name))
            # Rule 3.
            for m in re.finditer(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{", f.body):
                open_at = m.end() - 1
                handler = f.body[open_at + 1:matching(f.body, open_at) - 1]
                if re.search(r"\bthrow\s*;\s*$", handler.strip()):
                    continue
                chain = f.body[:m.start()]
                previous = re.findall(r"\bcatch\s*\(([^()]*)\)", chain[-400:])
                if previous and "__forced_unwind" in previous[-1]:
                    continue
                if f.lets_nothing_out() or f.guard_before(m.start()):
                    continue
                faults.append("%s:%d: %s: catch (...) keeps a cancellation's unwinding "
                              "(rethrow it, or catch abi::__forced_unwind first)" %
                              (shown, f.line(m.start()), f.name))
            # Rule 8, the handlers' installations.
            for at, text in rule8_sources(f):
                faults.append("%s:%d: %s %s (rule 8)" % (shown, f.line(at), f.name, text))
            # Rule 4.
            for rule, at, text in rule4(f, shown, entries, wrapper_file, guarded_wrappers,
                                        flock_wrappers, child_wait_wrappers,
                                        child_wait_passers, lock_wait_wrappers):
                if (rule, f.key()) in RULE4_LISTED or (rule, f.name) in RULE4_LISTED:
                    continue
                pending = listed(rule, f, shown)
                if pending is not None:
                    warnings.append(pending)
                    continue
                faults.append("%s:%d: %s %s (rule 4%s)" % (shown, f.line(at), f.name, text, rule))
    return faults, warnings


# -- The built library --------------------------------------------------------

class Symbol:
    def __init__(self, name, member):
        self.name = name
        self.member = member
        self.calls = set()  # the library's functions it calls
        self.points = set()  # the C library's cancellation points it calls
        self.holds = False  # calls pthread_setcancelstate (a guard)
        self.takes_up = False  # calls pthread_testcancel (a take-up)
        # The slot (offset in a virtual table, or None when unknown) and the
        # source line of each call through a pointer; the library's functions
        # it may reach so, each call's apart and all together.
        self.indirect = []
        self.indirect_reached = []  # (source line, functions)
        # The calls through an entry of a wrappers' table of calls:
        # ((getter, offset), source line).
        self.table_calls = []
        self.maybe_calls = set()


def qualified_part(name):
    """The function's qualified name in a demangled name: without its
    parameter list, qualifiers and, for a template's instance, the result
    type in front."""
    name = re.sub(r"\s*(?:const|volatile|&|&&)\s*$", "", shown_name(name))
    # The parameter list: the "(" that matches the last ")".
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            if name[i] == ")":
                depth += 1
            elif name[i] == "(":
                depth -= 1
                if depth == 0:
                    name = name[:i]
                    break
    # The last word outside template arguments and parentheses.
    depth = 0
    start = 0
    for i, c in enumerate(name):
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0 and not name[:i].endswith("operator"):
            start = i + 1
    return name[start:]


def without_result(name):
    """A demangled name without the result type a template's instance has in
    front (its parameters kept), for matching at its start."""
    name = shown_name(name)
    qualified = qualified_part(name)
    at = name.find(qualified)
    return name[at:] if at >= 0 else name


def named_in(name, table):
    """Whether a function's name starts with one of table's prefixes."""
    name = without_result(name)
    return any(name.startswith(entry[0]) for entry in table)


def binary_key(name):
    """The key of a demangled function name (see Function.key), or None for a
    lambda's body or a function outside Kelu's namespace."""
    name = qualified_part(name)
    if not name.startswith("Kelu::") or "{lambda" in name:
        return None
    name = drop_templates(name)
    # A function's local class: its function's parameters are in the name.
    name = re.sub(r"\((?!anonymous namespace\))[^()]*\)(?:\s*const)?::", "::", name)
    return re.sub(r"(?<!anonymous)\s+", "", name[len("Kelu::"):])


def local_name(name, member):
    """The identity of a function: its name, and for one of an unnamed
    namespace (which each object file may have of its own) the object too."""
    return "%s@%s" % (name, member) if "(anonymous namespace)" in name else name


def shown_name(name):
    return name.split("@")[0]


# Relocations that name a place in code without calling it: its address taken.
ADDRESS_RELOCS = ("R_X86_64_PC32", "R_X86_64_32S", "R_X86_64_32", "R_X86_64_64",
                  "R_X86_64_GOTPCREL", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX")
# Data sections whose relocations are no function pointers of the program.
NO_POINTER_SECTIONS = re.compile(r"^\.(?:debug|eh_frame|gcc_except_table|init_array|fini_array|"
                                 r"data\.rel\.local\.DW\.ref|note|comment)")
REGISTER = r"%r(?:[a-d]x|[sd]i|[sb]p|\d+)"


def split_target(value):
    """(name, addend) of a relocation's value: a symbol or a section, and the
    number added."""
    m = re.match(r"^(.+?)(?:([-+])0x([0-9a-f]+))?$", value.strip())
    addend = int(m.group(3), 16) * (-1 if m.group(2) == "-" else 1) if m.group(3) else 0
    return m.group(1), addend


def indirect_slot(operand, defs, addresses):
    """The virtual table slot of a call through operand ("*0x20(%rax)",
    "*%r12"), None for a pointer of unknown origin, False for no call (a
    jump through a table of a switch)."""
    m = re.match(r"^\*(?:(-?0x[0-9a-f]+))?\((" + REGISTER + r")\)$", operand)
    if m:
        return (int(m.group(1), 16) if m.group(1) else 0) + (addresses.get(m.group(2)) or 0)
    m = re.match(r"^\*(" + REGISTER + r")$", operand)
    if m:
        return defs.get(m.group(1))
    return None


REGISTER_COPY = re.compile(r"^%(\w+),%\w+$")
MEMORY_SOURCE = re.compile(r"^(-?0x[0-9a-f]+)?\((" + REGISTER + r")\),")
IMMEDIATE_SOURCE = re.compile(r"^\$(0x[0-9a-f]+),")


def track(mnemonic, operands, target, defs, addresses):
    """Follows what register target holds after an instruction, as far as a
    call through it needs: in defs, the virtual table slot a pointer was
    loaded from (None: not known, False: a switch's computed jump); in
    addresses, the offset added to a loaded pointer (a table's address
    moved to a slot before the load or the call, as a sanitizer's checks
    of the address have it)."""
    memory = MEMORY_SOURCE.match(operands)
    copy = REGISTER_COPY.match(operands)
    immediate = IMMEDIATE_SOURCE.match(operands)
    if mnemonic == "mov" and memory:
        defs[target] = (int(memory.group(1), 16) if memory.group(1) else 0) + \
            (addresses.get(memory.group(2)) or 0)
        addresses[target] = 0
    elif mnemonic == "mov" and copy:
        defs[target] = defs.get("%" + copy.group(1))
        addresses[target] = addresses.get("%" + copy.group(1))
    elif mnemonic == "lea" and memory:
        defs[target] = None
        addresses[target] = (int(memory.group(1), 16) if memory.group(1) else 0) + \
            (addresses.get(memory.group(2)) or 0)
    elif mnemonic == "add" and immediate:
        defs[target] = None
        addresses[target] = (addresses.get(target) or 0) + int(immediate.group(1), 16)
    else:
        defs[target] = False if mnemonic in ("add", "movslq") else None
        addresses[target] = None


# The wrappers' tables of calls in the built library: the getter each
# component's table is reached through, and the table it returns (a static
# of the getter, whose data holds the defaults).
TABLE_GETTER = re.compile(r"^Kelu::(Get\w*PosixCalls)\(\)$")
TABLE_OBJECT = re.compile(r"^Kelu::(Get\w*PosixCalls)\(\)::calls$")
CALLER_SAVED = ("%rax", "%rcx", "%rdx", "%rsi", "%rdi", "%r8", "%r9", "%r10", "%r11")
# Instructions that write registers they do not name (or every register they
# name): after one, nothing is known of any register.
IMPLICIT_WRITES = re.compile(r"^(?:cltq|cqto|cltd|cwtl|div|idiv|mul|imul|xchg|cmpxchg|xadd|"
                             r"syscall|rep|repz|repnz|cpuid|rdtsc|lock|enter|leave)")
# Instructions that write no register they name.
NO_WRITES = re.compile(r"^(?:cmp|test|push|j|nop|bt|ucomis|comis|ret|endbr|ud2|int3|hlt)")
ANY_REGISTER = re.compile(r"%(r(?:[a-d]x|[sd]i|[sb]p|\d+)[dwb]?|e(?:[a-d]x|[sd]i|[sb]p)|"
                          r"[a-d][xlh]|[sd]il?|[sb]pl?)\b")


def full_register(name):
    """The 64-bit register of a register's name of any width ("%eax": "%rax")."""
    name = name.lstrip("%")
    m = re.match(r"^r(\d+)[dwb]?$", name)
    if m:
        return "%r" + m.group(1)
    m = re.match(r"^[re]?([a-d])[xlh]$", name)
    if m:
        return "%r" + m.group(1) + "x"
    m = re.match(r"^[re]?([sd]i|[sb]p)l?$", name)
    if m:
        return "%r" + m.group(1)
    return "%" + name


class CTableRegisters:
    """Follows, through one function's instructions, the registers that hold
    a table of calls' address (returned by its getter, or its static's
    address taken) or a pointer loaded from one of its entries, so that a
    call through an entry is known as that entry's: (getter, offset)."""

    def __init__(self):
        self.tables = {}  # register: (getter, offset of its address in the table)
        self.loaded = {}  # register: (getter, offset of the entry it was loaded from)

    def forget(self, registers):
        for register in registers:
            self.tables.pop(register, None)
            self.loaded.pop(register, None)

    def entry(self, operand):
        """The (getter, offset) of a call through operand, or None."""
        m = re.match(r"^\*(?:(-?0x[0-9a-f]+))?\((" + REGISTER + r")\)$", operand)
        if m and m.group(2) in self.tables:
            getter, offset = self.tables[m.group(2)]
            return getter, offset + (int(m.group(1), 16) if m.group(1) else 0)
        m = re.match(r"^\*(" + REGISTER + r")$", operand)
        if m:
            return self.loaded.get(m.group(1))
        return None

    def step(self, mnemonic, operands):
        """An instruction's effect on what the registers hold."""
        if mnemonic in ("call", "jmp") or IMPLICIT_WRITES.match(mnemonic):
            if mnemonic in ("call", "jmp"):
                self.forget(CALLER_SAVED)
            else:
                self.forget(list(self.tables) + list(self.loaded))
            return
        if NO_WRITES.match(mnemonic):
            return
        named = [full_register(r) for r in ANY_REGISTER.findall(operands)]
        if not named:
            return
        target = named[-1]
        memory = MEMORY_SOURCE.match(operands)
        copy = REGISTER_COPY.match(operands)
        base = memory and memory.group(2)
        displacement = int(memory.group(1), 16) if memory and memory.group(1) else 0
        if mnemonic == "mov" and memory and base in self.tables:
            getter, offset = self.tables[base]
            self.forget([target])
            self.loaded[target] = (getter, offset + displacement)
        elif mnemonic == "lea" and memory and base in self.tables:
            getter, offset = self.tables[base]
            self.forget([target])
            self.tables[target] = (getter, offset + displacement)
        elif mnemonic == "mov" and copy and re.match(r"^" + REGISTER + r"$", "%" + copy.group(1)):
            source = "%" + copy.group(1)
            held = (self.tables.get(source), self.loaded.get(source))
            self.forget([target])
            if held[0] is not None:
                self.tables[target] = held[0]
            if held[1] is not None:
                self.loaded[target] = held[1]
        else:
            self.forget([target])

    def returned(self, getter):
        """A call of a table's getter returned: %rax holds the table."""
        self.tables["%rax"] = (getter, 0)

    def placed(self, mnemonic, operands, kind, getter, addend):
        """A relocation naming a table's static in an instruction: its
        address taken (lea, or a load through the global offset table) or an
        entry loaded (mov)."""
        named = [full_register(r) for r in ANY_REGISTER.findall(operands)]
        if not named or "(%rip)" not in operands:
            return
        target = named[-1]
        self.forget([target])
        if "GOTPC" in kind and mnemonic == "mov":
            self.tables[target] = (getter, 0)
        elif kind == "R_X86_64_PC32" and mnemonic == "lea":
            self.tables[target] = (getter, addend + 4)
        elif kind == "R_X86_64_PC32" and mnemonic == "mov":
            self.loaded[target] = (getter, addend + 4)


def run_all(commands):
    """The standard outputs of commands, run at once; raises as
    subprocess.run(check=True) would."""
    started = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for c in commands]
    outputs = []
    for command, process in zip(commands, started):
        out, err = process.communicate()
        if process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, command, out, err)
        outputs.append(out)
    return outputs


def read_library(library):
    """{identity: Symbol} of the library's functions, or a fault. Calls
    through a pointer are resolved to what they may reach (maybe_calls, see
    CIndirectCalls)."""
    try:
        output, data, raw = run_all([
            ["objdump", "-dlr", "-C", "--no-show-raw-insn", library],
            ["objdump", "-rt", "-C", library],
            ["objdump", "--dwarf=rawline", library]])
    except (OSError, subprocess.CalledProcessError) as error:
        return None, "%s: cannot read the library: %s" % (library, error)
    second_files = read_second_files(raw)
    labels = read_code_labels(data)
    symbols = {}
    member = ""
    section = ""
    current = None
    starts = {}  # (member, section, offset): the function that begins there
    placed = []  # (symbol, member, section, offset, call): a place named by its section
    taken = set()  # the functions whose address is taken
    reloc = re.compile(r"^\s*[0-9a-f]+: (R_X86_64_\w+)\s+(.+)$")
    direct = re.compile(r"^\s*[0-9a-f]+:\s+(?:call|jmp)\s+[0-9a-f]+ <(.*)>$")
    insn = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*?)\s*(?:#.*)?$")
    pending = None  # the target an instruction names, unless a relocation follows
    pending_taken = None  # the function whose address it takes, unless one follows
    last = ""  # the mnemonic of the last instruction
    defs = {}  # register: the slot its value was loaded from (None: not a load)
    addresses = {}  # register: the offset from another it was computed as (lea)
    where = None  # the source line of the instructions that follow, when known
    registers = CTableRegisters()
    operands = ""  # the operands of the last instruction

    def note(target):
        target = re.sub(r"(?: \[clone [^\]]*\])+$", "", target.strip())
        getter = TABLE_GETTER.match(target)
        if getter:
            registers.returned(getter.group(1))
        if target == "pthread_setcancelstate" or target.startswith(
                ("Kelu::CNoCancelGuard::", "Kelu::CForkFenceGuard::")):
            current.holds = True
        elif target in ("pthread_testcancel", "Kelu::TakeUpCancellation()"):
            current.takes_up = True
            current.points.add("pthread_testcancel")
        elif target in CANCEL_POINTS:
            current.points.add(target)
        else:
            identity = local_name(target, member)
            if identity != current.name:
                current.calls.add(identity)

    header_re = re.compile(r"^(\S+\.o):\s+file format")
    section_re = re.compile(r"^Disassembly of section (\S+):$")
    start_re = re.compile(r"^([0-9a-f]+) <(.*)>:$")
    where_re = re.compile(r"^(/.*):(\d+)(?: \(discriminator \d+\))?$")
    clone_re = re.compile(r"(?: \[clone [^\]]*\])+$")
    inside_re = re.compile(r"\+0x[0-9a-f]+$")
    target_re = re.compile(r",\s*(" + REGISTER + r")$")
    lea_re = re.compile(r"\(%rip\),%\w+\s+# [0-9a-f]+ <(.*)>$")
    for line in output.splitlines():
        if line[:1] in (" ", "\t"):
            m = reloc.match(line)
            if m:
                pending = pending_taken = None  # the instruction's own target is a placeholder
                if current is None:
                    continue
                kind, value = m.groups()
                name, addend = split_target(value)
                calling = last in ("call", "jmp")
                table = TABLE_OBJECT.match(name)
                if table:
                    registers.placed(last, operands, kind, table.group(1), addend)
                    continue
                if kind == "R_X86_64_PLT32" or (kind == "R_X86_64_PC32" and calling):
                    if name.startswith("."):
                        # A call into another section of the object (a cold
                        # part calling a local function): named by the section.
                        placed.append((current, member, name, addend + 4, True))
                    else:
                        note(name)
                elif kind in ADDRESS_RELOCS:
                    if name.startswith("."):
                        placed.append((current, member, name,
                                       addend + 4 if "PC" in kind else addend, False))
                    else:
                        # A function's own address (a sanitizer's frame
                        # records it) is no pointer for others to call.
                        target = local_name(clone_re.sub("", name), member)
                        if target != current.name:
                            taken.add(target)
                continue
        if pending is not None:
            note(pending)
            pending = None
        if pending_taken is not None:
            taken.add(pending_taken)
            pending_taken = None
        if line[:1] not in (" ", "\t"):
            m = header_re.match(line)
            if m:
                member = os.path.basename(m.group(1))
                current = None
                continue
            m = section_re.match(line)
            if m:
                section = m.group(1)
                current = None
                continue
            m = start_re.match(line)
            if m:
                if (member, m.group(2)) in labels:
                    # A label inside a function (an assembler one's): its
                    # code is the function's, its address no entry of one.
                    continue
                name = local_name(clone_re.sub("", m.group(2)), member)
                starts[(member, section, int(m.group(1), 16))] = name
                current = symbols.get(name)
                if current is None:
                    current = symbols[name] = Symbol(name, member)
                last = ""
                defs = {}
                addresses = {}
                registers = CTableRegisters()
                where = None
                continue
            if current is not None:
                m = where_re.match(line)
                if m:
                    where = (m.group(1), int(m.group(2)))
                    second = second_files.get(member)
                    if second is not None and os.path.normpath(where[0]) == second[0]:
                        where += (second[1],)
            continue
        if current is None:
            continue
        m = insn.match(line)
        if m is None:
            continue
        last, operands = m.group(1), m.group(2)
        if last in ("call", "jmp") and operands.startswith("*"):
            entry = registers.entry(operands)
            registers.step(last, operands)
            if entry is not None:
                # Through an entry of a table of calls: its default.
                current.table_calls.append((entry, where))
                continue
            slot = indirect_slot(operands, defs, addresses)
            # A jump through a register that holds no loaded pointer is a
            # switch's jump into its own body.
            if slot is not False and not (last == "jmp" and slot is None and
                                          operands.startswith("*%")):
                current.indirect.append((slot, where))
            continue
        # What each register holds, as far as a call through it needs: the
        # slot of a pointer loaded from memory, else nothing known.
        target = target_re.search(operands)
        if target:
            track(last, operands, target.group(1), defs, addresses)
        registers.step(last, operands)
        if last in ("call", "jmp"):
            # A call or jump to another function of the same object needs no
            # relocation (a local function's); one to a place inside a
            # function is its own.
            m = direct.match(line)
            if m is not None and not inside_re.search(m.group(1)):
                pending = m.group(1)
        elif last == "lea":
            # The address of a function of the same section, taken without a
            # relocation.
            m = lea_re.search(line)
            if m is not None and not inside_re.search(m.group(1)):
                pending_taken = local_name(clone_re.sub("", m.group(1)), member)
                if pending_taken == current.name:
                    pending_taken = None
    if pending is not None and current is not None:
        note(pending)
    if pending_taken is not None:
        taken.add(pending_taken)
    for symbol, where, place, offset, call in placed:
        target = starts.get((where, place, offset))
        if target is None or target == symbol.name:
            continue
        if call:
            symbol.calls.add(target)
        else:
            taken.add(target)
    slots, defaults = read_tables_of_pointers(data, starts, taken)
    for symbol in symbols.values():
        symbol.calls = {c for c in symbol.calls if c in symbols}
    resolver = CIndirectCalls(symbols, slots, taken)
    for symbol in symbols.values():
        for (getter, offset), at in symbol.table_calls:
            default = defaults.get(getter, {}).get(offset)
            if default is None:
                symbol.indirect.append((None, at))  # an entry not read: any
            elif default in symbols:
                symbol.indirect_reached.append((at, {default} - {symbol.name}))
                symbol.maybe_calls |= {default} - {symbol.name}
            elif default in CANCEL_POINTS:
                symbol.points.add(default)
        for slot, at in symbol.indirect:
            reached = resolver.reached(symbol.name, slot, at) - {symbol.name}
            symbol.indirect_reached.append((at, reached))
            symbol.maybe_calls |= reached
    return symbols, None


def read_code_labels(data):
    """From objdump -rt: {(object, name)} of the symbols of code sections
    that are no function (a label an assembler function defines inside its
    body, to name a place in it)."""
    found = set()
    member = ""
    header_re = re.compile(r"^(\S+\.o):\s+file format")
    symbol_re = re.compile(r"^[0-9a-f]{16} (.{7}) (\.text\S*)\s+[0-9a-f]{16} (?:\.hidden )?(.+)$")
    for line in data.splitlines():
        m = header_re.match(line)
        if m:
            member = os.path.basename(m.group(1))
            continue
        m = symbol_re.match(line)
        if m and not any(flag in m.group(1) for flag in "Fdf"):
            found.add((member, m.group(3)))
    return found


def called_names(at, lines):
    """The names called on the source line at (file, number[, the file the
    line may be of instead]) and the two before it (a call written over
    several lines), "~" for a delete; None when no line can be read."""
    if at is None:
        return None
    names = None
    for path in at[:1] + at[2:]:
        if path not in lines:
            try:
                with open(path, encoding="utf-8", errors="replace") as handle:
                    lines[path] = strip(handle.read()).split("\n")
            except OSError:
                lines[path] = None
        text = lines[path]
        number = at[1]
        if text is None or number > len(text):
            continue
        words = " ".join(text[max(0, number - 3):number])
        names = (names or set()) | set(re.findall(r"(" + IDENT + r")\s*(?:<[^;()]*>)?\s*\(",
                                                  words))
        if re.search(r"\bdelete\b", words):
            names.add("~")
    return names


def read_second_files(raw):
    """From objdump --dwarf=rawline: {object: (its source, the second entry
    of its line table's files)} where the two differ: objdump -l names lines
    of the second entry (DWARF 5's file 1, often a header) as the source's
    own, so a line shown as the source's may be the other file's."""
    found = {}
    for part in re.split(r"^(?=\S+\.o:\s+file format)", raw, flags=re.M):
        m = re.match(r"^(\S+\.o):", part)
        if m is None:
            continue
        dirs = dict(re.findall(r"^\s+(\d+)\s+\(indirect line string, offset: 0x[0-9a-f]+\): (\S+)$",
                               part.split("The File Name Table")[0].split("The Directory Table")[-1],
                               re.M)) if "The Directory Table" in part else {}
        table = part.split("The File Name Table")[1] if "The File Name Table" in part else ""
        files = {}
        for number, directory, name in re.findall(
                r"^\s+(\d+)\s+(\d+)\s+\(indirect line string, offset: 0x[0-9a-f]+\): (\S+)$",
                table, re.M)[:2]:
            where = dirs.get(directory, "")
            if not where.startswith("/"):
                where = os.path.join(dirs.get("0", ""), where)
            files[number] = os.path.normpath(os.path.join(where, name))
        if "0" in files and "1" in files and files["0"] != files["1"]:
            found[os.path.basename(m.group(1))] = (files["0"], files["1"])
    return found


def method_name(identity):
    """The unqualified name of a function (a destructor's with its "~")."""
    last = drop_templates(qualified_part(shown_name(identity))).split("::")[-1]
    return "~" if last.startswith("~") else last


class CIndirectCalls:
    """What a call through a pointer may reach. Through a slot of a virtual
    table: the functions in that slot that the call's source line names (all
    of them where the line cannot be read). Through a std::function: the
    handlers of the std::functions its caller may have been given (those of
    lambdas made in the caller or in a function that calls it, directly or
    through others; every handler of a function pointer). Any other call (or
    a slot whose functions the line does not name: a field of a table of
    pointers): every function of the library whose address is taken, but
    those of the wrappers' tables of calls (rules 1 and 2 read their entries'
    calls in the sources), the handlers, and those the system calls
    (CALLED_BY_THE_SYSTEM)."""

    def __init__(self, symbols, slots, taken):
        self.slots = slots
        # The functions of the virtual tables by their unqualified names.
        self.virtuals = {}
        for f in set().union(*slots.values()) if slots else ():
            self.virtuals.setdefault(method_name(f), set()).add(f)
        self.lines = {}
        pointed = {t for t in taken if t in symbols}
        self.handlers = {f for f in pointed if shown_name(f).startswith("std::_Function_handler<")}
        self.pointed = {f for f in pointed - self.handlers
                        if not symbols[f].member.startswith("posix_") and
                        not named_in(f, CALLED_BY_THE_SYSTEM)}
        # The functions each handler may be called from, and the call's type.
        self.handler_callers = {}
        self.handler_types = {}
        self.handler_owners = {}
        for handler in self.handlers:
            self.handler_types[handler] = function_types(shown_name(handler),
                                                         "std::_Function_handler<")[0]
            m = re.search(r", (.*)::\{lambda", shown_name(handler))
            owner = m and m.group(1)
            if owner and "(anonymous namespace)" in owner:
                owner = local_name(owner, symbols[handler].member)
            if owner not in symbols:
                continue  # a function pointer's handler: from any std::function
            self.handler_owners[handler] = owner
            seen = {owner}
            queue = deque([owner])
            while queue:
                for callee in symbols[queue.popleft()].calls:
                    if callee not in seen:
                        seen.add(callee)
                        queue.append(callee)
            self.handler_callers[handler] = seen

    def reached(self, caller, slot, at):
        found = set()
        if at is not None:
            # A line that may be of std::function's own header: a handler.
            files = at[:1] + at[2:]
            header = [p for p in files if p.endswith("/std_function.h")]
            if header:
                found |= self.__handlers(caller, called_names((header[0], at[1]), self.lines))
                ours = tuple(p for p in files if p not in header)
                if not ours:
                    return found
                at = (ours[0], at[1]) + ours[1:]
        names = called_names(at, self.lines)
        if names is None:
            return found | (self.slots.get(slot, set()) if slot is not None else set()) | \
                self.pointed
        named = set().union(*(self.virtuals.get(n, set()) for n in names)) if names else set()
        in_slot = named & self.slots.get(slot, set())
        if in_slot:
            return found | in_slot
        # The register's origin read wrong (a load on another path), or a
        # field of a table of pointers.
        return found | named | self.pointed

    def __handlers(self, caller, names):
        """The handlers a call in std::function's header may reach."""
        found = {h for h in self.handlers if caller in self.handler_callers.get(h, (caller,))}
        # The call of a target (_M_invoker) or of its manager (copies and
        # destroys it), by the line's name.
        for line_name, member in (("_M_invoker", "_M_invoke"), ("_M_manager", "_M_manager")):
            if names is not None and line_name in names:
                found = {h for h in found if method_name(h) == member}
        # The types of std::function the caller takes, or makes of its own
        # lambdas, where it shows any.
        types = set(function_types(shown_name(caller), "std::function<")) | {
            self.handler_types[h] for h, owner in self.handler_owners.items() if owner == caller}
        return {h for h in found if not types or self.handler_types[h] in types}


def function_types(name, opening):
    """The first template arguments of each opening ("std::function<") in a
    demangled name."""
    found = []
    at = name.find(opening)
    while at >= 0:
        start = at + len(opening)
        depth = 0
        for i in range(start, len(name)):
            if name[i] in "<(":
                depth += 1
            elif name[i] in ">)":
                if depth == 0:
                    break
                depth -= 1
            elif name[i] == "," and depth == 0:
                break
        found.append(name[start:i].strip())
        at = name.find(opening, i)
    return found


def read_tables_of_pointers(data, starts, taken):
    """From objdump -rt: {slot: functions} of the virtual tables (a slot is
    the offset from the table's address point, the entry after its type's
    information), {getter: {offset: function}} of the wrappers' tables of
    calls (the defaults their statics hold: a function of the library by its
    identity, the C library's by its name), and the functions whose address
    other data holds (added to taken)."""
    member = ""
    tables = {}  # (member, section): [(start, end)] of the virtual tables in it
    calls = {}  # (member, section): [(start, end, getter)] of the tables of calls in it
    defaults = {}
    section = None
    entries = {}  # (member, section, table start): [(offset, target)]
    header_re = re.compile(r"^(\S+\.o):\s+file format")
    symbol_re = re.compile(r"^([0-9a-f]{16}) .{7} (\S+)\s+([0-9a-f]{16}) (vtable for .*)$")
    calls_re = re.compile(r"^([0-9a-f]{16}) .{7} (\S+)\s+([0-9a-f]{16}) (Kelu::\S+::calls)$")
    records_re = re.compile(r"^RELOCATION RECORDS FOR \[(.*)\]:$")
    reloc_re = re.compile(r"^([0-9a-f]{16}) (R_X86_64_\w+)\s+(.*)$")
    symbols = False  # in a member's symbol table
    for line in data.splitlines():
        if section is None and not symbols:
            m = header_re.match(line)
            if m:
                member = os.path.basename(m.group(1))
                continue
            if line.startswith("SYMBOL TABLE:"):
                symbols = True
                continue
        if symbols:
            m = symbol_re.match(line)
            if m:
                start = int(m.group(1), 16)
                tables.setdefault((member, m.group(2)), []).append(
                    (start, start + int(m.group(3), 16)))
                continue
            m = calls_re.match(line)
            if m and TABLE_OBJECT.match(m.group(4)):
                start = int(m.group(1), 16)
                calls.setdefault((member, m.group(2)), []).append(
                    (start, start + int(m.group(3), 16), TABLE_OBJECT.match(m.group(4)).group(1)))
                continue
        if line.startswith("RELOCATION RECORDS FOR ["):
            symbols = False
            m = records_re.match(line)
            section = None if m is None or m.group(1).startswith(".text") or \
                NO_POINTER_SECTIONS.match(m.group(1)) else m.group(1)
            continue
        if line.endswith("file format elf64-x86-64"):
            symbols = False
            section = None
            m = header_re.match(line)
            if m:
                member = os.path.basename(m.group(1))
            continue
        if section is None:
            continue
        m = reloc_re.match(line)
        if m is None:
            continue
        offset = int(m.group(1), 16)
        name, addend = split_target(m.group(3))
        name = re.sub(r"(?: \[clone [^\]]*\])+$", "", name)
        table = next((start for start, end in tables.get((member, section), ())
                      if start <= offset < end), None)
        if table is not None:
            entries.setdefault((member, section, table), []).append((offset, name, addend))
            continue
        target = starts.get((member, name, addend)) if name.startswith(".") else \
            local_name(name, member)
        held = next(((start, getter) for start, end, getter in calls.get((member, section), ())
                     if start <= offset < end), None)
        if held is not None and target is not None:
            defaults.setdefault(held[1], {})[offset - held[0]] = target
        if target is not None:
            taken.add(target)
    slots = {}
    for (member, _, _), found in entries.items():
        point = None
        for offset, name, addend in sorted(found):
            if name.startswith("typeinfo for "):
                point = offset + 8
                continue
            if point is None:
                continue
            target = starts.get((member, name, addend)) if name.startswith(".") else \
                local_name(name, member)
            if target is not None:
                slots.setdefault(offset - point, set()).add(target)
    return slots, defaults


def read_kinds(root):
    """{key: (lets nothing out, declared KL_CANCELS)} of the sources'
    function definitions (a key defined both ways counts as letting something
    out, and as cancelling where one form is declared so), and the keys of
    the functions that end the process ([[noreturn]])."""
    kinds = {}
    noreturn = set()
    for path in source_files(root):
        for f in functions(path):
            key = f.key()
            if "(anonymous namespace)" in key:
                key += "@" + os.path.basename(path)  # each object file has its own
            quiet = f.lets_nothing_out()
            cancels = f.cancels()
            if key in kinds:
                quiet = quiet and kinds[key][0]
                cancels = cancels or kinds[key][1]
            kinds[key] = (quiet, cancels)
            if "[[noreturn]]" in f.head.replace(" ", ""):
                noreturn.add(key)
        # A declaration in a header may carry [[noreturn]] alone.
        if path.endswith(".h"):
            with open(path, encoding="utf-8", errors="replace") as handle:
                text = strip(handle.read())
            for m in re.finditer(r"\[\[\s*noreturn\s*\]\][^;{]*?(" + IDENT + r")\s*\(", text):
                noreturn.add(m.group(1))
    return kinds, noreturn


def read_handlers(root):
    """{(handler name, file name)}: the functions the sources install as
    signal handlers, with the file that installs them."""
    handlers = set()
    for path in source_files(root):
        for f in functions(path):
            for _, handler, _ in installed_handlers(f):
                handlers.add((handler, os.path.basename(path)))
    return handlers


def check_library(root, library):
    """Rules 5 to 7 on the built library: (faults, warnings)."""
    faults = __check_library(root, library)
    kept = []
    warnings = []
    for fault in faults:
        m = re.match(r"^\S+: (.*?) (?:lets nothing out|returns to the program|calls the "
                     r"cancellation point)", fault)
        entry = None
        if m is not None:
            entry = next((e for e in PENDING_LIBRARY if without_result(m.group(1)).startswith(e[0])),
                         None)
        if entry is None:
            kept.append(fault)
        else:
            warnings.append("%s (left to %s)" % (fault, entry[1]))
    return kept, warnings


def __check_library(root, library):
    """Rules 5 to 7 on the built library."""
    symbols, failure = read_library(library)
    if failure is not None:
        return [failure]
    kinds, noreturn = read_kinds(root)
    shown = os.path.basename(library)

    def kind(name):
        key = binary_key(name)
        if key is None:
            return (False, False)
        if "(anonymous namespace)" in key and "@" in name:
            key += "@" + re.sub(r"\.o$", "", name.rsplit("@", 1)[1])
        if key in kinds:
            return kinds[key]
        last = key.split("::")[-1]
        return (last.startswith("~"), False)

    def ends_process(name):
        key = binary_key(name)
        return key is not None and key in noreturn

    faults = []
    # Rule 5.
    for name in sorted(symbols):
        s = symbols[name]
        if s.member.startswith("posix_"):
            continue  # rule 1 reads the wrappers
        effects = sorted(p for p in s.points if p not in WAIT_POINTS)
        if not effects or s.holds or named_in(name, DELIBERATE):
            continue
        faults.append("%s: %s calls the cancellation point%s %s, which has an effect, without "
                      "holding cancellation off (rule 5)" %
                      (shown, shown_name(name), "s" if len(effects) > 1 else "", ", ".join(effects)))
    # Rule 6: the functions that may act on a cancellation, to a fixed point.
    acts = {}
    for name, s in symbols.items():
        quiet, cancels = kind(name)
        if s.takes_up:
            acts[name] = "takes a request up"
        elif cancels:
            acts[name] = "is declared KL_CANCELS"
        elif not quiet and not s.holds and s.points:
            acts[name] = "reaches the cancellation point %s" % sorted(s.points)[0]
    def reached(s):
        """(callee, how) of what s calls: directly, then through a pointer."""
        return [(c, "calls") for c in sorted(s.calls)] + [
            (c, "may call through a pointer") for c in sorted(s.maybe_calls - s.calls)]

    changed = True
    while changed:
        changed = False
        for name, s in symbols.items():
            if name in acts or s.holds or kind(name)[0]:
                continue
            for callee, how in reached(s):
                if callee in acts:
                    acts[name] = "%s %s, which %s" % (how, shown_name(callee),
                                                      acts[callee].split(", which")[0])
                    changed = True
                    break
    for name in sorted(symbols):
        s = symbols[name]
        if not kind(name)[0] or s.holds or s.member.startswith("posix_"):
            continue
        if named_in(name, DELIBERATE):
            continue
        why = None
        if s.points:
            why = "reaches the cancellation point %s" % ", ".join(sorted(s.points))
        else:
            for callee, how in reached(s):
                if callee in acts:
                    why = "%s %s, which %s" % (how, shown_name(callee),
                                               acts[callee].split(", which")[0])
                    break
        if why is not None:
            faults.append("%s: %s lets nothing out, yet %s without holding cancellation off "
                          "(rule 6)" % (shown, shown_name(name), why))
    # Rule 8: what the library's signal handlers reach.
    handler_names = read_handlers(root)
    sources = {}
    for name in sorted(symbols):
        key = binary_key(name)
        if key is None:
            continue
        last = key.split("::")[-1]
        if not any(last == h and ("(anonymous namespace)" not in key or
                                  symbols[name].member == f + ".o") for h, f in handler_names):
            continue
        if ends_process(name) and symbols[name].holds:
            continue  # it holds cancellation off and never gives it back
        seen = {name: None}
        queue = deque([name])
        why = None
        while queue and why is None:
            current = queue.popleft()
            s = symbols[current]
            if s.takes_up:
                why = "takes a request up"
            elif s.points:
                why = "reaches the cancellation point %s" % ", ".join(sorted(s.points))
            elif s.holds:
                why = "changes the cancellation state (a change given back acts on a pending " \
                      "request at once where the interrupted code had asynchronous " \
                      "cancellation on)"
            elif kind(current)[1]:
                why = "is declared KL_CANCELS"
            if why is not None:
                chain = [current]
                while seen[chain[-1]] is not None:
                    chain.append(seen[chain[-1]])
                what = " through %s" % " <- ".join(shown_name(c) for c in chain) \
                    if len(chain) > 1 else ""
                faults.append("%s: %s is a signal handler, yet %s%s (rule 8)" %
                              (shown, shown_name(name), why, what))
                break
            # The program's own handler, which the library's calls, is not
            # the library's.
            onward = set(s.calls)
            for at, reached in s.indirect_reached:
                if source_function_at(at, sources) not in PROGRAM_HANDLER_CALLS:
                    onward |= reached
            for callee in sorted(onward):
                if callee not in seen:
                    seen[callee] = current
                    queue.append(callee)

    # Rule 7.
    callers = {}
    for name, s in symbols.items():
        for callee in s.calls:
            callers.setdefault(callee, set()).add(name)

    def takes_up(name, depth=2):
        """Whether name takes a request up, itself or in a function it calls
        (to depth calls down): the optimiser may move a take-up a level."""
        s = symbols[name]
        if s.takes_up or kind(name)[1]:
            return True
        return depth > 0 and any(c in symbols and takes_up(c, depth - 1) for c in s.calls)

    roots = {}  # a root that returns with a request held: the first chain to it
    for name in sorted(symbols):
        s = symbols[name]
        if not s.holds or takes_up(name) or ends_process(name):
            continue
        if s.member.startswith("posix_") and not callers.get(name):
            continue  # a table's default, called by the wrappers through the table
        if name.startswith("_GLOBAL__sub_I_"):
            continue  # a static initialiser: it runs before the program does
        if named_in(name, HELD_UNTIL_LATER):
            continue
        key = binary_key(name)
        if key is not None and "~" in key.split("::")[-1]:
            continue  # a destructor: its scope's next take-up acts
        seen = {name}
        queue = deque([(name, (name,))])
        while queue:
            current, chain = queue.popleft()
            up = callers.get(current, set())
            if current != name and (takes_up(current) or ends_process(current) or
                                    named_in(current, HELD_UNTIL_LATER)):
                continue
            if current.startswith("_GLOBAL__sub_I_"):
                continue  # a static initialiser: it runs before the program does
            key = binary_key(current)
            if current != name and key is not None and "~" in key.split("::")[-1]:
                continue  # a destructor: its scope's next take-up acts
            if not up:
                # A member for the library's own use (its name begins with
                # "__") has its callers there, who may have inlined it.
                last = (binary_key(current) or "").split("::")[-1]
                if not kind(current)[0] and not last.startswith("__"):
                    roots.setdefault(current, chain)
                continue
            for caller in sorted(up):
                if caller in seen:
                    continue
                seen.add(caller)
                queue.append((caller, chain + (caller,)))
    for root in sorted(roots):
        chain = roots[root]
        faults.append("%s: %s returns to the program without taking up a request held off in %s "
                      "(rule 7; through %s)" %
                      (shown, shown_name(root), shown_name(chain[0]),
                       " <- ".join(shown_name(c) for c in chain)))
    return faults


def check(root, library=None):
    faults, warnings = check_sources(root)
    if library is not None:
        more, later = check_library(root, library)
        faults += more
        warnings += later
    return faults, warnings


# Planted faults: (what, file, text, the words its report must hold).
PLANTED = [
    ("a wrapper without a guard", "sync/posix_planted.cpp",
     "int PosixPlantedRead(int fd) KL_NOTHROW { return GetPlantedPosixCalls().read(fd, 0, 0); }\n",
     "PosixPlantedRead reaches the cancellation point read"),
    ("a wrapper of a host function without a guard", "sync/posix_planted.cpp",
     "int PosixPlantedClose(int fd) KL_NOTHROW { return ::close(fd); }\n",
     "PosixPlantedClose reaches the cancellation point close"),
    ("an entry called outside the wrappers", "sync/planted_entry.cpp",
     "void PlantedEntry() KL_NOTHROW { GetPlantedPosixCalls().opener(\"/\"); }\n",
     "PlantedEntry reaches the cancellation point opener"),
    ("an entry whose host function has no guard", "sync/planted_host.cpp",
     "void PlantedHost() { GetPlantedPosixCalls().opener(\"/\"); }\n",
     "PlantedHost reaches the cancellation point opener"),
    ("a catch (...) that keeps the unwinding", "sync/planted_catch.cpp",
     "void PlantedCatch() {\n  try {\n    Work();\n  } catch (...) {\n    Log();\n  }\n}\n",
     "PlantedCatch: catch (...) keeps"),
    ("a catch (...) that turns the unwinding into another exception", "sync/planted_turn.cpp",
     "void PlantedTurn() {\n  try {\n    Work();\n  } catch (const klExp&) {\n    throw;\n"
     "  } catch (...) {\n    throw syncExp(\"x\", 1);\n  }\n}\n",
     "PlantedTurn: catch (...) keeps"),
    ("a held-off poll without a limit", "sync/planted_poll.cpp",
     "void PlantedPoll(struct pollfd* entry) {\n  CNoCancelGuard noCancel;\n"
     "  ::poll(entry, 1, -1);\n}\n",
     "PlantedPoll waits in poll (time limit -1) with cancellation held off (rule 4a)"),
    ("a held-off poll whose limit a variable holds", "sync/planted_poll.cpp",
     "void PlantedPollFor(struct pollfd* entry, int ms) {\n  CNoCancelGuard noCancel;\n"
     "  GetPlantedPosixCalls().poll(entry, 1, ms);\n}\n",
     "PlantedPollFor waits in poll (time limit ms) with cancellation held off (rule 4a)"),
    ("a wrapper that holds a poll off", "sync/posix_planted.cpp",
     "int PosixPlantedPoll(struct pollfd* entry, int ms) KL_NOTHROW {\n"
     "  CNoCancelGuard noCancel;\n  return ::poll(entry, 1, ms);\n}\n",
     "PosixPlantedPoll waits in poll (time limit ms) with cancellation held off (rule 4a)"),
    ("the system's wait for a lock, cancellable, with nothing to set it back",
     "sync/planted_lock.cpp",
     "void PlantedLockWait(int fd, struct flock* range) { ::fcntl(fd, F_OFD_SETLKW, range); }\n",
     "PlantedLockWait waits for another process's lock (F_OFD_SETLKW) as a cancellation point, "
     "with no guard"),
    ("a wrapper's wait for a lock of the library's own, with nothing to set it back",
     "sync/planted_lock.cpp",
     "void PlantedLockCut(int fd, struct flock* range) { PosixPlantedOfdLockWaiting(fd, range); }\n",
     "PlantedLockCut waits for another process's lock (through PosixPlantedOfdLockWaiting) as a "
     "cancellation point, with no guard"),
    ("the system's wait for a lock, held off", "sync/planted_lock.cpp",
     "void PlantedHeldLockWait(int fd, struct flock* range) {\n  CNoCancelGuard noCancel;\n"
     "  ::fcntl(fd, F_SETLKW, range);\n}\n",
     "PlantedHeldLockWait waits for another process's lock (F_SETLKW) with cancellation held "
     "off"),
    ("a guarded wrapper told to wait for a lock", "sync/planted_lock.cpp",
     "void PlantedGuardedLockWait(int fd, struct flock* range) {\n"
     "  PosixPlantedGuardedLock(fd, F_SETLKW, range);\n}\n",
     "PlantedGuardedLockWait waits for another process's lock (F_SETLKW) with cancellation held "
     "off"),
    ("a wrapper's whole-file lock made a cancellation point, with nothing to set it back",
     "sync/planted_lock.cpp",
     "void PlantedFlockCut(int fd) { PosixPlantedFlockWaiting(fd); }\n",
     "PlantedFlockCut waits for another process's lock (through PosixPlantedFlockWaiting) as a "
     "cancellation point, with no guard"),
    ("a whole-file lock made a cancellation point, with nothing to set it back",
     "sync/planted_lock.cpp",
     "void PlantedFlockPoint(int fd) { AsCancellationPoint(::flock, fd, LOCK_EX); }\n",
     "PlantedFlockPoint waits for another process's lock (flock through AsCancellationPoint) as "
     "a cancellation point, with no guard"),
    ("a whole-file lock that waits", "sync/planted_lock.cpp",
     "void PlantedFlock(int fd) { PosixFlock(fd, LOCK_EX); }\n",
     "PlantedFlock takes a whole-file lock waiting (flock LOCK_EX)"),
    ("a held-off read of what may be a pipe", "sync/planted_read.cpp",
     "ssize_t PlantedPipeRead(int fd, char* byte) { return PosixRead(fd, byte, 1); }\n",
     "PlantedPipeRead reads or writes through PosixRead, held off, where the descriptor may "
     "wait"),
    ("a signal handler installed without the C library's own signals in its mask",
     "sync/planted_handler.cpp",
     "void PlantedBare(int) {}\nvoid PlantedInstall() {\n  struct sigaction action;\n"
     "  memset(&action, 0, sizeof action);\n  sigemptyset(&action.sa_mask);\n"
     "  action.sa_handler = PlantedBare;\n  sigaction(SIGUSR1, &action, nullptr);\n}\n",
     "PlantedInstall installs PlantedBare as a signal handler without the C library's own "
     "signals in its mask"),
    ("a handler's mask replaced after the C library's signals were added",
     "sync/planted_handler.cpp",
     "void PlantedReplaced(sigset_t mask) {\n  struct sigaction action;\n"
     "  AddReservedSignals(&action.sa_mask);\n  action.sa_mask = mask;\n"
     "  action.sa_sigaction = PlantedBareInfo;\n  GetPlantedPosixCalls().sigaction(SIGUSR2, "
     "&action, nullptr);\n}\n",
     "PlantedReplaced installs PlantedBareInfo as a signal handler without the C library's own "
     "signals in its mask"),
    ("a handler given to signal()", "sync/planted_handler.cpp",
     "void PlantedSignal() { signal(SIGUSR1, PlantedBare); }\n",
     "PlantedSignal installs PlantedBare as a signal handler through signal()"),
    ("a held-off wait for a child's end", "sync/planted_child.cpp",
     "void PlantedReap(pid_t pid, int* status) {\n  CNoCancelGuard noCancel;\n"
     "  ::waitpid(pid, status, 0);\n}\n",
     "PlantedReap waits for a child through waitpid, held off, with no wait"),
    ("a wrapper that reaps held off, called with no wait before it", "sync/planted_child.cpp",
     "int PlantedShell(pid_t pid) {\n  int status;\n  PosixPlantedReap(pid, &status);\n"
     "  return status;\n}\n",
     "PlantedShell waits for a child through PosixPlantedReap, held off, with no wait"),
    ("a wrapper that passes the options on, called held off", "sync/planted_child.cpp",
     "void PlantedStopWait(pid_t pid, int* status) {\n  CNoCancelGuard noCancel;\n"
     "  PosixPlantedWaitAs(pid, status, WUNTRACED);\n}\n",
     "PlantedStopWait waits for a child through PosixPlantedWaitAs, held off, with no wait"),
]
PLANTED_TABLE_HEADER = (
    "struct PlantedPosixCalls {\n"
    "  ssize_t (*read)(int fd, void* buffer, size_t size);\n"
    "  int (*opener)(const char* path);\n"
    "  int (*stat)(const char* path);\n"
    "  int (*poll)(struct pollfd* entries, nfds_t count, int ms);\n"
    "};\n"
)
PLANTED_TABLE_SOURCE = (
    "namespace {\n"
    "int Opener(const char* path) { return ::open(path, 0); }\n"
    "}\n"
    "PlantedPosixCalls& GetPlantedPosixCalls() KL_NOTHROW {\n"
    "  static PlantedPosixCalls calls = {::read, Opener, ::stat, ::poll};\n"
    "  return calls;\n"
    "}\n"
)
# Forms that pass: guarded wrappers and callers, a wrapper left a
# cancellation point on purpose (no list), calls that are none (stat, fcntl
# without a lock command), rethrowing handlers, handlers after a
# forced-unwind one, handlers of functions that let nothing out or that hold
# cancellation off; a wait that acts on a request where the function may
# unwind, a held-off poll that does not wait, a lock taken without waiting
# (also through a wrapper that holds cancellation off), a read made as the
# system's cancellation point, a wait for a lock of the library's own made a
# cancellation point after a guard that sets it back, a wait for a caller's
# byte-range lock made one without (directly and through a wrapper), a child
# reaped after a wait that acts on a request or after it was killed, a
# held-off look at a child that does not wait.
PLANTED_CLEAN_WRAPPERS = (
    "int PosixPlantedGuarded(int fd) KL_NOTHROW {\n  CNoCancelGuard noCancel;\n"
    "  return GetPlantedPosixCalls().read(fd, 0, 0);\n}\n"
    "int PosixPlantedCancellable(int fd) { return GetPlantedPosixCalls().read(fd, 0, 0); }\n"
    "int PosixPlantedStat(const char* p) KL_NOTHROW { return GetPlantedPosixCalls().stat(p); }\n"
    "int PosixPlantedFlags(int fd) KL_NOTHROW { return ::fcntl(fd, F_GETFL); }\n"
    "int PosixPlantedWait(struct pollfd* e, int ms) KL_CANCELS { return ::poll(e, 1, ms); }\n"
    "int PosixPlantedFlock(int fd, int operation) KL_NOTHROW { return ::flock(fd, operation); }\n"
    "int PosixPlantedReap(pid_t pid, int* status) KL_NOTHROW {\n  CNoCancelGuard noCancel;\n"
    "  return ::waitpid(pid, status, 0);\n}\n"
    "int PosixPlantedWaitAs(pid_t pid, int* status, int options) {\n"
    "  return ::waitpid(pid, status, options);\n}\n"
    "int PosixPlantedAwaitEnd(pid_t pid) KL_CANCELS {\n  siginfo_t info;\n"
    "  return ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);\n}\n"
    "int PosixPlantedLockWaiting(int fd, struct flock* range) KL_CANCELS {\n"
    "  return ::fcntl(fd, F_SETLKW, range);\n}\n"
    "int PosixPlantedOfdLockWaiting(int fd, struct flock* range) KL_CANCELS {\n"
    "  return ::fcntl(fd, F_OFD_SETLKW, range);\n}\n"
    "int PosixPlantedFlockWaiting(int fd) KL_CANCELS {\n"
    "  return AsCancellationPoint(::flock, fd, LOCK_EX);\n}\n"
    "int PosixPlantedGuardedLock(int fd, int command, struct flock* range) KL_NOTHROW {\n"
    "  CNoCancelGuard noCancel;\n  return ::fcntl(fd, command, range);\n}\n"
)
PLANTED_CLEAN = (
    "void PlantedFenced() {\n  CForkFenceGuard fence;\n  GetPlantedPosixCalls().opener(\"/\");\n}\n"
    "void PlantedRethrow() {\n  try {\n    Work();\n  } catch (...) {\n    Undo();\n    throw;\n  }\n}\n"
    "KL_CATCHES_FORCED_UNWIND void PlantedPass() {\n  try {\n    Work();\n"
    "  } catch (abi::__forced_unwind&) {\n    throw;\n  } catch (...) {\n  }\n}\n"
    "void PlantedQuiet() KL_NOTHROW {\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
    "PlantedObject::~PlantedObject() {\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
    "void PlantedHeld() {\n  CNoCancelGuard noCancel;\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
    "void PlantedAwait(struct pollfd* entry) { GetPlantedPosixCalls().poll(entry, 1, -1); }\n"
    "void PlantedGlance(struct pollfd* entry) {\n  CNoCancelGuard noCancel;\n"
    "  ::poll(entry, 1, 0);\n}\n"
    "void PlantedTryLock(int fd, struct flock* range) { ::fcntl(fd, F_OFD_SETLK, range); }\n"
    "void PlantedTryFlock(int fd) { PosixFlock(fd, LOCK_EX | LOCK_NB); }\n"
    "ssize_t PlantedReadWaiting(int fd, char* byte) { return PosixReadWaiting(fd, byte, 1); }\n"
    "void PlantedLockUndone(int fd, struct flock* range) {\n"
    "  CByteWaitUndo undo(fd, 0, F_UNLCK);\n  PosixPlantedOfdLockWaiting(fd, range);\n}\n"
    "void PlantedRangeWait(int fd, struct flock* range) { ::fcntl(fd, F_SETLKW, range); }\n"
    "void PlantedRangeWaitCut(int fd, struct flock* range) {\n"
    "  PosixPlantedLockWaiting(fd, range);\n}\n"
    "void PlantedFlockUndone(int fd) {\n"
    "  CSetUpWaitUndo undo(fd);\n  PosixPlantedFlockWaiting(fd);\n}\n"
    "void PlantedTryGuarded(int fd, struct flock* range) {\n"
    "  PosixPlantedGuardedLock(fd, F_SETLK, range);\n}\n"
    "int PlantedReapAfterWait(pid_t pid) {\n  int status;\n  PosixAwaitChildEnd(pid);\n"
    "  PosixPlantedReap(pid, &status);\n  return status;\n}\n"
    "void PlantedReapKilled(pid_t pid) {\n  CNoCancelGuard noCancel;\n  int status;\n"
    "  kill(pid, SIGKILL);\n  ::waitpid(pid, &status, 0);\n}\n"
    "void PlantedPeek(pid_t pid, int* status) {\n  CNoCancelGuard noCancel;\n"
    "  PosixPlantedWaitAs(pid, status, WNOHANG);\n  ::waitpid(pid, status, WNOHANG);\n}\n"
    "void PlantedHeldInstall() {\n  struct sigaction action;\n  memset(&action, 0, sizeof action);\n"
    "  sigemptyset(&action.sa_mask);\n  AddReservedSignals(&action.sa_mask);\n"
    "  action.sa_handler = PlantedQuietHandler;\n  sigaction(SIGUSR1, &action, nullptr);\n"
    "  action.sa_handler = SIG_IGN;\n  sigaction(SIGUSR2, &action, nullptr);\n}\n"
)
# The built library's forms (rules 5 to 7): planted as a source of the
# scratch tree, which is read for the functions' kinds, and compiled alone.
PLANTED_BINARY = r"""#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "platform/nocancel.h"
#include "string/throws.h"

namespace Kelu {
// Rule 5: a close that a request may cut, and one held off.
int PlantedDirect(int fd) { return close(fd); }
int PlantedHeldDirect(int fd) {
  int result;
  {
    CNoCancelGuard noCancel;
    result = close(fd);
  }
  TakeUpCancellation();
  return result;
}
// Rule 6: a function that lets nothing out reaching a wait, one reaching a
// take-up through a function declared KL_CANCELS, and one that holds off.
void PlantedQuietWait(struct pollfd* entry) KL_NOTHROW { poll(entry, 1, -1); }
__attribute__((noinline)) void PlantedTakesUp() KL_CANCELS { TakeUpCancellation(); }
void PlantedQuietCaller() KL_NOTHROW { PlantedTakesUp(); }
void PlantedHeldCaller() KL_NOTHROW {
  CNoCancelGuard noCancel;
  PlantedTakesUp();
}
// Rule 7: a request held off in PlantedHolder is taken up by PlantedTakes,
// left by a destructor and by a function that lets nothing out to the
// program, and returned with by PlantedNoTakeUp.
__attribute__((noinline)) int PlantedHolder(int fd) KL_NOTHROW {
  CNoCancelGuard noCancel;
  return close(fd);
}
void PlantedNoTakeUp(int fd) { PlantedHolder(fd); }
void PlantedTakes(int fd) {
  PlantedHolder(fd);
  TakeUpCancellation();
}
void PlantedQuietRoot(int fd) KL_NOTHROW { PlantedHolder(fd); }
struct PlantedObject {
  int fd;
  __attribute__((noinline)) ~PlantedObject() { PlantedHolder(fd); }
};
void PlantedScope(int fd) { PlantedObject object{fd}; }
// ... and by a handler called through a pointer that lets nothing out, a
// member of a class nested in another and defined outside it.
struct PlantedOwner {
  struct Hooks;
};
struct PlantedOwner::Hooks {
  static void Run(int fd) KL_NOTHROW { PlantedHolder(fd); }
};
void (*plantedHook)(int) = PlantedOwner::Hooks::Run;
// Rule 6 through pointers: a virtual call and a call through a function
// pointer, each to a function that takes a request up.
struct PlantedBase {
  virtual ~PlantedBase();
  virtual void Act();
};
struct PlantedActing : PlantedBase {
  void Act() override;
};
PlantedBase::~PlantedBase() {}
void PlantedBase::Act() {}
void PlantedActing::Act() { TakeUpCancellation(); }
void PlantedQuietVirtual(PlantedBase& object) KL_NOTHROW { object.Act(); }
__attribute__((noinline)) void PlantedCallback() { TakeUpCancellation(); }
void (*volatile plantedCallback)() = PlantedCallback;
void PlantedQuietPointer() KL_NOTHROW { plantedCallback(); }
// Rule 6 through a table of calls: an entry whose default is the C library's
// wait, one whose default takes a request up, and one whose default is
// neither (the call reaches nothing else of the library's).
struct PlantedPosixCalls {
  int (*poll)(struct pollfd* entries, nfds_t count, int ms);
  int (*dup)(int fd);
  int (*check)(int fd);
};
__attribute__((noinline)) int PlantedTakesUpToo(int fd) KL_CANCELS {
  TakeUpCancellation();
  return fd;
}
__attribute__((noinline)) PlantedPosixCalls& GetPlantedPosixCalls() KL_NOTHROW {
  static PlantedPosixCalls calls = {poll, dup, PlantedTakesUpToo};
  return calls;
}
int PlantedQuietTableWait(struct pollfd* entry) KL_NOTHROW {
  return GetPlantedPosixCalls().poll(entry, 1, -1);
}
int PlantedQuietTableCheck(int fd) KL_NOTHROW { return GetPlantedPosixCalls().check(fd); }
int PlantedQuietTableDup(int fd) KL_NOTHROW { return GetPlantedPosixCalls().dup(fd); }
// Rule 6 through an assembler function whose call lies after a label inside
// it (the label's code is the function's; its address, compared, is no
// function's).
extern "C" void kelu_planted_point();
extern "C" char kelu_planted_inside[];
asm(R"(
  .pushsection .text, "ax", @progbits
  .globl kelu_planted_point
  .type kelu_planted_point, @function
kelu_planted_point:
  .cfi_startproc
  subq $8, %rsp
  .cfi_adjust_cfa_offset 8
  .globl kelu_planted_inside
kelu_planted_inside:
  call _ZN4Kelu14PlantedTakesUpEv
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  ret
  .cfi_endproc
  .size kelu_planted_point, .-kelu_planted_point
  .popsection
)");
bool PlantedInside(const void* at) KL_NOTHROW { return at == kelu_planted_inside; }
void PlantedQuietAssembler() KL_NOTHROW { kelu_planted_point(); }
// Rule 8: handlers that reach a cancellation point, change the cancellation
// state, or take a request up through a virtual call; one that ends the
// process holding cancellation off, and one that does nothing of the kind.
PlantedBase* volatile plantedObject = nullptr;
volatile sig_atomic_t plantedSeen = 0;
void PlantedPausing(int) { pause(); }
void PlantedHolding(int) KL_NOTHROW { CNoCancelGuard noCancel; }
void PlantedVirtualHandler(int) { plantedObject->Act(); }
[[noreturn]] void PlantedEnding(int) KL_NOTHROW {
  CNoCancelGuard noCancel;
  write(2, "x", 1);
  _exit(1);
}
void PlantedQuietHandler(int) KL_NOTHROW { plantedSeen = 1; }
void PlantedInstallHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  AddReservedSignals(&action.sa_mask);
  action.sa_handler = PlantedPausing;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = PlantedHolding;
  sigaction(SIGUSR2, &action, nullptr);
  action.sa_handler = PlantedVirtualHandler;
  sigaction(SIGHUP, &action, nullptr);
  action.sa_handler = PlantedEnding;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = PlantedQuietHandler;
  sigaction(SIGQUIT, &action, nullptr);
}
}  // namespace Kelu
"""
PLANTED_BINARY_FAULTS = [
    ("rule 5", "Kelu::PlantedDirect(int) calls the cancellation point close"),
    ("rule 6", "Kelu::PlantedQuietWait(pollfd*) lets nothing out, yet reaches the cancellation "
               "point poll"),
    ("rule 6", "Kelu::PlantedQuietCaller() lets nothing out, yet calls Kelu::PlantedTakesUp()"),
    ("rule 7", "Kelu::PlantedNoTakeUp(int) returns to the program without taking up a request "
               "held off in Kelu::PlantedHolder(int)"),
    ("rule 6", "Kelu::PlantedQuietVirtual(Kelu::PlantedBase&) lets nothing out, yet may call "
               "through a pointer Kelu::PlantedActing::Act(), which takes a request up"),
    ("rule 6", "Kelu::PlantedQuietPointer() lets nothing out, yet may call through a pointer "
               "Kelu::PlantedCallback(), which takes a request up"),
    ("rule 6", "Kelu::PlantedQuietTableWait(pollfd*) lets nothing out, yet reaches the "
               "cancellation point poll"),
    ("rule 6", "Kelu::PlantedQuietTableCheck(int) lets nothing out, yet may call through a "
               "pointer Kelu::PlantedTakesUpToo(int), which takes a request up"),
    ("rule 6", "Kelu::PlantedQuietAssembler() lets nothing out, yet calls kelu_planted_point, "
               "which calls Kelu::PlantedTakesUp()"),
    ("rule 8", "Kelu::PlantedPausing(int) is a signal handler, yet reaches the cancellation "
               "point pause"),
    ("rule 8", "Kelu::PlantedHolding(int) is a signal handler, yet changes the cancellation "
               "state"),
    ("rule 8", "Kelu::PlantedVirtualHandler(int) is a signal handler, yet takes a request up "
               "through Kelu::PlantedActing::Act() <- Kelu::PlantedVirtualHandler(int)"),
]


def self_test(root):
    """Plants each fault in a copy of the tree, and passing forms in another
    file: each fault must be reported (once, with its words), nothing else."""
    scratch = tempfile.mkdtemp()
    failed = 0
    try:
        copy = os.path.join(scratch, "src")
        shutil.copytree(root, copy)
        with open(os.path.join(copy, "sync", "posix_planted.h"), "w", encoding="utf-8") as handle:
            handle.write(PLANTED_TABLE_HEADER)
        texts = {"sync/posix_planted.cpp": PLANTED_TABLE_SOURCE}
        for _, path, text, _ in PLANTED:
            texts[path] = texts.get(path, "") + text
        texts["sync/planted_clean.cpp"] = PLANTED_CLEAN
        texts["sync/posix_planted_clean.cpp"] = PLANTED_CLEAN_WRAPPERS
        for path, text in texts.items():
            with open(os.path.join(copy, path), "w", encoding="utf-8") as handle:
                handle.write("namespace Kelu {\n" + text + "}  // namespace Kelu\n")
        faults = [f for f in check(copy)[0] if "planted" in f]
        for what, path, _, words in PLANTED:
            mine = [f for f in faults if f.startswith(path + ":") and words in f]
            if len(mine) != 1:
                print("check_cancellation: self-test: %s not reported once: %s" % (what, faults),
                      file=sys.stderr)
                failed += 1
        for fault in faults:
            if "planted_clean" in fault or not any(w in fault for _, _, _, w in PLANTED):
                print("check_cancellation: self-test: reported: %s" % fault, file=sys.stderr)
                failed += 1
        failed += self_test_binary(scratch, copy)
    finally:
        shutil.rmtree(scratch)
    return 1 if failed else 0


def self_test_binary(scratch, copy):
    """Each planted fault of the built library reported once, nothing else."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None or shutil.which("objdump") is None:
        print("check_cancellation: self-test: no compiler or objdump; the library is not tried",
              file=sys.stderr)
        return 0
    source = os.path.join(copy, "sync", "planted_binary.cpp")
    with open(source, "w", encoding="utf-8") as handle:
        handle.write(PLANTED_BINARY)
    library = os.path.join(scratch, "planted_binary.o")
    # With line tables, as the library is built: calls through pointers are
    # read by the source lines that make them.
    if subprocess.run([compiler, "-std=gnu++14", "-O2", "-g1", "-I", copy, "-c", "-o", library,
                       source]).returncode != 0:
        print("check_cancellation: self-test: cannot compile %s" % source, file=sys.stderr)
        return 1
    faults, _ = check_library(copy, library)
    failed = 0
    for rule, words in PLANTED_BINARY_FAULTS:
        mine = [f for f in faults if words in f and "(" + rule in f]
        if len(mine) != 1:
            print("check_cancellation: self-test: the library's %s fault (%s) not reported once: "
                  "%s" % (rule, words, faults), file=sys.stderr)
            failed += 1
    for fault in faults:
        if not any(words in fault for _, words in PLANTED_BINARY_FAULTS):
            print("check_cancellation: self-test: the library's fault: %s" % fault,
                  file=sys.stderr)
            failed += 1
    return failed


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test(argv[2] if len(argv) > 2 else "utilitis/src")
    root = argv[1] if len(argv) > 1 else "utilitis/src"
    library = argv[2] if len(argv) > 2 else None
    faults, warnings = check(root, library)
    for warning in warnings:
        print("warning: " + warning)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
