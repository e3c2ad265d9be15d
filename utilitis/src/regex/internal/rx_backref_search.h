// The search road of patterns with back references: at each begin, the end
// of the match, then its dissection. Where the groups that references name
// are captured once, at the top of the pattern, the ends come from a walk
// along the pattern's parts that compares each reference as a literal;
// elsewhere from the automaton, each end tried in turn. Included only by
// rx_exec.cpp.
#ifndef KELU_REGEX_INTERNAL_RX_BACKREF_SEARCH_H_
#define KELU_REGEX_INTERNAL_RX_BACKREF_SEARCH_H_

#include "regex/internal/rx_dissect.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// Chains.
//
// A pattern such as "<(\w+)>[^<]*</\1>" is a chain of parts, each covering
// the text after the one before: parts without references (their automaton
// decides exactly which texts they take), captures of the groups that
// references name (each end their automaton allows is a way, which fixes the
// group's text), and references to groups captured earlier in the chain
// (whose copies are compared as literals: a failed comparison ends the way
// at once). A walk along the chain from a begin, depth first, finds every
// end of the pattern's matches there; its cost is what the groups can take
// there, not the rest of the subject. Where the walk needs more work than
// the text it has looked at warrants (captures that each take many texts,
// one after the other), the begin is tried the automaton's way instead.
// ---------------------------------------------------------------------------

const int32_t kMaxChainParts = 64;

const int32_t RX_PART_AUTOMATON = 0;  // holds no reference nor a group one names
const int32_t RX_PART_CAPTURE = 1;    // captures a group that a reference names
const int32_t RX_PART_REFERENCE = 2;  // a reference to a group captured before it

// What a walk at one begin may spend, in the call's work units, before the
// begin goes the automaton's way: kChainWorkBase, and kChainWorkPerChar per
// character between the begin and the furthest one the walk looked at.
const int64_t kChainWorkBase = 16384;
const int64_t kChainWorkPerChar = 16;

struct rx_chain_part {
  const rx_tree_node* node;
  // What follows the part in the innermost concatenation that holds it
  // (null at the end of the pattern): an end of the part at which it
  // cannot begin is no way.
  const rx_tree_node* rest;
  int32_t kind;
  int32_t capture;  // RX_PART_CAPTURE: its index among the captures;
                    // RX_PART_REFERENCE: the index of the one it copies
};

struct rx_chain {
  rx_chain_part parts[kMaxChainParts];
  int32_t count;
  int32_t captures;
};

// Whether node needs nothing but its automaton: it holds no reference, no
// capture of a group that one names, and no iterations owed (whose
// automaton may accept what their dissection does not).
inline bool chain_plain(const rx_tree_node* node, const uint8_t* named, size_t groups) {
  return node == nullptr || (!(node->flags & RX_TF_HAS_BACKREF) &&
                             !holds_named_group(node, named, groups) && !owes_iterations(node));
}

// Appends node's parts to c, rest following them; false when the pattern is
// not such a chain. Recursion follows the concatenations, bounded by depth.
inline bool chain_flatten(rx_chain* c, const rx_tree_node* node, const rx_tree_node* rest,
                          const uint8_t* named, size_t groups, int depth) {
  if (node == nullptr || depth > 2 * kMaxChainParts) return false;
  if (node->op == RX_OP_CONCAT) {
    return node->left != nullptr && node->right != nullptr &&
           chain_flatten(c, node->left, node->right, named, groups, depth + 1) &&
           chain_flatten(c, node->right, rest, named, groups, depth + 1);
  }
  if (c->count == kMaxChainParts) return false;
  rx_chain_part& part = c->parts[c->count];
  part.node = node;
  part.rest = rest;
  part.capture = -1;
  if (chain_plain(node, named, groups)) {
    part.kind = RX_PART_AUTOMATON;
  } else if (node->op == RX_OP_CAPTURE && node->group > 0 &&
             static_cast<size_t>(node->group) < groups && chain_plain(node->left, named, groups)) {
    part.kind = RX_PART_CAPTURE;
    part.capture = c->captures++;
  } else if (node->op == RX_OP_BACKREF) {
    part.kind = RX_PART_REFERENCE;
    for (int32_t i = 0; i < c->count; ++i) {
      if (c->parts[i].kind == RX_PART_CAPTURE && c->parts[i].node->group == node->group) {
        part.capture = c->parts[i].capture;
      }
    }
    // A reference to a group not captured before it.
    if (part.capture < 0) return false;
  } else {
    return false;
  }
  ++c->count;
  return true;
}

