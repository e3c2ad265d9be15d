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
// group's text), references to groups captured earlier in the chain (whose
// copies are compared as literals: a failed comparison ends the way at
// once), and alternatives that hold references, each a chain of such parts
// (an optional reference, "\1?" or "(\1)?", is one: the reference or
// nothing). A walk along the chain from a begin, depth first, finds the
// ends of the pattern's matches there, the longest first (the shortest
// where the root prefers them): a way that cannot end past the best end
// found is not taken, and a part's end before a copy of a group only where
// the copy's text is there. Its cost is what the parts can take there, not
// the rest of the subject. A part from which no reference reads a group
// captured before it has the same ways from a place whatever came before:
// the places it has none from are remembered for the later begins. A part
// whose scans run long keeps their ends, and a scan from another place
// stops where it meets the kept one. Where the walk needs more work than
// the text it has looked at warrants (captures that each take many texts,
// one after the other), the begin is tried the automaton's way instead.
// ---------------------------------------------------------------------------

const int32_t kMaxChainParts = 64;

const int32_t RX_PART_AUTOMATON = 0;  // holds no reference nor a group one names
const int32_t RX_PART_CAPTURE = 1;    // captures a group that a reference names
const int32_t RX_PART_REFERENCE = 2;  // a reference to a group captured before it
const int32_t RX_PART_BRANCH = 3;     // alternatives, each a chain of the parts after it

// What a walk at one begin may spend, in the call's work units, before the
// begin goes the automaton's way: kChainWorkBase, kChainWorkPerChar per
// character between the begin and the furthest one the walk looked at, and
// kChainWorkPerSquare per square of that stretch (a part tried at each place
// of the stretch, each trying every place after it).
const int64_t kChainWorkBase = 131072;
const int64_t kChainWorkPerChar = 64;
const int64_t kChainWorkPerSquare = 16;
// What each begin whose walk ends within its allowance adds to what the
// walks may be given back: the call's work budget gets back what such walks
// spend, as long as that stays within kChainRefund a begin on average. A
// walk whose parts take a bounded text at each place (a line, under
// newline-sensitive matching; the first begin of a line may walk for the
// ones after it) then costs no more than that a place however long the
// subject, where a fixed rate per character of the budget would run out.
// The rate bounds the time to give up where the stretch a begin looks at
// grows with the subject: on one long line, the time before the budget
// runs out grows with the square of this rate.
const int64_t kChainRefund = 16384;
// What taking a step of the walk counts against the call's work budget, in
// characters scanned.
const int64_t kChainStepWork = 8;
// What a search for a character counts, besides a sixteenth of a step per
// character it looks at.
const int64_t kMemSearchWork = 10;
// Stretches longer than this count as this long (their squares stay far from
// overflowing).
const int64_t kChainLongStretch = int64_t{1} << 28;
// The most characters of ways that have no most.
const int64_t kChainUnbounded = INT64_MAX / 4;

struct rx_chain_part {
  const rx_tree_node* node;
  // What follows the part in the innermost concatenation that holds it
  // (null at the end of the pattern or of an alternative that ends it): an
  // end of the part at which it cannot begin is no way.
  const rx_tree_node* rest;
  int32_t kind;
  int32_t capture;  // RX_PART_CAPTURE: its index among the captures;
                    // RX_PART_REFERENCE: the index of the one it copies
  int32_t next;     // the part after it; the chain's count: the pattern's end
  // Of the first part of an alternative: the first part of the next one
  // (-1: none). A branch's first alternative begins right after it.
  int32_t sibling;
  // No reference from here on reads a group captured before the part.
  bool independent;
  // A part before it takes texts of several lengths: several begins or
  // ways may reach it at one place.
  bool shared;
  // A scan of it looked at kPartMemoAfter characters or more: its scans
  // go through its memo.
  bool long_scans;
  // What follows it may need a copy of a group (see chain_needs): past
  // parts whose texts all have one length (need_off characters), a
  // reference or a branch (the part need_at).
  bool may_need;
  int32_t need_at;
  int64_t need_off;
  // Its automaton begins with some colours below 64 only (node->starts).
  bool starts_few;
};

// A part's scans leave their sets every kPartTrailStride positions (a power of
// two), so that a scan meets an earlier one within that many. Only parts
// whose scans have been long keep them: short ones cost less than the
// keeping.
const int64_t kPartMemoAfter = 256;
const int64_t kPartTrailShift = 4;
const int64_t kPartTrailStride = int64_t{1} << kPartTrailShift;

