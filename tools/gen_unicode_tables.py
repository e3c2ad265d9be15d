#!/usr/bin/env python3
"""Writes the Unicode property tables of the wide string class.

Reads UnicodeData.txt of the Unicode Character Database 3.1.0 and writes
utilitis/src/string/internal/unicode_data.inc, which covers every code point
from U+0000 to U+10FFFF:
  - the Basic Multilingual Plane as a two-stage index (page map of runs of
    32 code points, group map);
  - the planes above it as a two-stage index of their own (page map of runs
    of 256 code points from U+10000, group map);
  - the distinct properties both indexes lead to: a property word and the
    offset of the simple case folding;
  - the case classes that the upper, title and lower forms of their folding
    do not give exactly.
The build uses the committed output; rerun this only to regenerate it:

    tools/gen_unicode_tables.py /path/to/UnicodeData-3.1.0.txt

Property word layout (signed 32-bit):
    bits 0-4    general category number (CATEGORIES below)
    bit 5       one of a titlecase triple: the title form is a neighbour
    bit 6       has a lower-case mapping: lower = ch + delta
    bit 7       has an upper-case mapping: upper = ch - delta
    bits 8-21   delta extension, signed 14-bit, zero for all but five rows
    bits 22-31  delta, signed 10-bit
The full delta is (w >> 22) + signed14(bits 8-21). Only five mappings differ
from their character by more than ten bits hold; they keep the largest
10-bit delta of their sign and put the rest in the extension.

Simple case folding (one character to one): characters that the database's
upper, lower and title mappings link, directly or through others, fold to
one character, the lower-case form of their upper-case form. The database
has no folding of its own, so this closure stands for it, with the one
exception Unicode's folding makes for one-to-one folds: U+0130 (capital I
with dot) and U+0131 (dotless i) fold only to themselves, so that the
Turkish letters stay apart from I and i.
"""

import collections
import hashlib
import os
import sys

EXPECTED_SHA256 = "8e57884da0da3a66782b8a6332a601fccbcae9ed0060e12501aca02fa56ffecd"

CATEGORIES = {
    "Cn": 0, "Lu": 1, "Ll": 2, "Lt": 3, "Lm": 4, "Lo": 5, "Mn": 6, "Me": 7,
    "Mc": 8, "Nd": 9, "Nl": 10, "No": 11, "Zs": 12, "Zl": 13, "Zp": 14,
    "Cc": 15, "Cf": 16, "Co": 17, "Cs": 18, "Pc": 19, "Pd": 20, "Ps": 21,
    "Pe": 22, "Pi": 23, "Pf": 24, "Po": 25, "Sm": 26, "Sc": 27, "Sk": 28,
    "So": 29,
}

TITLE_BIT = 0x20
LOWER_BIT = 0x40
UPPER_BIT = 0x80

PLANE = 0x10000
LAST = 0x10FFFF
BLOCK = 32            # code points per block of the plane's group map
HIGH_BLOCK = 256      # code points per block of the higher planes' group map

# The four titlecase triples: upper, title, lower members.
TRIPLES = [(0x01C4, 0x01C5, 0x01C6), (0x01C7, 0x01C8, 0x01C9),
           (0x01CA, 0x01CB, 0x01CC), (0x01F1, 0x01F2, 0x01F3)]

# Mappings whose difference does not fit the 10-bit delta: (char, kind, target).
WIDE_MAPPINGS = {(0x00B5, "upper", 0x039C), (0x1FBE, "upper", 0x0399),
                 (0x2126, "lower", 0x03C9), (0x212A, "lower", 0x006B),
                 (0x212B, "lower", 0x00E5)}

# Characters that fold to themselves only (Unicode's Turkic exception).
FOLD_ALONE = {0x0130, 0x0131}

# A case class holds at most this many characters (the header's
# kUnicodeCaseClassMax).
CLASS_MAX = 4


