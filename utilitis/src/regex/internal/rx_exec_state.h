// The working state of one rx_exec call (both instances): limits, the
// generations of the program's cache the call holds, its remembered
// lookahead outcomes and first error. Included only by rx_exec.cpp and its
// internal headers.
#ifndef KELU_REGEX_INTERNAL_RX_EXEC_STATE_H_
#define KELU_REGEX_INTERNAL_RX_EXEC_STATE_H_

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "regex/internal/rx_cache.h"
#include "regex/internal/rx_front.h"
#include "regex/internal/rx_trail.h"

// The scans' loops start on a cache line of their own: their speed moves by
// a third with where they happen to land (the branches of a loop that
// crosses a line), which any change elsewhere in the program shifts.
#define RX_HOT __attribute__((aligned(64)))

namespace Kelu {

namespace {

const int64_t kNone = -1;

// Work a call of a pattern with back references may do, over all its scans
// (search, begin loop, dissection, back references, lookahead tests),
// before it gives up with RX_ESPACE; other patterns have no such budget
// (their scans cost a bounded time per character). Counted in units of
// about a nanosecond: a character stepped through a cached transition is
// one; working out a new transition, a goal of the dissection, a step of
// the chain walk and the stacks' growth count what they cost in those
// (kCacheWorkWeight, kGoalWork, kChainStepWork, kWorkPerByte). A base,
// plus per character of the subject a little for the search's own scans,
// and as many as the search automaton has states (up to kStatesPerChar),
// the latter up to kStatesWork in all: the worse than linear cases end
// within about a tenth of a second on short subjects, about two on 16 MB.
// The chain walk's work is given back, up to a rate a begin
// (kChainRefund), so that the budget grows with the subject at the rate a
// chain's walk needs there.
const int64_t kWorkBase = 100000000;
const int64_t kWorkPerChar = 80;
const int64_t kStatesPerChar = 4096;
const int64_t kStatesWork = int64_t{1} << 29;
// A set that stays itself on all but a few characters (the search
// automaton's start for a pattern that begins with one literal character,
// say) is left by a search for those characters instead of a step per
// character. Its exits are worked out once its run has lasted kSkipRun
// characters, and only for automata and maps small enough to do so cheaply.
const int64_t kSkipRun = 32;
// Scans look for such a run at every kSkipEvery-th position (a power of two).
const int64_t kSkipEvery = 16;
// The most characters the skip steps through itself on a way out of a set
// and back.
const int64_t kSkipReturn = 8;
const int32_t kMaxSkipColours = 512;
// The most sets a class of sets left on few characters may hold.
const int kMaxClassSets = 8;
// A skip over such a class that gains fewer than kClassGain characters
// holds the next tries back for kClassPause characters.
const int64_t kClassGain = 32;
const int64_t kClassPause = 1024;
const int32_t kMaxSkipWords = 8;  // 256 states
// The skip reads the bit vectors of sets.
static_assert(kMaxSkipWords <= RX_LIST_KEYS_AFTER, "sets the skip reads are bit vectors");
const int kMaxSkipBlocks = 24;    // wide blocks read for the colour summary
// Long lookahead scans leave their state every kMemoStride positions, so that
// a later test reaching the same state there stops with the known outcome.
const int64_t kMemoStride = 8;

// What a lookahead scan passing position pos in state (of an automaton in
// epoch) found further on.
struct rx_memo_entry {
  int64_t pos;  // -1: free
  const rx_dstate* state;
  const rx_dfa* dfa;
  uint32_t epoch;
  bool found;
};

struct rx_memo {
  rx_memo_entry* table;
  size_t size;  // a power of two, or 0
  size_t count;
};

// Positions per page of a lookahead entry's outcomes (two bits each).
const int kOutcomePageShift = 12;

// What one call learnt of a lookahead entry: the scans' memo, and the
// outcome of each test made inside the test of another entry, two bits a
// position (0 not tested, 1 no match, 2 a match), in pages made on first
// use (null until the first such test). Such a test is made once a
// position: a constraint nested in another is tested at the positions the
// outer one's scans pass, which many outer tests share (the tests of the
// outermost ones, made by the call's own scans, are not repeated so).
struct rx_lookahead_memo {
  rx_memo scans;
  uint8_t** pages;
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
  int64_t from;  // where the search begins; what lies before is only read
  int error;
  int64_t work;    // characters stepped; the cache counts the rest
  int64_t budget;  // of work and cache.work together
  int64_t states_per_char;  // of the budget (see work_for)
  int la_depth;
  rx_lookahead_memo* la_memo;  // per lookahead entry, made on first use
  uint32_t* exit_work;
  size_t exit_work_size;
  rx_cache_use cache;
  rx_trail* trail;  // the caller's, valid for this call, or null
};

// What a unit of the cache's work (an NFA state or arc looked at while
// working out a new transition) counts against the budget.
const int64_t kCacheWorkWeight = 4;

// The call's work so far, as the budget counts it.
template <class Char>
inline int64_t spent(const rx_exec_state<Char>* es) {
  return es->work + kCacheWorkWeight * es->cache.work;
}

// The work allowed for scans over chars characters (see kWorkBase).
template <class Char>
int64_t work_for(const rx_exec_state<Char>* es, int64_t chars) {
  if (chars >= (int64_t{1} << 49)) return INT64_MAX;
  // states_per_char is at most 2^12: the products stay far from overflowing.
  const int64_t states = es->states_per_char * chars;
  return kWorkBase + kWorkPerChar * chars + (states < kStatesWork ? states : kStatesWork);
}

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
