#!/usr/bin/env python3
"""Checks that a cancelled thread can unwind through the library.

A thread cancelled (pthread_cancel, deferred) acts on it at the next
cancellation point of the C library it reaches (close, open, read, write,
fsync, poll, the waits ...) by unwinding its stack. The unwinding ends the
whole process where it meets a function that lets nothing out (KL_NOTHROW, a
destructor), and a catch (...) that does not rethrow it ends the process too
("exception not rethrown"). So:

1. Every system-call wrapper (the Posix... functions of utilitis/src/*/
   posix_*.cpp) that lets nothing out and calls a cancellation point, directly
   or through an entry of its component's table of calls, holds the caller's
   cancellation off for the call (CNoCancelGuard, or CForkFenceGuard, which
   holds one). An entry is a cancellation point where its default is the C
   library's call of that name, or a function of the file that calls one
   without holding cancellation off.
2. Every call of such an entry outside the wrappers sits in a function that
   holds cancellation off.
3. Every catch (...) rethrows what it caught (its last statement is
   "throw;"), follows a handler of abi::__forced_unwind, or sits in a
   function that lets nothing out (rules 1, 2 and 4 keep cancellations out
   of those) or that holds cancellation off before it.
4. With the built library given: every function of the library outside the
   wrappers' files that calls a cancellation point of the C library itself
   also holds cancellation off (its code calls pthread_setcancelstate, a
   guard's), or is one of the few listed below as cancellation points on
   purpose, each with its reason.

What no reading can see: a function that lets nothing out and reaches a wait
of the library that is a cancellation point on purpose (a semaphore's, an
event's, a sleep). The test thread_test Cancelled.* sweeps the library's main
operations with a cancellation landing at each of their points.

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

# The C library's cancellation points (those POSIX requires, and those of its
# "may be" list that the GNU C library makes ones), by the names a call uses.
CANCEL_POINTS = {
    "accept", "accept4", "clock_nanosleep", "close", "connect", "creat", "fclose", "fdatasync",
    "fflush", "fgetc", "fgets", "fopen", "fprintf", "fputc", "fputs", "fread", "fscanf", "fsync",
    "fwrite", "getc", "getdelim", "getgrgid_r", "getgrnam_r", "getgrouplist", "getline",
    "getpwnam_r", "getpwuid_r", "getrandom", "lockf", "mkostemp", "mkstemp", "mq_receive",
    "mq_send", "mq_timedreceive", "mq_timedsend", "msync", "nanosleep", "open", "open64",
    "openat", "openat64", "pause", "poll", "ppoll", "pread", "pread64", "preadv", "printf",
    "pselect", "pthread_cond_clockwait", "pthread_cond_timedwait", "pthread_cond_wait",
    "pthread_join", "pthread_testcancel", "putc", "puts", "pwrite", "pwrite64", "pwritev",
    "read", "readv", "recv", "recvfrom", "recvmsg", "select", "sem_clockwait", "sem_timedwait",
    "sem_wait", "send", "sendmsg", "sendto", "sigsuspend", "sigtimedwait", "sigwait",
    "sigwaitinfo", "sleep", "sync_file_range", "system", "tcdrain", "tmpfile", "usleep",
    "vfprintf", "vprintf", "wait", "wait3", "wait4", "waitid", "waitpid", "write", "writev",
    "fallocate", "fallocate64",
}
# fcntl is one for its waiting lock commands alone: a table's entry of it
# counts, a direct call (F_SETFD, F_GETFL, F_DUPFD ...) is left to the reading
# of the wrappers.
TABLE_ONLY_POINTS = {"fcntl"}
GUARDS = ("CNoCancelGuard", "CForkFenceGuard")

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
    ("Kelu::CProcMutex::__Setup(",
     "the take-up of a cancellation held off while the named mutex's use began and its block "
     "was set up (or as a named object was let go of before): the unwinding lets go of the use "
     "as a failure there does, before the mutex is taken"),
    ("Kelu::CProcMutex::__CheckForked(",
     "the take-up of a cancellation held off while a forked child read its PID namespace, "
     "before its first lock of the named mutex takes anything"),
    ("Kelu::CProcSem::__Begin(",
     "the take-up of a cancellation held off while the named semaphore was made or opened: "
     "the semaphore is closed and the use ends as after a failure"),
    ("Kelu::CShMem::__TakeUpCancellation(",
     "the take-up of a cancellation held off while the shared-memory object was made or opened: "
     "the view, descriptor and a made name go as after a failure"),
    ("Kelu::CProcEvent::__Setup(",
     "the take-up of a cancellation held off while the named event was made: its members let "
     "go of the event as after a failure"),
    ("Kelu::TThread::TestStopRequest(",
     "the body's own poll for a stop or a suspension, a cancellation point by its contract"),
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
    ("Kelu::CProcess::__Wait(",
     "the wait for a child, a cancellation point by its contract: the descriptor it waits on "
     "unwinds closed"),
    ("Kelu::(anonymous namespace)::AwaitPidFd(", "as CProcess::__Wait"),
    ("Kelu::(anonymous namespace)::ReadWhole(Kelu::stringEx const&)::Closer::",
     "the close of the memory map reader's descriptor, inside the reader's hold"),
    ("Kelu::(anonymous namespace)::RunMountCommand(",
     "made inside the reading of the mount table, which holds cancellation off"),
]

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


class Function:
    def __init__(self, name, head, body, offset, path, text):
        self.name = name
        self.head = head
        self.body = body  # with its braces
        self.offset = offset  # of the body's opening brace
        self.path = path
        self.text = text

    def line(self, at=0):
        return self.text.count("\n", 0, self.offset + at) + 1

    def lets_nothing_out(self):
        head = self.head
        return ("KL_NOTHROW" in head or re.search(r"\bnoexcept\b(?!\s*\(\s*false)", head) is not None
                or re.search(r"~\s*" + IDENT + r"\s*\(", head) is not None)

    def guard_before(self, at):
        """Whether the body holds cancellation off before offset at."""
        return any(g in self.body[:at] for g in GUARDS)


HEAD_END = re.compile(r"\)\s*(?:const\s*|override\s*|final\s*|mutable\s*|volatile\s*|&\s*|"
                      r"KL_NOTHROW\s*|KL_THROWS\s*\([^()]*\)\s*|noexcept\s*(?:\([^()]*\))?\s*|"
                      r"->\s*[\w:<>,\s*&]+?\s*)*$")


def functions(path):
    """The function bodies of the file that are not inside another one."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = strip(handle.read())
    found = []
    i = 0
    last = 0  # where the text before the next brace begins
    while True:
        brace = text.find("{", i)
        if brace < 0:
            break
        closer = text.find("}", i)
        if 0 <= closer < brace:
            i = last = closer + 1
            continue
        head = text[last:brace]
        cut = max(head.rfind(";"), head.rfind("}"))
        head = head[cut + 1:]
        stripped = head.strip()
        if re.match(r"^(?:inline\s+)?namespace\b", stripped) or re.match(r'^extern\s*"', stripped) \
                or re.search(r"\b(?:class|struct|union|enum)\b[^()=]*$", stripped):
            i = last = brace + 1  # a scope: look inside it
            continue
        end = matching(text, brace)
        # A constructor's initializers end in ")" too: cut at the list's ":".
        signature = re.sub(r"\)\s*:[^:].*$", ")", stripped, flags=re.S)
        if HEAD_END.search(signature) and "=" not in signature.split("(")[0]:
            m = re.search(r"((?:~\s*)?[\w:]+(?:<[^()]*>)?)\s*\(", signature)
            name = m.group(1) if m else "?"
            if name not in ("if", "for", "while", "switch", "catch", "return"):
                found.append(Function(name, stripped, text[brace:end], brace, path, text))
        i = last = end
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


