#!/usr/bin/env python3
"""Checks that every process-wide lock of the library has its fork rule.

A process-wide lock is an object of static storage under utilitis/src (at
namespace scope, a function's local static, a class's static member, a
template's) that is a lock or holds one: a lock type of the library, the C
or the C++ library, however qualified or named again by typedef, using or a
macro (auto: the type its initialiser names); a pointer, array, or smart or
atomic pointer of one; or an object of a class or struct (named or not)
with such a member (a pointer to a lock too) or base, at any depth. Each
declarator that declares one must name its row of the fork rules
(platform/forkrules.h) in a comment on its line or, for the first, anywhere
in its declaration or in the comment lines just above it:

    // fork rule: spawn lock
    CLastingFastLock g_spawnLock;

and each name so given must be the name of a CForkRule made in the sources.
The sources are read as declarations in their scopes (comments, strings,
preprocessor lines, attributes and template heads aside), not line by line.
With the built library given, every guard of a function's local static that
it holds (the C++ run time's lock around the static's first use, which a
child forked while another thread passes it finds taken for good) must be a
thread_local one or likewise name a row, and every object of static
storage that it defines must be one whose declaration the reading
understood (a lock declared through a macro, say, cannot pass unread).

Prints file:line for each fault and exits 1.

    scripts/check_fork_rules.py [source-root [library]]
    scripts/check_fork_rules.py --self-test     plants faults in a scratch tree
"""
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The lock types: the library's own (matched by their last name, however
# qualified) and the C and C++ libraries' (matched as written, "std::" or
# "::std::" in front of the C++ ones).
KELU_LOCKS = {
    "CFastLock", "CLastingFastLock", "CFastSem", "CFastRWLock", "CMutex", "CRWLock", "TRWLock",
    "CSpinRWLock", "CSem", "CEvent", "CProcMutex", "CProcSem", "CProcEvent",
}
C_LOCKS = {
    "sem_t", "pthread_mutex_t", "pthread_rwlock_t", "pthread_spinlock_t", "pthread_once_t",
    "pthread_cond_t", "pthread_barrier_t",
}
STD_LOCKS = {
    "mutex", "recursive_mutex", "timed_mutex", "recursive_timed_mutex", "shared_timed_mutex",
    "shared_mutex", "once_flag", "condition_variable", "condition_variable_any", "atomic_flag",
}
TAG = re.compile(r"fork rule:\s*(.+?)\s*(?:\*/.*)?$")
ROW = re.compile(r"\bCForkRule\s+[\w:]+\s*\(\s*\"([^\"]+)\"", re.S)
FUNCTION_POINTER = re.compile(r"^[^()]*\(\s*\*\s*(\w+)\s*\)\s*\(")
QUALIFIED = re.compile(r"@?(?:::)?\w+(?:\s*::\s*\w+)*")
KEYWORDS = {
    "static", "const", "constexpr", "mutable", "inline", "volatile", "unsigned", "signed",
    "struct", "class", "union", "typename", "register", "auto", "extern",
}
BUILTIN = {"void", "int", "char", "bool", "long", "short", "float", "double", "size_t",
           "unsigned", "signed", "const", "auto", "wchar_t"}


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


def tag_between(lines, first, last):
    """The row named on lines first..last (0-based) or in the comment lines
    just above the first."""
    for index in range(first, last + 1):
        match = TAG.search(lines[index])
        if match:
            return match.group(1)
    return tag_of(lines, first)


def clean_text(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked, every offset and line break kept."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 1
                else:
                    out[j] = " "
                j += 1
            i = j
            continue
        line_start = c == "\n"
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if text[k] != "\n":
                    out[k] = " "
            i = j
            continue
        if c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()):
                i += 1  # a digit separator
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                out[k] = " "
            i = j + 1
            continue
        i += 1
    return "".join(out)