// The ends of an automaton or capture part whose scans run long, from the
// latest scan of it: a scan from another place that meets, at a position of
// its trail, the set the kept scan was in there, has the kept scan's ends
// from there on, and stops. The kept scan is then the new one's start and
// the old one's rest.
struct rx_part_memo {
  uint64_t* ends;           // bit q - base: q is an end, for q in [lo, stop]
  const rx_dstate** trail;  // per kPartTrailStride positions: the set the scan was in there
  size_t words;             // of ends
  size_t trail_words;       // words' worth of trail entries (kPartTrailPerWord each)
  uint32_t epoch;           // of the automaton's sets the trail holds
  int64_t lo;               // where the kept scan began; -1: none kept
  int64_t stop;             // the last position it looked at
};

struct rx_chain {
  rx_chain_part parts[kMaxChainParts];
  int32_t count;
  int32_t captures;
  int32_t capture_part[kMaxChainParts];  // per capture: its part
  // Per part: bit p - base set when the walk from the part at p found no
  // way (independent parts only; made on first use, null when memory is
  // short), dead_words[i] words of it.
  uint64_t* dead[kMaxChainParts];
  size_t dead_words[kMaxChainParts];
  rx_part_memo memo[kMaxChainParts];  // ends null: not made
  // The first position the memos cover: the search's start, down to a
  // multiple of 64. They grow with the stretch the walk looks at.
  int64_t base;
  // What the walks may still be given back (see kChainRefund).
  int64_t refund;
};

// Whether node needs nothing but its automaton: it holds no reference, no
// capture of a group that one names, and no iterations owed that may be
// empty (whose automaton may accept what their dissection does not).
inline bool chain_plain(const rx_tree_node* node, const uint8_t* named, size_t groups) {
  return node == nullptr ||
         (!(node->flags & RX_TF_HAS_BACKREF) && !holds_named_group(node, named, groups) &&
          !owes_empty_iterations(node));
}

const int32_t kChainJoin = -2;  // while an alternative is flattened: its end