def fail(message):
    sys.exit("gen_unicode_tables: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def read_database(path):
    """Returns {code point: (category, upper, lower, title)}."""
    with open(path, "rb") as f:
        raw = f.read()
    check(hashlib.sha256(raw).hexdigest() == EXPECTED_SHA256,
          path + " is not UnicodeData.txt of Unicode 3.1.0")
    chars = {}
    range_start = None
    for line in raw.decode("ascii").splitlines():
        fields = line.split(";")
        check(len(fields) == 15, "malformed line: " + line)
        code = int(fields[0], 16)
        name, category = fields[1], fields[2]
        check(category in CATEGORIES, "unknown category " + category)
        check(code <= LAST, "code point beyond U+10FFFF: " + fields[0])

        def mapping(field):
            return int(field, 16) if field else None

        props = (category, mapping(fields[12]), mapping(fields[13]), mapping(fields[14]))
        if name.endswith(", First>"):
            range_start = code
            continue
        if name.endswith(", Last>"):
            check(range_start is not None, "range end without start at " + fields[0])
            first, range_start = range_start, None
            for c in range(first, code + 1):
                chars[c] = props
            continue
        chars[code] = props
    return chars


def property_word(code, category, upper, lower, title):
    word = CATEGORIES[category]
    delta = 0
    if lower is not None and lower != code:
        word |= LOWER_BIT
        delta = lower - code
    if upper is not None and upper != code:
        up_delta = code - upper
        check(not (word & LOWER_BIT) or up_delta == delta,
              "U+%04X has upper and lower deltas that differ" % code)
        word |= UPPER_BIT
        delta = up_delta
    # Title form: the neighbour inside a triple, else the upper-case mapping.
    plain_title = upper if (upper is not None and upper != code) else code
    if category != "Lt" and title is not None and title != plain_title:
        check(abs(title - code) == 1, "U+%04X has an unexpected title mapping" % code)
        word |= TITLE_BIT
    if -512 <= delta <= 511:
        word |= (delta & 0x3FF) << 22
    else:
        high = -512 if delta < 0 else 511
        rest = delta - high
        check(-8192 <= rest <= 8191, "U+%04X delta does not fit the extension" % code)
        word |= ((high & 0x3FF) << 22) | ((rest & 0x3FFF) << 8)
    if word & 0x80000000:
        word -= 1 << 32
    return word, delta


def mapped(chars, code, field):
    """The upper (1), lower (2) or title (3) mapping of code, or code."""
    props = chars.get(code)
    target = props[field] if props is not None else None
    return code if target is None else target


def upper_of(chars, code):
    return mapped(chars, code, 1)


def lower_of(chars, code):
    return mapped(chars, code, 2)


def title_of(chars, code):
    props = chars.get(code)
    if props is None or props[3] is None:
        return upper_of(chars, code)
    return props[3]


def fold_of(chars, code):
    return code if code in FOLD_ALONE else lower_of(chars, upper_of(chars, code))


def case_classes(chars):
    """The classes of two or more characters that the mappings link, as
    {folding: sorted members}; checks that the folding names each."""
    parent = {}
    linked = set()

    def root(x):
        while parent.get(x, x) != x:
            x = parent[x]
        return x

    for code, (_, upper, lower, title) in chars.items():
        for other in (upper, lower, title):
            if other is None or other == code or code in FOLD_ALONE or other in FOLD_ALONE:
                continue
            linked.update((code, other))
            a, b = root(code), root(other)
            if a != b:
                parent[max(a, b)] = min(a, b)
    members = collections.defaultdict(list)
    for code in linked:
        members[root(code)].append(code)
    classes = {}
    for group in members.values():
        folds = {fold_of(chars, c) for c in group}
        check(len(folds) == 1, "class %r folds to %r" % (group, folds))
        fold = folds.pop()
        check(fold in group and fold_of(chars, fold) == fold, "U+%04X folds outside" % fold)
        check(len(group) <= CLASS_MAX, "class of U+%04X has %d members" % (fold, len(group)))
        classes[fold] = sorted(group)
    return classes


def plain_class(chars, fold):
    """The class the runtime makes of a folding without a row of its own."""
    forms = [fold]
    for f in (upper_of(chars, fold), title_of(chars, fold)):
        if f not in forms:
            forms.append(f)
    return sorted(forms)


def build(chars):
    classes = case_classes(chars)
    # Rows for the classes that the plain rule does not give, and for the
    # characters it would give forms they do not have.
    rows = []
    for code in range(LAST + 1):
        fold = fold_of(chars, code)
        if fold != code:
            continue
        members = classes.get(code, [code])
        if plain_class(chars, code) != members:
            rows.append([code] + [m for m in members if m != code])

    index = {(0, 0): 0}
    props = [(0, 0)]
    per_code = []
    wide = set()
    for code in range(LAST + 1):
        if code in chars:
            category, upper, lower, title = chars[code]
            word, delta = property_word(code, category, upper, lower, title)
            if not -512 <= delta <= 511:
                kind = "lower" if word & LOWER_BIT else "upper"
                wide.add((code, kind, code + delta if kind == "lower" else code - delta))
        elif code == 0xFFFE:
            word = CATEGORIES["Lo"]
        elif code == 0xFFFF:
            word = CATEGORIES["No"]
        else:
            word = 0
        key = (word, fold_of(chars, code) - code)
        if key not in index:
            index[key] = len(props)
            props.append(key)
        per_code.append(index[key])

    def two_stage(first, last, size):
        blocks, block_index, page_map = [], {}, []
        for start in range(first, last + 1, size):
            block = tuple(per_code[start:start + size])
            if block not in block_index:
                block_index[block] = len(blocks)
                blocks.append(block)
            page_map.append(block_index[block])
        return page_map, blocks

    page_map, blocks = two_stage(0, PLANE - 1, BLOCK)
    high_page_map, high_blocks = two_stage(PLANE, LAST, HIGH_BLOCK)
    return {"page_map": page_map, "blocks": blocks, "high_page_map": high_page_map,
            "high_blocks": high_blocks, "props": props, "rows": rows, "wide": wide,
            "classes": classes}


def lookup(tables, code):
    """The (word, fold delta) of code, as the header's lookup finds it."""
    if code < PLANE:
        block = tables["blocks"][tables["page_map"][code >> 5]]
        return tables["props"][block[code & 31]]
    if code > LAST:
        return tables["props"][0]
    block = tables["high_blocks"][tables["high_page_map"][(code >> 8) - (PLANE >> 8)]]
    return tables["props"][block[code & 0xFF]]


def delta_of(word):
    ext = (word >> 8) & 0x3FFF
    if ext & 0x2000:
        ext -= 0x4000
    return (word >> 22) + ext


def runtime_class(tables, code):
    """The members of code's case class as the header's lookup gives them."""
    word, fold_delta = lookup(tables, code)
    fold = code + fold_delta
    for row in tables["rows"]:
        if row[0] == fold:
            return sorted(row)
    fold_word = lookup(tables, fold)[0]
    forms = [fold]
    upper = fold - delta_of(fold_word) if fold_word & UPPER_BIT else fold
    if fold_word & TITLE_BIT:
        title = fold + (-1 if fold_word & UPPER_BIT else 1)
    else:
        title = upper
    for f in (upper, title):
        if f not in forms:
            forms.append(f)
    return sorted(forms)


EXPECTED = {"blocks": 230, "high_page_map": 4096, "high_blocks": 15, "props": 127, "rows": 16}


def self_check(tables, chars):
    for name, count in EXPECTED.items():
        check(len(tables[name]) == count,
              "%s has %d entries, expected %d" % (name, len(tables[name]), count))
    check(len(tables["page_map"]) == 2048, "page map has %d entries" % len(tables["page_map"]))
    check(max(tables["page_map"]) < 256 and max(tables["high_page_map"]) < 256 and
          len(tables["props"]) < 256, "indexes exceed 8 bits")
    check(tables["wide"] == WIDE_MAPPINGS, "wide-delta mappings differ: %r" % sorted(tables["wide"]))
    check(lookup(tables, 0xFFFE)[0] & 0x1F == 5, "U+FFFE is not category 5")
    check(lookup(tables, 0xFFFF)[0] & 0x1F == 11, "U+FFFF is not category 11")
    for code in (0x0220, 0x20B0, 0x1FFFE, 0x10FFFF, 0x110000):
        check(lookup(tables, code) == (0, 0), "U+%04X is not unassigned" % code)
    for upper, title, lower in TRIPLES:
        check(lookup(tables, upper)[0] & 0xFF == TITLE_BIT | LOWER_BIT | 1 and
              delta_of(lookup(tables, upper)[0]) == 2, "triple upper U+%04X" % upper)
        check(lookup(tables, title)[0] & 0xFF == UPPER_BIT | LOWER_BIT | 3 and
              delta_of(lookup(tables, title)[0]) == 1, "triple title U+%04X" % title)
        check(lookup(tables, lower)[0] & 0xFF == TITLE_BIT | UPPER_BIT | 2 and
              delta_of(lookup(tables, lower)[0]) == 2, "triple lower U+%04X" % lower)
    # Every mapping of the database survives the encoding.
    for code, (category, upper, lower, _) in chars.items():
        word = lookup(tables, code)[0]
        check(word & 0x1F == CATEGORIES[category], "category of U+%04X" % code)
        if lower is not None and lower != code:
            check(code + delta_of(word) == lower, "lower mapping of U+%04X" % code)
        if upper is not None and upper != code:
            check(code - delta_of(word) == upper, "upper mapping of U+%04X" % code)
    # Every character gets exactly its class, and two characters fold alike
    # exactly when they share one.
    classes = tables["classes"]
    for code in range(LAST + 1):
        fold = code + lookup(tables, code)[1]
        check(fold == fold_of(chars, code), "folding of U+%04X" % code)
        members = classes.get(fold, [fold])
        check(code in members, "U+%04X is not in the class it folds to" % code)
        if code in chars or fold != code:
            check(runtime_class(tables, code) == members, "class of U+%04X" % code)


def emit_array(out, decl, values, per_line, fmt):
    out.append(decl + " = {")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")


def render(tables):
    out = [
        "// Generated by tools/gen_unicode_tables.py from UnicodeData.txt of the",
        "// Unicode Character Database 3.1.0. Do not edit; rerun the generator.",
        "",
        "// Block of kUnicodeGroupMap for each run of 32 code points of the BMP.",
    ]
    emit_array(out, "const unsigned char kUnicodePageMap[%d]" % len(tables["page_map"]),
               tables["page_map"], 16, lambda v: "%3d" % v)
    out.append("")
    out.append("// Property number of each code point, 32 per block.")
    group = [v for block in tables["blocks"] for v in block]
    emit_array(out, "const unsigned char kUnicodeGroupMap[%d]" % len(group), group, 16,
               lambda v: "%3d" % v)
    out.append("")
    out.append("// Block of kUnicodeHighGroupMap for each run of 256 code points from")
    out.append("// U+10000 to U+10FFFF.")
    emit_array(out, "const unsigned char kUnicodeHighPageMap[%d]" % len(tables["high_page_map"]),
               tables["high_page_map"], 16, lambda v: "%3d" % v)
    out.append("")
    out.append("// Property number of each code point above the BMP, 256 per block.")
    group = [v for block in tables["high_blocks"] for v in block]
    emit_array(out, "const unsigned char kUnicodeHighGroupMap[%d]" % len(group), group, 16,
               lambda v: "%3d" % v)
    out.append("")
    out.append("// The property word of each property number; 0 is an unassigned code point.")
    emit_array(out, "const int32_t kUnicodeProperties[%d]" % len(tables["props"]),
               [p[0] for p in tables["props"]], 4, lambda v: "INT32_C(%d)" % v)
    out.append("")
    out.append("// The offset of the simple case folding of each property number.")
    emit_array(out, "const int32_t kUnicodeFoldOffsets[%d]" % len(tables["props"]),
               [p[1] for p in tables["props"]], 8, lambda v: "%d" % v)
    out.append("")
    out.append("// Case classes that the upper and title forms of their folding do not")
    out.append("// give: the folding, then the other members (0 after the last), in the")
    out.append("// order of the foldings.")
    rows = [(row + [0] * CLASS_MAX)[:CLASS_MAX] for row in tables["rows"]]
    emit_array(out, "const int32_t kUnicodeCaseRows[%d][%d]" % (len(rows), CLASS_MAX), rows, 2,
               lambda r: "{" + ", ".join("0x%04X" % v for v in r) + "}")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: gen_unicode_tables.py UnicodeData-3.1.0.txt")
    chars = read_database(sys.argv[1])
    tables = build(chars)
    self_check(tables, chars)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = os.path.join(root, "utilitis", "src", "string", "internal", "unicode_data.inc")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "w") as f:
        f.write(render(tables))
    print("wrote " + os.path.relpath(target, root))


if __name__ == "__main__":
    main()
