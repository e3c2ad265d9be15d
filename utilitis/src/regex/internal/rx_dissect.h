// Dissection of a match into group spans: the simple dissection for
// patterns without back references, and the backtracking dissection for
// patterns with them (its search road is in rx_backref_search.h). Included
// only by rx_exec.cpp and rx_backref_search.h.
#ifndef KELU_REGEX_INTERNAL_RX_DISSECT_H_
#define KELU_REGEX_INTERNAL_RX_DISSECT_H_

#include "regex/internal/rx_dfa.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// Dissection.
// ---------------------------------------------------------------------------

inline bool bit_set(const uint64_t* bits, size_t words, int64_t i) {
  const size_t w = static_cast<size_t>(i >> 6);
  return w < words && ((bits[w] >> (i & 63)) & 1) != 0;
}

// The highest set bit at or below i, or -1.
inline int64_t bit_at_or_below(const uint64_t* bits, size_t words, int64_t i) {
  if (i < 0 || words == 0) return -1;
  int64_t w = i >> 6;
  uint64_t word;
  if (static_cast<size_t>(w) >= words) {
    w = static_cast<int64_t>(words) - 1;
    word = bits[w];
  } else {
    word = bits[w] & (~static_cast<uint64_t>(0) >> (63 - (i & 63)));
  }
  while (word == 0) {
    if (--w < 0) return -1;
    word = bits[w];
  }
  return w * 64 + 63 - __builtin_clzll(word);
}

// The highest set bit in [floor, i], or -1: the search stops at floor.
inline int64_t bit_down_to(const uint64_t* bits, int64_t i, int64_t floor) {
  if (i < floor) return -1;
  int64_t w = i >> 6;
  uint64_t word = bits[w] & (~static_cast<uint64_t>(0) >> (63 - (i & 63)));
  const int64_t last = floor >> 6;
  while (word == 0) {
    if (--w < last) return -1;
    word = bits[w];
  }
  const int64_t found = w * 64 + 63 - __builtin_clzll(word);
  return found >= floor ? found : -1;
}

// The lowest set bit in [i, limit], or -1.
inline int64_t bit_at_or_above(const uint64_t* bits, size_t words, int64_t i, int64_t limit) {
  if (i < 0) i = 0;
  if (i > limit || static_cast<size_t>(i >> 6) >= words) return -1;
  int64_t w = i >> 6;
  uint64_t word = bits[w] & (~static_cast<uint64_t>(0) << (i & 63));
  while (word == 0) {
    if (static_cast<size_t>(++w) >= words || w > (limit >> 6)) return -1;
    word = bits[w];
  }
  const int64_t found = w * 64 + __builtin_ctzll(word);
  return found <= limit ? found : -1;
}

template <class Char>
void set_group(rx_exec_state<Char>* es, int32_t group, int64_t begin, int64_t end) {
  if (group >= 0 && static_cast<size_t>(group) < es->slot_count) {
    es->slots[group].start = begin;
    es->slots[group].end = end;
  }
}

template <class Char>
int dissect_node(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end);

// The split of [begin, end) between left and right (the longest left part,
// or the shortest where it prefers that) from every end of left's matches
// from begin and every begin of right's matches that end at end, each found
// in one pass; kNone when there is none.
template <class Char>
int64_t split_by_sets(rx_exec_state<Char>* es, const rx_tree_node* right, rx_dfa* dl,
                      int64_t begin, int64_t end, bool shortest) {
  const size_t words = static_cast<size_t>((end - begin) >> 6) + 1;
  uint64_t* bits = static_cast<uint64_t*>(calloc(2 * words, sizeof(uint64_t)));
  if (bits == nullptr) {
    record(es, RX_ESPACE);
    return kNone;
  }
  uint64_t* ends = bits;
  uint64_t* begins = bits + words;
  int64_t split = kNone;
  if (scan_all_ends(es, dl, begin, end, ends)) {
    scan_reverse(es, dfa_reversed(es, right), end, begin, begins);
    for (size_t i = 0; i < words && es->error == 0; ++i) {
      const size_t w = shortest ? i : words - 1 - i;
      const uint64_t both = ends[w] & begins[w];
      if (both == 0) continue;
      split = begin + static_cast<int64_t>(w) * 64 +
              (shortest ? __builtin_ctzll(both) : 63 - __builtin_clzll(both));
      break;
    }
  }
  free(bits);
  return split;
}

// Whether left, the left part of a concatenation, stands for the earlier
// iterations of a repeated group (its right part is the last iteration) of
// which none is owed: an empty last iteration after them never helps, as
// the earlier ones can end the repetition themselves. (Where they are owed,
// as in "(a*){2}", an empty last iteration makes up the count.)
inline bool null_iteration_avoidable(const rx_tree_node* left) {
  return (left->flags & RX_TF_ITERATIONS) && left->min == 0 && !(left->flags & RX_TF_PREFER_SHORT);
}

// The split of [begin, end) between the earlier iterations (dl) and the last
// one (right, dr) when the longest earlier iterations leave the last one
// empty: the last one takes the most it can, down to the whole span (the
// earlier ones nothing); end when no split before it holds.
template <class Char>
int64_t last_iteration_not_empty(rx_exec_state<Char>* es, const rx_tree_node* right, rx_dfa* dl,
                                 rx_dfa* dr, int64_t begin, int64_t end) {
  // Mostly one iteration takes it all (the earlier ones, none of them owed,
  // match the empty text).
  if (scan_longest(es, dr, begin, end, nullptr) == end || es->error != 0) return begin;
  // An automaton with lookahead arcs is not read backwards: its splits are
  // tried in turn.
  if (!(dr->cnfa->flags & 0x1)) {
    const int64_t split = split_by_sets(es, right, dl, begin, end, true);
    return split != kNone ? split : end;
  }
  for (int64_t split = scan_shortest(es, dl, begin, begin, end, nullptr, nullptr);
       split != kNone && split < end && es->error == 0;
       split = scan_shortest(es, dl, begin, split + 1, end, nullptr, nullptr)) {
    if (scan_longest(es, dr, split, end, nullptr) == end) return split;
  }
  return end;
}

// Whether left, the left part of a concatenation, stands for the earlier
// iterations of a repeated group of which some are owed (a minimum count of
// two or more), and prefers the longest.
inline bool iterations_owed(const rx_tree_node* left) {
  return (left->flags & RX_TF_ITERATIONS) && left->min > 0 && !(left->flags & RX_TF_PREFER_SHORT);
}

// Marks bit q - begin of to for every end q in (p, end) of a match of d from
// each start p whose bit is set in from (bit p - begin), the starts taken in
// ascending order; from may be to, whose ends are then taken as starts too.
// A scan that reaches a position (of every kMemoStride-th) in the set an
// earlier one was in there stops: the ends after it are marked already.
// False after an error.
template <class Char>
bool mark_ends_from_each(rx_exec_state<Char>* es, rx_dfa* d, int64_t begin, int64_t end,
                         const uint64_t* from, uint64_t* to) {
  if (d == nullptr) return false;
  const size_t words = static_cast<size_t>((end - begin) >> 6) + 1;
  rx_memo memo = {nullptr, 0, 0};
  for (int64_t i = bit_at_or_above(from, words, 0, end - begin - 1); i >= 0 && es->error == 0;
       i = bit_at_or_above(from, words, i + 1, end - begin - 1)) {
    const int64_t p = begin + i;
    const rx_dstate* cur = first_step(es, d, p);
    int64_t q = p;
    while (cur != nullptr && q < end) {
      if (q > p && q % kMemoStride == 0) {
        const rx_memo_entry* m = memo_find(&memo, q);
        if (m != nullptr && m->state == cur && m->dfa == cur->dfa && m->epoch == cur->dfa->epoch) {
          break;
        }
        memo_put(&memo, q, cur, false);
      }
      const rx_step v = step_at(es, &cur, rx_colour_of(es->cmap, es->subject[q]), q + 1);
      if (v < RX_STEP_MIN_STATE) break;
      // The character at q confirms an end at q.
      if ((v & RX_STEP_POST) && q > p) mark_position(to, q - begin);
      cur = rx_step_state(v);
      ++q;
    }
    if (over_budget(es, q - p)) break;
  }
  free(memo.table);
  return es->error == 0;
}

