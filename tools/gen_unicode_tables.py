#!/usr/bin/env python3
"""Writes the Unicode property tables of the wide string class.

Reads UnicodeData.txt of the Unicode Character Database 3.1.0 and writes
utilitis/src/string/internal/unicode_data.inc: a two-stage index over the
Basic Multilingual Plane (page map, group map) and the distinct property
words. The build uses the committed output; rerun this only to regenerate it:

    tools/gen_unicode_tables.py /path/to/UnicodeData-3.1.0.txt

Property word layout (signed 32-bit):
    bits 0-4    general category number (CATEGORIES below)
    bit 5       one of a titlecase triple: the title form is a neighbour
    bit 6       has a lower-case mapping: lower = ch + delta
    bit 7       has an upper-case mapping: upper = ch - delta
    bits 8-21   delta extension, signed 14-bit, zero for all but five rows
    bits 22-31  delta, signed 10-bit
The full delta is (w >> 22) + signed14(bits 8-21). Only five mappings of
the plane differ from their character by more than ten bits hold; they keep
the largest 10-bit delta of their sign and put the rest in the extension.
"""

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
BLOCK = 32

# The four titlecase triples: upper, title, lower members.
TRIPLES = [(0x01C4, 0x01C5, 0x01C6), (0x01C7, 0x01C8, 0x01C9),
           (0x01CA, 0x01CB, 0x01CC), (0x01F1, 0x01F2, 0x01F3)]

# Mappings whose difference does not fit the 10-bit delta: (char, kind, target).
WIDE_MAPPINGS = {(0x00B5, "upper", 0x039C), (0x1FBE, "upper", 0x0399),
                 (0x2126, "lower", 0x03C9), (0x212A, "lower", 0x006B),
                 (0x212B, "lower", 0x00E5)}


def fail(message):
    sys.exit("gen_unicode_tables: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def read_database(path):
    """Returns {code point: (category, upper, lower, title)} for plane 0."""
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

        def mapping(field):
            return int(field, 16) if field else None

        props = (category, mapping(fields[12]), mapping(fields[13]), mapping(fields[14]))
        if name.endswith(", First>"):
            range_start = code
            continue
        if name.endswith(", Last>"):
            check(range_start is not None, "range end without start at " + fields[0])
            first, range_start = range_start, None
            for c in range(first, min(code, PLANE - 1) + 1):
                chars[c] = props
            continue
        if code < PLANE:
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


def build(chars):
    words = [0]
    word_index = {0: 0}
    per_code = []
    wide = set()
    for code in range(PLANE):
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
        if word not in word_index:
            word_index[word] = len(words)
            words.append(word)
        per_code.append(word_index[word])

    blocks = []
    block_index = {}
    page_map = []
    for page in range(PLANE // BLOCK):
        block = tuple(per_code[page * BLOCK:(page + 1) * BLOCK])
        if block not in block_index:
            block_index[block] = len(blocks)
            blocks.append(block)
        page_map.append(block_index[block])
    return page_map, blocks, words, wide


def lookup(tables, code):
    page_map, blocks, words, _ = tables
    key = code & 0xFFFF
    return words[blocks[page_map[key >> 5]][key & 31]]


def delta_of(word):
    ext = (word >> 8) & 0x3FFF
    if ext & 0x2000:
        ext -= 0x4000
    return (word >> 22) + ext


def self_check(tables, chars):
    page_map, blocks, words, wide = tables
    check(len(page_map) == 2048, "page map has %d entries" % len(page_map))
    check(len(blocks) == 230, "group map has %d blocks, expected 230" % len(blocks))
    check(len(words) == 123, "%d property words, expected 123" % len(words))
    check(all(b < 256 for b in page_map) and len(words) < 256, "indexes exceed 8 bits")
    check(len(page_map) + len(blocks) * BLOCK + 4 * len(words) == 9900, "tables not 9900 bytes")
    check(wide == WIDE_MAPPINGS, "wide-delta mappings differ: %r" % sorted(wide))
    check(lookup(tables, 0xFFFE) & 0x1F == 5, "U+FFFE is not category 5")
    check(lookup(tables, 0xFFFF) & 0x1F == 11, "U+FFFF is not category 11")
    for code in (0x0220, 0x20B0):
        check(lookup(tables, code) == 0, "U+%04X is not unassigned" % code)
    for upper, title, lower in TRIPLES:
        check(lookup(tables, upper) & 0xFF == TITLE_BIT | LOWER_BIT | 1 and
              delta_of(lookup(tables, upper)) == 2, "triple upper U+%04X" % upper)
        check(lookup(tables, title) & 0xFF == UPPER_BIT | LOWER_BIT | 3 and
              delta_of(lookup(tables, title)) == 1, "triple title U+%04X" % title)
        check(lookup(tables, lower) & 0xFF == TITLE_BIT | UPPER_BIT | 2 and
              delta_of(lookup(tables, lower)) == 2, "triple lower U+%04X" % lower)
    # Every mapping of the database survives the encoding.
    for code, (category, upper, lower, _) in chars.items():
        word = lookup(tables, code)
        check(word & 0x1F == CATEGORIES[category], "category of U+%04X" % code)
        if lower is not None and lower != code:
            check(code + delta_of(word) == lower, "lower mapping of U+%04X" % code)
        if upper is not None and upper != code:
            check(code - delta_of(word) == upper, "upper mapping of U+%04X" % code)


def emit_array(out, decl, values, per_line, fmt):
    out.append(decl + " = {")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")


def render(tables):
    page_map, blocks, words, _ = tables
    out = [
        "// Generated by tools/gen_unicode_tables.py from UnicodeData.txt of the",
        "// Unicode Character Database 3.1.0. Do not edit; rerun the generator.",
        "",
        "// Block of the group map for each run of 32 code points of the plane.",
    ]
    emit_array(out, "const unsigned char kUnicodePageMap[%d]" % len(page_map), page_map, 16,
               lambda v: "%3d" % v)
    out.append("")
    out.append("// Property word number of each code point, 32 per block.")
    group = [v for block in blocks for v in block]
    emit_array(out, "const unsigned char kUnicodeGroupMap[%d]" % len(group), group, 16,
               lambda v: "%3d" % v)
    out.append("")
    out.append("// The distinct property words; word 0 is an unassigned code point.")
    emit_array(out, "const int32_t kUnicodeProperties[%d]" % len(words), words, 4,
               lambda v: "%s" % ("INT32_C(%d)" % v))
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