// The pattern's chain, or false when it is not one (or memory ran out).
template <class Char>
bool chain_of(rx_backtracker<Char>* bt, rx_chain* c) {
  c->count = 0;
  c->captures = 0;
  const uint8_t* named = named_groups(bt);
  return named != nullptr &&
         chain_flatten(c, bt->es->prog->tree, nullptr, named, bt->es->slot_count, 0);
}

template <class Char>
struct rx_chain_walk {
  rx_backtracker<Char>* bt;
  const rx_chain* chain;
  bool shortest;       // the root prefers the shortest match
  int64_t begin;
  int64_t best;        // the best end found, or kNone
  int64_t reach;       // the furthest position looked at
  int64_t work_start;  // the call's work when the walk began
  bool done;           // no better end can come
  bool too_costly;     // past its allowance: the begin goes the automaton's way
  int64_t group_begin[kMaxChainParts];
  int64_t group_end[kMaxChainParts];
};

// Whether rest's automaton (d) steps at all from q.
template <class Char>
bool rest_may_begin(rx_exec_state<Char>* es, const rx_tree_node* rest, rx_dfa* d, int64_t q) {
  if (q == es->n) return may_begin(es, d, q, end_colour(es, d));
  const rx_colour k = rx_colour_of(es->cmap, es->subject[q]);
  return (k >= 64 || ((rest->starts >> k) & 1)) && may_begin(es, d, q, k);
}

// Whether d's automaton matches the empty text at q (the characters around
// q confirm it). Transitions the cache knows are read as they stand.
template <class Char>
bool matches_empty(rx_exec_state<Char>* es, rx_dfa* d, int64_t q) {
  const rx_colour k = q < es->n ? rx_colour_of(es->cmap, es->subject[q]) : end_colour(es, d);
  const rx_step v = rx_next(d->start, context_colour(es, d, q));
  if (v == RX_STEP_DEAD) return false;
  if (v >= RX_STEP_MIN_STATE && !(v & RX_STEP_CONSTRAINED)) {
    const rx_step w = rx_next(rx_step_state(v), k);
    if (w == RX_STEP_DEAD) return false;
    if (w != RX_STEP_UNKNOWN && !(w & RX_STEP_CONSTRAINED)) return (w & RX_STEP_POST) != 0;
  }
  const rx_dstate* cur = first_step(es, d, q);
  if (cur == nullptr) return false;
  const rx_step w = step_at(es, &cur, k, q < es->n ? q + 1 : q);
  return w >= RX_STEP_MIN_STATE && (w & RX_STEP_POST);
}

template <class Char>
bool chain_step(rx_chain_walk<Char>* w, int32_t i, int64_t p);

// The ways of a reference part from p: whole copies of its group's text,
// compared until one differs.
template <class Char>
bool chain_copies(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  rx_exec_state<Char>* es = w->bt->es;
  const rx_chain_part& part = w->chain->parts[i];
  const rx_tree_node* node = part.node;
  const int64_t from = w->group_begin[part.capture];
  const int64_t len = w->group_end[part.capture] - from;
  if (len == 0) return chain_step(w, i + 1, p);
  int64_t most = (es->n - p) / len;
  if (node->max != RX_REPEAT_INFINITE && most > node->max) most = node->max;
  if (most < node->min) return true;
  rx_dfa* next = part.rest != nullptr ? node_dfa(w->bt, part.rest) : nullptr;
  if (part.rest != nullptr && next == nullptr) return false;
  // A single count: what follows must be able to begin after it before the
  // copies are worth comparing ("^(.*)\1$" tries every length of the group).
  if (most == node->min && next != nullptr && !rest_may_begin(es, part.rest, next, p + most * len)) {
    return es->error == 0;
  }
  const Char* text = es->subject;
  int64_t count = 0;
  while (count < most && es->prog->compare(text + from, text + p + count * len,
                                           static_cast<size_t>(len)) == 0) {
    ++count;
  }
  if (over_budget(es, count * len)) return false;
  if (p + count * len > w->reach) w->reach = p + count * len;
  for (int64_t k = w->shortest ? node->min : count; k >= node->min && k <= count;
       k += w->shortest ? 1 : -1) {
    const int64_t q = p + k * len;
    if (next != nullptr && !rest_may_begin(es, part.rest, next, q)) {
      if (es->error != 0) return false;
      continue;
    }
    if (!chain_step(w, i + 1, q)) return false;
  }
  return true;
}