def drop_balanced(text, opener, closer, start):
    """The index just past the bracket that closes the one at start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == opener:
            depth += 1
        elif text[i] == closer:
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


@functools.lru_cache(maxsize=None)
def without_decorations(text):
    """The declaration without template heads, attributes and alignas."""
    while True:
        match = re.search(r"\btemplate\s*<|\[\[|\balignas\s*\(|\b__attribute__\s*\(", text)
        if not match:
            return text
        begin = match.start()
        if match.group(0).startswith("template"):
            end = drop_balanced(text, "<", ">", match.end() - 1)
        elif match.group(0) == "[[":
            end = text.find("]]", begin)
            end = len(text) if end < 0 else end + 2
        else:
            end = drop_balanced(text, "(", ")", match.end() - 1)
        text = text[:begin] + " " * (end - begin) + text[end:]


def at_depth_zero(text):
    """(index, character) of text outside (), <>, [] and {}."""
    depth = 0
    for i, c in enumerate(text):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth = max(0, depth - 1)
        elif depth == 0:
            yield i, c


def split_declarators(text):
    """The pieces of text between its commas at depth zero."""
    pieces, begin = [], 0
    for i, c in at_depth_zero(text):
        if c == ",":
            pieces.append((begin, text[begin:i]))
            begin = i + 1
    pieces.append((begin, text[begin:]))
    return pieces


def declarator_name(piece):
    """(offset, name, rest) of the declared name in a declarator: the last
    (qualified) name before its initialiser, or None."""
    end = len(piece)
    depth = 0
    for i, c in enumerate(piece):
        if c in "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0 and c in "=({[":
            end = i
            break
    pointer = FUNCTION_POINTER.match(piece)
    if pointer:
        return pointer.start(1), pointer.group(1), ""
    head = piece[:end]
    names = list(re.finditer(r"(?<![@\w])(?:\w+\s*(?:<[^;{}()]*?>)?\s*::\s*)*~?\w+", head))
    names = [m for m in names if m.group(0).split("::")[-1].strip() not in KEYWORDS]
    if not names:
        return None
    last = names[-1]
    return last.start(), re.sub(r"\s+", "", last.group(0)), piece[end:]


def looks_like_parameters(inside):
    inside = inside.strip()
    if inside in ("", "void"):
        return True
    first = inside.split(",")[0].strip()
    if re.match(r"^[\d\"'\-+]|^new\b|^nullptr\b|^true\b|^false\b|^&", first):
        return False
    words = re.findall(r"\w+", first)
    return (bool(words) and words[0] in BUILTIN) or "&" in first or "*" in first or \
        re.match(r"^(?:const\s+)?[\w:<>]+\s+\w+$", first) is not None


def type_names(text):
    """The qualified names in a type's text."""
    return [re.sub(r"\s+", "", m.group(0)) for m in QUALIFIED.finditer(text)]


class Types:
    """The lock types and the types that hold a lock (aliases and classes with
    a lock member), by name."""

    def __init__(self):
        self.holders = set()

    def is_lock(self, name):
        parts = name.lstrip(":").split("::")
        last = parts[-1]
        if last in KELU_LOCKS or last in self.holders:
            return True
        if len(parts) == 1 and last in C_LOCKS:
            return True
        return len(parts) == 2 and parts[0] == "std" and last in STD_LOCKS

    def in_type(self, text, bodies):
        """Whether the type's text names a lock or a holder of one (pointers,
        arrays and templates of them too)."""
        for name in type_names(text):
            if name.startswith("@body"):
                if bodies.get(int(name[5:]), False):
                    return True
            elif self.is_lock(name):
                return True
        return False