def direct_points(f):
    """(offset, name) of each call of the C library's cancellation points in
    f; fcntl counts in a function of a lock record (its waiting commands)."""
    found = calls(f.body, CANCEL_POINTS)
    if "flock" in f.head or re.search(r"\bF_(?:OFD_)?SETLKW\b", f.body):
        found += calls(f.body, TABLE_ONLY_POINTS)
    return found


def entry_calls(body, entries):
    """(offset, entry) of each call of a table entry: through the table's
    getter (GetFilePosixCalls().close(...)) or a reference bound to it in the
    body (ProcessPosixCalls& sys = ...; sys.waitpid(...))."""
    receivers = [r"Get\w*PosixCalls\s*\(\s*\)"]
    for m in re.finditer(r"(?:\w+PosixCalls|auto)\s*&\s*(" + IDENT + r")\s*=\s*Get\w*PosixCalls",
                         body):
        receivers.append(re.escape(m.group(1)))
    pattern = r"(?:" + "|".join(receivers) + r")\s*\.\s*(" + IDENT + r")\s*\("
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
    for field, (default, source) in entries.items():
        host = default.lstrip(":").strip()
        if default.startswith("::"):
            if host in CANCEL_POINTS or host in TABLE_ONLY_POINTS:
                points.add(field)
            continue
        f = local.get((source, host))
        if f is None:
            continue
        inside = direct_points(f)
        if inside and not f.guard_before(len(f.body)):
            points.add(field)
    return entries, points


