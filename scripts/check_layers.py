#!/usr/bin/env python3
"""Checks the includes between the library's components against the layer
table in utilitis/src/LAYERS.md.

Every '#include "..."' line under utilitis/src that names another component's
header must go to a lower layer or match a declared edge; nothing outside a
component may include its internal/ headers. Prints file:line for each
offending include and exits 1; exits 2 when the table itself is unusable.

    scripts/check_layers.py [source-root]     (default: utilitis/src)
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
        for word in rest.split():
            if word in ("from:", "to:"):
                key = word[:-1]
            elif key is None:
                fail_table("pattern before from:/to: in: " + line)
            else:
                limits[key].append(word)
        edges.append((source, target, limits["from"], limits["to"]))
    return layers, edges


def matches(path, patterns):
    return not patterns or any(fnmatch.fnmatchcase(path, p) for p in patterns)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "utilitis", "src")
    root = os.path.normpath(root)
    layers, edges = read_table(os.path.join(root, "LAYERS.md"))

    problems = []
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
                    if "/internal/" in target_path:
                        problems.append(where + "includes another component's internal "
                                        "header " + target_path)
                    elif target not in layers:
                        problems.append(where + "includes %s of '%s', which has no layer" %
                                        (target_path, target))
                    elif layers[target] < layers[source]:
                        continue
                    elif not any(s == source and t == target and matches(relative, f) and
                                 matches(target_path, to) for s, t, f, to in edges):
                        problems.append(where + "%s (layer %d) may not include %s (layer %d)" %
                                        (source, layers[source], target_path, layers[target]))
    for problem in problems:
        print(problem)
    if problems:
        print("check_layers: %d include(s) break the layer table in %s" %
              (len(problems), os.path.join(root, "LAYERS.md")), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