// The split of [begin, end) between the earlier iterations (left, of which
// left->min are owed) and the last one (right, dr) when the longest earlier
// ones leave the last one empty: the latest split before end after which
// the last one matches and before which left->min to left->max iterations
// that each consume something take [begin, split), found layer by layer (the
// places k such iterations can reach from begin); end when there is none,
// as the count then needs an empty iteration.
template <class Char>
int64_t last_iteration_after_owed(rx_exec_state<Char>* es, const rx_tree_node* left,
                                  const rx_tree_node* right, rx_dfa* dr, int64_t begin,
                                  int64_t end) {
  const size_t words = static_cast<size_t>((end - begin) >> 6) + 1;
  uint64_t* bits = static_cast<uint64_t*>(calloc(4 * words, sizeof(uint64_t)));
  if (bits == nullptr) {
    record(es, RX_ESPACE);
    return end;
  }
  uint64_t* layer = bits;
  uint64_t* next = bits + words;
  uint64_t* reached = bits + 2 * words;  // by an allowed number of iterations
  uint64_t* starts = bits + 3 * words;   // of the last one's matches that end at end
  mark_position(layer, 0);
  const bool bounded = left->max != RX_REPEAT_INFINITE;
  for (int32_t k = 1; es->error == 0; ++k) {
    memset(next, 0, words * sizeof(uint64_t));
    if (!mark_ends_from_each(es, dr, begin, end, layer, next)) break;
    if (bit_at_or_below(next, words, end - begin) < 0) break;
    if (k >= left->min) {
      for (size_t w = 0; w < words; ++w) reached[w] |= next[w];
      if (!bounded) {
        // Any number of iterations more: what they reach from there.
        mark_ends_from_each(es, dr, begin, end, reached, reached);
        break;
      }
    }
    if (bounded && k >= left->max) break;
    uint64_t* t = layer;
    layer = next;
    next = t;
  }
  int64_t split = end;
  if (es->error == 0 && !(dr->cnfa->flags & 0x1)) {
    scan_reverse(es, dfa_reversed(es, right), end, begin, starts);
    for (size_t w = 0; w < words; ++w) reached[w] &= starts[w];
    const int64_t i = bit_at_or_below(reached, words, end - begin - 1);
    if (i >= 0 && es->error == 0) split = begin + i;
  } else {
    // An automaton with lookahead arcs is not read backwards.
    for (int64_t i = bit_at_or_below(reached, words, end - begin - 1); i >= 0 && es->error == 0;
         i = bit_at_or_below(reached, words, i - 1)) {
      if (scan_longest(es, dr, begin + i, end, nullptr) == end) {
        split = begin + i;
        break;
      }
    }
  }
  free(bits);
  return split;
}

// Spans at least this long are split where a part whose texts all have one
// length puts the split, without a scan (the lengths are worked out once
// per program; a scan of a short span costs less than that).
const int64_t kWidthSpan = 256;

template <class Char>
int dissect_concat(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end) {
  const rx_tree_node* left = node->left;
  const rx_tree_node* right = node->right;
  if (left == nullptr || right == nullptr) return RX_INTERNAL;
  // A side all of whose texts have one length (known from compiling) puts
  // the split.
  if (left->width >= 0 || right->width >= 0) {
    const int64_t split = left->width >= 0 ? begin + left->width : end - right->width;
    if (split < begin || split > end) return RX_INTERNAL;
    const int r = dissect_node(es, left, begin, split);
    return r != 0 ? r : dissect_node(es, right, split, end);
  }
  if (end - begin >= kWidthSpan) {
    const rx_compact_nfa* cl = node_nfa(es, left);
    const int32_t wl = cl != nullptr ? rx_cache_width(&es->cache, left->number, cl) : -1;
    const rx_compact_nfa* cr = wl >= 0 || es->error != 0 ? nullptr : node_nfa(es, right);
    const int32_t wr = cr != nullptr ? rx_cache_width(&es->cache, right->number, cr) : -1;
    const int64_t split = wl >= 0 ? begin + wl : wr >= 0 ? end - wr : kNone;
    if (split != kNone && split >= begin && split <= end) {
      const int r = dissect_node(es, left, begin, split);
      return r != 0 ? r : dissect_node(es, right, split, end);
    }
  }
  rx_dfa* dl = dfa_node(es, left);
  rx_dfa* dr = dl != nullptr ? dfa_node(es, right) : nullptr;
  int64_t split = kNone;
  if (dr != nullptr) {
    const bool shortest = (left->flags & RX_TF_PREFER_SHORT) != 0;
    split = shortest ? scan_shortest(es, dl, begin, begin, end, nullptr, nullptr)
                     : scan_longest(es, dl, begin, end, nullptr);
    // The first split mostly holds; past it, trying one split after another
    // would rescan the span each time. An automaton with lookahead arcs is
    // not read backwards: its splits are tried in turn.
    if (split != kNone && es->error == 0 && !(dr->cnfa->flags & 0x1) &&
        scan_longest(es, dr, split, end, nullptr) != end) {
      split = split_by_sets(es, right, dl, begin, end, shortest);
    }
    while (split != kNone && scan_longest(es, dr, split, end, nullptr) != end) {
      if (es->error != 0 || split == (shortest ? end : begin)) {
        split = kNone;
        break;
      }
      split = shortest ? scan_shortest(es, dl, begin, split + 1, end, nullptr, nullptr)
                       : scan_longest(es, dl, begin, split - 1, nullptr);
    }
    if (split == end && end > begin && null_iteration_avoidable(left)) {
      split = last_iteration_not_empty(es, right, dl, dr, begin, end);
    } else if (split == end && end > begin && iterations_owed(left)) {
      split = last_iteration_after_owed(es, left, right, dr, begin, end);
    }
  }
  if (es->error != 0) return es->error;
  if (split == kNone) return RX_INTERNAL;
  const int r = dissect_node(es, left, begin, split);
  return r != 0 ? r : dissect_node(es, right, split, end);
}

template <class Char>
int dissect_alternation(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                        int64_t end) {
  for (; node != nullptr; node = node->right) {
    if (node->op != RX_OP_ALT || node->left == nullptr) return RX_INTERNAL;
    const int64_t e = scan_longest(es, dfa_node(es, node->left), begin, end, nullptr);
    if (es->error != 0) return es->error;
    if (e == end) return dissect_node(es, node->left, begin, end);
  }
  return RX_INTERNAL;
}

// Recursion follows the tree, whose depth the compiler bounds.
template <class Char>
int dissect_node(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end) {
  switch (node->op) {
    case RX_OP_SIMPLE:
      return 0;
    case RX_OP_CAPTURE:
      set_group(es, node->group, begin, end);
      return node->left != nullptr ? dissect_node(es, node->left, begin, end) : 0;
    case RX_OP_CONCAT:
      return dissect_concat(es, node, begin, end);
    case RX_OP_ALT:
      return dissect_alternation(es, node, begin, end);
    default:
      return RX_INTERNAL;
  }
}