// Appends node's parts to c, rest following them; false when the pattern is
// not such a chain. in_branch: node lies in an alternative, where no group a
// reference names may be captured. Recursion follows the tree, bounded by
// depth.
inline bool chain_flatten(rx_chain* c, const rx_tree_node* node, const rx_tree_node* rest,
                          const uint8_t* named, size_t groups, int depth, bool in_branch) {
  if (node == nullptr || depth > 2 * kMaxChainParts) return false;
  if (node->op == RX_OP_CONCAT) {
    return node->left != nullptr && node->right != nullptr &&
           chain_flatten(c, node->left, node->right, named, groups, depth + 1, in_branch) &&
           chain_flatten(c, node->right, rest, named, groups, depth + 1, in_branch);
  }
  const bool group_ok =
      node->op == RX_OP_CAPTURE && node->group > 0 && static_cast<size_t>(node->group) < groups;
  // A group no reference names, around a reference: its contents are the
  // parts (the dissection records its span).
  if (group_ok && !named[node->group] && !chain_plain(node, named, groups)) {
    return chain_flatten(c, node->left, rest, named, groups, depth + 1, in_branch);
  }
  if (c->count == kMaxChainParts) return false;
  const int32_t i = c->count;
  rx_chain_part& part = c->parts[i];
  part.node = node;
  part.rest = rest;
  part.capture = -1;
  part.next = i + 1;
  part.sibling = -1;
  part.independent = false;
  part.shared = false;
  part.long_scans = false;
  part.may_need = false;
  part.starts_few = ~node->starts != 0;
  if (chain_plain(node, named, groups)) {
    part.kind = RX_PART_AUTOMATON;
  } else if (group_ok && !in_branch && chain_plain(node->left, named, groups)) {
    part.kind = RX_PART_CAPTURE;
    c->capture_part[c->captures] = i;
    part.capture = c->captures++;
  } else if (node->op == RX_OP_BACKREF) {
    part.kind = RX_PART_REFERENCE;
    for (int32_t k = 0; k < c->captures; ++k) {
      if (c->parts[c->capture_part[k]].node->group == node->group) part.capture = k;
    }
    // A reference to a group not captured before it.
    if (part.capture < 0) return false;
  } else if (node->op == RX_OP_ALT) {
    part.kind = RX_PART_BRANCH;
    ++c->count;
    int32_t last_head = -1;
    for (const rx_tree_node* alt = node; alt != nullptr; alt = alt->right) {
      if (alt->op != RX_OP_ALT || alt->left == nullptr) return false;
      const int32_t head = c->count;
      if (!chain_flatten(c, alt->left, rest, named, groups, depth + 1, true)) return false;
      if (c->count == head) return false;
      if (last_head >= 0) c->parts[last_head].sibling = head;
      last_head = head;
      // The parts that end the alternative go on after the branch.
      for (int32_t k = head; k < c->count; ++k) {
        if (c->parts[k].next == c->count) c->parts[k].next = kChainJoin;
      }
    }
    for (int32_t k = i + 1; k < c->count; ++k) {
      if (c->parts[k].next == kChainJoin) c->parts[k].next = c->count;
    }
    return true;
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
  c->base = bt->es->from & ~int64_t{63};
  c->refund = 0;
  const uint8_t* named = named_groups(bt);
  if (named == nullptr ||
      !chain_flatten(c, bt->es->prog->tree, nullptr, named, bt->es->slot_count, 0, false)) {
    return false;
  }
  // A part is independent when every reference at or after it copies a
  // capture at or after it.
  int32_t earliest = c->count;  // the earliest capture copied from here on
  for (int32_t i = c->count - 1; i >= 0; --i) {
    const rx_chain_part& part = c->parts[i];
    if (part.kind == RX_PART_REFERENCE && c->capture_part[part.capture] < earliest) {
      earliest = c->capture_part[part.capture];
    }
    c->parts[i].independent = earliest >= i;
  }
  bool varied = false;
  for (int32_t i = 0; i < c->count; ++i) {
    c->dead[i] = nullptr;
    c->dead_words[i] = 0;
    c->memo[i].ends = nullptr;
    c->memo[i].trail = nullptr;
    c->memo[i].words = 0;
    c->memo[i].trail_words = 0;
    rx_chain_part& part = c->parts[i];
    part.shared = varied;
    varied = varied || part.kind == RX_PART_REFERENCE || part.kind == RX_PART_BRANCH ||
             part.node->width < 0;
    int32_t j = part.next;
    int64_t off = 0;
    while (j < c->count && c->parts[j].kind != RX_PART_REFERENCE &&
           c->parts[j].kind != RX_PART_BRANCH && c->parts[j].node->width >= 0) {
      off += c->parts[j].node->width;
      j = c->parts[j].next;
    }
    part.may_need = j < c->count &&
                    (c->parts[j].kind == RX_PART_REFERENCE || c->parts[j].kind == RX_PART_BRANCH);
    part.need_at = part.may_need ? j : -1;
    part.need_off = off;
  }
  return true;
}

// The trail entries per word of a part's ends.
const size_t kPartTrailPerWord = size_t{64} >> kPartTrailShift;

// Grows *items, per_word items for each of *words words, to hold word need
// (new items zeroed where zero), doubling; false when memory is short.
template <class Char, class T>
bool memo_grow(rx_backtracker<Char>* bt, T** items, size_t* words, size_t per_word, size_t need,
               bool zero) {
  if (need < *words) return true;
  size_t count = *words != 0 ? *words : 64;
  while (count <= need) count *= 2;
  const size_t added = (count - *words) * per_word * sizeof(T);
  if (bt->bytes + added > kBacktrackMaxBytes) return false;
  T* grown = static_cast<T*>(realloc(*items, count * per_word * sizeof(T)));
  if (grown == nullptr) return false;
  if (zero) memset(grown + *words * per_word, 0, added);
  bt->bytes += added;
  *items = grown;
  *words = count;
  return true;
}

template <class Char>
void chain_free(rx_backtracker<Char>* bt, rx_chain* c) {
  for (int32_t i = 0; i < c->count; ++i) {
    free(c->dead[i]);
    bt->bytes -= c->dead_words[i] * sizeof(uint64_t);
    free(c->memo[i].ends);
    free(c->memo[i].trail);
    bt->bytes -= c->memo[i].words * sizeof(uint64_t) +
                 c->memo[i].trail_words * kPartTrailPerWord * sizeof(const rx_dstate*);
  }
}

template <class Char>
struct rx_chain_walk {
  rx_backtracker<Char>* bt;
  rx_chain* chain;
  bool shortest;  // the root prefers the shortest match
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

// The parts the two look-ahead functions below may visit in one call: the
// alternatives of branches one after another multiply the ways, and past
// this many the answer is the one that assumes nothing.
const int32_t kChainLooks = 4 * kMaxChainParts;

// The most characters the ways from part i on may take, with the captures
// before part from as the walk holds them (the later ones as long as their
// automata allow); kChainUnbounded when there is no most (or *looks, the
// parts still to visit, runs out). Recursion follows the alternatives.
template <class Char>
int64_t chain_most(const rx_chain_walk<Char>* w, int32_t i, int32_t from, int32_t* looks) {
  const rx_chain* c = w->chain;
  int64_t total = 0;
  for (; i < c->count && total < kChainUnbounded; i = c->parts[i].next) {
    if (--*looks < 0) return kChainUnbounded;
    const rx_chain_part& part = c->parts[i];
    int64_t most;
    if (part.kind == RX_PART_BRANCH) {
      most = 0;
      for (int32_t h = i + 1; h >= 0; h = c->parts[h].sibling) {
        const int64_t m = chain_most(w, h, from, looks);
        if (m > most) most = m;
      }
      return total + most < kChainUnbounded ? total + most : kChainUnbounded;
    }
    if (part.kind == RX_PART_REFERENCE) {
      const int32_t at = c->capture_part[part.capture];
      const int64_t len = at < from ? w->group_end[part.capture] - w->group_begin[part.capture]
                                    : c->parts[at].node->most;
      if (len < 0 || (len > 0 && part.node->max == RX_REPEAT_INFINITE)) return kChainUnbounded;
      most = len * part.node->max;
    } else {
      most = part.node->most;
      if (most < 0) return kChainUnbounded;
    }
    total = total + most < kChainUnbounded ? total + most : kChainUnbounded;
  }
  return total;
}

// Whether no way from part i at q can end past the best end found (the
// longest match wanted); captures before part from are as the walk holds
// them.
template <class Char>
bool chain_beaten(const rx_chain_walk<Char>* w, int32_t i, int32_t from, int64_t q) {
  int32_t looks = kChainLooks;
  return !w->shortest && w->best != kNone && q + chain_most(w, i, from, &looks) <= w->best;
}

// What an end of a part must have after it for a way to go on: a copy of
// a group's text (first, its first character in the subject) or a
// character of one of colours (first null), at off characters from the end;
// span: how many characters from there on must be the group's, -1 where the
// group is the part's own (its length is the end's distance from where the
// part began).
template <class Char>
struct rx_need {
  const Char* first;
  uint64_t colours;
  int64_t off;
  int64_t span;
};

// The needs of which every way from a part on meets one, at most kMaxNeeds.
const int kMaxNeeds = 4;

template <class Char>
struct rx_needs {
  rx_need<Char> at[kMaxNeeds];
  int count;

  bool add(const rx_need<Char>& n) {
    for (int k = 0; k < count; ++k) {
      const rx_need<Char>& x = at[k];
      if (x.first == n.first && x.colours == n.colours && x.off == n.off && x.span == n.span) {
        return true;
      }
    }
    if (count == kMaxNeeds) return false;
    at[count++] = n;
    return true;
  }
};

// Adds to *out the needs that every way from part j on, begun off
// characters after an end of part i (begun at p), meets one of: a
// reference's copy of a group that is not empty, past parts whose texts all
// have one length, else the colours the first such part that takes a
// character begins with; false when there are none such (or more than
// kMaxNeeds), *out then as it came. Seen from part i: the captures before
// it hold their texts, its own begins at p, later ones are not known.
// *looks: as for chain_most. Recursion follows the alternatives.
template <class Char>
bool chain_needs(const rx_chain_walk<Char>* w, int32_t j, int32_t i, int64_t p, int64_t off,
                 rx_needs<Char>* out, int32_t* looks) {
  const rx_chain* c = w->chain;
  rx_exec_state<Char>* es = w->bt->es;
  const int mark = out->count;
  rx_need<Char> colour = {nullptr, 0, 0, 1};
  // Where nothing further is known: the colours, when a part gave them.
  const auto fallback = [&]() {
    out->count = mark;
    return colour.colours != 0 && out->add(colour);
  };
  while (j < c->count) {
    if (--*looks < 0) return fallback();
    const rx_chain_part& part = c->parts[j];
    if (part.kind == RX_PART_AUTOMATON || part.kind == RX_PART_CAPTURE) {
      const rx_tree_node* node = part.node;
      if (colour.colours == 0 && (node->width > 0 || node->least > 0) && ~node->starts != 0) {
        colour = rx_need<Char>{nullptr, node->starts, off, 1};
      }
      if (node->width < 0) return fallback();
      off += node->width;
      j = part.next;
      continue;
    }
    if (part.kind == RX_PART_BRANCH) {
      for (int32_t h = j + 1; h >= 0; h = c->parts[h].sibling) {
        if (!chain_needs(w, h, i, p, off, out, looks)) return fallback();
      }
      return true;
    }
    const int32_t k = part.capture;
    if (c->capture_part[k] > i) return fallback();
    const bool here = c->capture_part[k] == i;
    if (!here && w->group_end[k] == w->group_begin[k]) {
      // An empty group's copies take nothing.
      j = part.next;
      continue;
    }
    const rx_need<Char> copy = {es->subject + (here ? p : w->group_begin[k]), 0, off,
                                here ? -1 : w->group_end[k] - w->group_begin[k]};
    if (!out->add(copy)) return fallback();
    // The reference, or what follows it.
    if (part.node->min == 0 && !chain_needs(w, part.next, i, p, off, out, looks)) {
      return fallback();
    }
    return true;
  }
  return fallback();
}

// Part i's memo, grown to hold position q; null when memory is short.
template <class Char>
rx_part_memo* part_memo(rx_chain_walk<Char>* w, int32_t i, int64_t q) {
  rx_chain* c = w->chain;
  rx_part_memo& m = c->memo[i];
  const size_t need = static_cast<size_t>((q - c->base) >> 6);
  if (m.words == 0) m.lo = -1;
  if (!memo_grow(w->bt, &m.trail, &m.trail_words, kPartTrailPerWord, need, false) ||
      !memo_grow(w->bt, &m.ends, &m.words, 1, need, false)) {
    return nullptr;
  }
  return &m;
}

// The ends of d's automaton from p into part i's memo m (those at which
// next, whose first colours are starts, may begin, where next is given), as
// scan_ends finds them, each stretch of the subject scanned once where
// scans meet; false after an error.
template <class Char>
RX_HOT bool scan_part(rx_chain_walk<Char>* w, int32_t i, rx_part_memo* m, rx_dfa* d, int64_t p,
                      rx_dfa* next, uint64_t starts) {
  rx_exec_state<Char>* es = w->bt->es;
  const int64_t base = w->chain->base;
  if (m->epoch != d->epoch) m->lo = -1;
  m->epoch = d->epoch;
  const Char* text = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const bool blocks = d->blocks;
  const int64_t n = es->n;
  const rx_dstate* cur = first_step(es, d, p);
  int64_t q = p;
  bool met = false;
  size_t word = static_cast<size_t>((p - base) >> 6);
  uint64_t acc = 0;
  for (; cur != nullptr && q < n; ++q) {
    if ((q & (kPartTrailStride - 1)) == 0 && q > p) {
      if ((q & 63) == 0) {
        m->ends[word] = acc;
        acc = 0;
        word = static_cast<size_t>((q - base) >> 6);
        if (word >= m->words && part_memo(w, i, q) == nullptr) return out_of_space(w->bt);
      }
      const rx_dstate*& kept = m->trail[(q - base) >> kPartTrailShift];
      if (m->lo >= 0 && q > m->lo && q <= m->stop && kept == cur && m->epoch == d->epoch) {
        // The kept scan's ends from q on stand.
        const uint64_t before = (uint64_t{1} << (q & 63)) - 1;
        m->ends[word] = (m->ends[word] & ~before) | (acc & before);
        met = true;
        break;
      }
      kept = cur;
    }
    const rx_colour k = rx_colour_of(cmap, text[q]);
    rx_step v = rx_next(cur, k, blocks);
    if (__builtin_expect(v < RX_STEP_MIN_STATE || (v & RX_STEP_CONSTRAINED), 0)) {
      if (v == RX_STEP_DEAD) break;
      v = step_at(es, &cur, k, q + 1);
      if (v < RX_STEP_MIN_STATE) break;
    }
    // The character after a match confirms its end.
    if ((v & RX_STEP_POST) &&
        (next == nullptr || ((k >= 64 || ((starts >> k) & 1)) && may_begin(es, next, q, k)))) {
      acc |= uint64_t{1} << (q & 63);
    }
    cur = rx_step_state(v);
  }
  if (!met) {
    if (cur != nullptr && q == n) {
      const rx_step fin = step_at(es, &cur, end_colour(es, d), q);
      if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST) &&
          (next == nullptr || may_begin(es, next, q, end_colour(es, next)))) {
        if (static_cast<size_t>((q - base) >> 6) != word) {
          m->ends[word] = acc;
          acc = 0;
          word = static_cast<size_t>((q - base) >> 6);
          if (word >= m->words && part_memo(w, i, q) == nullptr) return out_of_space(w->bt);
        }
        acc |= uint64_t{1} << (q & 63);
      }
    }
    m->ends[word] = acc;
    m->stop = q;
  }
  m->lo = p;
  return !over_budget(es, q - p) && es->error == 0;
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
  if (len == 0) return chain_step(w, part.next, p);
  int64_t most = (es->n - p) / len;
  if (node->max != RX_REPEAT_INFINITE && most > node->max) most = node->max;
  if (most < node->min) return true;
  rx_dfa* next = part.rest != nullptr ? node_dfa(w->bt, part.rest) : nullptr;
  if (part.rest != nullptr && next == nullptr) return false;
  // A single count: what follows must be able to begin after it before the
  // copies are worth comparing ("^(.*)\1$" tries every length of the group).
  if (most == node->min && next != nullptr &&
      !rest_may_begin(es, part.rest, next, p + most * len)) {
    return es->error == 0;
  }
  const Char* text = es->subject;
  int64_t count = 0;
  while (count < most &&
         es->prog->compare(text + from, text + p + count * len, static_cast<size_t>(len)) == 0) {
    ++count;
  }
  if (over_budget(es, count * len)) return false;
  if (p + count * len > w->reach) w->reach = p + count * len;
  for (int64_t k = w->shortest ? node->min : count; k >= node->min && k <= count;
       k += w->shortest ? 1 : -1) {
    const int64_t q = p + k * len;
    if (chain_beaten(w, part.next, i, q)) break;
    if (next != nullptr && !rest_may_begin(es, part.rest, next, q)) {
      if (es->error != 0) return false;
      continue;
    }
    if (!chain_step(w, part.next, q)) return false;
  }
  return true;
}