// The ways of an automaton or capture part from p: the ends its automaton
// allows at which the rest may begin.
template <class Char>
bool chain_ends(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  rx_backtracker<Char>* bt = w->bt;
  rx_exec_state<Char>* es = bt->es;
  const rx_chain_part& part = w->chain->parts[i];
  const rx_tree_node* node = part.node;
  const int64_t width = node->width;
  if (width >= 0 && width > es->n - p) return true;
  rx_dfa* d = node_dfa(bt, node);
  rx_dfa* next = part.rest != nullptr ? node_dfa(bt, part.rest) : nullptr;
  if (d == nullptr || (part.rest != nullptr && next == nullptr)) return false;
  if (width == 0) {
    // Empty parts (constraints, or nothing at all) are common between the
    // others.
    if (!matches_empty(es, d, p)) return es->error == 0;
    if (part.kind == RX_PART_CAPTURE) {
      w->group_begin[part.capture] = p;
      w->group_end[part.capture] = p;
    }
    return chain_step(w, i + 1, p);
  }
  const size_t mark = bt->bits.size;
  rx_ends ends;
  const int64_t before = es->work;
  if (!scan_ends(bt, d, p, width >= 0 ? p + width : es->n, &ends, nullptr, next,
                 part.rest != nullptr ? part.rest->starts : 0)) {
    bt->bits.size = mark;
    return false;
  }
  // A scan counts the characters it stepped through, and one.
  const int64_t looked = p + (es->work - before) - 1;
  if (looked > w->reach) w->reach = looked;
  const int64_t last = width >= 0 ? width : es->n - p;
  bool go_on = true;
  // The walk below may move the bit pool.
  for (int64_t k = w->shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, 0, last)
                               : bit_at_or_below(ends_bits(bt, ends), ends.words, last);
       k >= 0 && go_on;
       k = w->shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, k + 1, last)
                       : bit_at_or_below(ends_bits(bt, ends), ends.words, k - 1)) {
    if (part.kind == RX_PART_CAPTURE) {
      w->group_begin[part.capture] = p;
      w->group_end[part.capture] = p + k;
    }
    go_on = chain_step(w, i + 1, p + k);
  }
  bt->bits.size = mark;
  return go_on;
}

// Walks the chain from part i at p; false once the walk is to stop (an
// error, its allowance spent, or no better end to come).
template <class Char>
bool chain_step(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  rx_exec_state<Char>* es = w->bt->es;
  // Parts only move on: a way past the shortest end found cannot better it.
  if (w->shortest && w->best != kNone && p >= w->best) return true;
  if (p > w->reach) w->reach = p;
  if (over_budget(es, 0)) return false;
  if (es->work + es->cache.work - w->work_start >
      kChainWorkBase + kChainWorkPerChar * (w->reach - w->begin)) {
    w->too_costly = true;
    return false;
  }
  if (i == w->chain->count) {
    if (w->best == kNone || (w->shortest ? p < w->best : p > w->best)) w->best = p;
    w->done = w->shortest ? p == w->begin : p == es->n;
    return !w->done;
  }
  return w->chain->parts[i].kind == RX_PART_REFERENCE ? chain_copies(w, i, p)
                                                      : chain_ends(w, i, p);
}

// The end of the match at begin b that the search takes (the longest, or
// the shortest where the root prefers it), kNone when there is none, or
// *costly set when the walk gave up for want of its allowance.
template <class Char>
int64_t chain_end(rx_backtracker<Char>* bt, const rx_chain* chain, int64_t b, bool* costly) {
  rx_exec_state<Char>* es = bt->es;
  rx_chain_walk<Char> w;
  w.bt = bt;
  w.chain = chain;
  w.shortest = (es->prog->tree->flags & RX_TF_PREFER_SHORT) != 0;
  w.begin = b;
  w.best = kNone;
  w.reach = b;
  w.work_start = es->work + es->cache.work;
  w.done = false;
  w.too_costly = false;
  chain_step(&w, 0, b);
  *costly = w.too_costly && es->error == 0;
  return es->error != 0 || w.too_costly ? kNone : w.best;
}