// ---------------------------------------------------------------------------
// The back-reference road.
//
// The node automata of a pattern with back references accept more than the
// pattern does (a reference stands for anything its group's automaton
// accepts), so each candidate span is dissected by a depth-first search over
// the ways each node can cover its part, in the order of the dissection
// rules: splits from the longest left part (from the shortest where the left
// part prefers it; where the longest earlier iterations of a repeated group
// would leave its last one empty, from the longest last one on, the empty
// one last), alternatives in pattern order, the earlier iterations of a
// repeated group from the longest first iteration on. The automata only
// prune. The first way that holds everywhere is the dissection; a span with
// none is no match. The search keeps its stacks on the heap: the pending
// goals (each one the head of the rest of the work), the choice points with
// their candidate positions, and the trail of group spans to put back when
// it backs up. Most candidates are settled without a choice point: a part
// whose texts all have one length fixes its split, and of a scanned part's
// ends only those where the rest can begin (and, of several, those where
// the rest read backwards matches) are kept. Earlier iterations of a
// repeated group that record nothing a reference reads after them (the
// last iteration records it again) are not dissected where their automaton
// decides, and tried one way only elsewhere: their other ways would end
// alike.
// ---------------------------------------------------------------------------

// Memory the search's stacks and memos may hold in one call.
const size_t kBacktrackMaxBytes = 256u << 20;
// What taking up one goal counts against the call's work budget, in
// characters scanned (it costs about as much as scanning a few dozen).
const int64_t kGoalWork = 16;
// What a byte more of the search's stacks and memos counts: stacks that
// grow past the processor's caches make each goal slower.
const int64_t kWorkPerByte = 8;
// What a character a scan for a part's ends steps through counts: a step and
// the keeping of its end. The chain walk reads back how far a scan went from
// it.
const int64_t kScanCharWork = 4;
// What a character read backwards for a part's matches counts: a step that
// is not inlined, with the part's constraints worked out at each place, and
// the keeping of its end.
const int64_t kReadBackWork = 4;

template <class T>
struct rx_pool {
  T* data;
  size_t size;
  size_t capacity;
};


const int32_t kNoGoal = -1;

const int32_t RX_GOAL_COVER = 0;    // cover [b, e) with node
const int32_t RX_GOAL_RECORD = 1;   // record [b, e) as the span of node's group
const int32_t RX_GOAL_ITERATE = 2;  // cover [b, e) with iterations of atom
// The same, each iteration consuming something: none of those owed is empty.
const int32_t RX_GOAL_ITERATE_FULL = 3;
// The same, the count made up by empty iterations at the end: the ways that
// RX_GOAL_ITERATE_FULL leaves out.
const int32_t RX_GOAL_ITERATE_PADDED = 4;
// Drop the choice points opened since the choice pool held b of them: the
// ways they stand for end the same way as the one that got here.
const int32_t RX_GOAL_CUT = 5;

// A piece of pending work, then the goal next.
struct rx_goal {
  const rx_tree_node* node;
  const rx_tree_node* atom;  // RX_GOAL_ITERATE*: the repeated atom; node is its prefix
  int64_t b;
  int64_t e;
  int32_t kind;
  int32_t count;   // RX_GOAL_ITERATE*: iterations made so far
  int32_t hidden;  // inside an earlier iteration: its captures are seen, not reported
  int32_t next;
};

// A set of positions a scan found: bit i stands for the scan's start plus
// i. A set within one word is held in place, a larger one in the bit pool.
struct rx_ends {
  uint64_t word;  // the set, when words is at most 1
  size_t at;      // otherwise its offset in the bit pool
  size_t words;   // 0: empty
};

const int32_t RX_CHOICE_SPLIT = 0;
const int32_t RX_CHOICE_ALT = 1;
const int32_t RX_CHOICE_ITERATE = 2;

// A node with more than one way to cover its span, and where the next way
// is to be looked for.
struct rx_choice {
  const rx_tree_node* node;  // the concatenation; the next alternative; the prefix
  const rx_tree_node* atom;  // RX_CHOICE_ITERATE: the repeated atom
  int64_t b;
  int64_t e;
  int64_t at;           // split, or end of the first iteration, tried last
  rx_ends ends;         // where the left part can end
  size_t goals_mark;    // what the pools held when the choice was made
  size_t trail_mark;
  size_t bits_mark;
  int32_t kind;
  int32_t count;
  int32_t hidden;
  int32_t cont;         // the goal after the node
  int32_t iterate;      // RX_CHOICE_ITERATE: the kind of goal of the iterations after
  // The right part's automaton is known to match the rest of the span
  // after every split in ends (they were checked together, or are the ends
  // of a reference's copies).
  bool checked;
  // A split between the earlier iterations of a repeated group and its last
  // one, where the earlier ones may take the whole span and leave the last
  // one empty: the splits before the end go first, and the empty last
  // iteration after them. RX_NULL_LAST_LONGEST: from the longest last
  // iteration on, as the simple dissection splits; RX_NULL_LAST_SHORTEST
  // (the group holds a reference, so that its automaton cannot tell whether
  // the earlier iterations take the whole span): from the shortest on.
  // RX_NULL_LAST_OWED (some earlier iterations are owed): from the shortest
  // on, the earlier ones each consuming something, then the empty last one,
  // then from the shortest on again, the earlier ones made up by empty
  // ones.
  int8_t null_last;
  bool null_tried;  // the empty last iteration was tried
};

const int8_t RX_NULL_LAST_NONE = 0;
const int8_t RX_NULL_LAST_LONGEST = 1;
const int8_t RX_NULL_LAST_SHORTEST = 2;
const int8_t RX_NULL_LAST_OWED = 3;

// A group's spans before a change, put back when the search backs up.
struct rx_undo_entry {
  int32_t group;
  rx_match seen;  // both before the change
  rx_match reported;
};

// What the search learnt of a node's automaton read backwards from an end:
// whether it matches [p, e), for p from e down to next + 1.
struct rx_back_memo {
  int32_t reversal;       // 0 not tried, 1 read backwards, -1 not (lookahead constraints)
  // Of a repeated atom: what its earlier iterations need
  // (iterations_need), 0 until known.
  int32_t iterations;
  const rx_dstate* set;  // the set after [next, e) read backwards; null: nothing more
  rx_dfa* dfa;
  int64_t e;  // -1: none yet
  int64_t next;
  uint64_t* bits;  // bit e - p
  size_t words;
};

template <class Char>
struct rx_backtracker {
  rx_exec_state<Char>* es;
  rx_pool<rx_goal> goals;
  rx_pool<rx_choice> choices;
  rx_pool<rx_undo_entry> trail;
  rx_pool<uint64_t> bits;
  // The latest span of each group, which references compare against; the
  // reported spans (the call's slots) leave out those recorded in earlier
  // iterations of a repeated group, which report their last iteration.
  rx_match* seen;
  size_t bytes;         // held by the pools and the memos' bits
  size_t cap;           // the most bytes the pools may grow to now
  size_t grown;         // bytes the pools grew by, not yet counted as work
  rx_dfa** dfas;        // per node number: its automaton, built on first use
  rx_back_memo* memos;  // per node number
  uint8_t* named;       // per group: a reference names it; made on first use
};

// Makes room for n more items; false when the pool may or can not grow.
template <class T, class Char>
__attribute__((noinline)) bool pool_reserve(rx_backtracker<Char>* bt, rx_pool<T>* p, size_t n) {
  size_t capacity = p->capacity != 0 ? p->capacity * 2 : 64;
  while (capacity < p->size + n) capacity *= 2;
  const size_t added = (capacity - p->capacity) * sizeof(T);
  if (bt->bytes + added > bt->cap) return false;
  T* data = static_cast<T*>(realloc(p->data, capacity * sizeof(T)));
  if (data == nullptr) return false;
  bt->bytes += added;
  bt->grown += added;
  p->data = data;
  p->capacity = capacity;
  return true;
}

