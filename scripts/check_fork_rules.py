#!/usr/bin/env python3
"""Checks that every process-wide lock of the library has its fork rule.

A process-wide lock is an object of static storage under utilitis/src (at
namespace scope, a function's local static, a class's static member, a
template's) that is a lock or holds one: a lock type of the library, the C
or the C++ library (the threads library's types under the C++ library's
names, __gthread_mutex_t and the like, too), however qualified or named
again by typedef, using or a macro (auto: the type its initialiser names,
or the result of the function it calls; decltype: likewise, the result of
the function it names); a pointer, array, or smart or atomic pointer of
one; or an object of a class or struct (named or not) with such a member (a
pointer to a lock too) or base, at any depth. An object whose type is a
template parameter (of a variable template, of the class template it is a
static member of, of the function template it is a local static of) is
one where the sources name that template with a lock among its arguments
(g<std::mutex>, PlantedBox<CFastLock>::value). A buffer a lock is placed in
is one too: an object of static storage named in the place of a placement
new of a lock type or of a holder of one ("new (g_bytes) CFastLock()",
"new (&g_slot.node) REG_NODE()": the names in the parentheses, members
after "." or "->" aside), declared in the file that places it or, outside
a function, in any file. (A place reached through a pointer the buffer's
address went into first is not followed: name the buffer there.) Each
declarator that declares one must name its row of the fork rules
(platform/forkrules.h) in a comment on its line or, for the first, anywhere
in its declaration or in the comment lines just above it:

    // fork rule: spawn lock
    CLastingFastLock g_spawnLock;

and each name so given must be the name of a CForkRule made in the sources.
The sources are read as declarations in their scopes (comments, strings,
preprocessor lines, attributes and template heads aside), not line by line.
With the built library given, its objects are matched to the reading's
declarations by their whole names (namespaces, classes and, for a local
static, its function, template arguments and parameter lists aside): every
guard of a function's local static that it holds (the C++ run time's lock
around the static's first use, which a child forked while another thread
passes it finds taken for good) must be a thread_local one or likewise
name a row; every object of static storage that it defines must be one
whose declaration the reading understood (a lock declared through a macro,
say, cannot pass unread, nor as another declaration of the same last
name); and an instance of a template whose parameter is the object's type
must name a row where its template arguments name a lock, however the
reading missed the instantiation.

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
    # The C++ library's names of the threads library's locks.
    "__gthread_mutex_t", "__gthread_recursive_mutex_t", "__gthread_once_t", "__gthread_cond_t",
}
STD_LOCKS = {
    "mutex", "recursive_mutex", "timed_mutex", "recursive_timed_mutex", "shared_timed_mutex",
    "shared_mutex", "once_flag", "condition_variable", "condition_variable_any", "atomic_flag",
    "__mutex_base", "__recursive_mutex_base",
}
GNU_LOCKS = {"__mutex", "__recursive_mutex"}  # __gnu_cxx::
TAG = re.compile(r"fork rule:\s*(.+?)\s*(?:\*/.*)?$")
ROW = re.compile(r"\bCForkRule\s+[\w:]+\s*\(\s*\"([^\"]+)\"", re.S)
FUNCTION_POINTER = re.compile(r"^[^()]*\(\s*\*\s*(\w+)\s*\)\s*\(")
QUALIFIED = re.compile(r"@?(?:::)?\w+(?:\s*::\s*\w+)*")
KEYWORDS = {
    "static", "const", "constexpr", "mutable", "inline", "volatile", "unsigned", "signed",
    "struct", "class", "union", "typename", "register", "auto", "extern", "decltype",
}
BUILTIN = {"void", "int", "char", "bool", "long", "short", "float", "double", "size_t",
           "unsigned", "signed", "const", "auto", "wchar_t"}


def source_files(root):
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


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


# What clean_text blanks: preprocessor lines (with their continuations),
# comments, and the contents of string and character literals (a quote after
# a letter or digit is a digit separator).
BLANKED = re.compile(r"""(?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)|(?P<line>//[^\n]*)|"""
                     r"""(?P<block>/\*.*?(?:\*/|\Z))|"""
                     r"""(?P<quoted>"(?:\\.|[^"\\\n])*(?P<end>")?|"""
                     r"""(?<![^\W_])'(?:\\.|[^'\\\n])*(?P<end2>')?)""",
                     re.M | re.S)


