// The typed half of the compiler, one source for both instances: the
// character-to-colour lookup (narrow: one table of 256; wide: a tree of
// planes and blocks over U+0000 to U+10FFFF), character sets and classes,
// case forms, and the compile state rx_parse_state<Char>. Char is char
// (characters signed) or wchar_t. Thread-safety: one compile on one thread;
// a frozen map is only read.
#ifndef KELU_REGEX_INTERNAL_RX_FRONT_H_
#define KELU_REGEX_INTERNAL_RX_FRONT_H_

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "regex/internal/rx_core.h"
#include "string/unicode.h"

namespace Kelu {

// ---------------------------------------------------------------------------
// Colour lookup.
// ---------------------------------------------------------------------------

template <class Char>
struct rx_colour_map;

template <>
struct rx_colour_map<char> : rx_colour_core {
  rx_colour table[256];  // by the byte taken unsigned
};

// Wide: the code points U+0000 to U+10FFFF, 17 planes of 256 blocks of 256
// colours. Plane 0's block pointers are `top`, inline; each other plane
// starts as the shared fill plane (every entry the fill block) and gets a
// table of its own on its first write. The units outside that range (above
// U+10FFFF, or negative), in no class, are runs of one colour over their
// values taken unsigned (0x110000 to 0xFFFFFFFF): one run at first, split
// where a pattern names some of them; each run counts as one member of its
// colour.
const uint32_t RX_WIDE_LAST = 0x10FFFF;
const int RX_WIDE_PLANES = 17;
const uint32_t RX_BEYOND_INLINE = 4;

struct rx_beyond_run {
  uint32_t first;  // its first unit, taken unsigned; it ends where the next run begins
  rx_colour colour;
};

template <>
struct rx_colour_map<wchar_t> : rx_colour_core {
  rx_colour* top[256];                 // plane 0 by bits 8-15: a block of 256 colours by bits 0-7
  rx_colour fill[256];                 // shared block of colour 0
  rx_colour** planes[RX_WIDE_PLANES];  // by bits 16-20; planes[0] is top
  rx_colour* fill_plane[256];          // shared plane: every entry the fill block
  rx_beyond_run* beyond;               // the runs outside the planes, in order; beyond_inline
  uint32_t beyond_count;               // or allocated
  uint32_t beyond_capacity;
  rx_beyond_run beyond_inline[RX_BEYOND_INLINE];
};

inline void rx_colour_map_init(rx_colour_map<char>* cm, rx_parse_core* owner) {
  memset(cm->table, 0, sizeof cm->table);
  rx_colour_core_init(cm, owner, 256, cm->table);
}

inline void rx_colour_map_init(rx_colour_map<wchar_t>* cm, rx_parse_core* owner) {
  memset(cm->fill, 0, sizeof cm->fill);
  for (int i = 0; i < 256; ++i) cm->top[i] = cm->fill_plane[i] = cm->fill;
  cm->planes[0] = cm->top;
  for (int p = 1; p < RX_WIDE_PLANES; ++p) cm->planes[p] = cm->fill_plane;
  cm->beyond = cm->beyond_inline;
  cm->beyond[0].first = RX_WIDE_LAST + 1;
  cm->beyond[0].colour = 0;
  cm->beyond_count = 1;
  cm->beyond_capacity = RX_BEYOND_INLINE;
  rx_colour_core_init(cm, owner, RX_WIDE_LAST + 2, cm->fill);
}

// The run that holds u (above RX_WIDE_LAST).
inline uint32_t rx_beyond_index(const rx_colour_map<wchar_t>* cm, uint32_t u) {
  uint32_t lo = 0;
  uint32_t hi = cm->beyond_count;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (cm->beyond[mid].first <= u) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Out of line: the scans meet such units rarely.
__attribute__((noinline)) inline rx_colour rx_beyond_colour(const rx_colour_map<wchar_t>* cm,
                                                            uint32_t u) {
  return cm->beyond[rx_beyond_index(cm, u)].colour;
}

// The one character lookup of both the compiler and the matcher: a scan
// calls it once per character.
inline rx_colour rx_colour_of(const rx_colour_map<char>* cm, char c) {
  return cm->table[static_cast<unsigned char>(c)];
}

inline rx_colour rx_colour_of(const rx_colour_map<wchar_t>* cm, wchar_t c) {
  const uint32_t u = static_cast<uint32_t>(c);
  if (__builtin_expect(u <= 0xFFFF, 1)) return cm->top[u >> 8][u & 0xFF];
  return u <= RX_WIDE_LAST ? cm->planes[u >> 16][(u >> 8) & 0xFF][u & 0xFF]
                           : rx_beyond_colour(cm, u);
}

// A wide block shared by several entries is never written in place.
inline bool rx_colour_block_shared(const rx_colour_map<wchar_t>* cm, const rx_colour* block) {
  return block == cm->fill || cm->descs[block[0]].solid == block;
}

inline void rx_colour_map_free(rx_colour_map<char>* cm) { rx_colour_core_free(cm); }

// Frees the wide map's private colour blocks and plane tables (shared blocks
// belong to the fill block and the colours' solid blocks).
inline void rx_colour_tree_free(rx_colour_map<wchar_t>* cm) {
  if (cm->descs == nullptr) return;
  for (int p = RX_WIDE_PLANES - 1; p >= 0; --p) {
    rx_colour** plane = cm->planes[p];
    if (plane == cm->fill_plane) continue;
    for (int b = 255; b >= 0; --b) {
      if (!rx_colour_block_shared(cm, plane[b])) free(plane[b]);
      plane[b] = cm->fill;
    }
    if (p != 0) free(plane);
    cm->planes[p] = p != 0 ? cm->fill_plane : cm->top;
  }
}

inline void rx_colour_map_free(rx_colour_map<wchar_t>* cm) {
  rx_colour_tree_free(cm);
  if (cm->beyond != cm->beyond_inline) free(cm->beyond);
  cm->beyond = cm->beyond_inline;
  cm->beyond_count = 0;
  rx_colour_core_free(cm);
}

// Makes a run begin at u (above RX_WIDE_LAST, or 0 for the end of the units,
// where nothing is done); the new run takes the colour of the one it comes
// from, which gains a member. False after an allocation failure (recorded).
inline bool rx_beyond_split(rx_colour_map<wchar_t>* cm, uint32_t u) {
  if (u == 0) return true;
  const uint32_t i = rx_beyond_index(cm, u);
  if (cm->beyond[i].first == u) return true;
  if (cm->beyond_count == cm->beyond_capacity) {
    const uint32_t capacity = cm->beyond_capacity * 2;
    rx_beyond_run* runs = static_cast<rx_beyond_run*>(malloc(capacity * sizeof(rx_beyond_run)));
    if (runs == nullptr) {
      rx_lex_record_error(cm->owner, RX_ESPACE);
      return false;
    }
    memcpy(runs, cm->beyond, cm->beyond_count * sizeof(rx_beyond_run));
    if (cm->beyond != cm->beyond_inline) free(cm->beyond);
    cm->beyond = runs;
    cm->beyond_capacity = capacity;
  }
  memmove(cm->beyond + i + 2, cm->beyond + i + 1,
          (cm->beyond_count - i - 1) * sizeof(rx_beyond_run));
  cm->beyond[i + 1].first = u;
  cm->beyond[i + 1].colour = cm->beyond[i].colour;
  ++cm->beyond_count;
  ++cm->descs[cm->beyond[i].colour].members;
  return true;
}

// The entry of the block that holds u (at most RX_WIDE_LAST), its plane made
// private first; null after an allocation failure (recorded).
inline rx_colour** rx_colour_block_entry(rx_colour_map<wchar_t>* cm, uint32_t u) {
  rx_colour**& plane = cm->planes[u >> 16];
  if (plane == cm->fill_plane) {
    rx_colour** copy = static_cast<rx_colour**>(malloc(256 * sizeof(rx_colour*)));
    if (copy == nullptr) {
      rx_lex_record_error(cm->owner, RX_ESPACE);
      return nullptr;
    }
    memcpy(copy, cm->fill_plane, 256 * sizeof(rx_colour*));
    plane = copy;
  }
  return &plane[(u >> 8) & 0xFF];
}

// Makes *entry a block of its own (a copy of the shared block it points at);
// false after an allocation failure (recorded).
inline bool rx_colour_own_block(rx_colour_map<wchar_t>* cm, rx_colour** entry) {
  if (!rx_colour_block_shared(cm, *entry)) return true;
  rx_colour* copy = static_cast<rx_colour*>(malloc(256 * sizeof(rx_colour)));
  if (copy == nullptr) {
    rx_lex_record_error(cm->owner, RX_ESPACE);
    return false;
  }
  memcpy(copy, *entry, 256 * sizeof(rx_colour));
  *entry = copy;
  return true;
}

// Writes the colour of c (the wide map first copies what is shared).
inline void rx_colour_set(rx_colour_map<char>* cm, char c, rx_colour co) {
  cm->table[static_cast<unsigned char>(c)] = co;
}

inline void rx_colour_set(rx_colour_map<wchar_t>* cm, wchar_t c, rx_colour co) {
  const uint32_t u = static_cast<uint32_t>(c);
  if (u > RX_WIDE_LAST) {
    cm->beyond[rx_beyond_index(cm, u)].colour = co;  // a run of c alone (rx_colour_alone)
    return;
  }
  rx_colour** entry = rx_colour_block_entry(cm, u);
  if (entry != nullptr && rx_colour_own_block(cm, entry)) (*entry)[u & 0xFF] = co;
}

// Makes c a member of its colour by itself (a wide unit outside the planes
// gets a run of its own); false after an allocation failure (recorded).
inline bool rx_colour_alone(rx_colour_map<char>*, char) { return true; }

inline bool rx_colour_alone(rx_colour_map<wchar_t>* cm, wchar_t c) {
  const uint32_t u = static_cast<uint32_t>(c);
  return u <= RX_WIDE_LAST || (rx_beyond_split(cm, u) && rx_beyond_split(cm, u + 1));
}

// Arcs a colour needs before the commit may move a sub-colour that took
// all its members back into it (rx_colour_commit_subs below).
const uint32_t RX_TAKE_BACK_ARCS = 16;

// A character's bits as an unsigned 32-bit value, and back (rx_colour_set
// takes it as Char again).
inline uint32_t rx_char_bits(char c) { return static_cast<unsigned char>(c); }
inline uint32_t rx_char_bits(wchar_t c) { return static_cast<uint32_t>(c); }

// Moves c into the open sub-colour of its colour; returns that sub-colour
// (or c's colour when it is its only member), -1 after an error.
template <class Char>
rx_colour rx_colour_sub_char(rx_colour_map<Char>* cm, Char c) {
  if (!rx_colour_alone(cm, c)) return RX_NO_COLOUR;
  const rx_colour co = rx_colour_of(cm, c);
  const rx_colour sco = rx_colour_open_sub(cm, co);
  if (cm->owner->error != 0) return RX_NO_COLOUR;
  if (sco == co) return co;
  --cm->descs[co].members;
  ++cm->descs[sco].members;
  rx_colour_set(cm, c, sco);
  // Only a colour with many arcs is worth moving back into (and small
  // patterns then note nothing).
  if (cm->descs[co].arc_count >= RX_TAKE_BACK_ARCS) rx_colour_note_move(cm, rx_char_bits(c), sco);
  return sco;
}

// Commits the open sub-colours (rx_colour_commit_subs of the core). Where
// a sub-colour took every member of its colour and the colour has many
// arcs, more than the sub-colour has arcs and members, the sub-colour's noted
// characters go back to the colour and its arcs with them: the same
// partition and the same arcs under the old number, at a cost in
// proportion to the atom, not to the colour's earlier arcs. So a set of
// characters met again and again (the case forms of a letter in a long
// case-blind pattern) keeps one colour instead of moving all its arcs to a
// new one each time.
template <class Char>
void rx_colour_commit_subs(rx_nfa* nfa, rx_colour_map<Char>* cm) {
  bool sorted = false;
  const bool noted = cm->moved_count > 0 && !cm->moved_lost;
  for (size_t i = 0; noted && i < cm->pending_count && cm->owner->error == 0; ++i) {
    const rx_colour co = cm->pending[i];
    const rx_colour_desc& d = cm->descs[co];
    if ((d.flags & RX_CD_FREE) || d.sub == RX_NO_COLOUR || d.sub == co || d.members != 0) continue;
    const rx_colour sco = d.sub;
    const rx_colour_desc& s = cm->descs[sco];
    if (d.arc_count < RX_TAKE_BACK_ARCS || d.arc_count <= s.arc_count + s.members) continue;
    if (!sorted) {
      std::sort(cm->moved, cm->moved + cm->moved_count,
                [](const rx_moved_char& a, const rx_moved_char& b) { return a.sco < b.sco; });
      sorted = true;
    }
    rx_moved_char key;
    key.ch = 0;
    key.sco = sco;
    const auto range =
        std::equal_range(cm->moved, cm->moved + cm->moved_count, key,
                         [](const rx_moved_char& a, const rx_moved_char& b) { return a.sco < b.sco; });
    // Only a sub-colour whose every member was noted (not one that took
    // whole blocks or runs of the wide map) can go back character by
    // character.
    if (static_cast<uint64_t>(range.second - range.first) != s.members) continue;
    for (const rx_moved_char* m = range.first; m != range.second; ++m) {
      rx_colour_set(cm, static_cast<Char>(m->ch), co);
    }
    if (cm->owner->error != 0) break;
    rx_colour_take_back(nfa, cm, co);
  }
  rx_colour_commit_subs(nfa, static_cast<rx_colour_core*>(cm));
}

// ---------------------------------------------------------------------------
// Character sets.
// ---------------------------------------------------------------------------

// A list of characters and inclusive ranges in one block; duplicates are
// harmless (identical arcs are never added twice).
template <class Char>
struct rx_char_set {
  int32_t nchars;
  int32_t cap_chars;
  Char* chars;
  int32_t nranges;
  int32_t cap_ranges;
  Char (*ranges)[2];
};

// ---------------------------------------------------------------------------
// Compile state.
// ---------------------------------------------------------------------------

template <class Char>
struct rx_parse_state : rx_parse_core {
  const Char* pos;        // next character to read
  const Char* end;        // one past the text being read
  const Char* saved_pos;  // the pattern's position while a built-in text is read
  const Char* saved_end;
  Char value;  // value of the current token
  rx_colour_map<Char>* cmap;
  rx_char_set<Char>* iset;  // the interface set every builder refills
};

template <class Char>
void rx_parse_state_init(rx_parse_state<Char>* ps, rx_handle* handle, const Char* pattern,
                         size_t length, int flags) {
  memset(static_cast<rx_parse_core*>(ps), 0, sizeof(rx_parse_core));
  ps->handle = handle;
  ps->flags = flags;
  ps->group_table = ps->group_inline;
  ps->group_capacity = 10;
  ps->newline_colour = RX_NO_COLOUR;
  ps->pos = pattern;
  ps->end = pattern + length;
  ps->saved_pos = nullptr;
  ps->saved_end = nullptr;
  ps->value = 0;
  ps->cmap = nullptr;
  ps->iset = nullptr;
}

template <class Char>
int rx_parse_state_free(rx_parse_state<Char>* ps, int code) {
  free(ps->iset);
  ps->iset = nullptr;
  return rx_parse_core_free(ps, code);
}

// ---------------------------------------------------------------------------
// Character tests and case (narrow: the current locale on 0-127; wide: the
// library's Unicode tables).
// ---------------------------------------------------------------------------

// Letter, letter-or-digit and space tests of the lexer: the locale's
// classification of 0 to 127, false for every other character.
template <class Char>
inline bool rx_is_alpha(Char c) {
  return c >= 0 && c < 128 && isalpha(static_cast<int>(c));
}
template <class Char>
inline bool rx_is_alnum(Char c) {
  return c >= 0 && c < 128 && isalnum(static_cast<int>(c));
}
template <class Char>
inline bool rx_is_space(Char c) {
  return c >= 0 && c < 128 && isspace(static_cast<int>(c));
}

// The narrow case tables apply below the locale's single-byte limit (256 in
// a single-byte locale, else 128) and, as bytes above 0x7F are negative, in
// effect to 0 to 127.
inline int rx_single_byte_limit() { return MB_CUR_MAX == 1 ? 256 : 128; }

inline char rx_to_lower(char c) {
  const int v = c;
  return v >= 0 && v < 128 && v < rx_single_byte_limit() ? static_cast<char>(tolower(v)) : c;
}
inline char rx_to_upper(char c) {
  const int v = c;
  return v >= 0 && v < 128 && v < rx_single_byte_limit() ? static_cast<char>(toupper(v)) : c;
}
inline wchar_t rx_to_lower(wchar_t c) { return UnicodeToLower(c); }
// No two characters of a case class lie further apart than this.
const int64_t RX_CASE_REACH = 0x4000;
inline wchar_t rx_to_upper(wchar_t c) { return UnicodeToUpper(c); }

// Back-reference comparisons: 0 when the n characters agree.
template <class Char>
int rx_compare_exact(const void* a, const void* b, size_t n) {
  return n == 0 ? 0 : memcmp(a, b, n * sizeof(Char));
}

int rx_compare_nocase_narrow(const void* a, const void* b, size_t n);
int rx_compare_nocase_wide(const void* a, const void* b, size_t n);

inline rx_compare_fn rx_compare_nocase(char) { return rx_compare_nocase_narrow; }
inline rx_compare_fn rx_compare_nocase(wchar_t) { return rx_compare_nocase_wide; }

// ---------------------------------------------------------------------------
// Character names and classes.
// ---------------------------------------------------------------------------

struct rx_char_name {
  const char* name;
  int code;
};
extern const rx_char_name rx_char_name_table[95];

// A class's members: single characters and up to two lists of ranges (the
// wide alnum is alpha's lists followed by digit's ranges).
struct rx_class_members {
  const uint32_t* chars;
  int nchars;
  const uint32_t (*ranges)[2];
  int nranges;
  const uint32_t (*more_ranges)[2];
  int nmore_ranges;
};

struct rx_narrow_class {
  const char* name;
  const char* members;  // the "C" locale's members
  int nmembers;
  int (*test)(int);  // classification function, or null (blank)
};
extern const rx_narrow_class rx_char_class_table[12];

struct rx_wide_class {
  const char* name;
  rx_class_members members;
};
extern const rx_wide_class rx_wide_class_table[13];

// name[0..n) equals the ASCII text.
template <class Char>
bool rx_name_is(const Char* name, int n, const char* text) {
  const size_t len = strlen(text);
  if (static_cast<size_t>(n) != len) return false;
  for (int i = 0; i < n; ++i) {
    if (name[i] != static_cast<Char>(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Set builders (rx_charset.h).
// ---------------------------------------------------------------------------

template <class Char>
rx_char_set<Char>* rx_char_set_get(rx_parse_state<Char>* ps, int64_t nchars, int64_t nranges);
template <class Char>
rx_char_set<Char>* rx_char_set_range(rx_parse_state<Char>* ps, Char first, Char last, bool cases);
template <class Char>
rx_char_set<Char>* rx_char_set_cases(rx_parse_state<Char>* ps, Char ch);
template <class Char>
rx_char_set<Char>* rx_char_set_equiv(rx_parse_state<Char>* ps, Char ch, bool cases);
template <class Char>
rx_char_set<Char>* rx_char_set_class(rx_parse_state<Char>* ps, const Char* name, int n, bool cases);
template <class Char>
Char rx_char_name_lookup(rx_parse_state<Char>* ps, const Char* name, int n);
template <class Char>
void rx_nfa_add_char_set(rx_parse_state<Char>* ps, const rx_char_set<Char>* set, rx_state* from,
                         rx_state* to);
template <class Char>
void rx_colour_sub_range(rx_parse_state<Char>* ps, Char first, Char last, rx_state* from,
                         rx_state* to);

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_FRONT_H_