// The ends at begin b that the root's automaton allows, as in search (bit
// i: b + i), each tried in turn until one has a dissection: 0 with the
// match in the slots, RX_NOMATCH, or an error.
template <class Char>
int try_each_end(rx_backtracker<Char>* bt, rx_dfa* dr, int64_t b, bool shortest, int64_t* cold) {
  rx_exec_state<Char>* es = bt->es;
  rx_ends ends;
  bool reached = false;
  int result = RX_NOMATCH;
  if (scan_ends(bt, dr, b, es->n, &ends, &reached)) {
    if (reached && *cold == kNone) *cold = b;
    // The dissections may move the bit pool.
    for (int64_t i = shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, 0, es->n - b)
                              : bit_at_or_below(ends_bits(bt, ends), ends.words, es->n - b);
         i >= 0 && result == RX_NOMATCH;
         i = shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, i + 1, es->n - b)
                      : bit_at_or_below(ends_bits(bt, ends), ends.words, i - 1)) {
      result = dissect_backtracking(bt, es->prog->tree, b, b + i);
      if (result == 0) {
        es->slots[0].start = b;
        es->slots[0].end = b + i;
      }
    }
  }
  bt->bits.size = 0;
  return es->error != 0 ? es->error : result;
}

// The backtracking road: the leftmost begin at which some candidate end
// (the longest first, or the shortest where the root prefers it) has a
// dissection, found pass by pass: each pass's shortest scan of the search
// automaton gives the earliest end close of a candidate and the first begin
// open that can reach it, and every begin from open to close is tried. A
// chain's walk gives the end at once; it is then dissected.
template <class Char>
int search_backtracking(rx_exec_state<Char>* es) {
  const rx_tree_node* root = es->prog->tree;
  const bool shortest = (root->flags & RX_TF_PREFER_SHORT) != 0;
  const int32_t nodes = es->prog->node_count;
  rx_backtracker<Char> bt;
  memset(&bt, 0, sizeof bt);
  bt.es = es;
  bt.dfas = static_cast<rx_dfa**>(calloc(static_cast<size_t>(nodes), sizeof(rx_dfa*)));
  bt.memos = static_cast<rx_back_memo*>(calloc(static_cast<size_t>(nodes), sizeof(rx_back_memo)));
  bt.seen = static_cast<rx_match*>(malloc(es->slot_count * sizeof(rx_match)));
  rx_chain* chain = static_cast<rx_chain*>(malloc(sizeof(rx_chain)));
  if (bt.dfas == nullptr || bt.memos == nullptr || bt.seen == nullptr || chain == nullptr) {
    free(chain);
    backtracker_free(&bt, 0);
    return RX_ESPACE;
  }
  for (int32_t i = 0; i < nodes; ++i) bt.memos[i].e = -1;
  for (size_t i = 0; i < es->slot_count; ++i) bt.seen[i] = es->slots[i];
  // The details want where the automaton's scans reach the subject's end,
  // which only trying each end finds.
  const bool walk = !(es->prog->flags & RX_WANT_DETAILS) && chain_of(&bt, chain);
  rx_dfa* ds = es->error == 0 ? dfa_of(es, RX_AUTO_SEARCH, &es->prog->search, RX_DFA_PLAIN) : nullptr;
  rx_dfa* dr = ds != nullptr ? dfa_node(es, root) : nullptr;
  int result = RX_NOMATCH;
  int64_t cold = kNone;
  int64_t from = es->from;
  bool done = dr == nullptr;
  while (!done && from <= es->n && es->error == 0) {
    int64_t open = kNone;
    const int64_t close = scan_shortest(es, ds, from, from, es->n, &open, nullptr);
    if (close == kNone || es->error != 0) break;
    if (open < from) open = from;
    for (int64_t b = open; b <= close && !done; ++b) {
      // Most begins die on their first steps, which the cache often knows.
      const rx_colour k = b < es->n ? rx_colour_of(es->cmap, es->subject[b]) : end_colour(es, dr);
      if (!may_begin(es, dr, b, k)) continue;
      int r = RX_NOMATCH;
      bool costly = !walk;
      if (walk) {
        const int64_t end = chain_end(&bt, chain, b, &costly);
        if (end != kNone) {
          r = dissect_backtracking(&bt, root, b, end);
          if (r == 0) {
            es->slots[0].start = b;
            es->slots[0].end = end;
          }
          // The walk and the dissection read the pattern alike; where they
          // do not, each end is tried.
          costly = r == RX_NOMATCH;
        }
        if (es->error != 0) r = es->error;
      }
      if (costly && es->error == 0) r = try_each_end(&bt, dr, b, shortest, &cold);
      if (r == 0) result = 0;
      done = r != RX_NOMATCH;
    }
    from = close + 1;
  }
  free(chain);
  backtracker_free(&bt, nodes);
  if (es->error != 0) return es->error;
  write_details(es, cold);
  return result;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_BACKREF_SEARCH_H_