def clean_text(text):
    """The text with comments, string and character literals and preprocessor
    lines blanked, every offset and line break kept."""
    out, done = [], 0
    for match in BLANKED.finditer(text):
        out.append(text[done:match.start()])
        found = match.group(0)
        kind = match.lastgroup
        if kind == "pp":
            out.append(re.sub(r"\\\n|[^\n]", lambda m: m.group(0) if len(m.group(0)) > 1
                              else " ", found))
        elif kind == "quoted":
            quote = found[0]
            closed = match.group("end") is not None or match.group("end2") is not None
            inside = found[1:-1] if closed else found[1:]
            out.append(quote + re.sub(r"[^\n]", " ", inside) + (quote if closed else ""))
        else:
            out.append(re.sub(r"[^\n]", " ", found))
        done = match.end()
    out.append(text[done:])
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
    if "," not in text:
        return [(0, text)]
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
    i = 0
    while i < len(piece):
        c = piece[i]
        if c in "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and re.search(r"\b(?:decltype|__typeof__|typeof)\s*$", piece[:i]):
            i = drop_balanced(piece, "(", ")", i)  # part of the type
            continue
        elif depth == 0 and c in "=({[":
            end = i
            break
        i += 1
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
        self.functions = set()  # the functions that return a lock, by last name

    def is_lock(self, name):
        parts = name.lstrip(":").split("::")
        last = parts[-1]
        if last in KELU_LOCKS or last in self.holders:
            return True
        if len(parts) == 1 and last in C_LOCKS:
            return True
        return len(parts) == 2 and (parts[0] == "std" and last in STD_LOCKS or
                                    parts[0] == "__gnu_cxx" and last in GNU_LOCKS)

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


class Stmt:
    """A statement: the kind of its scope (namespace, class, function), its
    offsets and text, the id of the class body it is a member of, and where
    it stands: the names of its scopes (path), the template parameters of
    the templates around it (params), the names of those templates
    (templates), and whether it stands in an extern "C" block."""
    __slots__ = ("kind", "start", "end", "text", "class_id", "path", "params", "templates",
                 "extern_c")

    def __init__(self, kind, start, end, text, class_id, where):
        self.kind, self.start, self.end, self.text, self.class_id = kind, start, end, text, class_id
        self.path, self.params, self.templates, self.extern_c = where


def template_params(raw):
    """The names of the type parameters of the template heads in raw."""
    names = set()
    for match in re.finditer(r"\btemplate\s*<", raw):
        end = drop_balanced(raw, "<", ">", match.end() - 1)
        for _, piece in split_declarators(raw[match.end():end - 1]):
            found = re.match(r"\s*(?:class|typename)\s*(?:\.\.\.\s*)?(\w+)", piece)
            if found:
                names.add(found.group(1))
    return names


def name_key(name):
    """The components of a whole name (as written, or as demangled) without
    template arguments, parameter lists, ABI tags, a return type in front and
    the parts of a lambda's name: the form in which the reading's
    declarations and the library's objects are compared."""
    name = name.replace("(anonymous namespace)", "@anon").replace("->", " ")
    name = re.sub(r"\boperator\s*(?:\(\)|\[\]|[^\w\s(]+|\w+)", "operator@", name)
    name = re.sub(r"\[abi:\w+\]", "", name)
    previous = None
    while previous != name:
        previous, name = name, re.sub(r"<[^<>]*>|\([^()]*\)", "", name)
    parts, lambda_call = [], False
    for part in name.split("::"):
        part = re.sub(r"(?:\s+(?:const|volatile)|\s*&+)+\s*$", "", part).strip()
        if part.startswith("{lambda"):
            lambda_call = True
            continue
        if lambda_call and part == "operator@":
            lambda_call = False
            continue
        if not parts and " " in part:
            part = part.split()[-1]  # a return type
        if part:
            parts.append(part)
    return tuple(parts)


