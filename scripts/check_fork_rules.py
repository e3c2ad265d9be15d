#!/usr/bin/env python3
"""Checks that every process-wide lock of the library has its fork rule.

A process-wide lock is a lock object of static storage under utilitis/src: a
lock type declared at namespace scope, or declared static (a function's local
static, a class's static member). Each must name its row of the fork rules
(platform/forkrules.h) in a comment on its line or in the comment lines just
above it:

    // fork rule: spawn lock
    CLastingFastLock g_spawnLock;

and each name so given must be the name of a CForkRule made in the sources.
With the built library given, every guard of a function's local static that
it holds (the C++ run time's lock around the static's first use, which a
child forked while another thread passes it finds taken for good) must be a
thread_local one or likewise name a row.

Prints file:line for each fault and exits 1.

    scripts/check_fork_rules.py [source-root [library]]
    scripts/check_fork_rules.py --self-test     plants faults in a scratch tree
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

LOCK_TYPES = (
    r"CFastLock|CLastingFastLock|CFastSem|CMutex|CRWLock|CSpinRWLock|CSem|CEvent|sem_t|"
    r"pthread_mutex_t|pthread_rwlock_t|pthread_spinlock_t|pthread_once_t|pthread_cond_t|"
    r"std::mutex|std::recursive_mutex|std::timed_mutex|std::recursive_timed_mutex|"
    r"std::shared_timed_mutex|std::shared_mutex|std::once_flag|std::condition_variable"
)
# A declaration of one object of a lock type: the type, then its name.
DECLARATION = re.compile(
    r"^\s*(?:(?:static|const|constexpr|mutable|inline|extern)\s+)*(?:::)?(?:" + LOCK_TYPES +
    r")\s+(?:const\s+)?(\w+)\s*(?:[;={(\[])")
TAG = re.compile(r"fork rule:\s*(.+?)\s*(?:\*/)?$")
ROW = re.compile(r"\bCForkRule\s+[\w:]+\s*\(\s*\"([^\"]+)\"", re.S)


def source_files(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def strip_line(line):
    """The line without its // comment and string contents."""
    line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
    return line.split("//", 1)[0]


def tag_of(lines, index):
    """The row named on the line or in the comment lines just above it."""
    match = TAG.search(lines[index])
    if match:
        return match.group(1)
    i = index - 1
    while i >= 0 and lines[i].strip().startswith("//"):
        match = TAG.search(lines[i])
        if match:
            return match.group(1)
        i -= 1
    return None