// Appends n items (not initialised); null when the pool may or can not grow.
template <class T, class Char>
inline T* pool_grow(rx_backtracker<Char>* bt, rx_pool<T>* p, size_t n) {
  if (p->size + n > p->capacity && !pool_reserve(bt, p, n)) return nullptr;
  T* at = p->data + p->size;
  p->size += n;
  return at;
}

// Counts the pools' growth as work, and sets how far they may grow: as far
// as the budget left pays for, up to kBacktrackMaxBytes.
template <class Char>
void pools_charge(rx_backtracker<Char>* bt) {
  rx_exec_state<Char>* es = bt->es;
  es->work += kWorkPerByte * static_cast<int64_t>(bt->grown);
  bt->grown = 0;
  const int64_t left = es->budget - spent(es);
  const size_t room = left > 0 ? static_cast<size_t>(left / kWorkPerByte) : 0;
  bt->cap = room < kBacktrackMaxBytes - bt->bytes ? bt->bytes + room : kBacktrackMaxBytes;
}

template <class Char>
bool out_of_space(rx_backtracker<Char>* bt) {
  record(bt->es, RX_ESPACE);
  return false;
}

template <class Char>
inline const uint64_t* ends_bits(const rx_backtracker<Char>* bt, const rx_ends& set) {
  return set.words <= 1 ? &set.word : bt->bits.data + set.at;
}

// Ors acc into word w of the set being built at the top of the bit pool,
// growing it as needed.
template <class Char>
__attribute__((noinline)) bool ends_put(rx_backtracker<Char>* bt, rx_ends* set, size_t w,
                                        uint64_t acc) {
  if (set->words == 0) set->at = bt->bits.size;
  if (w >= set->words) {
    uint64_t* more = pool_grow(bt, &bt->bits, w + 1 - set->words);
    if (more == nullptr) return out_of_space(bt);
    memset(more, 0, (w + 1 - set->words) * sizeof(uint64_t));
    set->words = w + 1;
  }
  bt->bits.data[set->at + w] |= acc;
  return true;
}

// Builds a set from positions given in ascending order. The word they fall
// in is kept in hand; the bit pool is used only once a later word is needed.
template <class Char>
struct rx_ends_writer {
  rx_backtracker<Char>* bt;
  rx_ends* set;
  uint64_t acc;
  size_t w;

  rx_ends_writer(rx_backtracker<Char>* owner, rx_ends* out) : bt(owner), set(out), acc(0), w(0) {
    set->word = 0;
    set->at = 0;
    set->words = 0;
  }
  bool add(int64_t i, bool keep = true) {
    const size_t iw = static_cast<size_t>(i >> 6);
    if (iw != w) {
      if (acc != 0 && !ends_put(bt, set, w, acc)) return false;
      acc = 0;
      w = iw;
    }
    acc |= static_cast<uint64_t>(keep) << (i & 63);
    return true;
  }
  bool finish() {
    if (w == 0) {
      set->word = acc;
      set->words = acc != 0 ? 1 : 0;
      return true;
    }
    return ends_put(bt, set, w, acc);
  }
};

template <class Char>
rx_dfa* node_dfa(rx_backtracker<Char>* bt, const rx_tree_node* node) {
  rx_dfa*& d = bt->dfas[node->number];
  if (d == nullptr) d = dfa_node(bt->es, node);
  return d;
}

// Whether d's automaton steps at all on the character at s, of colour k
// (or on the end colour), when a match begins at s. Transitions the cache
// knows are read as they stand.
template <class Char>
inline bool may_begin(rx_exec_state<Char>* es, rx_dfa* d, int64_t s, rx_colour k) {
  const rx_step v = rx_next(d->start, context_colour(es, d, s));
  if (v >= RX_STEP_MIN_STATE && !(v & RX_STEP_CONSTRAINED)) {
    const rx_step w = rx_next(rx_step_state(v), k);
    if (w != RX_STEP_UNKNOWN) return w != RX_STEP_DEAD;
  } else if (v == RX_STEP_DEAD) {
    return false;
  }
  const rx_dstate* cur = first_step(es, d, s);
  return cur != nullptr && (step_at(es, &cur, k, s + 1) >= RX_STEP_MIN_STATE || es->error != 0);
}

// Whether the character at p is the one at need, as references compare.
template <class Char>
inline bool same_char(const rx_exec_state<Char>* es, const Char* need, int64_t p) {
  return es->subject[p] == *need ||
         ((es->prog->flags & RX_ICASE) && es->prog->compare(need, es->subject + p, 1) == 0);
}

// Every end in [b, e] of a match of d's automaton from b, as a new set
// (bit i: b + i); with next_part, only the ends at which next_part's
// automaton may begin (the character there, confirming an end, is its
// first; starts holds the colours it can be, as rx_tree_node::starts); with
// need, only the end at b and the ends q at which the character at q + off
// is the one at need (see same_char).
template <class Char>
bool scan_ends(rx_backtracker<Char>* bt, rx_dfa* d, int64_t b, int64_t e, rx_ends* out,
               bool* reached, rx_dfa* next_part = nullptr, uint64_t starts = 0,
               const Char* need = nullptr, int64_t off = 0) {
  rx_exec_state<Char>* es = bt->es;
  rx_ends_writer<Char> ends(bt, out);
  if (reached != nullptr) *reached = false;
  if (es->error != 0 || d == nullptr) return false;
  const int64_t real = e == es->n ? e : e + 1;
  const rx_dstate* cur = first_step(es, d, b);
  const bool blocks = d->blocks;
  const Char* text = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  int64_t p = b;
  for (; cur != nullptr && p < real; ++p) {
    const rx_colour k = rx_colour_of(cmap, text[p]);
    rx_step next = rx_next(cur, k, blocks);
    if (__builtin_expect(next < RX_STEP_MIN_STATE || (next & RX_STEP_CONSTRAINED), 0)) {
      if (next == RX_STEP_DEAD) break;
      next = step_at(es, &cur, k, p + 1);
      if (next < RX_STEP_MIN_STATE) break;
    }
    // The character after a match confirms its end.
    if ((next & RX_STEP_POST) &&
        !ends.add(p - b, (need == nullptr || p == b ||
                          (p + off < es->n && same_char(es, need, p + off))) &&
                             (next_part == nullptr || ((k >= 64 || ((starts >> k) & 1)) &&
                                                       may_begin(es, next_part, p, k))))) {
      return false;
    }
    cur = rx_step_state(next);
  }
  if (cur != nullptr && p == es->n && e == es->n) {
    if (reached != nullptr) *reached = true;
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST) &&
        !ends.add(p - b, (need == nullptr || p == b) &&
                             (next_part == nullptr ||
                              may_begin(es, next_part, p, end_colour(es, next_part))))) {
      return false;
    }
  }
  return ends.finish() && !over_budget(es, kScanCharWork * (p - b)) && es->error == 0;
}