def function_name(header):
    """The components of the name of the function a definition's header
    defines, or None."""
    text = header.replace("->", "  ")
    text = re.sub(r"\boperator\s*(?:\(\)|\[\]|[^\w\s(]+)", "operator@", text)
    i = 0
    while True:
        i = text.find("(", i)
        if i < 0:
            return None
        before = text[:i]
        if re.search(r"\b(?:decltype|__typeof__|typeof|sizeof|alignof|noexcept)\s*$", before):
            i = drop_balanced(text, "(", ")", i)
            continue
        previous = None
        while previous != before:
            previous, before = before, re.sub(r"<[^<>]*>", "", before)
        match = re.search(r"((?:\w+\s*::\s*)*~?\w+@?)\s*$", before)
        if not match or match.group(1) in KEYWORDS or match.group(1) in ("if", "for", "while",
                                                                             "switch", "catch"):
            return None
        return name_key(match.group(1))


def statements(text):
    """The statements (Stmt) of text, and the bodies of its classes: a class
    body is replaced by @body<id> in the text of the statement it is part
    of; bodies maps each id to the texts of its member statements. Also the
    headers of the functions defined at namespace or class scope, each with
    the path of its scope."""
    scopes = []  # (outer kind, outer statement's start, header, class id, outer where)
    found = []
    bodies = {}
    functions = []
    classes = 0
    kind = "namespace"
    where = ((), frozenset(), (), False)  # path, params, templates, extern_c
    stmt_start, parts = 0, []
    special = re.compile(r"[;{}]")
    n = len(text)
    done = 0  # text[done:i] is yet to be added to parts
    while True:
        match = special.search(text, done)
        if not match:
            break
        i = match.start()
        c = text[i]
        parts.append(text[done:i])
        done = i + 1
        if c == ";":
            found.append(Stmt(kind, stmt_start, i, "".join(parts), scopes[-1][3] if scopes and
                              kind == "class" else None, where))
            parts, stmt_start = [], i + 1
        elif c == "{":
            raw = "".join(parts)
            header = without_decorations(raw)
            stripped = header.strip()
            path, params, templates, extern_c = where
            if re.search(r"\bnamespace\b[\w\s:]*$", stripped) or re.search(r'\bextern\s+"\s*"\s*$',
                                                                            stripped):
                scopes.append((kind, stmt_start, None, None, where))
                named = re.search(r"\bnamespace\s+([\w\s:]*?)\s*$", stripped)
                if stripped.startswith("extern"):
                    extern_c = True
                else:
                    path += tuple(p.strip() for p in named.group(1).split("::")) if named \
                        else ("@anon",)
                where = (path, params, templates, extern_c)
                kind = "namespace"
                parts, stmt_start = [], i + 1
            elif [m for m in re.finditer(r"\b(class|struct|union)\b", stripped)
                  if not re.search(r"\benum\s+$", stripped[:m.start()]) and
                  stripped[:m.start()].count("(") == stripped[:m.start()].count(")")] and \
                    not re.search(r"\)\s*(?:const\s*)?(?:override\s*)?(?:\w+\s*)*$", stripped):
                classes += 1
                scopes.append((kind, stmt_start, header, classes, where))
                bodies[classes] = []
                named = re.search(r"\b(?:class|struct|union)\s+((?:\w+\s+)*?)(\w+)\s*(?:<.*?>)?\s*"
                                  r"(?:final\s*)?(?::[^:].*)?$", stripped, re.S)
                name = named.group(2) if named and named.group(2) != "final" else "@unnamed"
                own = template_params(raw)
                where = (path + (name,), params | own, templates + ((name,) if own else ()),
                         extern_c)
                kind = "class"
                parts, stmt_start = [], i + 1
            elif stripped.count("(") > stripped.count(")") or stripped.endswith(","):
                # A braced list inside an argument list or another list.
                end = drop_balanced(text, "{", "}", i)
                parts.append(" " * (end - i))
                done = end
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
                done = end
                continue
            else:
                scopes.append((kind, stmt_start, header if kind != "function" else None, None,
                               where))
                if kind != "function":
                    # A function's body; blocks inside it keep its name.
                    name = function_name(header) if not re.search(r"\benum\b", stripped) \
                        else None
                    if name:
                        functions.append((header, path))
                        own = template_params(raw)
                        where = (path + name, params | own, templates + (name[-1:] if own else ()),
                                 extern_c)
                kind = "function"
                parts, stmt_start = [], i + 1
        elif c == "}":
            if scopes:
                outer_kind, outer_start, header, class_id, where = scopes.pop()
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
    for stmt in found:
        if stmt.class_id is not None:
            bodies[stmt.class_id].append(stmt.text)
    return found, bodies, functions