def statements(text):
    """(kind of scope, start, end, text, class id or None) of each
    statement; kinds: namespace, class, function. A class body is replaced by
    @body<id> in the text of the statement it is part of; bodies maps each id
    to the texts of its member statements."""
    scopes = []  # (outer kind, outer statement's start, header, class id)
    found = []
    bodies = {}
    classes = 0
    kind = "namespace"
    stmt_start, parts = 0, []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == ";":
            found.append((kind, stmt_start, i, "".join(parts), scopes[-1][3] if scopes and
                          kind == "class" else None))
            parts, stmt_start = [], i + 1
        elif c == "{":
            header = without_decorations("".join(parts))
            stripped = header.strip()
            if re.search(r"\bnamespace\b[\w\s:]*$", stripped) or re.search(r'\bextern\s+"\s*"\s*$',
                                                                            stripped):
                scopes.append((kind, stmt_start, None, None))
                kind = "namespace"
                parts, stmt_start = [], i + 1
            elif [m for m in re.finditer(r"\b(class|struct|union)\b", stripped)
                  if not re.search(r"\benum\s+$", stripped[:m.start()]) and
                  stripped[:m.start()].count("(") == stripped[:m.start()].count(")")] and \
                    not re.search(r"\)\s*(?:const\s*)?(?:override\s*)?(?:\w+\s*)*$", stripped):
                classes += 1
                scopes.append((kind, stmt_start, header, classes))
                bodies[classes] = []
                kind = "class"
                parts, stmt_start = [], i + 1
            elif stripped.count("(") > stripped.count(")") or stripped.endswith(","):
                # A braced list inside an argument list or another list.
                end = drop_balanced(text, "{", "}", i)
                parts.append(" " * (end - i))
                i = end
                continue
            elif re.search(r"(?:=|\w|>)\s*$", stripped) and \
                    not re.search(r"\b(?:else|do|try|enum|struct|class|union)\s*$", stripped) \
                    and not re.search(r"\benum\b", stripped) and \
                    not re.search(r"\)\s*(?:const|noexcept|override|final|mutable|"
                                  r"KL_\w+(?:\(.*\))?|->\s*[\w:<>]+|\s)*$", stripped) and \
                    (stripped.endswith("=") or len(re.findall(r"\w+", stripped)) >= 2):
                # A braced initialiser: part of the statement.
                end = drop_balanced(text, "{", "}", i)
                parts.append(" " * (end - i))
                i = end
                continue
            else:
                scopes.append((kind, stmt_start, header if kind != "function" else None, None))
                kind = "function"
                parts, stmt_start = [], i + 1
        elif c == "}":
            if scopes:
                outer_kind, outer_start, header, class_id = scopes.pop()
                if kind == "class" and class_id is not None:
                    # The statement goes on after the body: "} name;".
                    kind = outer_kind
                    parts = [header, " @body%d " % class_id]
                    stmt_start = outer_start
                else:
                    kind = outer_kind
                    parts, stmt_start = [], i + 1
            else:
                parts, stmt_start = [], i + 1
        else:
            parts.append(c)
        i += 1
    for k, start, end, stmt, class_id in found:
        if class_id is not None:
            bodies[class_id].append(stmt)
    return found, bodies


def parse(path):
    with open(path, encoding="utf-8") as handle:
        original = handle.read()
    text = clean_text(original)
    found, bodies = statements(text)
    return original, text, found, bodies


def learn_types(parsed, types):
    """Adds the aliases of lock types and the classes that hold a lock to
    types; true when it learnt anything."""
    learnt = False
    for original, text, found, bodies in parsed:
        holds = class_locks(bodies, types)
        # A macro that stands for a type: "#define NAME type".
        for match in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+(.+)$", original, re.M):
            if types.in_type(match.group(2), holds) and match.group(1) not in types.holders:
                types.holders.add(match.group(1))
                learnt = True
        for kind, start, end, stmt, class_id in found:
            decl = without_decorations(stmt).strip()
            match = re.match(r"^typedef\b(.*?)(\w+)\s*(?:\[[^\]]*\])?$", decl, re.S)
            alias = None
            if match and types.in_type(match.group(1), holds):
                alias = match.group(2)
            match = re.match(r"^using\s+(\w+)\s*=(.*)$", decl, re.S)
            if match and types.in_type(match.group(2), holds):
                alias = match.group(1)
            if alias and alias not in types.holders:
                types.holders.add(alias)
                learnt = True
        # Named classes whose members (or bases) hold a lock.
        for kind, start, end, stmt, class_id in found:
            for match in re.finditer(r"\b(?:class|struct|union)\s+(\w+)([^@]*)@body(\d+)", stmt):
                bases = match.group(2).partition(":")[2]
                if (holds.get(int(match.group(3))) or types.in_type(bases, {})) and \
                        match.group(1) not in types.holders:
                    types.holders.add(match.group(1))
                    learnt = True
    return learnt


