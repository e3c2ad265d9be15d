// Lazy DFAs kept with a compiled program between rx_exec calls and shared by
// every call and thread that uses it. The program's automata live in a
// generation: a state is immutable once published, its transitions are
// filled in with atomic stores, and new states are added under the
// program's lock. A generation that outgrows its memory is replaced by a
// fresh one and released when the last call that entered it leaves. A call
// that cannot have a fresh one (the one before is still in use), or that
// asks for the small cache, works in a private generation of its own, whose
// automata are emptied in place when full.
// Thread-safety: rx_cache_enter, rx_cache_leave and everything that takes an
// rx_cache_use may run on any number of threads at once for one program;
// each rx_cache_use belongs to one call. rx_cache_home_free needs the
// program to itself.
#ifndef KELU_REGEX_INTERNAL_RX_CACHE_H_
#define KELU_REGEX_INTERNAL_RX_CACHE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "regex/internal/rx_core.h"

namespace Kelu {

// Flags of a state set.
const uint8_t RX_SS_START = 0x1;
const uint8_t RX_SS_POST = 0x2;          // a match ended one character before it was entered
const uint8_t RX_SS_NO_PROGRESS = 0x8;   // no character of a match consumed in it
const uint8_t RX_SS_CONSTRAINED = 0x10;  // a member has a lookahead arc: close it where entered
const uint8_t RX_SS_BLOCKS = 0x20;       // transitions kept in blocks of colours (see rx_dstate)

// A cached transition: unknown, dead (no NFA state reached), or the target
// state's address with the target's POST, NO_PROGRESS and CONSTRAINED flags
// in its low bits, so that a scan steps with one load per character.
typedef intptr_t rx_step;
const rx_step RX_STEP_UNKNOWN = 0;  // all bits clear: fresh rows are zeroed
const rx_step RX_STEP_DEAD = 8;
const rx_step RX_STEP_POST = 1;
const rx_step RX_STEP_NO_PROGRESS = 2;
const rx_step RX_STEP_CONSTRAINED = 4;
const rx_step RX_STEP_FLAGS = 7;
const rx_step RX_STEP_MIN_STATE = 16;  // smaller values are no address

// Kinds of lazy DFA. A plain DFA's states are sets of NFA states. A marked
// DFA runs an anchored automaton from every position at once: its states are
// lists of sets ordered by where their match began (earlier first, a state
// kept only in the earliest set that holds it), so that one pass finds where
// the leftmost match ends, longest or shortest.
const uint8_t RX_DFA_PLAIN = 0;
const uint8_t RX_DFA_MARKED_LONGEST = 1;
const uint8_t RX_DFA_MARKED_SHORTEST = 2;

// Marked keys: word 0 holds these bits, then the sets, each as ascending
// state numbers closed by RX_MARK_END.
const uint32_t RX_MARK_MATCHED = 0x1;  // a match was seen: no later begin counts
const uint32_t RX_MARK_POST = 0x2;
const uint32_t RX_MARK_END = 0xFFFFFFFFu;

// Characters that leave a set that keeps itself on every other one, worked
// out for the skip over long runs. The exits byte counts them in its low
// three bits; the next three, when not zero, count the characters after an
// exit that do not lead straight back to the set (the exit values come
// first, then these), so that the skip looks for pairs.
const int RX_MAX_EXITS = 6;
const uint8_t RX_EXITS_UNKNOWN = 0xFF;
const uint8_t RX_EXITS_NONE = 0xFE;
inline uint8_t rx_exit_count(uint8_t exits) { return exits & 7; }
inline uint8_t rx_exit_seconds(uint8_t exits) { return (exits >> 3) & 7; }
// A set that is left on many characters may instead be one of a class of
// sets that is left on few: every other character leads to one set of the
// class, the same whichever set of the class it is read in (the letters
// and the spaces around the words before a required '@', say). Then the
// exits byte counts those few in its low bits, with RX_EXITS_CLASS set,
// and RX_EXITS_CLASS_NP when a set of the class holds no progress.
const uint8_t RX_EXITS_CLASS = 0x40;
const uint8_t RX_EXITS_CLASS_NP = 0x80;
inline bool rx_exits_run(uint8_t exits) {
  return exits < RX_EXITS_NONE && !(exits & RX_EXITS_CLASS);
}
inline bool rx_exits_class(uint8_t exits) {
  return exits < RX_EXITS_NONE && (exits & RX_EXITS_CLASS);
}

struct rx_dfa;
struct rx_cache_gen;
struct rx_cache_home;

// A lookahead closure of a constrained state under one set of outcomes.
struct rx_closure {
  rx_closure* next;
  uint32_t mask;  // bit i: the state's i-th constraint holds
  rx_step target;
};

// Transitions of an automaton with more colours than a row of
// RX_ROW_BLOCKS blocks holds are kept in blocks of RX_BLOCK_COLOURS, each
// made when a transition in it is first cached: a state of such an
// automaton (tens of thousands of wide characters, each a colour) costs
// what it reaches, not a transition per colour.
const int RX_BLOCK_SHIFT = 8;
const int32_t RX_BLOCK_COLOURS = 1 << RX_BLOCK_SHIFT;
const int32_t RX_ROW_BLOCKS = 4;

struct rx_dstate {
  rx_dfa* dfa;
  const uint32_t* key;  // plain: the set's bit vector; marked: see above
  uint32_t key_len;
  uint32_t hash;
  uint8_t flags;
  std::atomic<uint8_t> exits;  // RX_EXITS_UNKNOWN until worked out
  uint16_t constraint_count;   // lookahead entries its closure may test
  const int32_t* constraints;
  uint32_t exit_values[RX_MAX_EXITS];
  std::atomic<rx_closure*> closures;
  // One transition per colour follows the record; under RX_SS_BLOCKS, one
  // block pointer per RX_BLOCK_COLOURS colours (null: none cached there).
  std::atomic<rx_step>* next() { return reinterpret_cast<std::atomic<rx_step>*>(this + 1); }
  const std::atomic<rx_step>* next() const {
    return reinterpret_cast<const std::atomic<rx_step>*>(this + 1);
  }
  std::atomic<std::atomic<rx_step>*>* blocks() const {
    return reinterpret_cast<std::atomic<std::atomic<rx_step>*>*>(const_cast<rx_dstate*>(this) + 1);
  }
};

// Out of line: the scans' loops stay as small as with rows alone.
__attribute__((noinline)) inline rx_step rx_next_in_blocks(const rx_dstate* s, int32_t k) {
  const std::atomic<rx_step>* b = s->blocks()[k >> RX_BLOCK_SHIFT].load(std::memory_order_acquire);
  return b == nullptr ? RX_STEP_UNKNOWN
                      : b[k & (RX_BLOCK_COLOURS - 1)].load(std::memory_order_acquire);
}

// The cached transition of s on colour k: RX_STEP_UNKNOWN, RX_STEP_DEAD or
// a state with its flags. Scans pass blocks, the same for every state of
// their automaton, from outside their loops.
inline rx_step rx_next(const rx_dstate* s, int32_t k, bool blocks) {
  if (__builtin_expect(blocks, 0)) return rx_next_in_blocks(s, k);
  return s->next()[k].load(std::memory_order_acquire);
}

inline rx_step rx_next(const rx_dstate* s, int32_t k) {
  return rx_next(s, k, (s->flags & RX_SS_BLOCKS) != 0);
}

inline const rx_dstate* rx_step_state(rx_step v) {
  return reinterpret_cast<const rx_dstate*>(v & ~RX_STEP_FLAGS);
}

inline rx_step rx_step_of(const rx_dstate* s) {
  return reinterpret_cast<rx_step>(s) | ((s->flags & RX_SS_POST) ? RX_STEP_POST : 0) |
         ((s->flags & RX_SS_NO_PROGRESS) ? RX_STEP_NO_PROGRESS : 0) |
         ((s->flags & RX_SS_CONSTRAINED) ? RX_STEP_CONSTRAINED : 0);
}

struct rx_arena_chunk;

struct rx_dfa {
  rx_cache_gen* gen;
  const rx_compact_nfa* cnfa;
  int32_t index;
  uint8_t kind;
  int32_t colours;
  int32_t row;         // transitions (or, under blocks, block pointers) per state
  bool blocks;         // transitions kept in blocks
  int32_t words;       // of an NFA state set
  int64_t count;       // states held
  int64_t max_states;  // 0: bounded by the generation's memory only
  uint32_t epoch;      // bumped each time a private DFA is emptied
  rx_dstate** table;   // open addressing by hash
  size_t table_size;
  rx_dstate* start;       // the starting set ({pre}; marked: no set yet)
  uint32_t* constrained;  // states with a lookahead arc (bit vector), or null
  rx_arena_chunk* chunks;
  rx_arena_chunk* spare;  // a private automaton's chunks kept when it was emptied
  unsigned char* free_at;
  size_t free_left;
};

struct rx_cache_gen {
  rx_cache_home* home;  // null: a call's private generation
  int64_t bytes;        // held by its automata
  int64_t limit;
  int64_t small_states;          // RX_SMALL_CACHE: states per automaton, else 0
  std::atomic<int64_t> pending;  // calls still in it once replaced (see rx_cache.cpp)
  int32_t count;
  std::atomic<rx_dfa*>* dfas;  // by automaton index, made on first use
};

struct rx_cache_home {
  std::mutex lock;  // adding states and automata, replacing the generation
  // The current generation's number (high half) and the calls in it (low).
  std::atomic<uint64_t> word;
  std::atomic<rx_cache_gen*> gens[2];  // generation g is gens[g & 1]
  std::atomic<rx_cache_gen*> retired;  // the one before, while calls remain in it
  int32_t count;                       // automata per generation
  int32_t nodes;                       // tree node numbers + 1
  // Per node number: its automaton turned round, built on first use.
  std::atomic<rx_compact_nfa*>* reversed;
  // Per node number of a program with a node source: the node's own
  // automaton once it is there (built at compile or on first use).
  std::atomic<const rx_compact_nfa*>* automata;
  // Per node number: the length of every text its automaton matches (-1:
  // they differ), worked out on first use (RX_WIDTH_UNKNOWN until then).
  std::atomic<int32_t>* widths;
  std::atomic<void*> members;  // the colour summary of the skip
  void (*free_members)(void*);
  // For a search automaton anchored at the subject's start: by colour, the
  // first characters it can step on, after the begin-of-string context (0)
  // and the begin-of-line one (1); null for other automata.
  uint64_t* first[2];
};

// Whether a match can begin with a character of colour k at the subject's
// start (notbol: under RX_NOTBOL); true when the home does not know.
inline bool rx_cache_may_start(const rx_cache_home* home, bool notbol, rx_colour k) {
  const uint64_t* bits = home->first[notbol ? 0 : 1];
  return bits == nullptr || ((bits[k >> 6] >> (k & 63)) & 1) != 0;
}

// Whether every match begins at the subject's start (the home knows the
// first characters of its search automaton).
inline bool rx_cache_anchored(const rx_cache_home* home) { return home->first[0] != nullptr; }

// The generations one call holds, and its scratch memory.
struct rx_cache_use {
  rx_cache_home* home;
  rx_cache_gen* gen;  // where the call looks its automata up
  rx_cache_gen* held[3];
  uint32_t held_seq[3];
  int held_count;
  rx_cache_gen* own;  // private generation, or null
  uint32_t* scratch;  // successor keys
  size_t scratch_size;
  uint32_t* set_bits;  // a bit vector kept all clear between steps (rx_set_step)
  size_t set_bits_size;
  uint32_t* saved;  // a key kept while a private automaton is emptied
  size_t saved_size;
  int64_t work;  // NFA states and arcs looked at while computing successors
};

// Automaton indexes: the search automaton, the root's marked automaton,
// each tree node's own (by its number), each lookahead entry's, and each
// tree node's automaton turned round.
const int32_t RX_AUTO_SEARCH = 0;
const int32_t RX_AUTO_MARKED = 1;
inline int32_t rx_auto_node(int32_t number) { return 1 + number; }
inline int32_t rx_auto_lookahead(const rx_program* prog, int32_t i) {
  return 1 + prog->node_count + i;
}
inline int32_t rx_auto_reversed(const rx_program* prog, int32_t number) {
  return 1 + prog->node_count + (prog->lookahead_count > 0 ? prog->lookahead_count : 1) + number;
}

// The cache of a freshly compiled program, or null when memory runs out.
rx_cache_home* rx_cache_home_new(const rx_program* prog);
void rx_cache_home_free(rx_cache_home* home);

// Enters the current generation of home, or a private one under the small
// cache; false when memory runs out.
inline bool rx_cache_enter(rx_cache_use* use, rx_cache_home* home, bool small_cache);
bool rx_cache_enter_private(rx_cache_use* use);
// Leaves what the call entered and frees its scratch memory.
inline void rx_cache_leave(rx_cache_use* use);
void rx_cache_leave_all(rx_cache_use* use);

// The DFA of automaton index over cnfa in the call's generation, made on
// first use; null when memory runs out.
inline rx_dfa* rx_cache_dfa(rx_cache_use* use, int32_t index, const rx_compact_nfa* cnfa,
                            uint8_t kind);
rx_dfa* rx_cache_dfa_new(rx_cache_use* use, int32_t index, const rx_compact_nfa* cnfa,
                         uint8_t kind);

// The automaton of tree node, built on first use when compiling left it
// for then; null when memory runs out.
inline const rx_compact_nfa* rx_cache_node_nfa(rx_cache_use* use, const rx_program* prog,
                                               const rx_tree_node* node);
const rx_compact_nfa* rx_cache_node_nfa_new(rx_cache_use* use, const rx_program* prog,
                                            const rx_tree_node* node);

// The automaton of tree node number turned round (pre and post swapped,
// every arc reversed), built on first use; null when memory runs out.
// Requires: cnfa, the node's automaton, has no lookahead arcs.
const rx_compact_nfa* rx_cache_reversed(rx_cache_use* use, int32_t number,
                                        const rx_compact_nfa* cnfa);

const int32_t RX_WIDTH_UNKNOWN = -2;

// The length every text the automaton of tree node number (cnfa) matches,
// or -1 when they differ (or memory runs out), worked out on first use.
int32_t rx_cache_width(rx_cache_use* use, int32_t number, const rx_compact_nfa* cnfa);

// Builds in r the automaton f read backwards; false when f has lookahead
// arcs (they depend on the text after them) or memory runs out.
bool rx_compact_reverse(const rx_compact_nfa* f, rx_compact_nfa* r);

// Room for n words of scratch; null when memory runs out.
uint32_t* rx_cache_scratch(rx_cache_use* use, size_t n);
// A clear bit vector of n words for rx_set_step; null when memory runs out.
uint32_t* rx_cache_set_bits(rx_cache_use* use, size_t n);

// The state holding key (len words, flags as given) in the automaton of
// *from, added when new, and, when cache is set, the transition from *from
// on colour k to it. When the automaton has to move (its generation is
// full), *from is replaced by its copy in the new one. Returns the step, or
// RX_STEP_UNKNOWN when memory runs out.
rx_step rx_cache_add(rx_cache_use* use, const rx_dstate** from, int32_t k, const uint32_t* key,
                     uint32_t len, uint8_t flags, bool cache);
// Records that no NFA state is reached from `from` on colour k.
void rx_cache_set_dead(const rx_dstate* from, int32_t k);

// A cached closure of the constrained state s under mask, or RX_STEP_UNKNOWN.
rx_step rx_cache_closure(const rx_dstate* s, uint32_t mask);
// As rx_cache_add for the closure of *s under mask (cached on *s).
rx_step rx_cache_add_closure(rx_cache_use* use, const rx_dstate** s, uint32_t mask,
                             const uint32_t* key, uint32_t len, uint8_t flags);

// Publishes the exits of s (as the exits byte says, or RX_EXITS_NONE).
void rx_cache_set_exits(const rx_dstate* s, uint8_t count, const uint32_t* values);

// The colour summary of the skip: made once per program by make (under the
// lock), or null.
void* rx_cache_members(rx_cache_use* use, void* (*make)(const void* arg), const void* arg,
                       void (*free_fn)(void*));

// ---------------------------------------------------------------------------
// Successor sets (no cache involved).
// ---------------------------------------------------------------------------

// Keys of plain sets. An automaton of at most RX_LIST_KEYS_AFTER words per
// set keeps every set as its bit vector (key_len == words). A larger one
// keeps a set with fewer members than words as its members' numbers in
// ascending order (key_len < words), any other as its bit vector: the few
// states a large automaton is mostly in (one per word of a long alternation
// that the text so far may still begin) cost what they hold, not a bit per
// state of the automaton. Each set has one key, so keys compare as words.
const int32_t RX_LIST_KEYS_AFTER = 8;

inline bool rx_key_is_list(uint32_t len, int32_t words) {
  return static_cast<int64_t>(len) < words;
}

// Calls f(state) for every member of the set of key (len words of an
// automaton of `words` words per set), in ascending order.
template <class F>
inline void rx_key_for_each(const uint32_t* key, uint32_t len, int32_t words, F f) {
  if (rx_key_is_list(len, words)) {
    for (uint32_t i = 0; i < len; ++i) f(static_cast<int32_t>(key[i]));
    return;
  }
  for (int32_t wi = 0; wi < words; ++wi) {
    if ((wi & 1) == 0 && wi + 2 <= words) {
      // The sets of large automata are mostly empty words: two at a time.
      uint64_t pair;
      memcpy(&pair, key + wi, sizeof pair);
      if (pair == 0) {
        ++wi;
        continue;
      }
    }
    for (uint32_t bits = key[wi]; bits != 0; bits &= bits - 1) f(wi * 32 + __builtin_ctz(bits));
  }
}

// The key of the set of bit vector `bits` (words long) into out (room for
// words; not bits); returns its length.
uint32_t rx_key_from_bits(const uint32_t* bits, int32_t words, uint32_t* out);

// Sets the bit vector `bits` (words long) to the set of key.
void rx_key_to_bits(const uint32_t* key, uint32_t len, int32_t words, uint32_t* bits);

// The plain set reached from the set of `from` (a key of len words) on
// colour k, as its key into `out` (room for words); returns the key's
// length, 0 when the set is empty. `bits` (words long) is all clear before
// and after; `touched` has room for words. *flags gets RX_SS_POST and
// RX_SS_NO_PROGRESS as the set's members give them.
uint32_t rx_set_step(const rx_compact_nfa* cnfa, const uint32_t* from, uint32_t len, int32_t words,
                     int32_t k, uint32_t* bits, uint32_t* touched, uint32_t* out, uint8_t* flags,
                     int64_t* work);

// The lookahead entries the closure of the set of key may test, at most
// max of them into out; returns how many there are (more than max: only
// max written).
int rx_set_constraints(const rx_compact_nfa* cnfa, const uint32_t* key, uint32_t len, int32_t words,
                       int32_t* out, int max, int64_t* work);

// Closes `set` (a bit vector) over the lookahead arcs whose entry holds:
// holds(arg, entry). Returns the flags of the closed set.
uint8_t rx_set_close(const rx_compact_nfa* cnfa, uint32_t* set, int32_t words,
                     bool (*holds)(void* arg, int32_t entry), void* arg, int64_t* work);

// The flags the members of the set of key give it (POST, NO_PROGRESS).
uint8_t rx_set_flags(const rx_compact_nfa* cnfa, const uint32_t* key, uint32_t len, int32_t words);

// The marked key reached from key (len words) on colour k into out (room
// for 2 * states + 2 words), seen being scratch of `words` words; returns
// its length, 0 when nothing remains.
uint32_t rx_marked_step(const rx_compact_nfa* cnfa, bool shortest, const uint32_t* key,
                        uint32_t len, int32_t k, int32_t words, uint32_t* out, uint32_t* seen,
                        uint32_t* set, int64_t* work);

// ---------------------------------------------------------------------------
// The paths every call takes.
// ---------------------------------------------------------------------------

// Counts one more call in home's current generation and returns it, its
// number into *seq (see rx_cache.cpp for how calls are counted).
inline rx_cache_gen* rx_cache_home_acquire(rx_cache_home* home, uint32_t* seq) {
  const uint64_t w = home->word.fetch_add(1, std::memory_order_acq_rel);
  *seq = static_cast<uint32_t>(w >> 32);
  return home->gens[*seq & 1].load(std::memory_order_acquire);
}

inline bool rx_cache_enter(rx_cache_use* use, rx_cache_home* home, bool small_cache) {
  use->home = home;
  use->own = nullptr;
  use->scratch = nullptr;
  use->scratch_size = 0;
  use->set_bits = nullptr;
  use->set_bits_size = 0;
  use->saved = nullptr;
  use->saved_size = 0;
  use->work = 0;
  use->held_count = 0;
  if (small_cache) return rx_cache_enter_private(use);
  use->held[0] = rx_cache_home_acquire(home, &use->held_seq[0]);
  use->held_count = 1;
  use->gen = use->held[0];
  return true;
}

inline void rx_cache_leave(rx_cache_use* use) {
  if (use->held_count == 1 && use->own == nullptr && use->scratch == nullptr &&
      use->set_bits == nullptr && use->saved == nullptr) {
    uint64_t w = use->home->word.load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(w >> 32) == use->held_seq[0] &&
        use->home->word.compare_exchange_strong(w, w - 1, std::memory_order_acq_rel,
                                                std::memory_order_relaxed)) {
      use->held_count = 0;
      return;
    }
  }
  rx_cache_leave_all(use);
}

inline const rx_compact_nfa* rx_cache_node_nfa(rx_cache_use* use, const rx_program* prog,
                                               const rx_tree_node* node) {
  if (prog->source == nullptr || node->number <= 0 || node->number >= use->home->nodes) {
    return &node->cnfa;
  }
  const rx_compact_nfa* c = use->home->automata[node->number].load(std::memory_order_acquire);
  return c != nullptr ? c : rx_cache_node_nfa_new(use, prog, node);
}

inline rx_dfa* rx_cache_dfa(rx_cache_use* use, int32_t index, const rx_compact_nfa* cnfa,
                            uint8_t kind) {
  rx_dfa* d = use->gen->dfas[index].load(std::memory_order_acquire);
  return d != nullptr ? d : rx_cache_dfa_new(use, index, cnfa, kind);
}

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_CACHE_H_
