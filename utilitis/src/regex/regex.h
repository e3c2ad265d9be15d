// The library's regular-expression engine: rx_compile turns a pattern into a
// program held by a caller-owned rx_handle, rx_exec matches it against a
// subject, rx_free releases it. One design
// built twice, over char (narrow, characters signed) and wchar_t (wide).
// Results are integer codes; the engine never throws and keeps no writable
// global data. A compiled program keeps the automata its matches build (up
// to a bound) for the matches after them. Thread-safety: rx_compile and
// rx_free need the handle to themselves; different handles may be used on
// any threads at once, and rx_exec may run on one handle from many threads at
// once (they share its automata; adding to them takes the program's lock). A
// fork waits for what other threads are adding, so a forked child may match
// with the programs its parent's threads were using.
//
//   rx_handle h;
//   if (rx_compile(&h, "a(b|c)*", 7, RX_ADVANCED) == 0) { ...; rx_free(&h); }
#ifndef KELU_REGEX_REGEX_H_
#define KELU_REGEX_REGEX_H_

#include <stddef.h>
#include <stdint.h>

#include "string/throws.h"

namespace Kelu {

// Result codes (0 is success).
enum {
  RX_NOMATCH = 1,    // no match (matching only)
  RX_BADPAT = 2,     // director of three asterisks and '?'
  RX_BADCOLL = 3,    // bad collating element or equivalence class
  RX_BADCLASS = 4,   // unknown character class name
  RX_BADESC = 5,     // bad escape
  RX_BADREF = 6,     // bad back reference
  RX_NOBRACKET = 7,  // bracket expression not closed
  RX_NOPAREN = 8,    // parentheses not balanced
  RX_NOBRACE = 9,    // repetition bound not closed
  RX_BADCOUNT = 10,  // bad repetition bound
  RX_BADRANGE = 11,  // bad character range
  RX_ESPACE = 12,    // out of memory, or a size or depth limit of the engine
  RX_BADRPT = 13,    // quantifier with nothing to repeat, unknown "(?" form
  RX_INTERNAL = 15,  // internal inconsistency
  RX_INVARG = 16,    // invalid argument
  RX_MIXED = 17,     // handle of the other instance
  RX_BADOPT = 18,    // bad embedded option
};

// Compile flags.
const int RX_BASIC = 0;
const int RX_EXTENDED = 0x1;
const int RX_ADVANCED_BIT = 0x2;  // only together with RX_EXTENDED
const int RX_ADVANCED = 0x3;
const int RX_LITERAL = 0x4;
// Case-blind: a narrow character 0-127 in its locale's two cases; a wide one
// as every character that folds as it does (UnicodeFoldCase,
// string/unicode.h, whose tables of every code point the wide classes use).
// The wide class names take their members from those tables (Unicode 3.1,
// the 16 low bits of a character), with these particularities:
// [[:print:]] holds what [[:alnum:]] holds, no punctuation nor space;
// [[:graph:]] leaves out every character whose low byte is 0x20 (U+0120 and
// U+2020 as well as the space); U+FFFE is a letter; the case pairs, and so
// what RX_ICASE folds, are those of Unicode 3.1.
const int RX_ICASE = 0x8;
// No group spans wanted: the extended and advanced syntaxes' parentheses do
// not capture, so no group is numbered and a back reference to one is
// refused ("(a)\1" gives RX_BADREF); the basic syntax's groups capture all
// the same, so its references work ("\(a\)\1" compiles, one group).
const int RX_NOSUB = 0x10;
const int RX_EXPANDED = 0x20;
const int RX_NEWLINE_STOP = 0x40;
const int RX_NEWLINE_ANCHOR = 0x80;
const int RX_NEWLINE = 0xc0;
const int RX_WANT_DETAILS = 0x200;
// Puts a subject-start anchor (\A) before the pattern's first token, as if
// written there: an alternation is anchored in its first alternative only
// ("a|b" matches "xb"; a group around the alternatives anchors them all).
const int RX_ANCHOR_START = 0x400;
const int RX_TEST_EQUIV = 0x1000;
const int RX_DEBUG_DUMP = 0x2000;

// Exec flags.
const int RX_NOTBOL = 0x1;
const int RX_NOTEOL = 0x2;
const int RX_STARTEND = 0x4;
const int RX_SMALL_CACHE = 0x20;

// Info bits gathered while compiling (rx_handle::info).
const int64_t RX_INFO_BACKREF = 0x1;
const int64_t RX_INFO_LOOKAHEAD = 0x2;
const int64_t RX_INFO_BOUNDS = 0x4;
const int64_t RX_INFO_LITERAL_BRACE = 0x8;
const int64_t RX_INFO_ESC_ALNUM = 0x10;
const int64_t RX_INFO_LONE_RPAREN = 0x20;
const int64_t RX_INFO_BRACKET_ESC = 0x40;
const int64_t RX_INFO_NONPOSIX = 0x80;
const int64_t RX_INFO_UNSPECIFIED = 0x100;
const int64_t RX_INFO_UNPORTABLE = 0x200;
const int64_t RX_INFO_LOCALE = 0x400;
const int64_t RX_INFO_EMPTY_MATCH = 0x800;
const int64_t RX_INFO_IMPOSSIBLE = 0x1000;
const int64_t RX_INFO_SHORTEST = 0x2000;

// rx_handle::magic while the handle holds a program.
const int32_t RX_HANDLE_MAGIC = 0xfed7;

struct rx_program;
struct rx_handle;

// The operations of the instance that compiled a handle.
struct rx_operations {
  void (*free)(rx_handle* handle);
};

// A compiled pattern. The caller owns the storage (it may embed the handle
// at the start of a larger record); the engine owns the program.
struct rx_handle {
  int32_t magic;       // RX_HANDLE_MAGIC while a program is held
  size_t group_count;  // capturing groups of the pattern
  int64_t info;        // RX_INFO_* bits
  int32_t char_size;   // 1 narrow, 4 wide
  const void* end;     // reserved; the engine neither reads nor writes it
  rx_program* program;
  const rx_operations* ops;
};

// One span in characters from the subject's start, end exclusive; -1 and -1
// when unset.
struct rx_match {
  int64_t start;
  int64_t end;
};

struct rx_details {
  rx_match extension;
};

// Compiles length characters at pattern (no terminator needed) under flags.
// Returns 0 with the program in handle, or the first error met with no
// program held (magic cleared). RX_INVARG, handle untouched, for a null
// handle or pattern, RX_LITERAL with any of 0xe3, or RX_ADVANCED_BIT without
// RX_EXTENDED. A program the handle already holds is not released.
int rx_compile(rx_handle* handle, const char* pattern, size_t length, int flags) KL_NOTHROW;
int rx_compile(rx_handle* handle, const wchar_t* pattern, size_t length, int flags) KL_NOTHROW;

// Matches the program of handle against length characters at subject.
// Returns 0 on a match (slot 0 the whole match, slot k group k, -1/-1 for a
// group without part in it, for k < slot_count), RX_NOMATCH, RX_ESPACE,
// RX_INTERNAL; RX_INVARG for a null handle or subject, a handle without
// program, or a null details under RX_WANT_DETAILS; RX_MIXED for a handle of
// the other instance. Slots are written only on a match (none under
// RX_NOSUB). Any number of calls may use one handle at once.
int rx_exec(const rx_handle* handle, const char* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW;
int rx_exec(const rx_handle* handle, const wchar_t* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW;

// Releases the program of handle, compiled by either instance; nothing for a
// null handle or one without program.
void rx_free(rx_handle* handle) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_REGEX_REGEX_H_