class Parsed:
    """What the reading takes from one file: its text as written and
    cleaned, its statements (statements()), and what learn_types() weighs in
    each round: the macros, aliases, named classes (name, bases, body id),
    the type of each data member of each class body, and the functions with
    their result types."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as handle:
            self.original = handle.read()
        self.text = clean_text(self.original)
        self.found, self.bodies, headers = statements(self.text)
        self.defines = re.findall(r"^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]+(.+)$", self.original,
                                  re.M)
        self.aliases, self.classes, self.returns = [], [], []
        for stmt in self.found:
            decl = without_decorations(stmt.text).strip()
            match = re.match(r"^typedef\b(.*?)(\w+)\s*(?:\[[^\]]*\])?$", decl, re.S)
            if match:
                self.aliases.append((match.group(2), match.group(1)))
            match = re.match(r"^using\s+(\w+)\s*=(.*)$", decl, re.S)
            if match:
                self.aliases.append((match.group(1), match.group(2)))
            for match in re.finditer(r"\b(?:class|struct|union)\s+(\w+)([^@]*)@body(\d+)",
                                     stmt.text):
                self.classes.append((match.group(1), match.group(2).partition(":")[2],
                                     int(match.group(3))))
            if stmt.kind != "function" and not re.match(r"^(?:typedef|using|friend)\b", decl):
                self.add_function(decl)
        for header, _ in headers:
            self.add_function(header.strip())
        self.members = {class_id: [t for t in (member_type(m) for m in members) if t]
                        for class_id, members in self.bodies.items()}

    def add_function(self, decl):
        """Notes the result type of the function decl declares, if it is
        one returning a value (a reference's is no object)."""
        got = declarator_name(split_declarators(decl)[0][1])
        if got is None or not got[2].lstrip().startswith("("):
            return
        rest = got[2]
        inside = rest[rest.index("(") + 1:drop_balanced(rest, "(", ")", rest.index("(")) - 1]
        type_text = decl[:got[0]]
        if type_text.strip() and "&" not in type_text and looks_like_parameters(inside):
            self.returns.append((got[1].split("::")[-1], type_text))


def parse(path):
    return Parsed(path)


def learn_types(parsed, types):
    """Adds the aliases of lock types, the classes that hold a lock and the
    functions that return one (or a pointer to one) to types; true when it
    learnt anything."""
    learnt = False
    for info in parsed:
        holds = class_locks(info.members, types)
        # A macro that stands for a type: "#define NAME type".
        for name, type_text in info.defines + info.aliases:
            if name not in types.holders and types.in_type(type_text, holds):
                types.holders.add(name)
                learnt = True
        # Named classes whose members (or bases) hold a lock.
        for name, bases, class_id in info.classes:
            if name not in types.holders and (holds.get(class_id) or types.in_type(bases, {})):
                types.holders.add(name)
                learnt = True
        for name, type_text in info.returns:
            if name not in types.functions and types.in_type(type_text, holds):
                types.functions.add(name)
                learnt = True
    return learnt


def member_type(stmt):
    """The type of the data member a class's member statement declares, or
    None where it declares none (a static member, a member function, a
    reference, or a pointer to a function)."""
    decl = without_decorations(stmt).strip()
    if re.match(r"^(?:typedef|using|friend|enum)\b", decl) or re.search(r"\bstatic\b", decl):
        return None
    got = declarator_name(split_declarators(decl)[0][1])
    if got is None:
        return None
    type_text = decl[:got[0]]
    if got[2].lstrip().startswith("(") or "&" in type_text or FUNCTION_POINTER.match(decl):
        return None
    return type_text


def class_locks(members, types):
    """For each class body of a file (members: its data members' types):
    whether one of its objects holds a lock (a data member that is or holds
    one, owning smart pointers included, classes nested in it too)."""
    holds = {}
    for _ in range(4):  # nested bodies: a few rounds settle them
        for class_id, type_texts in members.items():
            holds[class_id] = any(types.in_type(t, holds) for t in type_texts)
    return holds


class Decl:
    """A declaration of an object of static storage: its line, name (as
    written), fork rule tag, whether it is thread_local and whether it is or
    holds a lock; key: its whole name (name_key); templates: the templates
    (variable, class or function) whose instantiation with a lock makes it
    one, its type being a parameter of theirs."""
    __slots__ = ("number", "name", "tag", "thread", "lock", "key", "templates")

    def __init__(self, number, name, tag, thread, lock, key, templates):
        self.number, self.name, self.tag, self.thread, self.lock = number, name, tag, thread, lock
        self.key, self.templates = key, templates


def result_is_lock(expression, types):
    """Whether expression (a decltype's or an initialiser's) is a call of a
    function that returns a lock."""
    match = re.match(r"\s*(?:=\s*)?[({]?\s*(?:::)?((?:\w+\s*(?:<[^;()]*>)?\s*::\s*)*\w+)\s*"
                     r"(?:<[^;()]*>)?\s*\(", expression)
    return bool(match) and match.group(1).split("::")[-1].strip() in types.functions


def declarations(path, types, parsed=None, placed=frozenset(), placed_anywhere=frozenset()):
    """The declarations (Decl) of objects of static storage in path; placed:
    the names of the objects that a lock is placed in by new in path,
    placed_anywhere: in any file (a function's local static is not one of
    those)."""
    info = parsed if parsed else parse(path)
    original, text = info.original, info.text
    lines = original.splitlines()
    holds = class_locks(info.members, types)
    result = []
    for stmt_info in info.found:
        kind, start, stmt = stmt_info.kind, stmt_info.start, stmt_info.text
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
        own_params = template_params(stmt) if "template" in stmt else set()
        params = stmt_info.params | own_params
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
            result_lock = False
            if re.search(r"\b(?:auto|decltype)\b", own):
                # The type is the initialiser's, or the decltype's operand's.
                result_lock = any(result_is_lock(own[m.end():], types) for m in
                                  re.finditer(r"\bdecltype\s*\(", own)) or \
                    (re.search(r"\bauto\b", own) is not None and result_is_lock(rest, types))
                own += " " + rest
            # A reference: the object is declared elsewhere.
            is_reference = re.search(r"&", re.sub(r"<[^;]*>", "", own)) is not None
            is_lock = (types.in_type(own, holds) or result_lock) and \
                not FUNCTION_POINTER.match(piece) and not is_reference
            if not is_reference and (name.split("::")[-1] in placed or (
                    kind != "function" and name.split("::")[-1] in placed_anywhere)):
                is_lock = True
            templates = ()
            if params and not is_reference and \
                    set(re.findall(r"\w+", re.sub(r"\bdecltype\s*\(.*", "", own))) & params:
                # A template head of its own: a variable template's, or that
                # of the class template whose member it defines.
                templates = stmt_info.templates + (name_key(name)[-2:] if own_params else ())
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
            key = name_key(name)
            if not (stmt_info.extern_c and kind == "namespace"):
                key = stmt_info.path + key
            result.append(Decl(number, name, tag, "thread_local" in words, is_lock,
                               "::".join(key), templates))
    return result


def placements(info, types):
    """The names of the objects that a lock (or a holder of one) is placed in
    by new: every name in a placement new's place, save members (after "."
    or "->") and functions."""
    names = set()
    for match in re.finditer(r"(?<![\w.>])(?:::\s*)?new\s*\(", info.text):
        end = drop_balanced(info.text, "(", ")", match.end() - 1)
        placed_type = re.match(r"\s*((?:::)?[\w:]+(?:\s*<[^;(){}]*>)?)", info.text[end:])
        if not placed_type or not types.in_type(placed_type.group(1), {}):
            continue
        place = info.text[match.end():end - 1]
        for name in re.finditer(r"(?<![\w.>])(?<!->)(\w+)\b(?!\s*[(<])(?!\s*::)", place):
            if not re.match(r"\d|(?:sizeof|alignof|void|char|const|std|nothrow)$",
                            name.group(1)):
                names.add(name.group(1))
    return names


def template_uses(parsed, types, names):
    """Those of names (templates) used anywhere with a template argument
    that is or holds a lock."""
    if not names:
        return set()
    pattern = re.compile(r"(?<![\w.])(?:\w+\s*::\s*)*(%s)\s*<" %
                         "|".join(sorted(map(re.escape, names))))
    used = set()
    for info in parsed:
        for match in pattern.finditer(info.text):
            end = drop_balanced(info.text, "<", ">", match.end() - 1)
            if types.in_type(info.text[match.end():end - 1], {}):
                used.add(match.group(1))
    return used


def library_objects(library):
    """The demangled names of the objects of static storage that library
    defines (the C++ run time's and the compiler's own left out), and those
    of the local statics whose first use a guard of the library guards."""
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
    objects, guarded = set(), set()
    for name in names:
        if name.startswith("guard variable for "):
            guarded.add(name[len("guard variable for "):])
        # The compiler's own: tables, run-time type data, guards, and
        # objects it makes (".str", "switch.table.…", clang's "constinit").
        elif not re.match(r"vtable for|typeinfo|VTT for|construction vtable|DW\.ref|"
                          r"_GLOBAL_|__|constinit$|[\w$]*\.|TLS |thread-local ", name):
            objects.add(name)
    return objects, guarded


def template_arguments(name):
    """The text of the template arguments in a demangled name."""
    depth, kept = 0, []
    for c in name.replace("(anonymous namespace)", "@anon"):
        if c == "<":
            depth += 1
            kept.append(" ")
        elif c == ">":
            depth = max(0, depth - 1)
            kept.append(" ")
        elif depth:
            kept.append(c)
    return "".join(kept)


def check(root, library=None):
    faults = []
    paths = list(source_files(root))
    parsed = {path: parse(path) for path in paths}
    rows = set()
    for info in parsed.values():
        rows.update(ROW.findall(info.original))
    types = Types()
    while learn_types(parsed.values(), types):
        pass
    # A buffer a lock is placed in: a static of the file that places it, or
    # one at namespace or class scope anywhere.
    placed = {path: placements(info, types) for path, info in parsed.items()}
    placed_anywhere = set().union(*placed.values()) if placed else set()
    found = {}
    for path in paths:
        found[path] = declarations(path, types, parsed[path], placed[path], placed_anywhere)
    # The templates instantiated with a lock make their parametric objects
    # locks.
    used = template_uses(parsed.values(), types,
                         {t for decls in found.values() for d in decls for t in d.templates})
    by_key = {}
    for path in paths:
        relative = os.path.relpath(path, root)
        for decl in found[path]:
            by_key.setdefault(decl.key, []).append(decl)
            if set(decl.templates) & used:
                decl.lock = True
            if decl.thread or not decl.lock:
                continue
            if decl.tag is None:
                faults.append("%s:%d: process-wide lock %s names no fork rule" %
                              (relative, decl.number, decl.name))
            elif decl.tag not in rows:
                faults.append("%s:%d: lock %s names fork rule '%s', which no CForkRule makes" %
                              (relative, decl.number, decl.name, decl.tag))
    if library is not None:
        objects, guarded = library_objects(library)
        library_name = os.path.basename(library)
        # Every object the library defines must be one whose declaration the
        # reading above understood, by its whole name: a form it cannot read
        # is a fault too.
        for name in sorted(objects):
            decls = by_key.get("::".join(name_key(name)))
            if not decls:
                faults.append("%s: static object %s: no declaration of it was understood" %
                              (library_name, name))
                continue
            # An instance of a template whose parameter is the object's type,
            # with a lock for it: a lock, whether or not the reading saw it.
            parametric = [d for d in decls if d.templates and not d.thread and not d.lock]
            if parametric and types.in_type(template_arguments(name), {}):
                tags = [d.tag for d in parametric if d.tag is not None]
                if not tags:
                    faults.append("%s: static object %s: a lock by its template arguments, "
                                  "names no fork rule" % (library_name, name))
                elif not all(tag in rows for tag in tags):
                    faults.append("%s: static object %s names fork rule '%s', which no CForkRule "
                                  "makes" % (library_name, name, tags[0]))
        for name in sorted(guarded):
            decls = by_key.get("::".join(name_key(name)), [])
            if any(d.thread for d in decls):
                continue
            tags = [d.tag for d in decls if d.tag is not None]
            if not tags:
                faults.append("%s: the guard of local static %s names no fork rule" %
                              (library_name, name))
            elif not all(tag in rows for tag in tags):
                faults.append("%s: local static %s names fork rule '%s', which no CForkRule "
                              "makes" % (library_name, name, tags[0]))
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
    ("variable template instantiated with a lock", "g_perType",
     "template <class T>\nT g_perType{};\n"
     "void UsePerType() {\n  g_perType<std::mutex>.lock();\n}\n"),
    ("decltype of a function's result", "g_fromCall",
     "CFastLock MakePlantedLock();\nstatic decltype(MakePlantedLock()) g_fromCall;\n"),
    ("the C++ library's mutex", "g_gthread",
     "static __gthread_mutex_t g_gthread = __GTHREAD_MUTEX_INIT;\n"),
    ("the C++ library's recursive mutex", "g_gthreadRecursive",
     "__gthread_recursive_mutex_t g_gthreadRecursive = __GTHREAD_RECURSIVE_MUTEX_INIT;\n"),
    ("lock placed by new into a static byte buffer", "g_lockBytes",
     "alignas(CFastLock) static unsigned char g_lockBytes[sizeof(CFastLock)];\n"
     "void MakePlacedLock() {\n  new (g_lockBytes) CFastLock();\n}\n"),
    ("class template's static member instantiated with a lock", "value",
     "template <class T>\nstruct PlantedBox {\n  static T value;\n};\n"
     "void UseBox() {\n  PlantedBox<CRWLock>::value.Lock();\n}\n"),
    ("function template's local static instantiated with a lock", "s_each",
     "template <class T>\nT& PlantedEach() {\n  static T s_each;\n  return s_each;\n}\n"
     "void UseEach() {\n  PlantedEach<pthread_mutex_t>();\n}\n"),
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
    "template <class T>\nT g_perTypeCount{};\nint CountInts() { return g_perTypeCount<int>; }\n"
    "CFastLock& PlantedLockRef();\nint PlantedCount();\n"
    "static decltype(PlantedLockRef()) g_refToLock = PlantedLockRef();\n"
    "static decltype(PlantedCount()) g_counted;\n"
    "alignas(8) static unsigned char g_intBytes[8];\n"
    "void MakePlacedInt(void* where) {\n  new (g_intBytes) int(0);\n  new (where) CFastLock();\n}\n"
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
        failed += self_test_library(scratch)
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch)


