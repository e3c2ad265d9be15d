#!/usr/bin/env python3
"""Compiles, for the compiler's warnings only, every source of a build tree
that the build left without an object file.

A test round that builds only the programs it runs still checks the rest of
the tree with its compiler: each entry of BUILD/compile_commands.json whose
object file is missing runs once more with -fsyntax-only added, which reports
the same errors and warnings (with the tree's -Werror) but generates no code.
Prints what the compiler says and exits 1 when any source fails.

    scripts/check_unbuilt.py BUILD [JOBS]
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def unbuilt(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        output = entry.get("output")
        if output is None:
            args = shlex.split(entry["command"])
            output = args[args.index("-o") + 1] if "-o" in args else None
        if output is None:
            continue
        path = os.path.join(entry["directory"], output)
        if not os.path.exists(path):
            yield entry


def check(entry):
    args = shlex.split(entry["command"])
    # No object file and no dependency file: nothing is left behind that
    # could pass for a build.
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD"):
            continue
        kept.append(arg)
    kept.append("-fsyntax-only")
    done = subprocess.run(kept, cwd=entry["directory"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True)
    return entry["file"], done.returncode, done.stdout


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) == 3 else os.cpu_count() or 2
    entries = list(unbuilt(build))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, code, said in pool.map(check, entries):
            if said:
                print(said, end="")
            if code != 0:
                failed += 1
                print("check_unbuilt: %s failed" % source, file=sys.stderr)
    print("check_unbuilt: %d sources checked, %d failed" % (len(entries), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