def member_holds_lock(stmt, types, holds):
    """Whether a class's member statement declares a data member that is or
    holds a lock, or points at one (a reference, or a pointer to a function,
    excepted)."""
    decl = without_decorations(stmt).strip()
    if re.match(r"^(?:typedef|using|friend|enum)\b", decl) or re.search(r"\bstatic\b", decl):
        return False
    got = declarator_name(split_declarators(decl)[0][1])
    if got is None:
        return False
    type_text = decl[:got[0]]
    if got[2].lstrip().startswith("(") or "&" in type_text or FUNCTION_POINTER.match(decl):
        return False  # a member function, a reference, or a pointer to a function
    return types.in_type(type_text, holds)


def class_locks(bodies, types):
    """For each class body of a file: whether one of its objects holds a lock
    (a data member that is or holds one, owning smart pointers included,
    classes nested in it too)."""
    holds = {}
    for _ in range(4):  # nested bodies: a few rounds settle them
        for class_id, members in bodies.items():
            holds[class_id] = any(member_holds_lock(m, types, holds) for m in members)
    return holds


def declarations(path, types, parsed=None):
    """(line number, name, tag, thread_local, lock) of the declarations of
    objects of static storage in path; lock: whether the object is or holds a
    lock."""
    original, text, found, bodies = parsed if parsed else parse(path)
    lines = original.splitlines()
    holds = class_locks(bodies, types)
    result = []
    for kind, start, end, stmt, class_id in found:
        decl = without_decorations(stmt)
        words = set(re.findall(r"\w+", decl.split("=")[0]))
        if words & {"typedef", "using", "friend", "return", "extern", "static_assert",
                    "goto", "delete", "throw"}:
            continue
        stripped = decl.strip()
        if stripped.startswith("template") or \
                re.match(r"^(?:enum\s+)?(?:class|struct|union|enum)\s+[\w:]+\s*(?::\s*\w+\s*)?$",
                         stripped):
            continue  # an explicit instantiation, or a declaration of a class
        body = re.search(r"@body\d+", decl)
        if body and not re.search(r"\w", decl[body.end():]):
            continue  # a class's definition alone
        is_static = "static" in words or "thread_local" in words
        if kind == "function" and not is_static:
            continue
        if kind == "class" and not is_static:
            continue
        if "operator" in words:
            continue
        first_name = None
        type_text = None
        first_number, first_tag = 0, None
        for offset, piece in split_declarators(decl):
            got = declarator_name(piece)
            if got is None:
                break
            at, name, rest = got
            if body and offset + at < body.start():
                break
            if first_name is None:
                first_name = name
                type_text = piece[:at]
                if not type_text.strip():
                    break  # an expression, or a constructor
                if rest.lstrip().startswith("("):
                    inside_end = drop_balanced(rest, "(", ")", rest.index("("))
                    inside = rest[rest.index("(") + 1:inside_end - 1]
                    if looks_like_parameters(inside):
                        break  # a function
                own = type_text
            else:
                own = type_text + piece[:at]
            if re.search(r"\b(?:auto|decltype)\b", own):
                own += " " + rest  # the type is the initialiser's
            # A reference: the object is declared elsewhere.
            is_lock = types.in_type(own, holds) and not FUNCTION_POINTER.match(piece) and \
                not re.search(r"&", re.sub(r"<[^;]*>", "", own))
            number = text.count("\n", 0, start + offset + at) + 1
            # The first declarator's tag may stand anywhere from the
            # statement's first line to its name's; a later one's on its
            # name's line, or the first one's when they share it.
            if offset == 0:
                lead = len(stmt) - len(stmt.lstrip())
                first_line = text.count("\n", 0, start + lead)
                tag = tag_between(lines, first_line, number - 1)
                first_number, first_tag = number, tag
            else:
                tag = TAG.search(lines[number - 1])
                tag = tag.group(1) if tag else (first_tag if number == first_number else None)
            result.append((number, name, tag, "thread_local" in words, is_lock))
    return result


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