// Takes end q of part i, begun at p: 1 when the ends after it (in the
// order the walk takes them) are not worth trying, -1 when the walk is to
// stop, else 0.
template <class Char>
inline int chain_take_end(rx_chain_walk<Char>* w, int32_t i, int64_t p, int64_t q) {
  const rx_chain_part& part = w->chain->parts[i];
  if (part.kind == RX_PART_CAPTURE) {
    w->group_begin[part.capture] = p;
    w->group_end[part.capture] = q;
  }
  // Ends come from the longest down: once one cannot beat the best end,
  // none after it can. With the group's text unknown before its end, the
  // bound reads the group as its end sets it.
  if (chain_beaten(w, part.next, part.kind == RX_PART_CAPTURE ? i + 1 : i, q)) {
    return 1;
  }
  return chain_step(w, part.next, q) ? 0 : -1;
}

// Whether end q of a part begun at p has, at q + off, the span characters
// at need (see rx_need) after its first, which is need's.
template <class Char>
inline bool copy_follows(rx_exec_state<Char>* es, int64_t p, int64_t q, const Char* need,
                         int64_t off, int64_t span) {
  const int64_t len = span < 0 ? q - p : span;
  if (len <= 1) return true;
  return q + off + len <= es->n &&
         es->prog->compare(need + 1, es->subject + q + off + 1, static_cast<size_t>(len - 1)) == 0;
}

