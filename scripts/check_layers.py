#!/usr/bin/env python3
"""Checks the includes between the library's components against the layer
table in utilitis/src/LAYERS.md.

Every '#include "..."' line under utilitis/src that names another component's
header must go to a lower layer or match a declared edge; nothing outside a
component may include its internal/ headers; and a declared edge a -> b that
does not say 'cycle' is one-way: b may not reach a through any chain of
includes. Prints file:line for each offending include (with the chain that
closes a one-way edge) and exits 1; exits 2 when the table itself is
unusable.

    scripts/check_layers.py [source-root]     (default: utilitis/src)
    scripts/check_layers.py --self-test       plants faults in a scratch tree
"""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def fail_table(message):
    print("check_layers: LAYERS.md: " + message, file=sys.stderr)
    sys.exit(2)


def fenced_block(text, name):
    match = re.search(r"^```" + name + r"\s*\n(.*?)^```", text, re.S | re.M)
    if not match:
        fail_table("no ```%s block" % name)
    lines = []
    for line in match.group(1).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def read_table(path):
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    layers = {}
    for line in fenced_block(text, "layers"):
        words = line.split()
        if len(words) < 2 or not words[0].isdigit():
            fail_table("bad layer line: " + line)
        for component in words[1:]:
            if component in layers:
                fail_table("component listed twice: " + component)
            layers[component] = int(words[0])
    edges = []
    for line in fenced_block(text, "edges"):
        match = re.match(r"(\S+)\s*->\s*(\S+)\s*(.*)$", line)
        if not match:
            fail_table("bad edge line: " + line)
        source, target, rest = match.groups()
        for component in (source, target):
            if component not in layers:
                fail_table("edge names an unknown component: " + line)
        limits = {"from": [], "to": []}
        key = None
        cycle = False
        for word in rest.split():
            if word in ("from:", "to:"):
                key = word[:-1]
            elif key is None and word == "cycle":
                cycle = True
            elif key is None:
                fail_table("pattern before from:/to: in: " + line)
            else:
                limits[key].append(word)
        edges.append((source, target, limits["from"], limits["to"], cycle))
    return layers, edges


def matches(path, patterns):
    return not patterns or any(fnmatch.fnmatchcase(path, p) for p in patterns)


def chain(graph, start, goal):
    """The shortest chain of includes from component start to goal, as a list
    of (component, 'file:line') steps, each the include that reaches the
    component; None when there is none."""
    came = {start: None}
    queue = [start]
    for component in queue:
        for target, where in sorted(graph.get(component, {}).items()):
            if target in came:
                continue
            came[target] = (component, where)
            if target == goal:
                steps = []
                while came[target] is not None:
                    steps.append((target, came[target][1]))
                    target = came[target][0]
                return list(reversed(steps))
            queue.append(target)
    return None


def check(root, table):
    """The offending includes under root, as 'file:line: reason' lines."""
    layers, edges = read_table(table)
    problems = []
    # Every include between two components (the first of each pair, in
    # walk order), and the first include that uses each one-way edge.
    graph = {}
    one_way = {}
    for directory, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            parts = relative.split(os.sep)
            if len(parts) == 1:
                continue  # The umbrella header and its unit stand above every layer.
            source = parts[0]
            if source not in layers:
                problems.append("%s:1: component '%s' has no layer in LAYERS.md" %
                                (relative, source))
                continue
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target_path = match.group(1)
                    target = target_path.split("/", 1)[0]
                    if "/" not in target_path or target == source:
                        continue
                    where = "%s:%d: " % (relative, number)
                    graph.setdefault(source, {}).setdefault(target, where[:-2])
                    if "/internal/" in target_path:
                        problems.append(where + "includes another component's internal "
                                        "header " + target_path)
                    elif target not in layers:
                        problems.append(where + "includes %s of '%s', which has no layer" %
                                        (target_path, target))
                    elif layers[target] < layers[source]:
                        continue
                    else:
                        allowing = [e for e in edges if e[0] == source and e[1] == target and
                                    matches(relative, e[2]) and matches(target_path, e[3])]
                        if not allowing:
                            problems.append(where + "%s (layer %d) may not include %s (layer %d)"
                                            % (source, layers[source], target_path,
                                               layers[target]))
                        elif not any(e[4] for e in allowing):
                            one_way.setdefault((source, target), where)
    for (source, target), where in sorted(one_way.items(), key=lambda item: item[1]):
        back = chain(graph, target, source)
        if back is not None:
            problems.append(where + "%s -> %s is one-way, but %s reaches %s: %s" %
                            (source, target, target, source,
                             ", ".join("%s -> %s" % (at, component) for component, at in back)))
    return problems


# A tree with one file per kind of edge, checked against the real table: the
# allowed ones must pass and each planted fault must be reported.
SELF_TEST_FILES = {
    "string/upward.cpp": '#include "log/log.h"\n',
    "file/internal/links.cpp": '#include "dir/dir.h"\n#include "log/modulelog.h"\n',
    "file/outside_links.cpp": '#include "string/stringex.h"\n#include "dir/dir.h"\n',
    "dir/peeks.cpp": '#include "file/internal/fileerr.h"\n',
    "platform/lock.h": '#include "sync/fastlock.h"\n#include "sync/sem.h"\n',
    "log/down.cpp": '#include "file/sysfile.h"\n#include "TextConv/sysconv.h"\n',
    "nowhere/x.cpp": '#include "string/stringex.h"\n',
    # A one-way edge that downward includes close into a cycle.
    "process/internal/links.cpp": '#include "cmdline/cmdline.h"\n',
    "cmdline/expand.cpp": '#include "envMgr/envmgr.h"\n',
    "envMgr/store.cpp": '#include "registry/registry.h"\n',
    "registry/identity.cpp": '#include "string/stringex.h"\n#include "process/procread.h"\n',
}
SELF_TEST_EXPECTED = [
    "dir/peeks.cpp:1: includes another component's internal header file/internal/fileerr.h",
    "file/outside_links.cpp:2: file (layer {file}) may not include dir/dir.h (layer {dir})",
    "nowhere/x.cpp:1: component 'nowhere' has no layer in LAYERS.md",
    "platform/lock.h:2: platform (layer {platform}) may not include sync/sem.h (layer {sync})",
    "string/upward.cpp:1: string (layer {string}) may not include log/log.h (layer {log})",
    "process/internal/links.cpp:1: process -> cmdline is one-way, but cmdline reaches process: "
    "cmdline/expand.cpp:1 -> envMgr, envMgr/store.cpp:1 -> registry, "
    "registry/identity.cpp:2 -> process",
]


def self_test(table):
    import tempfile
    layers, _ = read_table(table)
    with tempfile.TemporaryDirectory() as root:
        for relative, text in SELF_TEST_FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w", encoding="utf-8") as handle:
                handle.write(text)
        got = check(root, table)
    expected = [line.format(**layers) for line in SELF_TEST_EXPECTED]
    if got != expected:
        print("check_layers self-test: expected\n  " + "\n  ".join(expected) +
              "\ngot\n  " + "\n  ".join(got), file=sys.stderr)
        return 1
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    arguments = sys.argv[1:]
    testing = "--self-test" in arguments
    arguments = [a for a in arguments if a != "--self-test"]
    root = arguments[0] if arguments else os.path.join(here, "..", "utilitis", "src")
    root = os.path.normpath(root)
    table = os.path.join(root, "LAYERS.md")
    if testing:
        return self_test(table)
    problems = check(root, table)
    for problem in problems:
        print(problem)
    if problems:
        print("check_layers: %d include(s) break the layer table in %s" %
              (len(problems), table), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
