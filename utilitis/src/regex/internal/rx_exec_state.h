// The working state of one rx_exec call (both instances): limits, the lazy
// DFA's record, the call's work areas and first error. Included only by
// rx_exec.cpp and its internal headers; everything lives in the call.
#ifndef KELU_REGEX_INTERNAL_RX_EXEC_STATE_H_
#define KELU_REGEX_INTERNAL_RX_EXEC_STATE_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "regex/internal/rx_front.h"

namespace Kelu {

namespace {

const int64_t kNone = -1;
const int32_t kUnknown = -1;  // transition not computed yet
const int32_t kDead = -2;     // no NFA state reached

const uint8_t RX_SS_START = 0x1;
const uint8_t RX_SS_POST = 0x2;
const uint8_t RX_SS_NO_PROGRESS = 0x8;

// Work areas on the call's stack; a DFA that does not fit is allocated.
const size_t kSmallArea = 12 * 1024;
// A DFA's cache never takes more than this; past it fewer sets are kept.
const size_t kDfaMaxBytes = 8u << 20;
// Nesting of lookahead tests (each level is a frame of the transition step).
const int kMaxLookaheadDepth = 64;
// Characters a call may scan, over all its scans (search, begin loop,
// dissection, back references, lookahead tests), before it gives up with
// RX_ESPACE: a base plus a multiple of the subject's length. Patterns that
// a DFA serves scan each character a few times; the budget stops the
// quadratic and worse cases (many begins each scanning to the end, nested
// lookaheads, back references with complicated atoms before them) within a
// fraction of a second.
const int64_t kWorkBase = 20000000;
const int64_t kWorkPerChar = 100;
// Memory for remembered lookahead results, per call.
const size_t kMemoMaxBytes = 64u << 20;
// A set that stays itself on all but a few characters (the search
// automaton's start for a pattern that begins with one literal character,
// say) is left by a search for those characters instead of a step per
// character. It is worked out for a set once its run has lasted kSkipRun
// characters, and only for automata and maps small enough to do so cheaply.
const int64_t kSkipRun = 32;
const int kMaxExits = 6;            // characters that leave the set
const int32_t kMaxSkipColours = 512;
const int32_t kMaxSkipWords = 8;    // 256 states
const int kMaxSkipBlocks = 24;      // wide blocks read for the colour summary
const uint8_t kExitsUnknown = 0xFF;
const uint8_t kExitsNone = 0xFE;

struct rx_dfa {
  int32_t cache_size;
  int32_t used;
  int32_t nstates;
  int32_t colours;
  int32_t words;
  int32_t* out;       // cache_size rows of colours entries
  uint32_t* vecs;     // cache_size vectors, then the work vector
  uint32_t* hashes;
  uint8_t* flags;
  // Per set: the number of characters that leave it (the rest keep it), or
  // kExitsUnknown / kExitsNone; then kMaxExits values per set (wide: of
  // the first plane).
  uint8_t* exits;
  uint16_t* exit_values;
  // The row last left by a search (-1: none), so that the next run in it
  // searches at once.
  int32_t search_row;
  uint8_t search_count;
  const uint16_t* search_values;
  const rx_compact_nfa* cnfa;
  void* block;  // allocated storage, or null inside a work area
};

// What the colour map holds per colour: how many characters (counted up to
// kMaxExits + 1) and the first kMaxExits of them.
struct rx_colour_members {
  uint8_t count;
  uint16_t values[kMaxExits];
};

struct alignas(16) rx_small_area {
  unsigned char bytes[kSmallArea];
};

template <class Char>
struct rx_exec_state {
  const rx_program* prog;
  const rx_colour_map<Char>* cmap;
  int eflags;
  size_t slot_count;
  rx_match* slots;
  rx_details* details;
  const Char* subject;
  int64_t n;
  int error;
  int64_t work;       // characters scanned so far
  int64_t budget;     // and how many may be
  int la_depth;
  rx_dfa** la_dfas;   // per lookahead entry, built on first use
  uint8_t** la_memo;  // per entry and position: 0 unknown, 1 fails, 2 holds
  // Built on first use by the skip: members per colour (null: not built;
  // members_size < 0: the map is too big to summarise), and the work area
  // that finds a set's exits.
  rx_colour_members* members;
  int32_t members_size;
  int32_t members_top;  // largest colour any character has
  uint32_t* exit_work;
  size_t exit_work_size;
  rx_small_area area1;
  rx_small_area area2;
};

template <class Char>
void record(rx_exec_state<Char>* es, int code) {
  if (es->error == 0) es->error = code;
}

template <class Char>
void write_details(rx_exec_state<Char>* es, int64_t cold) {
  if (!(es->prog->flags & RX_WANT_DETAILS) || es->details == nullptr) return;
  es->details->extension.start = cold == kNone ? es->n : cold;
  es->details->extension.end = es->n;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_EXEC_STATE_H_