def static_objects(library):
    """The names of the objects of static storage that library defines (the
    C++ run time's and the compiler's own left out)."""
    try:
        output = subprocess.run(["nm", "--defined-only", library], check=True,
                                capture_output=True, text=True).stdout
        raw = []
        for line in output.splitlines():
            fields = line.split(" ", 2)
            if len(fields) == 3 and fields[1] in "bBdDuVv":
                # Without the suffix some compilers add to a local object's
                # name (".0"), which keeps it from being demangled.
                raw.append(re.sub(r"^(_Z\w+?)(?:\.\w+)+$", r"\1", fields[2]))
        names = subprocess.run(["c++filt"], input="\n".join(raw), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError) as error:
        print("check_fork_rules: cannot read %s: %s" % (library, error), file=sys.stderr)
        sys.exit(2)
    found = set()
    for name in names:
        # The compiler's own: tables, run-time type data, guards, and
        # objects it makes (".str", "switch.table.…", clang's "constinit").
        if re.match(r"vtable for|typeinfo|VTT for|construction vtable|guard variable|DW\.ref|"
                    r"_GLOBAL_|__|constinit$|[\w$]*\.", name):
            continue
        found.add(name)
    return found


def last_name(name):
    """The last component of a demangled name, without template arguments
    and parameter lists."""
    previous = None
    while previous != name:
        previous, name = name, re.sub(r"<[^<>]*>|\([^()]*\)", "", name)
    return name.split("::")[-1]


def check(root, library=None):
    faults = []
    rows = rows_of(root)
    tagged_statics = {}
    paths = list(source_files(root))
    parsed = {path: parse(path) for path in paths}
    types = Types()
    while learn_types(parsed.values(), types):
        pass
    seen = set()
    for path in paths:
        relative = os.path.relpath(path, root)
        for number, name, tag, is_thread, is_lock in declarations(path, types, parsed[path]):
            seen.add(name.split("::")[-1])
            if is_thread or not is_lock:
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
        # Every object the library defines must be one whose declaration the
        # reading above understood: a form it cannot read is a fault too.
        for name in sorted(static_objects(library)):
            if last_name(name) not in seen:
                faults.append("%s: static object %s: no declaration of it was understood" %
                              (os.path.basename(library), name))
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