// Whether end q of a part begun at p meets one of needs.
template <class Char>
inline bool needs_met(rx_exec_state<Char>* es, int64_t p, int64_t q, const rx_needs<Char>& needs) {
  for (int k = 0; k < needs.count; ++k) {
    const rx_need<Char>& n = needs.at[k];
    const int64_t at = q + n.off;
    if (at >= es->n) continue;
    if (n.first == nullptr) {
      const rx_colour co = rx_colour_of(es->cmap, es->subject[at]);
      if (co >= 64 || ((n.colours >> co) & 1)) return true;
    } else if (same_char(es, n.first, at) && copy_follows(es, p, q, n.first, n.off, n.span)) {
      return true;
    }
  }
  return false;
}

// The ways of part i from p with its ends in m, those that needs rule out
// passed over: looked for by the character where there is one need of a
// copy (narrow text, compared exactly), else each end looked at.
template <class Char>
bool chain_memo_ends(rx_chain_walk<Char>* w, int32_t i, int64_t p, const rx_part_memo* m,
                     const rx_needs<Char>& needs) {
  rx_exec_state<Char>* es = w->bt->es;
  const int64_t base = w->chain->base;
  // Positions from base: the memo's.
  const uint64_t* bits = m->ends;
  const size_t words = m->words;
  const int64_t from = p - base;
  const int64_t stop = m->stop - base;
  int r = 0;
  const Char* need = needs.count == 1 ? needs.at[0].first : nullptr;
  if (need != nullptr && sizeof(Char) == 1 && !(es->prog->flags & RX_ICASE)) {
    const int64_t off = needs.at[0].off;
    const int64_t span = needs.at[0].span;
    // The end at p needs nothing (an empty group); the others, the
    // character at q + off in [p + 1 + off, stop + off].
    const int64_t lo = p + 1 + off;
    const int64_t hi = m->stop + off < es->n - 1 ? m->stop + off : es->n - 1;
    const char* text = reinterpret_cast<const char*>(es->subject);
    const int c = static_cast<unsigned char>(*need);
    const bool back = !w->shortest;
    if (!back && bit_set(bits, words, from)) r = chain_take_end(w, i, p, p);
    for (int64_t a = lo, b = hi; a <= b && r == 0;) {
      const void* found = back ? memrchr(text + a, c, static_cast<size_t>(b - a + 1))
                               : memchr(text + a, c, static_cast<size_t>(b - a + 1));
      const int64_t at = found != nullptr ? static_cast<const char*>(found) - text
                         : back           ? a - 1
                                          : b + 1;
      // A search looks at a character for a fraction of a step, and costs a
      // few steps to start; counted as it goes, so that a search that finds
      // many copies stops when the budget runs out.
      if (over_budget(es, kMemSearchWork + (back ? b - at : at - a) / 16)) return false;
      if (found == nullptr) break;
      const int64_t q = at - off;
      if (bit_set(bits, words, q - base) && copy_follows(es, p, q, need, off, span)) {
        r = chain_take_end(w, i, p, q);
      }
      if (back) {
        b = at - 1;
      } else {
        a = at + 1;
      }
    }
    if (back && r == 0 && bit_set(bits, words, from)) r = chain_take_end(w, i, p, p);
    return r >= 0 && es->error == 0;
  }
  int64_t passed = 0;
  for (int64_t k = w->shortest ? bit_at_or_above(bits, words, from, stop)
                               : bit_down_to(bits, stop, from);
       k >= from && r == 0; k = w->shortest ? bit_at_or_above(bits, words, k + 1, stop)
                                            : bit_down_to(bits, k - 1, from)) {
    const int64_t q = base + k;
    if (needs.count > 0 && q > p && !needs_met(es, p, q, needs)) {
      ++passed;
      continue;
    }
    r = chain_take_end(w, i, p, q);
  }
  // An end passed over costs about four steps.
  return !over_budget(es, 4 * passed) && r >= 0;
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
  // Every match steps on the character at p: most places end here.
  if (part.starts_few && p < es->n) {
    const rx_colour k = rx_colour_of(es->cmap, es->subject[p]);
    if (k < 64 && !((node->starts >> k) & 1)) return true;
  }
  rx_dfa* d = node_dfa(bt, node);
  rx_dfa* next = part.rest != nullptr ? node_dfa(bt, part.rest) : nullptr;
  if (d == nullptr || (part.rest != nullptr && next == nullptr)) return false;
  const bool capture = part.kind == RX_PART_CAPTURE;
  if (width == 0) {
    // Empty parts (constraints, or nothing at all) are common between the
    // others.
    if (!matches_empty(es, d, p)) return es->error == 0;
    if (capture) {
      w->group_begin[part.capture] = p;
      w->group_end[part.capture] = p;
    }
    return chain_step(w, part.next, p);
  }
  rx_needs<Char> needs;
  needs.count = 0;
  if (part.may_need) {
    // Most often a reference follows, which needs its copy: of the part's
    // own group, or of one captured before it that is not empty.
    const rx_chain_part& after = w->chain->parts[part.need_at];
    const int32_t k = after.kind == RX_PART_REFERENCE && after.node->min > 0 ? after.capture : -1;
    const int32_t at = k >= 0 ? w->chain->capture_part[k] : i + 1;
    if (at == i) {
      needs.at[0] = rx_need<Char>{es->subject + p, 0, part.need_off, -1};
      needs.count = 1;
    } else if (at < i && w->group_end[k] > w->group_begin[k]) {
      needs.at[0] = rx_need<Char>{es->subject + w->group_begin[k], 0, part.need_off,
                                  w->group_end[k] - w->group_begin[k]};
      needs.count = 1;
    } else {
      int32_t looks = kChainLooks;
      chain_needs(w, part.next, i, p, 0, &needs, &looks);
    }
  }
  rx_part_memo* m = part.long_scans && i > 0 ? part_memo(w, i, p) : nullptr;
  if (m != nullptr) {
    if (!scan_part(w, i, m, d, p, next, part.rest != nullptr ? part.rest->starts : 0)) {
      return false;
    }
    if (m->stop > w->reach) w->reach = m->stop;
    return chain_memo_ends(w, i, p, m, needs);
  }
  // The scan rules out the ends without the first character of a single
  // copy needed.
  const Char* need = needs.count == 1 ? needs.at[0].first : nullptr;
  const size_t mark = bt->bits.size;
  rx_ends ends;
  const int64_t before = es->work;
  if (!scan_ends(bt, d, p, width >= 0 ? p + width : es->n, &ends, nullptr, next,
                 part.rest != nullptr ? part.rest->starts : 0, need,
                 need != nullptr ? needs.at[0].off : 0)) {
    bt->bits.size = mark;
    return false;
  }
  // A scan counts kScanCharWork for each character it stepped through, and one.
  const int64_t looked = p + (es->work - before - 1) / kScanCharWork;
  if (looked > w->reach) w->reach = looked;
  if (looked - p >= kPartMemoAfter && node->most < 0) w->chain->parts[i].long_scans = true;
  const int64_t last = width >= 0 ? width : es->n - p;
  int r = 0;
  // The walk below may move the bit pool.
  for (int64_t k = w->shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, 0, last)
                               : bit_at_or_below(ends_bits(bt, ends), ends.words, last);
       k >= 0 && r == 0;
       k = w->shortest ? bit_at_or_above(ends_bits(bt, ends), ends.words, k + 1, last)
                       : bit_at_or_below(ends_bits(bt, ends), ends.words, k - 1)) {
    // The scan checked a single copy's first character.
    if (needs.count == 0 || k == 0 ||
        (need != nullptr ? copy_follows(es, p, p + k, need, needs.at[0].off, needs.at[0].span)
                         : needs_met(es, p, p + k, needs))) {
      r = chain_take_end(w, i, p, p + k);
    }
  }
  bt->bits.size = mark;
  return r >= 0;
}