// Whether node's automaton matches exactly [s, e). Read backwards from e
// and remembered per node, so that the many splits of one concatenation
// (and the spans of its right part that end where its own span ends) cost
// one pass over the text.
template <class Char>
__attribute__((noinline)) bool accepts_read(rx_backtracker<Char>* bt, const rx_tree_node* node,
                                            int64_t s, int64_t e) {
  rx_exec_state<Char>* es = bt->es;
  rx_back_memo& m = bt->memos[node->number];
  // Automata with lookahead arcs are not read backwards.
  if (m.reversal == 0) m.reversal = (node->cnfa.flags & 0x1) ? -1 : 1;
  if (m.reversal > 0 && m.dfa == nullptr) {
    m.dfa = dfa_reversed(es, node);
    if (m.dfa == nullptr) return false;
  }
  if (m.reversal < 0) return scan_longest(es, node_dfa(bt, node), s, e, nullptr) == e;
  if (m.e != e) {
    m.e = e;
    m.next = e;
    if (m.bits != nullptr) memset(m.bits, 0, m.words * sizeof(uint64_t));
    const rx_dstate* start = m.dfa->start;
    const rx_colour look = e < es->n ? rx_colour_of(es->cmap, es->subject[e]) : end_colour(es, m.dfa);
    const rx_step v = step_at(es, &start, look, e);
    m.set = v < RX_STEP_MIN_STATE ? nullptr : rx_step_state(v);
  }
  const int64_t from = m.next;
  if (m.set == nullptr || m.next < s) {
    return s > m.next && s <= e && bit_set(m.bits, m.words, e - s);
  }
  while (m.set != nullptr && m.next >= s) {
    // The character before p (or the subject's start) confirms a match
    // beginning at p, and is the next one read.
    const int64_t p = m.next;
    const rx_step v = step_at(es, &m.set, context_colour(es, m.dfa, p), p);
    const rx_dstate* t = v < RX_STEP_MIN_STATE ? nullptr : rx_step_state(v);
    if (t != nullptr && (v & RX_STEP_POST)) {
      const size_t w = static_cast<size_t>((e - p) >> 6);
      if (w >= m.words) {
        size_t words = m.words != 0 ? m.words * 2 : 4;
        while (words <= w) words *= 2;
        if (bt->bytes + (words - m.words) * sizeof(uint64_t) > kBacktrackMaxBytes) {
          return out_of_space(bt);
        }
        uint64_t* grown = static_cast<uint64_t*>(realloc(m.bits, words * sizeof(uint64_t)));
        if (grown == nullptr) return out_of_space(bt);
        memset(grown + m.words, 0, (words - m.words) * sizeof(uint64_t));
        bt->bytes += (words - m.words) * sizeof(uint64_t);
        m.bits = grown;
        m.words = words;
      }
      m.bits[w] |= static_cast<uint64_t>(1) << ((e - p) & 63);
    }
    m.set = p == 0 ? nullptr : t;
    m.next = p - 1;
  }
  if (over_budget(es, kReadBackWork * (from - m.next))) return false;
  return s > m.next && s <= e && bit_set(m.bits, m.words, e - s);
}

template <class Char>
inline bool accepts(rx_backtracker<Char>* bt, const rx_tree_node* node, int64_t s, int64_t e) {
  const rx_back_memo& m = bt->memos[node->number];
  // Read backwards from e past s already, or as far as anything matches.
  if (m.e == e && m.reversal > 0 && (m.set == nullptr || m.next < s)) {
    return s > m.next && s <= e && bit_set(m.bits, m.words, e - s);
  }
  return accepts_read(bt, node, s, e);
}

// A back reference covers [b, e) with whole copies of its group's text,
// between its bounds; a group that did not take part matches nothing, an
// empty one only the empty span.
template <class Char>
bool reference_covers(rx_backtracker<Char>* bt, const rx_tree_node* node, int64_t b, int64_t e) {
  rx_exec_state<Char>* es = bt->es;
  const rx_match& g = bt->seen[node->group];
  if (g.start < 0) return false;
  const int64_t len = g.end - g.start;
  if (len == 0) return b == e;
  if ((e - b) % len != 0) return false;
  const int64_t count = (e - b) / len;
  if (count < node->min || (node->max != RX_REPEAT_INFINITE && count > node->max)) return false;
  if (over_budget(es, e - b)) return false;
  for (int64_t p = b; p < e; p += len) {
    if (es->prog->compare(es->subject + g.start, es->subject + p, static_cast<size_t>(len)) != 0) {
      return false;
    }
  }
  return true;
}

// The ends p in [b, e] of the reference's copies from b after which right
// matches [p, e), as a new set. Copies are compared only up to the furthest
// such end.
template <class Char>
bool reference_ends(rx_backtracker<Char>* bt, const rx_tree_node* node, const rx_tree_node* right,
                    int64_t b, int64_t e, rx_ends* out) {
  rx_exec_state<Char>* es = bt->es;
  rx_ends_writer<Char> ends(bt, out);
  if (node->group <= 0 || static_cast<size_t>(node->group) >= es->slot_count) {
    record(es, RX_INTERNAL);
    return false;
  }
  const rx_match& g = bt->seen[node->group];
  if (g.start < 0) return true;
  const int64_t len = g.end - g.start;
  if (len == 0) return !accepts(bt, right, b, e) || (ends.add(0) && ends.finish());
  int64_t most = (e - b) / len;
  if (node->max != RX_REPEAT_INFINITE && most > node->max) most = node->max;
  while (most >= node->min && !accepts(bt, right, b + most * len, e)) {
    if (es->error != 0 || over_budget(es, 0)) return false;
    --most;
  }
  int64_t p = b;
  for (int64_t count = 1; count <= most; ++count) {
    if (es->prog->compare(es->subject + g.start, es->subject + p, static_cast<size_t>(len)) != 0) {
      break;
    }
    p += len;
    if (count >= node->min && accepts(bt, right, p, e) && !ends.add(p - b)) return false;
  }
  return ends.finish() && !over_budget(es, p - b) && es->error == 0;
}

inline rx_goal make_goal(int32_t kind, const rx_tree_node* node, const rx_tree_node* atom,
                         int64_t b, int64_t e, int32_t count, int32_t hidden, int32_t next) {
  rx_goal g;
  g.node = node;
  g.atom = atom;
  g.b = b;
  g.e = e;
  g.kind = kind;
  g.count = count;
  g.hidden = hidden;
  g.next = next;
  return g;
}

template <class Char>
int32_t push_goal(rx_backtracker<Char>* bt, int32_t kind, const rx_tree_node* node,
                  const rx_tree_node* atom, int64_t b, int64_t e, int32_t count, int32_t hidden,
                  int32_t next) {
  if (bt->goals.size >= static_cast<size_t>(INT32_MAX)) return kNoGoal;
  rx_goal* g = pool_grow(bt, &bt->goals, 1);
  if (g == nullptr) {
    out_of_space(bt);
    return kNoGoal;
  }
  *g = make_goal(kind, node, atom, b, e, count, hidden, next);
  return static_cast<int32_t>(g - bt->goals.data);
}

// No goal to take up at once: the next one is the goal next points at.
inline void wait_for(rx_goal* now, int32_t next) {
  now->node = nullptr;
  now->next = next;
}

// Marks in named (a byte per group) each group that a reference under node
// names. Recursion follows the tree, whose depth the compiler bounds.
inline void mark_named_groups(const rx_tree_node* node, uint8_t* named, size_t groups) {
  if (node == nullptr) return;
  if (node->op == RX_OP_BACKREF && node->group > 0 && static_cast<size_t>(node->group) < groups) {
    named[node->group] = 1;
  }
  mark_named_groups(node->left, named, groups);
  mark_named_groups(node->right, named, groups);
}

// Whether node holds a reference, or a capture of a group that one names
// (or one out of range).
inline bool holds_named_group(const rx_tree_node* node, const uint8_t* named, size_t groups) {
  if (node == nullptr) return false;
  if (node->op == RX_OP_BACKREF) return true;
  if (node->op == RX_OP_CAPTURE &&
      (node->group <= 0 || static_cast<size_t>(node->group) >= groups || named[node->group])) {
    return true;
  }
  return holds_named_group(node->left, named, groups) ||
         holds_named_group(node->right, named, groups);
}