# The planted forms of a process-wide lock, each in a file of its own: the
# name each must be reported under, and the file's text (inside namespace
# Kelu).
PLANTED = [
    ("namespace-scope lock", "g_plain", "CFastLock g_plain;\n"),
    ("function's local static", "local", "void F() {\n  static CFastLock local;\n}\n"),
    ("class's static member", "member",
     "class Holder {\n  static std::mutex member;\n};\n"),
    ("member of a static object", "g_slot",
     "struct PlantedSlot {\n  int count;\n  CFastLock lock;\n};\nPlantedSlot g_slot;\n"),
    ("member of a member of a static object", "g_outer",
     "struct PlantedInner {\n  std::mutex m;\n};\nstruct PlantedOuter {\n"
     "  PlantedInner inner[2];\n};\nstatic PlantedOuter g_outer;\n"),
    ("a class's static object with a lock", "s_table",
     "struct PlantedTable {\n  CRWLock lock;\n};\nvoid G() {\n"
     "  static PlantedTable s_table;\n}\n"),
    ("macro that names a lock type", "g_macroType",
     "#define PLANTED_LOCK_TYPE Kelu::CFastLock\nPLANTED_LOCK_TYPE g_macroType;\n"),
    ("typedef name", "g_typedefed", "typedef CFastLock PlantedLock;\nPlantedLock g_typedefed;\n"),
    ("using name", "g_aliased",
     "using PlantedMutex = std::recursive_mutex;\nstatic PlantedMutex g_aliased;\n"),
    ("qualified name", "g_qualified", "static Kelu::CFastLock g_qualified;\n"),
    ("name from the global namespace", "g_rooted", "::std::timed_mutex g_rooted;\n"),
    ("unique_ptr of a lock", "g_unique", "std::unique_ptr<std::mutex> g_unique;\n"),
    ("shared_ptr of a lock", "g_shared",
     "static std::shared_ptr<CFastLock> g_shared(new CFastLock());\n"),
    ("second declarator", "g_second", "static int g_count = 0, g_second_count;\n"
     "static CFastLock g_first,  // fork rule: spawn lock\n    g_second;\n"),
    ("declaration over two lines", "g_split", "static CFastLock\n    g_split;\n"),
    ("type and static on two lines", "g_split2", "static\nstd::shared_mutex g_split2;\n"),
    ("alignas", "g_aligned", "alignas(64) static CFastLock g_aligned;\n"),
    ("attribute", "g_attributed",
     "[[maybe_unused]] static pthread_mutex_t g_attributed = PTHREAD_MUTEX_INITIALIZER;\n"),
    ("GNU attribute", "g_gnu",
     "static CFastLock g_gnu __attribute__((aligned(64)));\n"),
    ("condition_variable_any", "g_cv", "std::condition_variable_any g_cv;\n"),
    ("atomic_flag spin lock", "g_spin", "std::atomic_flag g_spin = ATOMIC_FLAG_INIT;\n"),
    ("pointer to a heap lock", "g_heap", "CFastLock* g_heap = new CFastLock();\n"),
    ("atomic pointer to a heap lock", "g_published", "std::atomic<CMutex*> g_published;\n"),
    ("unnamed static struct", "g_unnamed",
     "static struct {\n  int n;\n  CFastLock lock;\n} g_unnamed;\n"),
    ("template's static member", "lock",
     "template <class T>\nstruct PlantedTemplate {\n  static CFastLock lock;\n};\n"),
    ("template's static member defined outside", "PlantedOut<T>::lock",
     "template <class T>\nstruct PlantedOut {\n  static CFastLock lock;  // fork rule: spawn lock\n"
     "};\ntemplate <class T>\nCFastLock PlantedOut<T>::lock;\n"),
    ("array of locks", "g_array", "CFastLock g_array[4];\n"),
    ("auto from the lock it is given", "g_made",
     "static auto g_made = std::make_unique<std::mutex>();\n"),
    ("static object pointing at a heap lock", "g_pointing",
     "struct PlantedPointing {\n  CFastLock* lock = new CFastLock();\n};\n"
     "PlantedPointing g_pointing;\n"),
    ("brace-initialised lock", "g_braced", "static CRWLock g_braced{};\n"),
    ("lock inside an unnamed namespace", "g_hidden",
     "namespace {\nCLastingFastLock g_hidden;\n}  // namespace\n"),
    ("unknown rule", "g_unknown",
     "// fork rule: no such row\npthread_mutex_t g_unknown = PTHREAD_MUTEX_INITIALIZER;\n"),
]