// The ways of a branch at p: those of each alternative.
template <class Char>
bool chain_branch(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  const rx_chain* c = w->chain;
  for (int32_t h = i + 1; h >= 0; h = c->parts[h].sibling) {
    if (chain_beaten(w, h, i, p)) continue;
    if (!chain_step(w, h, p)) return false;
  }
  return true;
}

// Remembers that part i has no way from p, where memory allows.
template <class Char>
void chain_dead_end(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  rx_chain* c = w->chain;
  const size_t word = static_cast<size_t>((p - c->base) >> 6);
  if (memo_grow(w->bt, &c->dead[i], &c->dead_words[i], 1, word, true)) {
    c->dead[i][word] |= uint64_t{1} << (p & 63);
  }
}

// Walks the chain from part i at p; false once the walk is to stop (an
// error, its allowance spent, or no better end to come).
template <class Char>
bool chain_step(rx_chain_walk<Char>* w, int32_t i, int64_t p) {
  rx_exec_state<Char>* es = w->bt->es;
  rx_chain* c = w->chain;
  // Parts only move on: a way past the shortest end found cannot better it.
  if (w->shortest && w->best != kNone && p >= w->best) return true;
  if (p > w->reach) w->reach = p;
  // A place found to have no way costs a look.
  if (i < c->count && bit_set(c->dead[i], c->dead_words[i], p - c->base)) {
    return !over_budget(es, 0);
  }
  if (over_budget(es, kChainStepWork)) return false;
  const int64_t stretch =
      w->reach - w->begin < kChainLongStretch ? w->reach - w->begin : kChainLongStretch;
  if (spent(es) - w->work_start >
      kChainWorkBase + kChainWorkPerChar * stretch + kChainWorkPerSquare * stretch * stretch) {
    w->too_costly = true;
    return false;
  }
  if (i == c->count) {
    if (w->best == kNone || (w->shortest ? p < w->best : p > w->best)) w->best = p;
    w->done = w->shortest ? p == w->begin : p == es->n;
    return !w->done;
  }
  const rx_chain_part& part = c->parts[i];
  // With no end found yet, nothing is cut short: a walk from here that
  // finds none has none.
  const bool open = w->best == kNone;
  const bool go_on = part.kind == RX_PART_REFERENCE ? chain_copies(w, i, p)
                     : part.kind == RX_PART_BRANCH  ? chain_branch(w, i, p)
                                                    : chain_ends(w, i, p);
  if (go_on && open && w->best == kNone && part.independent && part.shared) {
    chain_dead_end(w, i, p);
  }
  return go_on;
}