# The compiled plant: objects the reading cannot read, or reads as another
# object of the same last name, and a variable template whose instantiation
# with a lock only the library shows. The fault each must give (a part of
# its text); "ruled" and "counted" objects must give none.
PLANTED_LIBRARY = (
    "#include <mutex>\n"
    "namespace Kelu {\n"
    "struct PlantedMacroLock {\n  int word;\n};\n"
    "struct PlantedMade {\n  PlantedMade();\n  int word;\n};\n"
    "PlantedMade::PlantedMade() : word(0) {}\n"
    "#define KELU_PLANTED_LOCK(name) PlantedMacroLock name\n"
    "#define KELU_PLANTED_TOUCH(type) g_hiddenUse<type>.lock()\n"
    "KELU_PLANTED_LOCK(g_viaMacro);\n"
    "namespace planted_other {\nint g_sameName;\n}  // namespace planted_other\n"
    "KELU_PLANTED_LOCK(g_sameName);\n"
    "void PlantedCounted() {\n  static int s_count;\n  (void)&s_count;\n}\n"
    "void PlantedLocked() {\n  static KELU_PLANTED_LOCK(s_count);\n  (void)&s_count;\n}\n"
    "namespace planted_ruled {\nPlantedMade& Get() {\n"
    "  static PlantedMade s_made;  // fork rule: planted row\n  return s_made;\n}\n"
    "}  // namespace planted_ruled\n"
    "namespace planted_unruled {\nPlantedMade& Get() {\n"
    "  static PlantedMade s_made;\n  return s_made;\n}\n"
    "}  // namespace planted_unruled\n"
    "template <class T>\nT g_hiddenUse{};\n"
    "void PlantedTouch() {\n  KELU_PLANTED_TOUCH(std::mutex);\n}\n"
    "template <class T>\nT* PlantedDeduced(T*) {\n  static T s_deduced;\n  return &s_deduced;\n}\n"
    "void PlantedDeduce() {\n  PlantedDeduced(static_cast<std::mutex*>(nullptr))->lock();\n}\n"
    "}  // namespace Kelu\n"
)
PLANTED_LIBRARY_FAULTS = [
    ("a lock declared through a macro", "static object Kelu::g_viaMacro: no declaration"),
    ("one named as another namespace's object", "static object Kelu::g_sameName: no declaration"),
    ("one named as another function's local static",
     "static object Kelu::PlantedLocked()::s_count: no declaration"),
    ("a guarded local static named as another function's ruled one",
     "guard of local static Kelu::planted_unruled::Get()::s_made names no fork rule"),
    ("a variable template instantiated with a lock out of the reading's sight",
     "static object Kelu::g_hiddenUse<std::mutex>"),
    ("a function template's local static of a lock type its call deduces",
     "PlantedDeduced<std::mutex>(std::mutex*)::s_deduced: a lock by its template"),
]