# Declarations that are no process-wide lock, or name a row: none may be
# reported.
PLANTED_CLEAN = (
    "// fork rule: spawn lock\n"
    "CFastLock g_ruled;\n"
    "static CFastLock g_ruledSameLine;  // fork rule: spawn lock\n"
    "struct PlantedClean {\n"
    "  CFastLock member;\n"
    "  CFastLock& Get();\n"
    "};\n"
    "void Work(CFastLock& lock, const std::mutex* m);\n"
    "CFastLock& GetLock() {\n"
    "  CFastLock automatic;\n"
    "  std::unique_ptr<CFastLock> owned(new CFastLock());\n"
    "  thread_local CFastLock perThread;\n"
    "  static CFastLock& alias = GetLock();\n"
    "  return automatic;\n"
    "}\n"
    "extern CFastLock g_declaredElsewhere;\n"
    "static thread_local std::mutex t_lock;\n"
    "typedef PlantedClean PlantedCleanAlias;\n"
    "CFastLock* FindLock(const char* name);\n"
    "static CFastLock* Pick(int which) { return nullptr; }\n"
    "struct PlantedCalls {\n  sem_t* (*open)(const char* name);\n};\n"
    "static PlantedCalls g_calls = {nullptr};\n"
    "static sem_t* (*g_open)(const char* name) = nullptr;\n"
    "static auto g_count = Count(g_ruled);\n"
)


def self_test(root):
    """Plants each form of a process-wide lock without a rule in a file of its
    own in a copy of the tree, and ruled or harmless declarations in another:
    each form must be reported, and nothing else."""
    scratch = tempfile.mkdtemp()
    try:
        copy = os.path.join(scratch, "src")
        shutil.copytree(root, copy)
        for index, (_, _, text) in enumerate(PLANTED):
            with open(os.path.join(copy, "platform", "planted_%02d.cpp" % index), "w",
                      encoding="utf-8") as handle:
                handle.write("namespace Kelu {\n" + text + "}  // namespace Kelu\n")
        with open(os.path.join(copy, "platform", "planted_clean.cpp"), "w",
                  encoding="utf-8") as handle:
            handle.write("namespace Kelu {\n" + PLANTED_CLEAN + "}  // namespace Kelu\n")
        faults = [f for f in check(copy) if "planted_" in f]
        failed = 0
        for index, (form, name, _) in enumerate(PLANTED):
            mine = [f for f in faults if "planted_%02d.cpp:" % index in f]
            if len(mine) != 1 or (" %s " % name) not in mine[0]:
                print("check_fork_rules: self-test: %s (%s) not reported alone: %s" %
                      (form, name, mine), file=sys.stderr)
                failed += 1
        for fault in faults:
            if "planted_clean.cpp:" in fault:
                print("check_fork_rules: self-test: reported: %s" % fault, file=sys.stderr)
                failed += 1
        failed += self_test_unread(scratch)
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch)


def self_test_unread(scratch):
    """A lock declared through a macro, which reading cannot find: the
    object the compiler made of it must be reported (in a tree of that one
    file)."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        print("check_fork_rules: self-test: no compiler; the unread form is not tried",
              file=sys.stderr)
        return 0
    copy = os.path.join(scratch, "unread")
    os.makedirs(copy)
    source = os.path.join(copy, "planted_macro.cpp")
    with open(source, "w", encoding="utf-8") as handle:
        handle.write("namespace Kelu {\n"
                     "struct PlantedMacroLock {\n  int word;\n};\n"
                     "#define KELU_PLANTED_LOCK(name) PlantedMacroLock name\n"
                     "KELU_PLANTED_LOCK(g_viaMacro);\n"
                     "}  // namespace Kelu\n")
    library = os.path.join(scratch, "planted_macro.o")
    if subprocess.run([compiler, "-c", "-o", library, source]).returncode != 0:
        print("check_fork_rules: self-test: cannot compile %s" % source, file=sys.stderr)
        return 1
    faults = [f for f in check(copy, library) if "g_viaMacro" in f]
    if len(faults) != 1 or "no declaration of it was understood" not in faults[0]:
        print("check_fork_rules: self-test: the unread object g_viaMacro not reported: %s" % faults,
              file=sys.stderr)
        return 1
    return 0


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