// Whether every way node covers a span leaves the same spans to references:
// node holds no reference, and no group that one names is recorded in an
// alternation (the zero-iterations bypass of "*" and "?" is one).
inline bool records_named_groups_alike(const rx_tree_node* node, const uint8_t* named,
                                       size_t groups) {
  if (node == nullptr) return true;
  switch (node->op) {
    case RX_OP_SIMPLE:
      return true;
    case RX_OP_CAPTURE:
      return records_named_groups_alike(node->left, named, groups);
    case RX_OP_CONCAT:
      return records_named_groups_alike(node->left, named, groups) &&
             records_named_groups_alike(node->right, named, groups);
    case RX_OP_ALT:
      return !holds_named_group(node, named, groups);
    default:
      return false;
  }
}

// Whether node holds earlier iterations of a repeated group of which some
// are owed: their dissection puts the empty iterations that make up the
// count after the others, where an automaton lets them stand anywhere (and
// so may match a span the dissection does not, when an iteration matches
// empty at some places only, as "(^x?|b)" does).
inline bool owes_iterations(const rx_tree_node* node) {
  if (node == nullptr) return false;
  if (node->op == RX_OP_SIMPLE) return (node->flags & RX_TF_ITERATIONS) && node->min > 0;
  return owes_iterations(node->left) || owes_iterations(node->right);
}

// The same, of iterations that may match the empty text: where none may,
// no empty iteration makes up a count, and the automaton matches what the
// dissection does.
inline bool owes_empty_iterations(const rx_tree_node* node) {
  if (node == nullptr) return false;
  if (node->op == RX_OP_SIMPLE) {
    return (node->flags & RX_TF_ITERATIONS) && node->min > 0 && node->least <= 0;
  }
  return owes_empty_iterations(node->left) || owes_empty_iterations(node->right);
}

// What covering a span with earlier iterations of a repeated atom needs.
// The ways to do it are alike for what follows where the last iteration,
// which always follows, records again every group they record that a
// reference names, before anything reads it (their spans are not
// reported): when what follows fails after one way, it fails after every
// way, and one way is enough to try. Where, besides, the atom holds no
// iterations owed, the automaton of the iterations, none of them owed,
// tells exactly whether there is a way.
const int32_t RX_ITERATIONS_EVERY_WAY = -1;
const int32_t RX_ITERATIONS_ONE_WAY = 1;
const int32_t RX_ITERATIONS_AUTOMATON = 2;

// The groups that a reference names (a byte per group), made on first use;
// null when memory runs out.
template <class Char>
const uint8_t* named_groups(rx_backtracker<Char>* bt) {
  if (bt->named == nullptr) {
    const size_t groups = bt->es->slot_count;
    bt->named = static_cast<uint8_t*>(calloc(groups, 1));
    if (bt->named == nullptr) {
      out_of_space(bt);
      return nullptr;
    }
    mark_named_groups(bt->es->prog->tree, bt->named, groups);
  }
  return bt->named;
}

template <class Char>
int32_t iterations_need(rx_backtracker<Char>* bt, const rx_tree_node* atom) {
  int32_t& need = bt->memos[atom->number].iterations;
  if (need == 0) {
    const size_t groups = bt->es->slot_count;
    if (named_groups(bt) == nullptr) return RX_ITERATIONS_EVERY_WAY;
    need = !records_named_groups_alike(atom, bt->named, groups) ? RX_ITERATIONS_EVERY_WAY
           : owes_iterations(atom)                                ? RX_ITERATIONS_ONE_WAY
                                                                  : RX_ITERATIONS_AUTOMATON;
  }
  return need;
}

// Sets *now to the goal to take up next for covering [b, s) with node's
// left part and [s, e) with its right part, then then (the goal of a right
// part with work of its own is pushed, unless it is the only one); false
// when memory runs out. Earlier iterations on the left are covered by a
// goal of kind iterate.
template <class Char>
bool split_goals(rx_backtracker<Char>* bt, const rx_tree_node* node, int64_t b, int64_t s,
                 int64_t e, int32_t hidden, int32_t then, rx_goal* now,
                 int32_t iterate = RX_GOAL_ITERATE) {
  const rx_tree_node* left = node->left;
  const rx_tree_node* right = node->right;
  // A simple part whose automaton matches its span needs nothing more; nor
  // do earlier iterations that their automaton decides, none of them owed
  // (no empty one is then needed).
  const bool left_done =
      left->op == RX_OP_SIMPLE &&
      (!(left->flags & RX_TF_ITERATIONS) ||
       (left->min == 0 && iterate == RX_GOAL_ITERATE &&
        iterations_need(bt, right) == RX_ITERATIONS_AUTOMATON));
  int32_t rest = then;
  if (right->op != RX_OP_SIMPLE) {
    if (left_done) {
      *now = make_goal(RX_GOAL_COVER, right, nullptr, s, e, 0, hidden, then);
      return true;
    }
    rest = push_goal(bt, RX_GOAL_COVER, right, nullptr, s, e, 0, hidden, then);
    if (rest == kNoGoal) return false;
  }
  if (left_done) {
    wait_for(now, rest);
  } else if (left->op == RX_OP_SIMPLE) {
    *now = make_goal(iterate, left, right, b, s, 0, hidden, rest);
  } else {
    *now = make_goal(RX_GOAL_COVER, left, nullptr, b, s, 0, hidden, rest);
  }
  return true;
}

// Sets *now to the goal to take up next for covering [b, s) with one more
// iteration of atom, count being made before it, and [s, e) with the ones
// after it (a goal of kind iterate), then then.
template <class Char>
bool iterate_goals(rx_backtracker<Char>* bt, int32_t iterate, const rx_tree_node* prefix,
                   const rx_tree_node* atom, int64_t b, int64_t s, int64_t e, int32_t count,
                   int32_t hidden, int32_t then, rx_goal* now) {
  const int32_t rest = push_goal(bt, iterate, prefix, atom, s, e, count + 1, hidden, then);
  if (rest == kNoGoal) return false;
  *now = make_goal(RX_GOAL_COVER, atom, nullptr, b, s, 0, 1, rest);
  return true;
}