def self_test_library(scratch):
    """The check of the built library: the objects of PLANTED_LIBRARY,
    compiled, must give the faults of PLANTED_LIBRARY_FAULTS and no other."""
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        print("check_fork_rules: self-test: no compiler; the library check is not tried",
              file=sys.stderr)
        return 0
    copy = os.path.join(scratch, "library")
    os.makedirs(copy)
    source = os.path.join(copy, "planted_library.cpp")
    with open(source, "w", encoding="utf-8") as handle:
        handle.write(PLANTED_LIBRARY)
    with open(os.path.join(copy, "planted_rows.h"), "w", encoding="utf-8") as handle:
        handle.write('CForkRule plantedRow("planted row", ForkRule::kNone, 0, {}, {});\n')
    library = os.path.join(scratch, "planted_library.o")
    if subprocess.run([compiler, "-std=gnu++14", "-c", "-o", library, source]).returncode != 0:
        print("check_fork_rules: self-test: cannot compile %s" % source, file=sys.stderr)
        return 1
    faults = [f for f in check(copy, library) if "planted_library.o" in f]
    failed = 0
    for form, text in PLANTED_LIBRARY_FAULTS:
        mine = [f for f in faults if text in f]
        if len(mine) != 1:
            print("check_fork_rules: self-test: %s not reported once: %s" % (form, mine),
                  file=sys.stderr)
            failed += 1
    for fault in faults:
        if not any(text in fault for _, text in PLANTED_LIBRARY_FAULTS):
            print("check_fork_rules: self-test: reported: %s" % fault, file=sys.stderr)
            failed += 1
    return failed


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
