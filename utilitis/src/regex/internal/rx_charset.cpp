// Character sets, classes, names and case forms, and the ranges of the
// colour map, for both instances (explicitly instantiated below).
#include "regex/internal/rx_front.h"

#include <string.h>

#include <algorithm>

namespace Kelu {

namespace {

#include "regex/internal/rx_wide_classes.inc"

// Members of the wide classes not taken from the included table, as single code points or
// inclusive [first, last] pairs; rx_wide_class_table reads them through RX_LIST.
const uint32_t kRxAsciiRanges[1][2] = {{0x00, 0x7F}};
const uint32_t kRxBlankChars[2] = {0x09, 0x20};
const uint32_t kRxCntrlRanges[2][2] = {{0x00, 0x1F}, {0x7F, 0x9F}};
const uint32_t kRxSpaceChars[7] = {0x20, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x3000};
const uint32_t kRxSpaceRanges[2][2] = {{0x09, 0x0D}, {0x2000, 0x200B}};
const uint32_t kRxXdigitRanges[3][2] = {{'0', '9'}, {'a', 'f'}, {'A', 'F'}};

// Member strings of the narrow classes; class_set copies them when the C locale is in force or a
// class has no test function.
const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kBlank[] = " \t";
const char kCntrl[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";
const char kDigit[] = "0123456789";
const char kGraph[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
const char kLower[] = "abcdefghijklmnopqrstuvwxyz";
const char kPrint[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ ";
const char kPunct[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
const char kSpace[] = "\t\n\v\f\r ";
const char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kXdigit[] = "0123456789ABCDEFabcdef";

// sizeof a string literal counts its terminating NUL, hence the minus one: for kBlank it gives 2,
// not 3.
#define RX_MEMBERS(text) text, static_cast<int>(sizeof(text) - 1)
// Element count of a real array, e.g. 2 for kRxCntrlRanges; it only works on an array, not on a
// pointer to one.
#define RX_LIST(array) array, static_cast<int>(sizeof(array) / sizeof(array[0]))

}  // namespace

// Each row gives a class name, its member string with that string's length, and a ctype test;
// blank has no test, so class_set always uses its fixed members.
const rx_narrow_class rx_char_class_table[12] = {
    {"alnum", RX_MEMBERS(kAlnum), isalnum}, {"alpha", RX_MEMBERS(kAlpha), isalpha},
    {"blank", RX_MEMBERS(kBlank), nullptr}, {"cntrl", RX_MEMBERS(kCntrl), iscntrl},
    {"digit", RX_MEMBERS(kDigit), isdigit}, {"graph", RX_MEMBERS(kGraph), isgraph},
    {"lower", RX_MEMBERS(kLower), islower}, {"print", RX_MEMBERS(kPrint), isprint},
    {"punct", RX_MEMBERS(kPunct), ispunct}, {"space", RX_MEMBERS(kSpace), isspace},
    {"upper", RX_MEMBERS(kUpper), isupper}, {"xdigit", RX_MEMBERS(kXdigit), isxdigit},
};

// Each row lists single characters, then ranges, then a second range list; class_set copies all
// three lists into one rx_char_set, so alnum and print take the digit ranges from the third.
const rx_wide_class rx_wide_class_table[13] = {
    {"alnum", {RX_LIST(kRxAlphaChars), RX_LIST(kRxAlphaRanges), RX_LIST(kRxDigitRanges)}},
    {"alpha", {RX_LIST(kRxAlphaChars), RX_LIST(kRxAlphaRanges), nullptr, 0}},
    {"ascii", {nullptr, 0, RX_LIST(kRxAsciiRanges), nullptr, 0}},
    {"blank", {RX_LIST(kRxBlankChars), nullptr, 0, nullptr, 0}},
    {"cntrl", {nullptr, 0, RX_LIST(kRxCntrlRanges), nullptr, 0}},
    {"digit", {nullptr, 0, RX_LIST(kRxDigitRanges), nullptr, 0}},
    {"graph", {RX_LIST(kRxGraphChars), RX_LIST(kRxGraphRanges), nullptr, 0}},
    {"lower", {RX_LIST(kRxLowerChars), RX_LIST(kRxLowerRanges), nullptr, 0}},
    // print holds exactly the members of alnum.
    {"print", {RX_LIST(kRxAlphaChars), RX_LIST(kRxAlphaRanges), RX_LIST(kRxDigitRanges)}},
    {"punct", {RX_LIST(kRxPunctChars), RX_LIST(kRxPunctRanges), nullptr, 0}},
    {"space", {RX_LIST(kRxSpaceChars), RX_LIST(kRxSpaceRanges), nullptr, 0}},
    {"upper", {RX_LIST(kRxUpperChars), RX_LIST(kRxUpperRanges), nullptr, 0}},
    {"xdigit", {nullptr, 0, RX_LIST(kRxXdigitRanges), nullptr, 0}},
};

// clang-format off
const rx_char_name rx_char_name_table[95] = {
    {"NUL", 0}, {"SOH", 1}, {"STX", 2}, {"ETX", 3}, {"EOT", 4}, {"ENQ", 5}, {"ACK", 6},
    {"BEL", 7}, {"alert", 7}, {"BS", 8}, {"backspace", 8}, {"HT", 9}, {"tab", 9},
    {"LF", 10}, {"newline", 10}, {"VT", 11}, {"vertical-tab", 11}, {"FF", 12},
    {"form-feed", 12}, {"CR", 13}, {"carriage-return", 13}, {"SO", 14}, {"SI", 15},
    {"DLE", 16}, {"DC1", 17}, {"DC2", 18}, {"DC3", 19}, {"DC4", 20}, {"NAK", 21},
    {"SYN", 22}, {"ETB", 23}, {"CAN", 24}, {"EM", 25}, {"SUB", 26}, {"ESC", 27},
    {"IS4", 28}, {"FS", 28}, {"IS3", 29}, {"GS", 29}, {"IS2", 30}, {"RS", 30}, {"IS1", 31},
    {"US", 31}, {"space", 32}, {"exclamation-mark", 33}, {"quotation-mark", 34},
    {"number-sign", 35}, {"dollar-sign", 36}, {"percent-sign", 37}, {"ampersand", 38},
    {"apostrophe", 39}, {"left-parenthesis", 40}, {"right-parenthesis", 41},
    {"asterisk", 42}, {"plus-sign", 43}, {"comma", 44}, {"hyphen", 45},
    {"hyphen-minus", 45}, {"period", 46}, {"full-stop", 46}, {"slash", 47},
    {"solidus", 47}, {"zero", 48}, {"one", 49}, {"two", 50}, {"three", 51}, {"four", 52},
    {"five", 53}, {"six", 54}, {"seven", 55}, {"eight", 56}, {"nine", 57}, {"colon", 58},
    {"semicolon", 59}, {"less-than-sign", 60}, {"equals-sign", 61},
    {"greater-than-sign", 62}, {"question-mark", 63}, {"commercial-at", 64},
    {"left-square-bracket", 91}, {"backslash", 92}, {"reverse-solidus", 92},
    {"right-square-bracket", 93}, {"circumflex", 94}, {"circumflex-accent", 94},
    {"underscore", 95}, {"low-line", 95}, {"grave-accent", 96}, {"left-brace", 123},
    {"left-curly-bracket", 123}, {"vertical-line", 124}, {"right-brace", 125},
    {"right-curly-bracket", 125}, {"tilde", 126}, {"DEL", 127},
};
// clang-format on

int rx_compare_nocase_narrow(const void* a, const void* b, size_t n) {
  // Returns 0 when all n pairs are equal ignoring case, else 1, with no ordering; equal bytes skip
  // the lower-casing, and the lowered values are compared as unsigned bytes.
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i] && static_cast<unsigned char>(rx_to_lower(x[i])) !=
                            static_cast<unsigned char>(rx_to_lower(y[i]))) {
      return 1;
    }
  }
  return 0;
}

// The wide form: 0 when every pair of the n wchar_t is equal or folds to the same value under
// UnicodeFoldCase, else 1.
int rx_compare_nocase_wide(const void* a, const void* b, size_t n) {
  const wchar_t* x = static_cast<const wchar_t*>(a);
  const wchar_t* y = static_cast<const wchar_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i] && UnicodeFoldCase(x[i]) != UnicodeFoldCase(y[i])) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Ranges through the colour map.
// ---------------------------------------------------------------------------

namespace {

// A failed lookup or sub-colour opening yields RX_NO_COLOUR, and then no arc is added.
void add_plain(rx_nfa* nfa, rx_colour co, rx_state* from, rx_state* to) {
  if (co != RX_NO_COLOUR) rx_nfa_add_arc(nfa, RX_ARC_PLAIN, co, from, to);
}

// The end of the run of block[i]'s colour that starts at i, at most hi + 1;
// four colours are compared at a time.
int run_end(const rx_colour* block, int i, int hi) {
  // The multiplier copies the 16-bit colour into all four lanes, e.g. 0x0003 becomes
  // 0x0003000300030003, so one word compare checks four entries. With block all one colour, i = 0
  // and hi = 255, j steps 1, 5, ..., 253, the tail loop covers 253..255, and 256 is returned.
  static_assert(sizeof(rx_colour) == 2, "four colours are compared in 64 bits");
  const rx_colour co = block[i];
  const uint64_t four = static_cast<uint16_t>(co) * UINT64_C(0x0001000100010001);
  int j = i + 1;
  // Groups of four are read only while j..j+3 stays within hi; memcpy allows the unaligned 64-bit
  // read. After a mismatched group the loop below finds the exact end.
  for (uint64_t w; j + 3 <= hi; j += 4) {
    memcpy(&w, block + j, sizeof w);
    if (w != four) break;
  }
  while (j <= hi && block[j] == co) ++j;
  return j;
}

// The arc from -> to on co, unless it is the one added last (*added).
void add_plain_once(rx_nfa* nfa, rx_colour co, rx_state* from, rx_state* to, rx_colour* added) {
  // Neighbouring blocks often open the same sub-colour, and this skips adding the same arc again
  // for each of them.
  if (co == *added) return;
  add_plain(nfa, co, from, to);
  *added = co;
}

// Whole aligned blocks of 256 wide characters from start, at most count of
// them, and returns how many it took: the blocks of one plane from start on
// that share one block (the fill block, or a colour's solid block) move at
// once, else the one block at start. *added is the colour of the arc the
// blocks before them added last.
int64_t rx_colour_sub_blocks(rx_parse_state<wchar_t>* ps, int64_t start, int64_t count,
                             rx_state* from, rx_state* to, rx_colour* added) {
  rx_colour_map<wchar_t>* cm = ps->cmap;
  const uint32_t u = static_cast<uint32_t>(start);
  // start splits into a plane (bits 16 and up) and a block within it (bits 8 to 15); e.g. 0x12345
  // gives plane 1, block 0x23.
  rx_colour* const* row = cm->planes[u >> 16];
  const int64_t b = (u >> 8) & 0xFF;
  rx_colour* t = row[b];
  const rx_colour co = t[0];
  // A shared block has one colour, read from its first entry, and stands for every row entry that
  // points to it; n counts those following b in this row, capped by count and by the row end at
  // 256.
  if (rx_colour_block_shared(cm, t)) {
    int64_t n = 1;
    while (n < count && b + n < 256 && row[b + n] == t) ++n;
    const rx_colour sco = rx_colour_open_sub(cm, co);
    // On failure the n blocks still count as taken, so the caller advances and its ps->error test
    // ends the loop.
    if (sco == RX_NO_COLOUR || ps->error != 0) return n;
    if (sco != co) {
      // A colour's solid block is built once, filled with that colour, and then shared by every
      // later run of whole blocks of it; rx_colour_release and rx_colour_core_free free it.
      if (cm->descs[sco].solid == nullptr) {
        rx_colour* solid = static_cast<rx_colour*>(malloc(256 * sizeof(rx_colour)));
        if (solid == nullptr) {
          rx_lex_record_error(ps, RX_ESPACE);
          return n;
        }
        for (int i = 0; i < 256; ++i) solid[i] = sco;
        cm->descs[sco].solid = solid;
      }
      // The n row entries are repointed to the solid block, and members move 256 per block: n = 3
      // moves 768 from co to sco.
      rx_colour** entry = rx_colour_block_entry(cm, u);
      if (entry == nullptr) return n;
      std::fill(entry, entry + n, cm->descs[sco].solid);
      cm->descs[co].members -= static_cast<uint32_t>(256 * n);
      cm->descs[sco].members += static_cast<uint32_t>(256 * n);
    }
    add_plain_once(ps->nfa, sco, from, to, added);
    return n;
  }
  // A private block is rewritten in place one run of equal colours at a time.
  for (int i = 0; i < 256 && ps->error == 0;) {
    const rx_colour run = t[i];
    const int j = run_end(t, i, 255);
    const rx_colour sco = rx_colour_open_sub(cm, run);
    // Returns 1 even when stopped mid-block; ps->error then ends the caller's loop.
    if (sco == RX_NO_COLOUR || ps->error != 0) return 1;
    add_plain_once(ps->nfa, sco, from, to, added);
    if (sco != run) {
      std::fill(t + i, t + j, sco);
      cm->descs[run].members -= static_cast<uint32_t>(j - i);
      cm->descs[sco].members += static_cast<uint32_t>(j - i);
    }
    i = j;
  }
  return 1;
}

void sub_blocks(rx_parse_state<char>*, int64_t&, int64_t, rx_state*, rx_state*) {
  // A narrow range never holds a whole aligned block past its start.
}

void sub_blocks(rx_parse_state<wchar_t>* ps, int64_t& first, int64_t last, rx_state* from,
                rx_state* to) {
  // A long range meets the same sub-colour in block after block: its arc
  // is added once.
  rx_colour added = RX_NO_COLOUR;
  // first is block-aligned here because rx_colour_sub_range did the head. E.g. first 0x100, last
  // 0x3FF: count is 767 / 256 = 2, first moves to 0x300, 255 units remain, and the tail goes to
  // sub_part.
  while (last - first >= 256 && ps->error == 0) {
    first += 256 * rx_colour_sub_blocks(ps, first, (last - first) / 256, from, to, &added);
  }
}

// Characters first..last one by one.
void sub_part(rx_parse_state<char>* ps, int64_t first, int64_t last, rx_state* from, rx_state* to) {
  // Each narrow character gets its own sub-colour lookup and its own arc.
  for (; first <= last && ps->error == 0; ++first) {
    add_plain(ps->nfa, rx_colour_sub_char(ps->cmap, static_cast<char>(first)), from, to);
  }
}

// Characters first..last of one block, a run of equal colours at a time:
// what moving them one by one does, with one lookup and one arc per run.
void sub_part(rx_parse_state<wchar_t>* ps, int64_t first, int64_t last, rx_state* from,
              rx_state* to) {
  rx_colour_map<wchar_t>* cm = ps->cmap;
  const uint32_t u = static_cast<uint32_t>(first);
  rx_colour** entry = nullptr;
  // first and last lie in one block; block reads through the row entry, which may be shared, until
  // a write is needed.
  const rx_colour* block = cm->planes[u >> 16][(u >> 8) & 0xFF];
  const int hi = static_cast<int>(last & 0xFF);
  for (int i = static_cast<int>(first & 0xFF); i <= hi && ps->error == 0;) {
    const rx_colour co = block[i];
    const int j = run_end(block, i, hi);
    const rx_colour sco = rx_colour_open_sub(cm, co);
    if (sco == RX_NO_COLOUR || ps->error != 0) return;
    if (sco != co) {
      // The block is made private only at the first run whose colour changes, so a range that
      // changes nothing never copies it; block then points at the private copy, and writes go
      // through *entry.
      if (entry == nullptr) {
        entry = rx_colour_block_entry(cm, u);
        if (entry == nullptr || !rx_colour_own_block(cm, entry)) return;
        block = *entry;
      }
      std::fill(*entry + i, *entry + j, sco);
      cm->descs[co].members -= static_cast<uint32_t>(j - i);
      cm->descs[sco].members += static_cast<uint32_t>(j - i);
    }
    // One arc per run, added even when the run keeps its colour.
    add_plain(ps->nfa, sco, from, to);
    i = j;
  }
}

// The units first..last outside the planes (taken unsigned), a run at a time.
void sub_beyond(rx_parse_state<wchar_t>* ps, uint32_t first, uint32_t last, rx_state* from,
                rx_state* to) {
  rx_colour_map<wchar_t>* cm = ps->cmap;
  // Splitting at first and at last + 1 makes runs begin and end exactly at the bounds, so each run
  // visited lies wholly inside the range.
  if (!rx_beyond_split(cm, first) || !rx_beyond_split(cm, last + 1)) return;
  for (uint32_t i = rx_beyond_index(cm, first);
       i < cm->beyond_count && cm->beyond[i].first <= last && ps->error == 0; ++i) {
    const rx_colour co = cm->beyond[i].colour;
    const rx_colour sco = rx_colour_open_sub(cm, co);
    if (sco == RX_NO_COLOUR || ps->error != 0) return;
    if (sco != co) {
      // A beyond run moves one member whatever its length.
      cm->beyond[i].colour = sco;
      --cm->descs[co].members;
      ++cm->descs[sco].members;
    }
    add_plain(ps->nfa, sco, from, to);
  }
}

// Narrow ranges lie wholly inside the map. Of a wide range, the units
// outside the planes (negative ones, those above U+10FFFF) take the runs
// they fall in; the rest is clipped to the planes. False when nothing of it
// is left.
bool clip_range(rx_parse_state<char>*, int64_t*, int64_t*, rx_state*, rx_state*) { return true; }

bool clip_range(rx_parse_state<wchar_t>* ps, int64_t* first, int64_t* last, rx_state* from,
                rx_state* to) {
  const int64_t top = RX_WIDE_LAST;
  // Negative units are cast to uint32_t, which puts them above every plane value; e.g. -5..-1
  // becomes 0xFFFFFFFB..0xFFFFFFFF.
  if (*first < 0) {
    const int64_t negative_last = *last < 0 ? *last : -1;
    sub_beyond(ps, static_cast<uint32_t>(*first), static_cast<uint32_t>(negative_last), from, to);
  }
  if (*last > top) {
    // A range wholly above top keeps its own first; one that straddles top starts at top + 1.
    const int64_t above_first = *first > top ? *first : top + 1;
    sub_beyond(ps, static_cast<uint32_t>(above_first), static_cast<uint32_t>(*last), from, to);
  }
  if (*first < 0) *first = 0;
  if (*last > top) *last = top;
  // E.g. -5..-1 clips to first 0 with last still -1, so false: nothing is left for the planes.
  return *first <= *last && ps->error == 0;
}

}  // namespace

template <class Char>
void rx_colour_sub_range(rx_parse_state<Char>* ps, Char first_char, Char last_char, rx_state* from,
                         rx_state* to) {
  // Widening to int64_t lets first | 0xFF, stop + 1 and the clip tests go past Char's range
  // without wrapping.
  int64_t first = first_char;
  int64_t last = last_char;
  if (first > last || !clip_range(ps, &first, &last, from, to)) return;
  // An unaligned head runs to its block end: for 0x1234..0x5678 that is 0x1234..0x12FF, then whole
  // blocks from 0x1300, then the tail 0x5600..0x5678.
  if ((first & 0xFF) != 0) {
    const int64_t stop = last < (first | 0xFF) ? last : (first | 0xFF);
    sub_part(ps, first, stop, from, to);
    first = stop + 1;
  }
  sub_blocks(ps, first, last, from, to);
  // The tail is what is left once no whole block remains; in a narrow range it is everything after
  // the head.
  if (first <= last) sub_part(ps, first, last, from, to);
}

template <class Char>
void rx_nfa_add_char_set(rx_parse_state<Char>* ps, const rx_char_set<Char>* set, rx_state* from,
                         rx_state* to) {
  // Single characters first, then ranges; both loops stop once ps->error is set.
  for (int32_t i = 0; i < set->nchars && ps->error == 0; ++i) {
    add_plain(ps->nfa, rx_colour_sub_char(ps->cmap, set->chars[i]), from, to);
  }
  for (int32_t i = 0; i < set->nranges && ps->error == 0; ++i) {
    rx_colour_sub_range(ps, set->ranges[i][0], set->ranges[i][1], from, to);
  }
}

// ---------------------------------------------------------------------------
// Sets.
// ---------------------------------------------------------------------------

template <class Char>
rx_char_set<Char>* rx_char_set_get(rx_parse_state<Char>* ps, int64_t nchars, int64_t nranges) {
  // ps->iset is one reused buffer: each call empties or frees it, so any set returned earlier
  // stops holding its contents.
  rx_char_set<Char>* set = ps->iset;
  if (set != nullptr && set->cap_chars >= nchars && set->cap_ranges >= nranges) {
    set->nchars = 0;
    set->nranges = 0;
    return set;
  }
  free(set);
  ps->iset = nullptr;
  // Counts are 32-bit: a larger request is refused, never written short.
  if (nchars < 0 || nranges < 0 || nchars > INT32_MAX / 2 || nranges > INT32_MAX / 4) {
    rx_lex_record_error(ps, RX_ESPACE);
    return nullptr;
  }
  // One allocation holds the header, then nranges pairs, then nchars singles.
  const size_t bytes = sizeof(rx_char_set<Char>) + static_cast<size_t>(nranges) * 2 * sizeof(Char) +
                       static_cast<size_t>(nchars) * sizeof(Char);
  set = static_cast<rx_char_set<Char>*>(malloc(bytes));
  if (set == nullptr) {
    rx_lex_record_error(ps, RX_ESPACE);
    return nullptr;
  }
  set->nchars = 0;
  set->cap_chars = static_cast<int32_t>(nchars);
  set->nranges = 0;
  set->cap_ranges = static_cast<int32_t>(nranges);
  // ranges begins just past the header, and chars begins just past the last pair.
  set->ranges = reinterpret_cast<Char(*)[2]>(set + 1);
  set->chars = reinterpret_cast<Char*>(set->ranges + nranges);
  ps->iset = set;
  return set;
}

namespace {

template <class Char>
void add_char(rx_char_set<Char>* set, Char c) {
  // Once the capacity is full, further characters are dropped without an error; callers size the
  // set before adding.
  if (set->nchars < set->cap_chars) set->chars[set->nchars++] = c;
}

template <class Char>
void add_range(rx_char_set<Char>* set, Char first, Char last) {
  if (set->nranges < set->cap_ranges) {
    set->ranges[set->nranges][0] = first;
    set->ranges[set->nranges][1] = last;
    ++set->nranges;
  }
}

// The most case forms one character has.
const int kCaseForms = kUnicodeCaseClassMax;

// The case forms that case-blind matching takes for c, stored in forms;
// returns their number. Narrow: c's lower-case form in the locale, then its
// upper-case form when that differs. Wide: every character that folds as c
// does, c among them (string/unicode.h).
int case_forms(char c, char forms[kCaseForms]) {
  // A character with no other case gives one form: '5' gives just '5', while 'a' gives 'a' and
  // 'A'.
  forms[0] = rx_to_lower(c);
  forms[1] = rx_to_upper(c);
  return forms[1] != forms[0] ? 2 : 1;
}
int case_forms(wchar_t c, wchar_t forms[kCaseForms]) { return UnicodeCaseClass(c, forms); }

// The case forms of v that lie outside lo..hi.
template <class Char>
void add_outside_forms(rx_char_set<Char>* set, int64_t v, int64_t lo, int64_t hi) {
  Char forms[kCaseForms];
  const int n = case_forms(static_cast<Char>(v), forms);
  for (int i = 0; i < n; ++i) {
    if (forms[i] < lo || forms[i] > hi) add_char(set, forms[i]);
  }
}

}  // namespace

template <class Char>
rx_char_set<Char>* rx_char_set_range(rx_parse_state<Char>* ps, Char first, Char last, bool cases) {
  // A reversed range records RX_BADRANGE; an equal first and last makes a one-character range.
  if (last < first) {
    rx_lex_record_error(ps, RX_BADRANGE);
    return nullptr;
  }
  const int64_t lo = first;
  const int64_t hi = last;
  // Without case folding the set is just the one range.
  if (!cases) {
    rx_char_set<Char>* set = rx_char_set_get(ps, 0, 1);
    if (set != nullptr) add_range(set, first, last);
    return set;
  }
  // Only characters within RX_CASE_REACH of an end can have forms outside the range, and a span of
  // at least 2 * RX_CASE_REACH keeps the two edge windows from overlapping. The capacity allows
  // kCaseForms - 1 outside forms for each edge character.
  if (hi - lo >= 2 * RX_CASE_REACH) {
    // A wide range: itself, and the forms that fall outside it, which only
    // characters near its ends can have.
    rx_char_set<Char>* set = rx_char_set_get(ps, (kCaseForms - 1) * 2 * RX_CASE_REACH, 1);
    if (set == nullptr) return nullptr;
    add_range(set, first, last);
    // The low window is lo..lo + RX_CASE_REACH - 1 and the high window is hi - RX_CASE_REACH +
    // 1..hi.
    for (int64_t v = lo; v < lo + RX_CASE_REACH; ++v) add_outside_forms(set, v, lo, hi);
    for (int64_t v = hi - RX_CASE_REACH + 1; v <= hi; ++v) add_outside_forms(set, v, lo, hi);
    return set;
  }
  // Each character brings itself and at most kCaseForms - 1 other forms.
  rx_char_set<Char>* set = rx_char_set_get(ps, kCaseForms * (hi - lo + 1), 0);
  if (set == nullptr) return nullptr;
  // Each character is added, then its other forms; repeats across characters, such as 'a' from
  // both 'a' and 'A' in 'A'..'z', are kept, and the capacity allows for them.
  for (int64_t v = lo; v <= hi; ++v) {
    const Char ch = static_cast<Char>(v);
    Char forms[kCaseForms];
    const int n = case_forms(ch, forms);
    add_char(set, ch);
    for (int i = 0; i < n; ++i) {
      if (forms[i] != ch) add_char(set, forms[i]);
    }
  }
  return set;
}

template <class Char>
rx_char_set<Char>* rx_char_set_cases(rx_parse_state<Char>* ps, Char ch) {
  Char forms[kCaseForms];
  const int n = case_forms(ch, forms);
  rx_char_set<Char>* set = rx_char_set_get(ps, n, 0);
  if (set == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) add_char(set, forms[i]);
  return set;
}

template <class Char>
rx_char_set<Char>* rx_char_set_equiv(rx_parse_state<Char>* ps, Char ch, bool cases) {
  // Under RX_TEST_EQUIV, 'x' is equivalent to 'y', with 'X' and 'Y' as well when cases is set; any
  // other character, and 'x' without the flag, falls through.
  if ((ps->flags & RX_TEST_EQUIV) && ch == 'x') {
    rx_char_set<Char>* set = rx_char_set_get(ps, 4, 0);
    if (set == nullptr) return nullptr;
    add_char(set, static_cast<Char>('x'));
    add_char(set, static_cast<Char>('y'));
    if (cases) {
      add_char(set, static_cast<Char>('X'));
      add_char(set, static_cast<Char>('Y'));
    }
    return set;
  }
  if (cases) return rx_char_set_cases(ps, ch);
  rx_char_set<Char>* set = rx_char_set_get(ps, 1, 0);
  if (set != nullptr) add_char(set, ch);
  return set;
}

template <class Char>
Char rx_char_name_lookup(rx_parse_state<Char>* ps, const Char* name, int n) {
  // A one-unit name stands for itself, without a table search; longer names record RX_INFO_LOCALE
  // before the search.
  if (n == 1) return name[0];
  rx_set_info(ps, RX_INFO_LOCALE);
  for (const rx_char_name& row : rx_char_name_table) {
    if (rx_name_is(name, n, row.name)) return static_cast<Char>(row.code);
  }
  // An unknown name records RX_BADCOLL and returns 0, which is also NUL's code, so callers must
  // test ps->error.
  rx_lex_record_error(ps, RX_BADCOLL);
  return 0;
}

namespace {

template <class Char>
bool class_name(const Char* name, int n, bool cases, const char* row) {
  // Case-blind, lower and upper match only the alpha row, so they take every letter.
  if (cases && (rx_name_is(name, n, "lower") || rx_name_is(name, n, "upper"))) {
    return strcmp(row, "alpha") == 0;
  }
  return rx_name_is(name, n, row);
}

rx_char_set<char>* class_set(rx_parse_state<char>* ps, const char* name, int n, bool cases) {
  for (const rx_narrow_class& row : rx_char_class_table) {
    if (!class_name(name, n, cases, row.name)) continue;
    const char* locale = setlocale(LC_CTYPE, nullptr);
    // Outside the C locale the set comes from the row's test over all 256 byte values, counted
    // first to size it; blank, and the C locale, use the fixed member string.
    if (row.test != nullptr && locale != nullptr && strcmp(locale, "C") != 0) {
      int count = 0;
      for (int c = 0; c < 256; ++c) count += row.test(c) != 0;
      rx_char_set<char>* set = rx_char_set_get(ps, count, 0);
      if (set == nullptr) return nullptr;
      for (int c = 0; c < 256; ++c) {
        if (row.test(c)) add_char(set, static_cast<char>(c));
      }
      return set;
    }
    rx_char_set<char>* set = rx_char_set_get(ps, row.nmembers, 0);
    if (set == nullptr) return nullptr;
    for (int i = 0; i < row.nmembers; ++i) add_char(set, row.members[i]);
    return set;
  }
  rx_lex_record_error(ps, RX_BADCLASS);
  return nullptr;
}

rx_char_set<wchar_t>* class_set(rx_parse_state<wchar_t>* ps, const wchar_t* name, int n,
                                bool cases) {
  for (const rx_wide_class& row : rx_wide_class_table) {
    if (!class_name(name, n, cases, row.name)) continue;
    const rx_class_members& m = row.members;
    // The range capacity covers both range lists.
    rx_char_set<wchar_t>* set = rx_char_set_get(ps, m.nchars, m.nranges + m.nmore_ranges);
    if (set == nullptr) return nullptr;
    for (int i = 0; i < m.nchars; ++i) add_char(set, static_cast<wchar_t>(m.chars[i]));
    for (int i = 0; i < m.nranges; ++i) {
      add_range(set, static_cast<wchar_t>(m.ranges[i][0]), static_cast<wchar_t>(m.ranges[i][1]));
    }
    for (int i = 0; i < m.nmore_ranges; ++i) {
      add_range(set, static_cast<wchar_t>(m.more_ranges[i][0]),
                static_cast<wchar_t>(m.more_ranges[i][1]));
    }
    return set;
  }
  rx_lex_record_error(ps, RX_BADCLASS);
  return nullptr;
}

}  // namespace

template <class Char>
rx_char_set<Char>* rx_char_set_class(rx_parse_state<Char>* ps, const Char* name, int n,
                                     bool cases) {
  return class_set(ps, name, n, cases);
}

// Explicit instantiations for char and wchar_t of every template defined above.
#define RX_INSTANTIATE(Char)                                                                    \
  template void rx_colour_sub_range<Char>(rx_parse_state<Char>*, Char, Char, rx_state*,         \
                                          rx_state*);                                           \
  template void rx_nfa_add_char_set<Char>(rx_parse_state<Char>*, const rx_char_set<Char>*,      \
                                          rx_state*, rx_state*);                                \
  template rx_char_set<Char>* rx_char_set_get<Char>(rx_parse_state<Char>*, int64_t, int64_t);   \
  template rx_char_set<Char>* rx_char_set_range<Char>(rx_parse_state<Char>*, Char, Char, bool); \
  template rx_char_set<Char>* rx_char_set_cases<Char>(rx_parse_state<Char>*, Char);             \
  template rx_char_set<Char>* rx_char_set_equiv<Char>(rx_parse_state<Char>*, Char, bool);       \
  template rx_char_set<Char>* rx_char_set_class<Char>(rx_parse_state<Char>*, const Char*, int,  \
                                                      bool);                                    \
  template Char rx_char_name_lookup<Char>(rx_parse_state<Char>*, const Char*, int);

RX_INSTANTIATE(char)
RX_INSTANTIATE(wchar_t)

}  // namespace Kelu