// Sets *now to the goal to take up next for the next way of choice c, or
// returns false when c has no way left.
template <class Char>
bool next_way(rx_backtracker<Char>* bt, rx_choice* c, rx_goal* now) {
  rx_exec_state<Char>* es = bt->es;
  const uint64_t* ends = ends_bits(bt, c->ends);
  if (c->kind == RX_CHOICE_ALT) {
    for (const rx_tree_node* n = c->node; n != nullptr && es->error == 0; n = n->right) {
      if (n->op != RX_OP_ALT || n->left == nullptr) {
        record(es, RX_INTERNAL);
        return false;
      }
      if (!accepts(bt, n->left, c->b, c->e)) continue;
      c->node = n->right;
      *now = make_goal(RX_GOAL_COVER, n->left, nullptr, c->b, c->e, 0, c->hidden, c->cont);
      return true;
    }
    return false;
  }
  // A split, or the end of the first of the remaining iterations.
  const rx_tree_node* left = c->kind == RX_CHOICE_SPLIT ? c->node->left : c->node;
  const bool shortest = (left->flags & RX_TF_PREFER_SHORT) != 0;
  for (;;) {
    if (es->error != 0) return false;
    int64_t i;
    if (c->null_last == RX_NULL_LAST_OWED) {
      i = bit_at_or_below(ends, c->ends.words, c->at - c->b - 1);
      if (i < 0 && !c->null_tried) {
        // The empty last iteration, then the splits before it again.
        c->null_tried = true;
        c->at = c->e;
        if (!bit_set(ends, c->ends.words, c->e - c->b)) continue;
        i = c->e - c->b;
      }
    } else if (c->null_last != RX_NULL_LAST_NONE) {
      i = c->null_tried ? -1
          : c->null_last == RX_NULL_LAST_LONGEST
              ? bit_at_or_above(ends, c->ends.words, c->at - c->b + 1, c->e - c->b - 1)
              : bit_at_or_below(ends, c->ends.words, c->at - c->b - 1);
      if (i < 0 && !c->null_tried) {
        c->null_tried = true;
        i = c->e - c->b;
      }
    } else {
      i = shortest ? bit_at_or_above(ends, c->ends.words, c->at - c->b + 1, c->e - c->b)
                   : bit_at_or_below(ends, c->ends.words, c->at - c->b - 1);
    }
    // The words of the set looked at on the way.
    const int64_t was = c->at - c->b;
    es->work += (i < 0 ? c->e - c->b : was > i ? was - i : i - was) >> 6;
    if (i < 0) return false;
    const int64_t s = c->b + i;
    c->at = s;
    if (c->kind == RX_CHOICE_ITERATE) {
      // An iteration that consumes nothing never helps: the next one starts
      // where it did.
      if (i == 0) {
        if (shortest) continue;
        return false;
      }
      return iterate_goals(bt, c->iterate, c->node, c->atom, c->b, s, c->e, c->count, c->hidden,
                           c->cont, now);
    }
    if (!c->checked && !accepts(bt, c->node->right, s, c->e)) {
      es->work += 3;
      continue;
    }
    int32_t iterate = RX_GOAL_ITERATE;
    if (c->null_last == RX_NULL_LAST_OWED && s < c->e) {
      // Before the empty last iteration, earlier ones that each consume
      // something; after it, the others.
      iterate = c->null_tried ? RX_GOAL_ITERATE_PADDED : RX_GOAL_ITERATE_FULL;
    }
    return split_goals(bt, c->node, c->b, s, c->e, c->hidden, c->cont, now, iterate);
  }
}

// The splits of set (bit i: b + i) after which right's automaton matches
// the rest of [b, e): the right part read backwards down to the first of
// them tells of all.
template <class Char>
uint64_t right_matches(rx_backtracker<Char>* bt, const rx_tree_node* right, int64_t b, int64_t e,
                       uint64_t set) {
  rx_exec_state<Char>* es = bt->es;
  uint64_t kept = 0;
  for (uint64_t w = set; w != 0 && es->error == 0; w &= w - 1) {
    const int i = __builtin_ctzll(w);
    if (accepts(bt, right, b + i, e)) kept |= static_cast<uint64_t>(1) << i;
  }
  return kept;
}

// Takes the first of node's ways to cover [b, e) (the goal's other fields
// as in rx_goal), and opens a choice point over the others when there are;
// false when there is none.
template <class Char>
bool choose(rx_backtracker<Char>* bt, int32_t kind, const rx_tree_node* node,
            const rx_tree_node* atom, int64_t b, int64_t e, int32_t count, int32_t hidden,
            int32_t next, rx_goal* now, int32_t iterate = RX_GOAL_ITERATE) {
  const size_t bits_mark = bt->bits.size;
  rx_ends ends = {0, 0, 0};
  bool checked = false;
  if (kind != RX_CHOICE_ALT) {
    const rx_tree_node* left = kind == RX_CHOICE_SPLIT ? node->left : atom;
    if (left == nullptr || (kind == RX_CHOICE_SPLIT && node->right == nullptr)) {
      record(bt->es, RX_INTERNAL);
      return false;
    }
    // The ends of the left part at which the right part cannot even begin
    // go at once.
    checked = left->op == RX_OP_BACKREF && kind == RX_CHOICE_SPLIT;
    const bool ok = checked ? reference_ends(bt, left, node->right, b, e, &ends)
                    : kind == RX_CHOICE_SPLIT
                        ? scan_ends(bt, node_dfa(bt, left), b, e, &ends, nullptr,
                                    node_dfa(bt, node->right), node->right->starts)
                        : scan_ends(bt, node_dfa(bt, left), b, e, &ends, nullptr);
    if (ok && kind == RX_CHOICE_SPLIT && !checked && ends.words == 1 &&
        (ends.word & (ends.word - 1)) != 0) {
      ends.word = right_matches(bt, node->right, b, e, ends.word);
      if (ends.word == 0) ends.words = 0;
    }
    if (!ok || ends.words == 0 || bt->es->error != 0) {
      bt->bits.size = bits_mark;
      return false;
    }
    // A single way leaves nothing to come back to. A single split left is
    // one at which both parts' automata match, as the node's does.
    if (ends.words == 1 && (ends.word & (ends.word - 1)) == 0) {
      const int64_t s = b + __builtin_ctzll(ends.word);
      if (kind == RX_CHOICE_SPLIT) return split_goals(bt, node, b, s, e, hidden, next, now);
      return s > b && iterate_goals(bt, iterate, node, atom, b, s, e, count, hidden, next, now);
    }
    checked = checked || ends.words == 1;
  }
  rx_choice* c = pool_grow(bt, &bt->choices, 1);
  if (c == nullptr) return out_of_space(bt);
  c->node = node;
  c->atom = atom;
  c->b = b;
  c->e = e;
  const rx_tree_node* order = kind == RX_CHOICE_SPLIT ? node->left : node;
  // The order of the simple dissection where the automata tell exactly
  // whether the earlier iterations can take the whole span and the last one
  // match empty; where the group holds a reference, the usual order with
  // the empty last iteration moved to its end.
  c->null_last = RX_NULL_LAST_NONE;
  c->null_tried = false;
  if (kind == RX_CHOICE_SPLIT && e > b && null_iteration_avoidable(node->left) &&
      bit_set(ends_bits(bt, ends), ends.words, e - b)) {
    if (node->right->flags & RX_TF_HAS_BACKREF) {
      c->null_last = RX_NULL_LAST_SHORTEST;
    } else if (accepts(bt, node->right, e, e)) {
      c->null_last = RX_NULL_LAST_LONGEST;
    }
  } else if (kind == RX_CHOICE_SPLIT && e > b && iterations_owed(node->left)) {
    // Where the earlier iterations may take the whole span and the last one
    // match empty (which the automaton of a group holding a reference
    // cannot tell).
    if ((node->right->flags & RX_TF_HAS_BACKREF) ||
        (bit_set(ends_bits(bt, ends), ends.words, e - b) && accepts(bt, node->right, e, e))) {
      c->null_last = RX_NULL_LAST_OWED;
    }
  }
  if (c->null_last == RX_NULL_LAST_LONGEST || (order->flags & RX_TF_PREFER_SHORT)) {
    c->at = b - 1;
  } else {
    c->at = c->null_last == RX_NULL_LAST_SHORTEST || c->null_last == RX_NULL_LAST_OWED ? e : e + 1;
  }
  c->ends = ends;
  c->goals_mark = bt->goals.size;
  c->trail_mark = bt->trail.size;
  c->bits_mark = bits_mark;
  c->kind = kind;
  c->count = count;
  c->hidden = hidden;
  c->checked = checked;
  c->cont = next;
  c->iterate = iterate;
  if (next_way(bt, c, now)) return true;
  bt->bits.size = bits_mark;
  --bt->choices.size;
  return false;
}