def source_files(root):
    for directory, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(directory, name)


def check_sources(root):
    faults = []
    _, points = read_tables(root)
    for path in source_files(root):
        shown = os.path.relpath(path, root)
        wrapper_file = os.path.basename(path).startswith("posix_") and path.endswith(".cpp")
        for f in functions(path):
            # Rules 1 and 2.
            reached = entry_calls(f.body, points)
            if wrapper_file:
                reached += direct_points(f)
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
    return faults


def check_library(library):
    """Rule 4 on the built library."""
    try:
        output = subprocess.run(["objdump", "-dr", "-C", "--no-show-raw-insn", library],
                                check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        return ["%s: cannot read the library: %s" % (library, error)]
    reached = {}
    guarded = set()
    member = ""
    function = None
    reloc = re.compile(r"R_X86_64_(?:PLT32|PC32|GOTPCRELX|REX_GOTPCRELX)\s+(.+?)(?:[-+]0x[0-9a-f]+)?$")
    for line in output.splitlines():
        m = re.match(r"^(\S+\.o):\s+file format", line)
        if m:
            member = os.path.basename(m.group(1))
            continue
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            function = re.sub(r" \[clone [^\]]*\]$", "", m.group(1))
            if member.startswith("posix_"):
                function = None  # rule 1 reads the wrappers
            continue
        if function is None:
            continue
        m = reloc.search(line)
        if not m:
            continue
        target = m.group(1).strip()
        if target == "pthread_setcancelstate" or target.startswith(
                ("Kelu::CNoCancelGuard::", "Kelu::CForkFenceGuard::")):
            guarded.add(function)
        elif target in CANCEL_POINTS:
            reached.setdefault(function, set()).add(target)
    faults = []
    for function in sorted(reached):
        if function in guarded or any(function.startswith(d[0]) for d in DELIBERATE):
            continue
        faults.append("%s: %s calls the cancellation point%s %s without holding cancellation off" %
                      (os.path.basename(library), function, "s" if len(reached[function]) > 1 else "",
                       ", ".join(sorted(reached[function]))))
    return faults


def check(root, library=None):
    faults = check_sources(root)
    if library is not None:
        faults += check_library(library)
    return faults


# Planted faults: (what, file, text, the words its report must hold).
PLANTED = [
    ("a wrapper without a guard", "sync/posix_planted.cpp",
     "int PosixPlantedRead(int fd) KL_NOTHROW { return GetPlantedPosixCalls().read(fd, 0, 0); }\n",
     "PosixPlantedRead reaches the cancellation point read"),
    ("a wrapper of a host function without a guard", "sync/posix_planted.cpp",
     "int PosixPlantedClose(int fd) KL_NOTHROW { return ::close(fd); }\n",
     "PosixPlantedClose reaches the cancellation point close"),
    ("an entry called outside the wrappers", "sync/planted_entry.cpp",
     "void PlantedEntry(int fd) KL_NOTHROW { GetPlantedPosixCalls().read(fd, 0, 0); }\n",
     "PlantedEntry reaches the cancellation point read"),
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
]
PLANTED_TABLE_HEADER = (
    "struct PlantedPosixCalls {\n"
    "  ssize_t (*read)(int fd, void* buffer, size_t size);\n"
    "  int (*opener)(const char* path);\n"
    "  int (*stat)(const char* path);\n"
    "};\n"
)
PLANTED_TABLE_SOURCE = (
    "namespace {\n"
    "int Opener(const char* path) { return ::open(path, 0); }\n"
    "}\n"
    "PlantedPosixCalls& GetPlantedPosixCalls() KL_NOTHROW {\n"
    "  static PlantedPosixCalls calls = {::read, Opener, ::stat};\n"
    "  return calls;\n"
    "}\n"
)
# Forms that pass: guarded wrappers and callers, a wrapper left a
# cancellation point on purpose (no list), calls that are none (stat, fcntl
# without a lock command), rethrowing handlers, handlers after a
# forced-unwind one, handlers of functions that let nothing out or that hold
# cancellation off.
PLANTED_CLEAN_WRAPPERS = (
    "int PosixPlantedGuarded(int fd) KL_NOTHROW {\n  CNoCancelGuard noCancel;\n"
    "  return GetPlantedPosixCalls().read(fd, 0, 0);\n}\n"
    "int PosixPlantedCancellable(int fd) { return GetPlantedPosixCalls().read(fd, 0, 0); }\n"
    "int PosixPlantedStat(const char* p) KL_NOTHROW { return GetPlantedPosixCalls().stat(p); }\n"
    "int PosixPlantedFlags(int fd) KL_NOTHROW { return ::fcntl(fd, F_GETFL); }\n"
)
PLANTED_CLEAN = (
    "void PlantedFenced() {\n  CForkFenceGuard fence;\n  GetPlantedPosixCalls().read(0, 0, 0);\n}\n"
    "void PlantedRethrow() {\n  try {\n    Work();\n  } catch (...) {\n    Undo();\n    throw;\n  }\n}\n"
    "KL_CATCHES_FORCED_UNWIND void PlantedPass() {\n  try {\n    Work();\n"
    "  } catch (abi::__forced_unwind&) {\n    throw;\n  } catch (...) {\n  }\n}\n"
    "void PlantedQuiet() KL_NOTHROW {\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
    "PlantedObject::~PlantedObject() {\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
    "void PlantedHeld() {\n  CNoCancelGuard noCancel;\n  try {\n    Work();\n  } catch (...) {\n  }\n}\n"
)
PLANTED_BINARY = (
    "#include <pthread.h>\n#include <unistd.h>\n"
    "namespace Kelu {\n"
    "int PlantedDirect(int fd) { return close(fd); }\n"
    "int PlantedHeldDirect(int fd) {\n  int state;\n"
    "  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);\n  const int r = close(fd);\n"
    "  pthread_setcancelstate(state, &state);\n  return r;\n}\n"
    "}\n"
)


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
        faults = [f for f in check(copy) if "planted" in f]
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
        failed += self_test_binary(scratch)
    finally:
        shutil.rmtree(scratch)
    return 1 if failed else 0


def self_test_binary(scratch):
    """A direct call of close without a guard must be reported, the held one not."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None or shutil.which("objdump") is None:
        print("check_cancellation: self-test: no compiler or objdump; the library is not tried",
              file=sys.stderr)
        return 0
    source = os.path.join(scratch, "planted_binary.cpp")
    with open(source, "w", encoding="utf-8") as handle:
        handle.write(PLANTED_BINARY)
    library = os.path.join(scratch, "planted_binary.o")
    if subprocess.run([compiler, "-O2", "-c", "-o", library, source]).returncode != 0:
        print("check_cancellation: self-test: cannot compile %s" % source, file=sys.stderr)
        return 1
    faults = check_library(library)
    if len(faults) != 1 or "Kelu::PlantedDirect(int) calls the cancellation point close" \
            not in faults[0]:
        print("check_cancellation: self-test: the library's faults: %s" % faults, file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test(argv[2] if len(argv) > 2 else "utilitis/src")
    root = argv[1] if len(argv) > 1 else "utilitis/src"
    library = argv[2] if len(argv) > 2 else None
    faults = check(root, library)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