def declarations(path):
    """(line number, name, tag, thread_local) of the lock declarations of
    static storage in path."""
    with open(path, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    # Whether each open brace is a namespace's (or an extern "C" block's): a
    # declaration is at namespace scope when every open brace is.
    stack = []
    header = ""  # the code since the last ';', '{' or '}'
    found = []
    in_comment = False
    for index, raw in enumerate(lines):
        line = raw
        if in_comment:
            if "*/" not in line:
                continue
            line = line.split("*/", 1)[1]
            in_comment = False
        line = re.sub(r"/\*.*?\*/", "", line)
        if "/*" in line:
            line = line.split("/*", 1)[0]
            in_comment = True
        code = strip_line(line)
        if code.lstrip().startswith("#"):
            continue
        match = DECLARATION.match(code)
        if match and not re.match(r"^\s*extern\b", code):
            at_namespace = all(stack)
            is_static = re.match(r"^\s*(?:\w+\s+)*static\b", code) is not None
            if at_namespace or is_static:
                found.append((index + 1, match.group(1), tag_of(lines, index),
                              "thread_local" in code))
        for char in code:
            if char == "{":
                stack.append(re.search(r"\bnamespace\b|\bextern\s+\"\"", header) is not None
                             and re.search(r"\b(class|struct|union|enum)\b", header) is None)
                header = ""
            elif char == "}":
                if stack:
                    stack.pop()
                header = ""
            elif char == ";":
                header = ""
            else:
                header += char
        header += " "
    return found


def rows_of(root):
    names = set()
    for path in source_files(root):
        with open(path, encoding="utf-8") as handle:
            names.update(ROW.findall(handle.read()))
    return names


def guarded_statics(library):
    """(function, variable) of each guard of a local static in library."""
    try:
        output = subprocess.run(["nm", "-C", library], check=True, capture_output=True,
                                text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        print("check_fork_rules: cannot read %s: %s" % (library, error), file=sys.stderr)
        sys.exit(2)
    found = set()
    for line in output.splitlines():
        match = re.search(r"guard variable for (.+)$", line)
        if not match:
            continue
        name = match.group(1)
        function, _, variable = name.rpartition("::")
        function = re.sub(r"\(.*$", "", function).rpartition("::")[2]
        found.add((function, variable))
    return found


def check(root, library=None):
    faults = []
    rows = rows_of(root)
    tagged_statics = {}
    for path in source_files(root):
        relative = os.path.relpath(path, root)
        for number, name, tag, is_thread in declarations(path):
            if is_thread:
                continue
            if tag is None:
                faults.append("%s:%d: process-wide lock %s names no fork rule" %
                              (relative, number, name))
            elif tag not in rows:
                faults.append("%s:%d: lock %s names fork rule '%s', which no CForkRule makes" %
                              (relative, number, name, tag))
        with open(path, encoding="utf-8") as handle:
            lines = handle.read().splitlines()
        for index, line in enumerate(lines):
            match = re.search(r"\bstatic\b[^;(]*?\b(\w+)\s*(?:[;={(\[])", strip_line(line))
            if match:
                tagged_statics.setdefault(match.group(1), []).append(
                    (path, "thread_local" in line, tag_of(lines, index)))
    if library is not None:
        for function, variable in sorted(guarded_statics(library)):
            candidates = [c for c in tagged_statics.get(variable, [])
                          if function + "(" in open(c[0], encoding="utf-8").read()]
            if any(thread for _, thread, _ in candidates):
                continue
            tags = [tag for _, _, tag in candidates if tag is not None]
            if not tags:
                faults.append("%s: the guard of local static %s of %s names no fork rule" %
                              (os.path.basename(library), variable, function))
            elif not all(tag in rows for tag in tags):
                faults.append("%s: local static %s of %s names fork rule '%s', which no "
                              "CForkRule makes" % (os.path.basename(library), variable,
                                                   function, tags[0]))
    return faults


def self_test(root):
    """Plants a lock without a rule, one with an unknown rule and a ruled one
    in a copy of the tree: exactly the first two must be reported."""
    scratch = tempfile.mkdtemp()
    try:
        copy = os.path.join(scratch, "src")
        shutil.copytree(root, copy)
        planted = os.path.join(copy, "platform", "planted_locks.cpp")
        with open(planted, "w", encoding="utf-8") as handle:
            handle.write(
                "namespace Kelu {\n"
                "namespace {\n"
                "CFastLock g_unruled;\n"
                "// fork rule: no such row\n"
                "pthread_mutex_t g_unknown = PTHREAD_MUTEX_INITIALIZER;\n"
                "// fork rule: spawn lock\n"
                "CFastLock g_ruled;\n"
                "struct Holder {\n"
                "  CFastLock member;\n"
                "};\n"
                "}  // namespace\n"
                "void F() {\n"
                "  static CFastLock local;\n"
                "  CFastLock automatic;\n"
                "}\n"
                "}  // namespace Kelu\n")
        faults = [f for f in check(copy) if "planted_locks" in f]
        expected = ["g_unruled", "g_unknown", "local"]
        reported = [name for name in expected if any(" %s " % name in f for f in faults)]
        if reported != expected or len(faults) != len(expected):
            print("check_fork_rules: self-test: expected %s reported, got:\n  %s" %
                  (expected, "\n  ".join(faults)), file=sys.stderr)
            return 1
        return 0
    finally:
        shutil.rmtree(scratch)


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        root = argv[2] if len(argv) > 2 else "utilitis/src"
        return self_test(root)
    root = argv[1] if len(argv) > 1 else "utilitis/src"
    library = argv[2] if len(argv) > 2 else None
    faults = check(root, library)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