template <class Char>
void undo_trail(rx_backtracker<Char>* bt, size_t mark) {
  while (bt->trail.size > mark) {
    const rx_undo_entry& t = bt->trail.data[--bt->trail.size];
    bt->seen[t.group] = t.seen;
    bt->es->slots[t.group] = t.reported;
  }
}

// Backs up to the latest choice point that has another way left.
template <class Char>
bool back_up(rx_backtracker<Char>* bt, rx_goal* now) {
  while (bt->choices.size > 0 && bt->es->error == 0) {
    rx_choice* c = &bt->choices.data[bt->choices.size - 1];
    undo_trail(bt, c->trail_mark);
    bt->goals.size = c->goals_mark;
    if (next_way(bt, c, now)) return true;
    bt->bits.size = c->bits_mark;
    --bt->choices.size;
  }
  return false;
}

// Records [b, e) as the span of group, on the trail; hidden: seen by
// references only.
template <class Char>
bool record_group(rx_backtracker<Char>* bt, int32_t group, int64_t b, int64_t e, int32_t hidden) {
  rx_undo_entry* t = pool_grow(bt, &bt->trail, 1);
  if (t == nullptr) return out_of_space(bt);
  t->group = group;
  t->seen = bt->seen[group];
  t->reported = bt->es->slots[group];
  bt->seen[group].start = b;
  bt->seen[group].end = e;
  if (!hidden) bt->es->slots[group] = bt->seen[group];
  return true;
}

// Takes up goal g and sets *now to the goal to take up next; false when g
// fails.
template <class Char>
bool take_up(rx_backtracker<Char>* bt, const rx_goal& g, rx_goal* now) {
  rx_exec_state<Char>* es = bt->es;
  const rx_tree_node* node = g.node;
  wait_for(now, g.next);
  if (g.kind != RX_GOAL_COVER) {
    if (g.kind == RX_GOAL_RECORD) return record_group(bt, node->group, g.b, g.e, g.hidden);
    if (g.kind == RX_GOAL_CUT) {
      const size_t mark = static_cast<size_t>(g.b);
      if (bt->choices.size > mark) {
        bt->bits.size = bt->choices.data[mark].bits_mark;
        bt->choices.size = mark;
      }
      return true;
    }
    // Iterations.
    if (g.b == g.e) {
      if (g.count >= node->min) return g.kind != RX_GOAL_ITERATE_PADDED;
      // Iterations still owed match the empty text, where they may.
      return g.kind != RX_GOAL_ITERATE_FULL && accepts(bt, g.atom, g.b, g.b) &&
             iterate_goals(bt, RX_GOAL_ITERATE, node, g.atom, g.b, g.b, g.b, g.count, g.hidden,
                           g.next, now);
    }
    if (node->max != RX_REPEAT_INFINITE && g.count >= node->max) return false;
    int32_t next = g.next;
    if (g.count == 0 && iterations_need(bt, g.atom) != RX_ITERATIONS_EVERY_WAY) {
      // Iterations whose ways are alike: the first way to cover the span is
      // the only one tried (a cut after it drops the choice points it
      // leaves).
      next = push_goal(bt, RX_GOAL_CUT, node, nullptr, static_cast<int64_t>(bt->choices.size), 0,
                       0, 0, g.next);
      if (next == kNoGoal) return false;
    }
    return choose(bt, RX_CHOICE_ITERATE, node, g.atom, g.b, g.e, g.count, g.hidden, next, now,
                  g.kind);
  }
  // A split at a fixed place with nothing to do on one side goes on with
  // the other side at once.
  int64_t b = g.b;
  int64_t e = g.e;
  for (;;) {
    switch (node->op) {
      case RX_OP_SIMPLE:
        return true;
      case RX_OP_CAPTURE: {
        if (node->group <= 0 || static_cast<size_t>(node->group) >= es->slot_count) break;
        // Simple contents hold already: the span is recorded at once.
        if (node->left == nullptr || node->left->op == RX_OP_SIMPLE) {
          return record_group(bt, node->group, b, e, g.hidden);
        }
        const int32_t k = push_goal(bt, RX_GOAL_RECORD, node, nullptr, b, e, 0, g.hidden, g.next);
        *now = make_goal(RX_GOAL_COVER, node->left, nullptr, b, e, 0, g.hidden, k);
        return k != kNoGoal;
      }
      case RX_OP_BACKREF:
        if (node->group <= 0 || static_cast<size_t>(node->group) >= es->slot_count) break;
        return reference_covers(bt, node, b, e);
      case RX_OP_CONCAT: {
        if (node->left == nullptr || node->right == nullptr) break;
        // Where one part's texts all have one length, the node's automaton
        // matching the span leaves a single split, at which both parts'
        // automata match.
        const rx_tree_node* left = node->left;
        const rx_tree_node* right = node->right;
        if (left->width < 0 && right->width < 0) {
          return choose(bt, RX_CHOICE_SPLIT, node, nullptr, b, e, 0, g.hidden, g.next, now);
        }
        const int64_t s = left->width >= 0 ? b + left->width : e - right->width;
        if (s < b || s > e) return false;
        if (left->op == RX_OP_SIMPLE && !(left->flags & RX_TF_ITERATIONS)) {
          node = right;
          b = s;
          continue;
        }
        if (right->op == RX_OP_SIMPLE && left->op != RX_OP_SIMPLE) {
          node = left;
          e = s;
          continue;
        }
        return split_goals(bt, node, b, s, e, g.hidden, g.next, now);
      }
      case RX_OP_ALT:
        return choose(bt, RX_CHOICE_ALT, node, nullptr, b, e, 0, g.hidden, g.next, now);
      default:
        break;
    }
    break;
  }
  record(es, RX_INTERNAL);
  return false;
}

// Dissects [b, e) with root: 0 with the group spans set, RX_NOMATCH with
// them as they were, or an error.
template <class Char>
int dissect_backtracking(rx_backtracker<Char>* bt, const rx_tree_node* root, int64_t b,
                         int64_t e) {
  rx_exec_state<Char>* es = bt->es;
  const size_t bits_base = bt->bits.size;
  bt->goals.size = 0;
  bt->choices.size = 0;
  pools_charge(bt);
  // The goal taken up next; a part with work of its own is taken up at
  // once, the goals after it wait in the pool. Each goal is taken up where
  // it was written (a copy just after its writing would wait for it).
  rx_goal goal[2];
  int at = 0;
  goal[at] = make_goal(RX_GOAL_COVER, root, nullptr, b, e, 0, 0, kNoGoal);
  int result = RX_NOMATCH;
  while (es->error == 0) {
    if (goal[at].node == nullptr) {
      if (goal[at].next == kNoGoal) {
        result = 0;
        break;
      }
      // A copy: the goal pool may move while the goal is taken up.
      goal[at] = bt->goals.data[goal[at].next];
    }
    if (bt->grown != 0) pools_charge(bt);
    if (over_budget(es, kGoalWork)) break;
    if (!take_up(bt, goal[at], &goal[at ^ 1]) && !back_up(bt, &goal[at ^ 1])) break;
    at ^= 1;
  }
  if (es->error != 0) result = es->error;
  if (result != 0) undo_trail(bt, 0);
  bt->trail.size = 0;
  bt->bits.size = bits_base;
  return result;
}

template <class Char>
void backtracker_free(rx_backtracker<Char>* bt, int32_t nodes) {
  free(bt->goals.data);
  free(bt->choices.data);
  free(bt->trail.data);
  free(bt->bits.data);
  free(bt->seen);
  if (bt->memos != nullptr) {
    for (int32_t i = 0; i < nodes; ++i) free(bt->memos[i].bits);
  }
  free(bt->dfas);
  free(bt->memos);
  free(bt->named);
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_DISSECT_H_