// The end of the match at begin b that the search takes (the longest, or
// the shortest where the root prefers it), kNone when there is none, or
// *costly set when the walk gave up for want of its allowance.
template <class Char>
int64_t chain_end(rx_backtracker<Char>* bt, rx_chain* chain, int64_t b, bool* costly) {
  rx_exec_state<Char>* es = bt->es;
  rx_chain_walk<Char> w;
  w.bt = bt;
  w.chain = chain;
  w.shortest = (es->prog->tree->flags & RX_TF_PREFER_SHORT) != 0;
  w.begin = b;
  w.best = kNone;
  w.reach = b;
  w.work_start = spent(es);
  w.done = false;
  w.too_costly = false;
  chain_step(&w, 0, b);
  *costly = w.too_costly && es->error == 0;
  if (!w.too_costly && es->error == 0) {
    chain->refund += kChainRefund;
    const int64_t cost = spent(es) - w.work_start;
    const int64_t back = cost < chain->refund ? cost : chain->refund;
    chain->refund -= back;
    es->budget += back;
  }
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
  bt.cap = kBacktrackMaxBytes;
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
  rx_dfa* ds =
      es->error == 0 ? dfa_of(es, RX_AUTO_SEARCH, &es->prog->search, RX_DFA_PLAIN) : nullptr;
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
  if (walk) chain_free(&bt, chain);
  free(chain);
  backtracker_free(&bt, nodes);
  if (es->error != 0) return es->error;
  write_details(es, cold);
  return result;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_BACKREF_SEARCH_H_
