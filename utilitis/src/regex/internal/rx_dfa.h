// Scans over the lazily built DFAs of the program's cache: the longest and
// shortest scans, the reverse scan that finds where a match begins, the
// skip over runs that keep a set, and lookahead tests. Included only by
// rx_exec.cpp.
#ifndef KELU_REGEX_INTERNAL_RX_DFA_H_
#define KELU_REGEX_INTERNAL_RX_DFA_H_

#include <string.h>

#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "regex/internal/rx_exec_state.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// Automata and steps.
// ---------------------------------------------------------------------------

// The DFA of the automaton cnfa (the search automaton, a tree node's, or a
// lookahead entry's) in the call's cache; null with RX_ESPACE recorded when
// memory runs out. Nothing needs destroying: the program keeps it.
template <class Char>
rx_dfa* dfa_of(rx_exec_state<Char>* es, int32_t index, const rx_compact_nfa* cnfa, uint8_t kind) {
  if (cnfa->state_count <= 0 || cnfa->colour_count <= 0) {
    record(es, RX_INTERNAL);
    return nullptr;
  }
  rx_dfa* d = rx_cache_dfa(&es->cache, index, cnfa, kind);
  if (d == nullptr) record(es, RX_ESPACE);
  return d;
}

// Tree node's own automaton, built now when compiling left it for its
// first use; null with RX_ESPACE recorded when memory runs out.
template <class Char>
const rx_compact_nfa* node_nfa(rx_exec_state<Char>* es, const rx_tree_node* node) {
  const rx_compact_nfa* c = rx_cache_node_nfa(&es->cache, es->prog, node);
  if (c == nullptr) record(es, RX_ESPACE);
  return c;
}

// The DFA of tree node's own automaton.
template <class Char>
rx_dfa* dfa_node(rx_exec_state<Char>* es, const rx_tree_node* node) {
  if (node->number <= 0 || node->number >= es->prog->node_count) {
    record(es, RX_INTERNAL);
    return nullptr;
  }
  const rx_compact_nfa* c = node_nfa(es, node);
  return c != nullptr ? dfa_of(es, rx_auto_node(node->number), c, RX_DFA_PLAIN) : nullptr;
}

// The DFA of tree node's automaton turned round, read backwards from an
// end. Requires: the automaton has no lookahead arcs.
template <class Char>
rx_dfa* dfa_reversed(rx_exec_state<Char>* es, const rx_tree_node* node) {
  const rx_compact_nfa* c = node_nfa(es, node);
  if (c == nullptr) return nullptr;
  const rx_compact_nfa* r = rx_cache_reversed(&es->cache, node->number, c);
  if (r == nullptr) {
    record(es, RX_ESPACE);
    return nullptr;
  }
  return dfa_of(es, rx_auto_reversed(es->prog, node->number), r, RX_DFA_PLAIN);
}

template <class Char>
bool lookahead_holds(rx_exec_state<Char>* es, int32_t index, int64_t p);

// The transition of *cur on colour k, worked out and cached (without the
// lookahead closure). RX_STEP_DEAD when no NFA state is reached,
// RX_STEP_UNKNOWN after an error (recorded). *cur may move to its copy in
// another generation of the cache.
template <class Char>
__attribute__((noinline)) rx_step step_slow(rx_exec_state<Char>* es, const rx_dstate** cur,
                                            int32_t k) {
  const rx_dstate* s = *cur;
  const rx_dfa* d = s->dfa;
  rx_cache_use* use = &es->cache;
  // New transitions are where the work of a large automaton goes: the
  // budget is checked before each.
  if (spent(es) > es->budget) {
    record(es, RX_ESPACE);
    return RX_STEP_UNKNOWN;
  }
  rx_step v;
  if (d->kind == RX_DFA_PLAIN) {
    const size_t words = static_cast<size_t>(d->words);
    uint32_t* to = rx_cache_scratch(use, 2 * words);
    uint32_t* bits = rx_cache_set_bits(use, words);
    if (to == nullptr || bits == nullptr) {
      record(es, RX_ESPACE);
      return RX_STEP_UNKNOWN;
    }
    uint8_t flags;
    const uint32_t len = rx_set_step(d->cnfa, s->key, s->key_len, d->words, k, bits, to + words, to,
                                     &flags, &use->work);
    if (len == 0) {
      rx_cache_set_dead(s, k);
      return RX_STEP_DEAD;
    }
    v = rx_cache_add(use, cur, k, to, len, flags, true);
  } else {
    const size_t list = 2 * static_cast<size_t>(d->cnfa->state_count) + 2;
    uint32_t* out = rx_cache_scratch(use, list + 2 * static_cast<size_t>(d->words));
    if (out == nullptr) {
      record(es, RX_ESPACE);
      return RX_STEP_UNKNOWN;
    }
    const uint32_t len =
        rx_marked_step(d->cnfa, d->kind == RX_DFA_MARKED_SHORTEST, s->key, s->key_len, k, d->words,
                       out, out + list, out + list + d->words, &use->work);
    if (len == 0) {
      rx_cache_set_dead(s, k);
      return RX_STEP_DEAD;
    }
    const uint8_t flags = (out[0] & RX_MARK_POST) ? RX_SS_POST : 0;
    v = rx_cache_add(use, cur, k, out, len, flags, true);
  }
  if (v == RX_STEP_UNKNOWN) record(es, RX_ESPACE);
  return v;
}

template <class Char>
struct rx_live_test {
  rx_exec_state<Char>* es;
  int64_t p;
};

template <class Char>
bool live_holds(void* arg, int32_t entry) {
  rx_live_test<Char>* t = static_cast<rx_live_test<Char>*>(arg);
  return lookahead_holds(t->es, entry, t->p);
}

struct rx_mask_test {
  const rx_dstate* s;
  uint32_t mask;
};

inline bool mask_holds(void* arg, int32_t entry) {
  const rx_mask_test* t = static_cast<const rx_mask_test*>(arg);
  for (int i = 0; i < t->s->constraint_count; ++i) {
    if (t->s->constraints[i] == entry) return (t->mask >> i) & 1;
  }
  return false;
}

// The closure of s worked out with every constraint tested as the closure
// meets it (s has too many entries for a mask; the tests run scans of their
// own, so the set has a block of its own).
template <class Char>
__attribute__((noinline)) rx_step close_live(rx_exec_state<Char>* es, const rx_dstate* s,
                                             int64_t p) {
  rx_cache_use* use = &es->cache;
  const rx_dfa* d = s->dfa;
  const size_t words = static_cast<size_t>(d->words);
  uint32_t* set = static_cast<uint32_t*>(malloc(2 * words * sizeof(uint32_t)));
  if (set == nullptr) {
    record(es, RX_ESPACE);
    return RX_STEP_UNKNOWN;
  }
  rx_key_to_bits(s->key, s->key_len, d->words, set);
  rx_live_test<Char> live = {es, p};
  const uint8_t flags = rx_set_close(d->cnfa, set, d->words, live_holds<Char>, &live, &use->work);
  rx_step v = RX_STEP_UNKNOWN;
  if (es->error == 0) {
    const uint32_t closed = rx_key_from_bits(set, d->words, set + words);
    v = rx_cache_add(use, &s, 0, set + words, closed, flags, false);
  }
  free(set);
  if (v == RX_STEP_UNKNOWN) record(es, RX_ESPACE);
  return v;
}

// The closure of s under the outcomes of mask, worked out and cached on s.
template <class Char>
__attribute__((noinline)) rx_step close_anew(rx_exec_state<Char>* es, const rx_dstate* s,
                                             uint32_t mask) {
  rx_cache_use* use = &es->cache;
  const rx_dfa* d = s->dfa;
  const size_t words = static_cast<size_t>(d->words);
  uint32_t* set = rx_cache_scratch(use, 2 * words);
  if (set == nullptr) {
    record(es, RX_ESPACE);
    return RX_STEP_UNKNOWN;
  }
  rx_key_to_bits(s->key, s->key_len, d->words, set);
  rx_mask_test test = {s, mask};
  const uint8_t flags = rx_set_close(d->cnfa, set, d->words, mask_holds, &test, &use->work);
  const uint32_t closed = rx_key_from_bits(set, d->words, set + words);
  const rx_step v = rx_cache_add_closure(use, &s, mask, set + words, closed, flags);
  if (v == RX_STEP_UNKNOWN) record(es, RX_ESPACE);
  return v;
}

// The closure of the constrained set s over its lookahead arcs at position
// p: the entries it may test are tested first, and the closure under their
// outcomes is cached on s. RX_STEP_UNKNOWN after an error.
template <class Char>
__attribute__((noinline)) rx_step close_at(rx_exec_state<Char>* es, const rx_dstate* s, int64_t p) {
  if (spent(es) > es->budget) {
    record(es, RX_ESPACE);
    return RX_STEP_UNKNOWN;
  }
  if (s->constraint_count == 0xFFFF) return close_live(es, s, p);
  uint32_t mask = 0;
  for (int i = 0; i < s->constraint_count; ++i) {
    if (lookahead_holds(es, s->constraints[i], p)) mask |= 1u << i;
  }
  if (es->error != 0) return RX_STEP_UNKNOWN;
  const rx_step v = rx_cache_closure(s, mask);
  return v != RX_STEP_UNKNOWN ? v : close_anew(es, s, mask);
}

// The step of *cur on colour k into position p, closed over lookahead arcs
// there: a state (with its flags), RX_STEP_DEAD, or RX_STEP_UNKNOWN after an
// error.
template <class Char>
rx_step step_at(rx_exec_state<Char>* es, const rx_dstate** cur, int32_t k, int64_t p) {
  rx_step v = rx_next(*cur, k);
  if (v < RX_STEP_MIN_STATE) {
    if (v == RX_STEP_DEAD) return v;
    v = step_slow(es, cur, k);
    if (v < RX_STEP_MIN_STATE) return v;
  }
  if (v & RX_STEP_CONSTRAINED) v = close_at(es, rx_step_state(v), p);
  return v;
}

template <class Char>
rx_colour context_colour(const rx_exec_state<Char>* es, const rx_dfa* d, int64_t b) {
  if (b == 0) return d->cnfa->bos[(es->eflags & RX_NOTBOL) ? 0 : 1];
  return rx_colour_of(es->cmap, es->subject[b - 1]);
}

template <class Char>
rx_colour end_colour(const rx_exec_state<Char>* es, const rx_dfa* d) {
  return d->cnfa->eos[(es->eflags & RX_NOTEOL) ? 0 : 1];
}

// Counts chars stepped (and one for the scan); true, with RX_ESPACE
// recorded, once the call's work passes its budget.
template <class Char>
bool over_budget(rx_exec_state<Char>* es, int64_t chars) {
  es->work += chars + 1;
  if (spent(es) <= es->budget) return false;
  record(es, RX_ESPACE);
  return true;
}

// The set a scan from b starts in: the starting set stepped on the colour
// before b. Null when none is reached or after an error.
template <class Char>
const rx_dstate* first_step(rx_exec_state<Char>* es, rx_dfa* d, int64_t b) {
  const rx_dstate* cur = d->start;
  const rx_step v = step_at(es, &cur, context_colour(es, d, b), b);
  return v < RX_STEP_MIN_STATE ? nullptr : rx_step_state(v);
}

// ---------------------------------------------------------------------------
// Skipping runs that keep a set.
// ---------------------------------------------------------------------------

// What the colour map holds per colour: how many characters (counted up to
// RX_MAX_EXITS + 1) and the first RX_MAX_EXITS of them.
struct rx_colour_members {
  uint8_t count;
  uint32_t values[RX_MAX_EXITS];
};

// Per program: size < 0 when the map is too big to summarise.
struct rx_members {
  int32_t size;
  int32_t top;  // largest colour any character has
  rx_colour_members m[1];
};

inline void add_member(rx_colour_members* m, uint32_t value, uint32_t how_many) {
  for (uint32_t i = 0; i < how_many && m->count <= RX_MAX_EXITS; ++i) {
    if (m->count < RX_MAX_EXITS) m->values[m->count] = value + i;
    ++m->count;
  }
}

// Narrow: every byte of the table.
bool summarise(const rx_colour_map<char>* cm, rx_colour_members* m, int32_t size, int32_t* top) {
  for (uint32_t c = 0; c < 256; ++c) {
    const rx_colour co = cm->table[c];
    if (co < 0 || co >= size) return false;
    if (co > *top) *top = co;
    add_member(&m[co], c, 1);
  }
  return true;
}

// Wide: block by block; a block whose entries are all one colour counts as
// 256 members (their values are never needed: past RX_MAX_EXITS a colour
// cannot be searched for), and so does every colour found outside the first
// plane (the exits searched for are values of that plane). Gives up past
// kMaxSkipBlocks blocks read.
bool summarise(const rx_colour_map<wchar_t>* cm, rx_colour_members* m, int32_t size, int32_t* top) {
  const rx_colour* uniform[kMaxSkipBlocks];
  int uniform_count = 0;
  int reads = 0;
  const auto many = [&](rx_colour co) {
    if (co > *top) *top = co;
    add_member(&m[co], 0, RX_MAX_EXITS + 1);
  };
  for (uint32_t i = 0; i < cm->beyond_count; ++i) {
    if (cm->beyond[i].colour < 0 || cm->beyond[i].colour >= size) return false;
    many(cm->beyond[i].colour);
  }
  for (int plane = 0; plane < RX_WIDE_PLANES; ++plane) {
    if (plane != 0 && cm->planes[plane] == cm->fill_plane) {
      many(0);
      continue;
    }
    for (uint32_t hi = 0; hi < 256; ++hi) {
      const rx_colour* block = cm->planes[plane][hi];
      bool known = false;
      for (int i = 0; i < uniform_count && !known; ++i) known = uniform[i] == block;
      if (!known) {
        if (++reads > kMaxSkipBlocks) return false;
        bool same = true;
        for (uint32_t lo = 0; lo < 256; ++lo) {
          if (block[lo] < 0 || block[lo] >= size) return false;
          same = same && block[lo] == block[0];
        }
        if (same) {
          uniform[uniform_count++] = block;
          known = true;
        }
      }
      if (known) {
        many(block[0]);
      } else if (plane != 0) {
        for (uint32_t lo = 0; lo < 256; ++lo) many(block[lo]);
      } else {
        for (uint32_t lo = 0; lo < 256; ++lo) {
          if (block[lo] > *top) *top = block[lo];
          add_member(&m[block[lo]], hi << 8 | lo, 1);
        }
      }
    }
  }
  return true;
}

template <class Char>
void* make_members(const void* arg) {
  const rx_colour_map<Char>* cm = static_cast<const rx_colour_map<Char>*>(arg);
  const int64_t size = static_cast<int64_t>(cm->highest) + 1;
  const int32_t room = size > 0 && size <= kMaxSkipColours ? static_cast<int32_t>(size) : 0;
  rx_members* m =
      static_cast<rx_members*>(calloc(1, sizeof(rx_members) + room * sizeof(rx_colour_members)));
  if (m == nullptr) return nullptr;
  m->size = -1;
  if (room > 0 && summarise(cm, m->m, room, &m->top)) m->size = room;
  return m;
}

inline void free_members(void* m) { free(m); }

// The successors of set sv on every colour in one pass over its arcs: w
// holds a set of words words per colour.
inline void successors(const rx_compact_nfa* cnfa, const uint32_t* sv, int32_t words, uint32_t* w,
                       size_t need) {
  for (size_t i = 0; i < need; ++i) w[i] = 0;
  for (int32_t wi = 0; wi < words; ++wi) {
    for (uint32_t bits = sv[wi]; bits != 0; bits &= bits - 1) {
      const int32_t st = wi * 32 + __builtin_ctz(bits);
      for (const rx_compact_arc* a = cnfa->states[st] + 1; a->colour >= 0; ++a) {
        const int32_t t = a->target;
        w[static_cast<size_t>(a->colour) * words + t / 32] |= 1u << (t % 32);
      }
    }
  }
}

// Whether every member of set (of words words) is a state where no
// character of a match has been consumed.
inline bool no_progress(const rx_compact_nfa* cnfa, const uint32_t* set, int32_t words) {
  for (int32_t wi = 0; wi < words; ++wi) {
    for (uint32_t bits = set[wi]; bits != 0; bits &= bits - 1) {
      if (cnfa->states[wi * 32 + __builtin_ctz(bits)][0].colour != 1) return false;
    }
  }
  return true;
}

// After the exits values[0, count) of set sv, whose successors are in w
// (see successors), the characters that do not lead straight back to sv,
// appended to values; their number, or 0 when the skip cannot look for
// pairs. It can where every exit leads to one set t, which ends no match
// and has made progress wherever sv has, and every exit leaves t again
// without going back to sv (so that a position a pair search passes over
// never follows an exit it let by).
inline uint8_t exit_seconds(const rx_compact_nfa* cnfa, const rx_members* members, int32_t known,
                            const uint32_t* sv, int32_t words, uint32_t* w, size_t need,
                            uint32_t* values, int count) {
  uint32_t t[kMaxSkipWords];
  bool have_t = false;
  bool leaves[kMaxSkipColours];
  for (int32_t k = 0; k < known; ++k) {
    const uint32_t* to = w + static_cast<size_t>(k) * words;
    leaves[k] = members->m[k].count != 0 && memcmp(to, sv, words * 4) != 0;
    if (!leaves[k]) continue;
    if (!have_t) {
      memcpy(t, to, words * 4);
      have_t = true;
    } else if (memcmp(to, t, words * 4) != 0) {
      return 0;
    }
  }
  if (!have_t) return 0;
  bool empty = true;
  for (int32_t wi = 0; wi < words; ++wi) empty = empty && t[wi] == 0;
  if (empty || ((t[cnfa->post / 32] >> (cnfa->post % 32)) & 1)) return 0;
  if (no_progress(cnfa, t, words) && !no_progress(cnfa, sv, words)) return 0;
  successors(cnfa, t, words, w, need);
  int added = 0;
  for (int32_t k = 0; k < known; ++k) {
    const rx_colour_members& m = members->m[k];
    if (m.count == 0) continue;
    const bool back = memcmp(w + static_cast<size_t>(k) * words, sv, words * 4) == 0;
    if (back && leaves[k]) return 0;
    if (back) continue;
    if (count + added + m.count > RX_MAX_EXITS) return 0;
    for (int i = 0; i < m.count; ++i) values[count + added++] = m.values[i];
  }
  return static_cast<uint8_t>(added);
}

// When every character but a few (the exits) leads from a set, whose
// successors are in w (see successors), to a set of a class in which each
// of those characters leads to one set whichever set of the class it is
// read in, none of them ending a match: the exits appended to values, and
// their number with RX_EXITS_CLASS (RX_EXITS_CLASS_NP too when a set of
// the class holds no progress); else RX_EXITS_NONE. A character that
// leads two sets of the class apart, to a set ending a match, or to none
// is an exit; the class is what the others lead to.
inline uint8_t class_exits(const rx_compact_nfa* cnfa, const rx_members* members, int32_t known,
                           int32_t words, uint32_t* w, size_t need, uint32_t* values) {
  bool exit[kMaxSkipColours];
  const auto to = [&](int32_t k) { return w + static_cast<size_t>(k) * words; };
  const auto same = [&](const uint32_t* a, const uint32_t* b) {
    return memcmp(a, b, words * 4) == 0;
  };
  for (int32_t k = 0; k < known; ++k) {
    const uint32_t* t = to(k);
    bool empty = true;
    for (int32_t wi = 0; wi < words; ++wi) empty = empty && t[wi] == 0;
    exit[k] = members->m[k].count != 0 &&
              (empty || ((t[cnfa->post / 32] >> (cnfa->post % 32)) & 1));
  }
  uint32_t* u = w + need;
  for (bool changed = true; changed;) {
    changed = false;
    // The class: the distinct sets the characters other than exits lead to.
    int32_t firsts[kMaxClassSets];
    int sets = 0;
    for (int32_t k = 0; k < known; ++k) {
      if (members->m[k].count == 0 || exit[k]) continue;
      bool seen = false;
      for (int i = 0; i < sets && !seen; ++i) seen = same(to(firsts[i]), to(k));
      if (seen) continue;
      if (sets == kMaxClassSets) return RX_EXITS_NONE;
      firsts[sets++] = k;
    }
    for (int i = 0; i < sets; ++i) {
      if (exit[firsts[i]]) continue;
      successors(cnfa, to(firsts[i]), words, u, need);
      for (int32_t k = 0; k < known; ++k) {
        if (members->m[k].count == 0 || exit[k]) continue;
        if (!same(u + static_cast<size_t>(k) * words, to(k))) {
          exit[k] = true;
          changed = true;
        }
      }
    }
  }
  int count = 0;
  bool np = false;
  for (int32_t k = 0; k < known; ++k) {
    const rx_colour_members& m = members->m[k];
    if (m.count == 0) continue;
    if (!exit[k]) {
      np = np || no_progress(cnfa, to(k), words);
      continue;
    }
    if (count + m.count > RX_MAX_EXITS) return RX_EXITS_NONE;
    for (int i = 0; i < m.count; ++i) values[count++] = m.values[i];
  }
  if (count == 0) return RX_EXITS_NONE;
  return static_cast<uint8_t>(count | RX_EXITS_CLASS | (np ? RX_EXITS_CLASS_NP : 0));
}

// Works out which characters leave the set s (exactly: the successor of the
// set on every other character is the set itself) and publishes them, with
// the characters that follow them in a pair the skip looks for, when there
// are few of both (narrow subjects only). Automata with lookahead
// constraints and marked automata are left alone.
template <class Char>
__attribute__((noinline)) uint8_t find_exits(rx_exec_state<Char>* es, const rx_dstate* s) {
  const rx_dfa* d = s->dfa;
  const rx_compact_nfa* cnfa = d->cnfa;
  const int32_t colours = d->colours;
  const int32_t words = d->words;
  uint8_t result = RX_EXITS_NONE;
  uint32_t values[RX_MAX_EXITS];
  const rx_members* members = nullptr;
  if (d->kind == RX_DFA_PLAIN && !(cnfa->flags & 0x1) && colours <= kMaxSkipColours &&
      words <= kMaxSkipWords) {
    members = static_cast<const rx_members*>(
        rx_cache_members(&es->cache, make_members<Char>, es->cmap, free_members));
  }
  const size_t need = static_cast<size_t>(colours) * words;
  // Room for the successors of s and of one more set (see class_exits).
  if (members != nullptr && members->size > 0 && members->top < colours &&
      es->exit_work_size < 2 * need) {
    free(es->exit_work);
    es->exit_work = static_cast<uint32_t*>(malloc(2 * need * sizeof(uint32_t)));
    es->exit_work_size = es->exit_work != nullptr ? 2 * need : 0;
  }
  if (members != nullptr && members->size > 0 && members->top < colours &&
      es->exit_work != nullptr) {
    uint32_t* w = es->exit_work;
    const uint32_t* sv = s->key;
    successors(cnfa, sv, words, w, need);
    es->cache.work += static_cast<int64_t>(need);
    int count = 0;
    const int32_t known = members->size < colours ? members->size : colours;
    bool fits = true;
    for (int32_t k = 0; k < known && fits; ++k) {
      const rx_colour_members& m = members->m[k];
      if (m.count == 0 || memcmp(w + static_cast<size_t>(k) * words, sv, words * 4) == 0) continue;
      if (count + m.count > RX_MAX_EXITS) {
        fits = false;
        break;
      }
      for (int i = 0; i < m.count; ++i) values[count++] = m.values[i];
    }
    if (fits) {
      result = static_cast<uint8_t>(count);
      // A single exit is found faster alone (memchr) than in pairs.
      if (sizeof(Char) == 1 && count >= 2 && count < RX_MAX_EXITS) {
        es->cache.work += static_cast<int64_t>(need);
        const uint8_t seconds =
            exit_seconds(cnfa, members, known, sv, words, w, need, values, count);
        result = static_cast<uint8_t>(count | seconds << 3);
      }
    } else {
      es->cache.work += static_cast<int64_t>(kMaxClassSets * need);
      result = class_exits(cnfa, members, known, words, w, need, values);
    }
  }
  rx_cache_set_exits(s, result, values);
  return s->exits.load(std::memory_order_acquire);
}

inline bool is_exit(uint32_t c, const uint32_t* v, uint8_t n) {
  for (uint8_t i = 0; i < n; ++i) {
    if (c == v[i]) return true;
  }
  return false;
}

#if defined(__SSE2__)
// The scans below test a fixed number of values per block, so that the loop
// is straight-line code for each count: a loop over the count inside the
// block loop ran at speeds that moved with where the code happened to land
// (the compiler keeps such a loop for five values and more unless told to
// unroll it).
static_assert(RX_MAX_EXITS <= 6, "a scan for each count of exit values");

// The first block of 16 bytes from p (while 16 remain before end) holding
// one of the N values: the position of that byte, or where the blocks end.
template <int N>
RX_HOT int64_t find_exit_blocks(const char* s, int64_t p, int64_t end, const uint32_t* v) {
  __m128i want[N];
  for (int i = 0; i < N; ++i) want[i] = _mm_set1_epi8(static_cast<char>(v[i]));
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i hit = _mm_cmpeq_epi8(x, want[0]);
#pragma GCC unroll 8
    for (int i = 1; i < N; ++i) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, want[i]));
    const int bits = _mm_movemask_epi8(hit);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
  return p;
}

// The same over wide characters, eight at a time.
template <int N>
RX_HOT int64_t find_exit_blocks(const wchar_t* s, int64_t p, int64_t end, const uint32_t* v) {
  static_assert(sizeof(wchar_t) == 4, "wide characters of four bytes");
  __m128i want[N];
  for (int i = 0; i < N; ++i) want[i] = _mm_set1_epi32(static_cast<int>(v[i]));
  for (; end - p >= 8; p += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 4));
    __m128i hx = _mm_cmpeq_epi32(x, want[0]);
    __m128i hy = _mm_cmpeq_epi32(y, want[0]);
#pragma GCC unroll 8
    for (int i = 1; i < N; ++i) {
      hx = _mm_or_si128(hx, _mm_cmpeq_epi32(x, want[i]));
      hy = _mm_or_si128(hy, _mm_cmpeq_epi32(y, want[i]));
    }
    const int bits =
        _mm_movemask_ps(_mm_castsi128_ps(hx)) | (_mm_movemask_ps(_mm_castsi128_ps(hy)) << 4);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
  return p;
}

// find_exit_blocks for n values (1 to RX_MAX_EXITS).
template <class Char>
int64_t find_exit_blocks_n(const Char* s, int64_t p, int64_t end, const uint32_t* v, uint8_t n) {
  switch (n) {
    case 1: return find_exit_blocks<1>(s, p, end, v);
    case 2: return find_exit_blocks<2>(s, p, end, v);
    case 3: return find_exit_blocks<3>(s, p, end, v);
    case 4: return find_exit_blocks<4>(s, p, end, v);
    case 5: return find_exit_blocks<5>(s, p, end, v);
    default: return find_exit_blocks<6>(s, p, end, v);
  }
}
#endif

// First position in [p, end) holding one of the n values, or end.
template <class Char>
RX_HOT int64_t find_exit(const Char* s, int64_t p, int64_t end, const uint32_t* v, uint8_t n) {
  if (n == 0) return end;
  if (sizeof(Char) == 1 && n == 1) {
    const void* f = memchr(s + p, static_cast<int>(v[0]), static_cast<size_t>(end - p));
    return f == nullptr ? end : static_cast<const Char*>(f) - s;
  }
#if defined(__SSE2__)
  p = find_exit_blocks_n(s, p, end, v, n);
#endif
  for (; p < end; ++p) {
    using Unit = typename std::make_unsigned<Char>::type;
    if (is_exit(static_cast<Unit>(s[p]), v, n)) return p;
  }
  return end;
}

#if defined(__SSE2__)
// Byte values to look for in 16 at once: two values that differ only in bit
// 0x20 (the cases of a letter, mostly) are one test of the byte with that
// bit set.
struct rx_byte_tests {
  int count;
  __m128i bit[RX_MAX_EXITS];
  __m128i value[RX_MAX_EXITS];
};

inline void make_byte_tests(rx_byte_tests* t, const uint32_t* v, uint8_t n) {
  bool used[RX_MAX_EXITS] = {};
  t->count = 0;
  for (uint8_t i = 0; i < n; ++i) {
    if (used[i]) continue;
    uint32_t bit = 0;
    for (uint8_t j = i + 1; j < n && bit == 0; ++j) {
      if (!used[j] && (v[i] ^ v[j]) == 0x20) {
        used[j] = true;
        bit = 0x20;
      }
    }
    t->bit[t->count] = _mm_set1_epi8(static_cast<char>(bit));
    t->value[t->count] = _mm_set1_epi8(static_cast<char>(v[i] | bit));
    ++t->count;
  }
}

// 0xFF in each byte of x that passes one of the tests.
inline __m128i byte_hits(const rx_byte_tests& t, __m128i x) {
  __m128i h = _mm_cmpeq_epi8(_mm_or_si128(x, t.bit[0]), t.value[0]);
  for (int i = 1; i < t.count; ++i) {
    h = _mm_or_si128(h, _mm_cmpeq_epi8(_mm_or_si128(x, t.bit[i]), t.value[i]));
  }
  return h;
}
#endif

// First position in [p, end) holding one of the values v[0, n) followed by
// one of v[n, n + m), or holding one of v[0, n) as the last before end; end
// if none.
RX_HOT int64_t find_exit_pair(const char* s, int64_t p, int64_t end, const uint32_t* v, uint8_t n,
                              uint8_t m) {
#if defined(__SSE2__)
  if (end - p >= 17) {
    rx_byte_tests first;
    rx_byte_tests second;
    make_byte_tests(&first, v, n);
    make_byte_tests(&second, v + n, m);
    if (first.count <= 2 && second.count <= 2) {
      // Up to two tests each (a letter in either case, and the few that may
      // follow it): the tests stay in registers (a single test twice), and
      // two blocks are looked at per round.
      const __m128i fb0 = first.bit[0], fv0 = first.value[0];
      const __m128i fb1 = first.bit[first.count - 1], fv1 = first.value[first.count - 1];
      const __m128i sb0 = second.bit[0], sv0 = second.value[0];
      const __m128i sb1 = second.bit[second.count - 1], sv1 = second.value[second.count - 1];
      const auto firsts = [&](__m128i x) {
        return _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, fb0), fv0),
                            _mm_cmpeq_epi8(_mm_or_si128(x, fb1), fv1));
      };
      const auto seconds = [&](__m128i y) {
        return _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(y, sb0), sv0),
                            _mm_cmpeq_epi8(_mm_or_si128(y, sb1), sv1));
      };
      for (; end - p >= 33; p += 32) {
        const __m128i h0 = firsts(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p)));
        const __m128i h1 = firsts(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 16)));
        if (_mm_movemask_epi8(_mm_or_si128(h0, h1)) == 0) continue;
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 1));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 17));
        const unsigned bits0 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(h0, seconds(y0))));
        const unsigned bits1 =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(h1, seconds(y1))));
        const unsigned bits = bits0 | bits1 << 16;
        if (bits != 0) return p + __builtin_ctz(bits);
      }
    }
    for (; end - p >= 17; p += 16) {
      const __m128i hx = byte_hits(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p)));
      // Where the first characters are rare, most blocks end here.
      if (_mm_movemask_epi8(hx) == 0) continue;
      const __m128i hy =
          byte_hits(second, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 1)));
      const int bits = _mm_movemask_epi8(_mm_and_si128(hx, hy));
      if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    }
  }
#endif
  for (; p + 1 < end; ++p) {
    if (is_exit(static_cast<unsigned char>(s[p]), v, n) &&
        is_exit(static_cast<unsigned char>(s[p + 1]), v + n, m)) {
      return p;
    }
  }
  if (p < end && is_exit(static_cast<unsigned char>(s[p]), v, n)) return p;
  return end;
}

int64_t find_exit_pair(const wchar_t*, int64_t p, int64_t, const uint32_t*, uint8_t, uint8_t) {
  return p;  // never published for wide subjects
}

// The first position in [p, end) where the run that keeps s may end, by its
// published exits.
template <class Char>
inline int64_t find_exits_in(const Char* text, int64_t p, int64_t end, const rx_dstate* s,
                             uint8_t exits) {
  const uint8_t seconds = rx_exit_seconds(exits);
  if (seconds != 0) {
    return find_exit_pair(text, p, end, s->exit_values, rx_exit_count(exits), seconds);
  }
  return find_exit(text, p, end, s->exit_values, exits);
}

// The end of the run from p (before end) that keeps s, by a search for its
// published exits; a short way out that comes straight back to s, through
// steps that end no match, make no progress mark and test no constraint
// (an exit character not followed by the rest of a word, say), is stepped
// through here and the search goes on after it.
template <class Char>
RX_HOT int64_t skip_by_exits(rx_exec_state<Char>* es, const rx_dstate* s, int64_t p, int64_t end,
                             uint8_t exits) {
  const Char* text = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const bool blocks = s->dfa->blocks;
  for (;;) {
    p = find_exits_in(text, p, end, s, exits);
    const rx_dstate* c = s;
    int64_t q = p;
    while (q < end && q - p < kSkipReturn) {
      const rx_step u = rx_next(c, rx_colour_of(cmap, text[q]), blocks);
      if (u < RX_STEP_MIN_STATE) break;
      c = rx_step_state(u);
      ++q;
      if (c == s || (u & RX_STEP_FLAGS) != 0) break;
    }
    if (c != s || q == p) return p;
    p = q;
  }
}

// The end of the run from p (before end) of characters whose step from s is
// v, which keeps s: a short run step by step, a long one by a search for the
// characters that leave, where they are known.
template <class Char>
RX_HOT inline int64_t skip_run(rx_exec_state<Char>* es, const rx_dstate* s, rx_step v, int64_t p,
                               int64_t end) {
  const Char* text = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  uint8_t exits = s->exits.load(std::memory_order_acquire);
  if (rx_exits_run(exits)) return skip_by_exits(es, s, p, end, exits);
  const bool blocks = s->dfa->blocks;
  const int64_t near = end - p > kSkipRun ? p + kSkipRun : end;
  while (p < near && rx_next(s, rx_colour_of(cmap, text[p]), blocks) == v) ++p;
  if (p < near || p == end) return p;
  if (exits == RX_EXITS_UNKNOWN) exits = find_exits(es, s);
  if (rx_exits_run(exits)) return skip_by_exits(es, s, p, end, exits);
  while (p < end && rx_next(s, rx_colour_of(cmap, text[p]), blocks) == v) ++p;
  return p;
}

// The step of s (a set of a class, see RX_EXITS_CLASS) on c, which is no
// exit of the class: what any set of the class steps to on c; below
// RX_STEP_MIN_STATE when it is not known yet. Only known steps are taken:
// adding a state may empty a private automaton, and with it s and the sets
// the scan holds.
template <class Char>
inline rx_step class_step(rx_exec_state<Char>* es, const rx_dstate* s, Char c) {
  return rx_next(s, rx_colour_of(es->cmap, c), s->dfa->blocks);
}

// Where a scan goes on after skip_class: position, step into it, last
// position whose set holds no progress, first position of the next try.
struct rx_class_skip {
  int64_t p;
  rx_step v;
  int64_t last_np;
  int64_t from;
};

// At p (before end), reached by step v: when v's set is one of a class of
// sets left on few characters, on to the first of those at or after p (or
// to end), by the step of the character before it. A skip that gains
// little holds the next tries back. Out of line, and with no address of
// the scan's own variables taken, so that the loop keeps them in registers.
template <class Char>
RX_HOT __attribute__((noinline)) rx_class_skip skip_class(rx_exec_state<Char>* es, rx_step v,
                                                          int64_t p, int64_t end, int64_t last_np,
                                                          int64_t from) {
  rx_class_skip r = {p, v, last_np, from};
  const rx_dstate* s = rx_step_state(v);
  uint8_t exits = s->exits.load(std::memory_order_acquire);
  if (exits == RX_EXITS_UNKNOWN) exits = find_exits(es, s);
  if (!rx_exits_class(exits)) return r;
  const Char* text = es->subject;
  const int64_t a = find_exit(text, p, end, s->exit_values, rx_exit_count(exits));
  if (a - p < kClassGain) r.from = a + kClassPause;
  if (a == p) return r;
  const rx_step u = class_step(es, s, text[a - 1]);
  if (u < RX_STEP_MIN_STATE) return r;  // the scan steps there itself
  if (v & RX_STEP_NO_PROGRESS) r.last_np = p;
  if ((exits & RX_EXITS_CLASS_NP) && !(u & RX_STEP_NO_PROGRESS)) {
    for (int64_t q = a - 1; q > p; --q) {
      const rx_step t = class_step(es, s, text[q - 1]);
      if (t < RX_STEP_MIN_STATE) return r;
      if (t & RX_STEP_NO_PROGRESS) {
        r.last_np = q;
        break;
      }
    }
  }
  es->work += a - p;
  r.p = a;
  r.v = u;
  return r;
}

// ---------------------------------------------------------------------------
// Walking along the caller's trail.
// ---------------------------------------------------------------------------

// One scan's walk along a track of the trail (see rx_trail.h): at every
// position it passes where the track keeps an entry, it either meets the
// state an earlier scan left there, and stops, or leaves its own; once it
// knows where the match it reports ends, it writes that into the entries
// it left.
struct rx_walk {
  rx_trail_track* track;
  int64_t n;
  int shift;
  int64_t next;   // the next position with an entry (INT64_MAX: none)
  size_t lo, hi;  // entries left (indexes; lo > hi: none)
  const rx_trail_entry* met;
  int64_t met_at;
};

// Visits the entries from w->next up to `to`, all passed in state cur;
// true when one of them holds cur (w->met, at w->met_at).
__attribute__((noinline)) bool walk_visit(rx_walk* w, const rx_dstate* cur, int64_t to) {
  rx_trail_track* t = w->track;
  const int64_t stride = int64_t{1} << w->shift;
  for (; w->next <= to; w->next += stride) {
    if (t->dfa != cur->dfa || t->epoch != cur->dfa->epoch) {
      // Another automaton's entries (the cache moved on): start afresh.
      free(t->entries);
      t->entries = nullptr;
      t->size = 0;
      t->dfa = cur->dfa;
      t->epoch = cur->dfa->epoch;
      w->lo = 1;
      w->hi = 0;
    }
    if (t->entries == nullptr) {
      const size_t size = static_cast<size_t>(w->n >> w->shift) + 1;
      t->entries = static_cast<rx_trail_entry*>(calloc(size, sizeof(rx_trail_entry)));
      if (t->entries == nullptr) {
        w->next = INT64_MAX;  // only slower without it
        return false;
      }
      t->size = size;
    }
    const size_t i = static_cast<size_t>((w->n - w->next) >> w->shift);
    if (i >= t->size) continue;
    rx_trail_entry* e = &t->entries[i];
    if (e->state == cur) {
      w->met = e;
      w->met_at = w->next;
      return true;
    }
    e->state = cur;
    e->end = kTrailNoEnd;
    if (w->lo > w->hi) w->hi = i;
    w->lo = i;
  }
  return false;
}

// Starts the walk of a scan from b, where it is in state cur; true when it
// meets an entry at once.
template <class Char>
bool walk_start(const rx_exec_state<Char>* es, rx_walk* w, rx_trail_track* track, int64_t b,
                const rx_dstate* cur) {
  w->track = track;
  w->n = es->n;
  w->shift = es->trail->shift;
  // A short scan costs less than its walk would.
  const int64_t from = b + kTrailFrom;
  const int64_t mask = (int64_t{1} << w->shift) - 1;
  w->next = from <= es->n ? from + ((es->n - from) & mask) : INT64_MAX;
  w->lo = 1;
  w->hi = 0;
  w->met = nullptr;
  w->met_at = kNone;
  return walk_visit(w, cur, b);
}

// The end the scan that left w->met went on to report, if it lies past the
// meeting point (n + 1: at the very end); else kNone.
inline int64_t walk_met_end(const rx_walk* w) {
  if (w->met->end == kTrailNoEnd) return kNone;
  const int64_t at = w->n - w->met->end;
  return at > w->met_at ? at : kNone;
}

// Writes the end the scan reports (as walk_met_end gives it) into the
// entries it left, or, when it failed, takes them back.
inline void walk_finish(rx_walk* w, int64_t end, bool ok) {
  if (w->lo > w->hi || w->track->entries == nullptr) return;
  rx_trail_entry* e = w->track->entries;
  const int64_t value = end == kNone ? kTrailNoEnd : w->n - end;
  for (size_t i = w->lo; i <= w->hi; ++i) {
    if (ok) {
      e[i].end = value;
    } else {
      e[i].state = nullptr;
    }
  }
}

// skip_run from p to end along the trail: first up to the trail's next
// entry, where the run may meet it (*met set, p there).
template <bool kAlong, class Char>
inline int64_t skip_along(rx_exec_state<Char>* es, rx_walk* w, const rx_dstate* s, rx_step v,
                          int64_t p, int64_t end, bool* met) {
  if (kAlong && w->next >= p && w->next < end) {
    p = skip_run(es, s, v, p, w->next);
    if (p == w->next && walk_visit(w, s, p)) {
      *met = true;
      return p;
    }
  }
  return skip_run(es, s, v, p, end);
}

// skip_along out of line: a scan's loop that calls it stays small. Scans
// look for a run that keeps a set only at every kSkipEvery-th position, so
// that short runs, such as the letters of a word under a [a-z]+ loop, are
// stepped through with no call and no branch that follows the text (the
// call, and the branch, cost more than the steps do).
template <bool kAlong, class Char>
RX_HOT __attribute__((noinline)) int64_t skip_long_run(rx_exec_state<Char>* es, rx_walk* w,
                                                       const rx_dstate* s, rx_step v, int64_t p,
                                                       int64_t end, bool* met) {
  return skip_along<kAlong>(es, w, s, v, p, end, met);
}

// The mask of positions (p & mask == 0) where a scan of d looks for a run.
// An automaton whose transitions are kept in blocks (of many thousands of
// colours) looks at every position: its step costs more than the skip's
// own loop does, and its exits are never worked out.
inline int64_t skip_every(const rx_dfa* d) { return d->blocks ? 0 : kSkipEvery - 1; }

// ---------------------------------------------------------------------------
// Scans.
// ---------------------------------------------------------------------------

// End of the longest match from b ending at or before e, or kNone. On a
// marked automaton: the end of the leftmost match beginning at b or later.
// kAlong: e is the subject's end and the scan walks along track.
template <bool kAlong, class Char>
RX_HOT int64_t scan_longest_on(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t e,
                               bool* reached, rx_trail_track* track) {
  if (reached != nullptr) *reached = false;
  if (es->error != 0 || d == nullptr) return kNone;
  const int64_t real = e == es->n ? e : e + 1;
  const rx_dstate* cur = first_step(es, d, b);
  const bool blocks = d->blocks;
  const int64_t every = skip_every(d);
  if (cur == nullptr) return kNone;
  int64_t last = (cur->flags & RX_SS_POST) ? b : kNone;
  int64_t p = b;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  rx_walk w;
  bool met = kAlong && walk_start(es, &w, track, b, cur);
  while (!met && p < real) {
    const rx_colour k = rx_colour_of(cmap, s[p]);
    rx_step v = rx_next(cur, k, blocks);
    if (v < RX_STEP_MIN_STATE) {
      if (v == RX_STEP_DEAD) break;
      v = step_slow(es, &cur, k);
      if (v < RX_STEP_MIN_STATE) break;
    }
    ++p;
    const rx_dstate* next = rx_step_state(v);
    if (v & RX_STEP_CONSTRAINED) {
      v = close_at(es, next, p);
      if (v < RX_STEP_MIN_STATE) break;
      next = rx_step_state(v);
    } else if ((p & every) == 0 && next == cur) {
      // A set that stays itself: skip the run of characters that keep it
      // there (each step's load no longer waits for the one before).
      p = skip_long_run<kAlong>(es, &w, cur, v, p, real, &met);
    }
    cur = next;
    if (v & RX_STEP_POST) last = p;
    if (kAlong && !met && p >= w.next && walk_visit(&w, cur, p)) {
      // Every position of a run that keeps a set holds what its last does.
      if (v & RX_STEP_POST) last = w.met_at;
      met = true;
    }
  }
  if (met) {
    // From here on the scan would do what the one that left the entry did.
    const int64_t tail = walk_met_end(&w);
    const int64_t end = tail != kNone ? tail : last;
    const bool ok = !over_budget(es, w.met_at - b) && es->error == 0;
    walk_finish(&w, end, ok);
    if (!ok || end == kNone) return kNone;
    if (end == es->n + 1) return es->n;
    return end - 1 < b ? kNone : end - 1;
  }
  if (over_budget(es, p - b) || es->error != 0) {
    if (kAlong) walk_finish(&w, kNone, false);
    return kNone;
  }
  if (p == es->n && e == es->n) {
    if (reached != nullptr) *reached = true;
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    if (es->error != 0) {
      if (kAlong) walk_finish(&w, kNone, false);
      return kNone;
    }
    if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST)) {
      if (kAlong) walk_finish(&w, es->n + 1, true);
      return es->n;
    }
  }
  if (kAlong) walk_finish(&w, last, true);
  if (last == kNone || last - 1 < b) return kNone;
  return last - 1;
}

template <class Char>
int64_t scan_longest(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t e, bool* reached) {
  return scan_longest_on<false>(es, d, b, e, reached, nullptr);
}

// End of the shortest match from b ending between m and x, or kNone.
// kAlong: m is b, x the subject's end, and the scan walks along track.
template <bool kAlong, class Char>
RX_HOT int64_t scan_shortest_on(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t m, int64_t x,
                                int64_t* cold, bool* reached, rx_trail_track* track) {
  if (reached != nullptr) *reached = false;
  if (es->error != 0 || d == nullptr) return kNone;
  const int64_t real_min = m == es->n ? m : m + 1;
  const int64_t real_max = x == es->n ? x : x + 1;
  const rx_dstate* cur = first_step(es, d, b);
  const bool blocks = d->blocks;
  const int64_t every = skip_every(d);
  if (cur == nullptr) return kNone;
  int64_t last_np = b;
  int64_t class_from = b;  // no class skip tried before
  int64_t p = b;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  rx_walk w;
  bool met = kAlong && walk_start(es, &w, track, b, cur);
  while (!met && p < real_max) {
    const rx_colour k = rx_colour_of(cmap, s[p]);
    rx_step v = rx_next(cur, k, blocks);
    if (v < RX_STEP_MIN_STATE) {
      if (v != RX_STEP_DEAD) v = step_slow(es, &cur, k);
      if (v < RX_STEP_MIN_STATE) {
        const bool ok = !over_budget(es, p - b) && es->error == 0;
        if (kAlong) walk_finish(&w, kNone, ok);
        return kNone;
      }
    }
    ++p;
    const rx_dstate* next = rx_step_state(v);
    if (v & RX_STEP_CONSTRAINED) {
      v = close_at(es, next, p);
      if (v < RX_STEP_MIN_STATE) {
        over_budget(es, p - b);
        if (kAlong) walk_finish(&w, kNone, false);
        return kNone;
      }
      next = rx_step_state(v);
    } else if ((p & every) == 0 && !(v & RX_STEP_POST)) {
      const uint8_t exits = next->exits.load(std::memory_order_relaxed);
      const int64_t at = p;
      if (!kAlong && p >= class_from &&
          (rx_exits_class(exits) || (exits == RX_EXITS_UNKNOWN && next == cur))) {
        const rx_class_skip r = skip_class(es, v, p, real_max, last_np, class_from);
        p = r.p;
        v = r.v;
        next = rx_step_state(v);
        last_np = r.last_np;
        class_from = r.from;
      }
      if (p == at && next == cur) p = skip_long_run<kAlong>(es, &w, cur, v, p, real_max, &met);
    }
    cur = next;
    if (v & RX_STEP_NO_PROGRESS) last_np = p;
    if ((v & RX_STEP_POST) && p >= real_min) break;
    if (kAlong && !met && p >= w.next) met = walk_visit(&w, cur, p);
  }
  if (met) {
    // The scan that left the entry found no end before it (it would have
    // stopped there): the first end after it is this scan's too.
    const int64_t end = walk_met_end(&w);
    const bool ok = !over_budget(es, w.met_at - b) && es->error == 0;
    walk_finish(&w, end, ok);
    if (!ok || end == kNone) return kNone;
    return end == es->n + 1 ? es->n : end - 1;
  }
  if (over_budget(es, p - b) || es->error != 0) {
    if (kAlong) walk_finish(&w, kNone, false);
    return kNone;
  }
  if (cold != nullptr) *cold = last_np;
  if ((cur->flags & RX_SS_POST) && p > m) {
    if (kAlong) walk_finish(&w, p, true);
    return p - 1;
  }
  if (p == es->n && x == es->n) {
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    if (es->error != 0) {
      if (kAlong) walk_finish(&w, kNone, false);
      return kNone;
    }
    if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST)) {
      if (kAlong) walk_finish(&w, es->n + 1, true);
      return es->n;
    }
    if (reached != nullptr) *reached = true;
  }
  if (kAlong) walk_finish(&w, kNone, true);
  return kNone;
}

template <class Char>
int64_t scan_shortest(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t m, int64_t x,
                      int64_t* cold, bool* reached) {
  return scan_shortest_on<false>(es, d, b, m, x, cold, reached, nullptr);
}

// The root's scan from b to the subject's end (the shortest where it
// prefers that), along the track `which` of the caller's trail when there
// is one.
template <class Char>
int64_t scan_root(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, bool shortest, int which,
                  bool* reached) {
  if (es->trail == nullptr || reached != nullptr) {
    return shortest ? scan_shortest(es, d, b, b, es->n, nullptr, reached)
                    : scan_longest(es, d, b, es->n, reached);
  }
  rx_trail_track* track = &es->trail->tracks[which];
  return shortest ? scan_shortest_on<true>(es, d, b, b, es->n, nullptr, nullptr, track)
                  : scan_longest_on<true>(es, d, b, es->n, nullptr, track);
}

inline void mark_position(uint64_t* bits, int64_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); }

// The earliest begin, not before lo, of a match that ends at e, or kNone:
// the DFA of the reversed automaton run backwards from e. A begin at p is
// confirmed by the character before p (the begin colour at the subject's
// start), as an end is by the character after it. With bits, every begin p
// found marks bit p - lo there.
template <class Char>
int64_t scan_reverse(rx_exec_state<Char>* es, rx_dfa* d, int64_t e, int64_t lo,
                     uint64_t* bits = nullptr) {
  if (es->error != 0 || d == nullptr) return kNone;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const rx_dstate* cur = d->start;
  const bool blocks = d->blocks;
  const rx_colour first = e == es->n ? end_colour(es, d) : rx_colour_of(cmap, s[e]);
  rx_step v = step_at(es, &cur, first, e);
  if (v < RX_STEP_MIN_STATE) return kNone;
  cur = rx_step_state(v);
  int64_t best = kNone;
  int64_t p = e;
  bool alive = true;
  while (p > lo) {
    const rx_colour k = rx_colour_of(cmap, s[p - 1]);
    v = rx_next(cur, k, blocks);
    if (v < RX_STEP_MIN_STATE) {
      if (v != RX_STEP_DEAD) v = step_slow(es, &cur, k);
      if (v < RX_STEP_MIN_STATE) {
        alive = false;
        break;
      }
    }
    if (v & RX_STEP_POST) {
      best = p;
      if (bits != nullptr) mark_position(bits, p - lo);
    }
    --p;
    cur = rx_step_state(v);
  }
  if (over_budget(es, e - p) || es->error != 0) return kNone;
  if (alive) {
    const rx_colour k =
        lo == 0 ? d->cnfa->bos[(es->eflags & RX_NOTBOL) ? 0 : 1] : rx_colour_of(cmap, s[lo - 1]);
    v = step_at(es, &cur, k, lo);
    if (es->error != 0) return kNone;
    if (v >= RX_STEP_MIN_STATE && (v & RX_STEP_POST)) {
      best = lo;
      if (bits != nullptr) mark_position(bits, 0);
    }
  }
  return best;
}

// Marks bit p - b of bits for every end p in [b, e] of a match of d's
// automaton from b; false after an error.
template <class Char>
bool scan_all_ends(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t e, uint64_t* bits) {
  if (es->error != 0 || d == nullptr) return false;
  const int64_t real = e == es->n ? e : e + 1;
  const rx_dstate* cur = first_step(es, d, b);
  int64_t p = b;
  while (cur != nullptr && p < real) {
    const rx_step v = step_at(es, &cur, rx_colour_of(es->cmap, es->subject[p]), p + 1);
    if (v < RX_STEP_MIN_STATE) break;
    // The character at p confirms an end at p.
    if (v & RX_STEP_POST) mark_position(bits, p - b);
    cur = rx_step_state(v);
    ++p;
  }
  if (cur != nullptr && p == es->n && e == es->n && es->error == 0) {
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST)) mark_position(bits, p - b);
  }
  return !over_budget(es, p - b) && es->error == 0;
}

// ---------------------------------------------------------------------------
// Lookahead tests.
// ---------------------------------------------------------------------------

// The slot a memo entry for pos is looked for from, in a table of mask + 1.
inline size_t memo_home(int64_t pos, size_t mask) {
  return static_cast<size_t>(pos * 0x9E3779B97F4A7C15ull >> 20) & mask;
}

inline rx_memo_entry* memo_find(rx_memo* m, int64_t pos) {
  if (m->size == 0) return nullptr;
  const size_t mask = m->size - 1;
  for (size_t i = memo_home(pos, mask);; i = (i + 1) & mask) {
    if (m->table[i].pos == pos) return &m->table[i];
    if (m->table[i].pos < 0) return nullptr;
  }
}

inline void memo_put(rx_memo* m, int64_t pos, const rx_dstate* state, bool found) {
  rx_memo_entry* e = memo_find(m, pos);
  if (e == nullptr) {
    if (2 * (m->count + 1) > m->size) {
      const size_t size = m->size == 0 ? 64 : m->size * 2;
      rx_memo_entry* table = static_cast<rx_memo_entry*>(malloc(size * sizeof(rx_memo_entry)));
      if (table == nullptr) return;  // only slower without it
      for (size_t i = 0; i < size; ++i) table[i].pos = -1;
      for (size_t i = 0; i < m->size; ++i) {
        if (m->table[i].pos < 0) continue;
        size_t j = memo_home(m->table[i].pos, size - 1);
        while (table[j].pos >= 0) j = (j + 1) & (size - 1);
        table[j] = m->table[i];
      }
      free(m->table);
      m->table = table;
      m->size = size;
    }
    size_t j = memo_home(pos, m->size - 1);
    while (m->table[j].pos >= 0) j = (j + 1) & (m->size - 1);
    e = &m->table[j];
    ++m->count;
  }
  e->pos = pos;
  e->state = state;
  e->dfa = state->dfa;
  e->epoch = state->dfa->epoch;
  e->found = found;
}

// Whether the automaton d matches from p on (its first match is enough). A
// long scan leaves its state every kMemoStride positions; a later scan that
// reaches one of them in the same state takes the outcome found then.
template <class Char>
bool scan_exists(rx_exec_state<Char>* es, rx_dfa* d, rx_memo* memo, int64_t p0) {
  const rx_dstate* cur = first_step(es, d, p0);
  const bool blocks = d->blocks;
  if (cur == nullptr) return false;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const int64_t n = es->n;
  int64_t p = p0;
  // The starting set cannot hold post: a match ends after p0 at the earliest.
  bool found = false;
  bool known = false;
  int64_t marks = 0;  // positions this scan leaves its state at, from first_mark
  const int64_t first_mark = (p0 + kMemoStride - 1) / kMemoStride * kMemoStride;
  while (!found && p < n) {
    if (p % kMemoStride == 0) {
      const rx_memo_entry* e = memo_find(memo, p);
      if (e != nullptr && e->state == cur && e->dfa == cur->dfa && e->epoch == cur->dfa->epoch) {
        found = e->found;
        known = true;
        break;
      }
      if (p - p0 >= kMemoStride) {
        // Long enough to be worth remembering.
        memo_put(memo, p, cur, false);
        ++marks;
      }
    }
    const rx_colour k = rx_colour_of(cmap, s[p]);
    rx_step v = rx_next(cur, k, blocks);
    if (v < RX_STEP_MIN_STATE) {
      if (v != RX_STEP_DEAD) v = step_slow(es, &cur, k);
      if (v < RX_STEP_MIN_STATE) break;
    }
    ++p;
    if (v & RX_STEP_CONSTRAINED) v = close_at(es, rx_step_state(v), p);
    if (v < RX_STEP_MIN_STATE) break;
    cur = rx_step_state(v);
    found = (v & RX_STEP_POST) != 0;
  }
  if (over_budget(es, p - p0)) return false;
  if (!found && !known && p == n && es->error == 0) {
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    found = fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST);
  }
  if (found && marks > 0) {
    // The entries left on the way were written as "not found".
    for (int64_t q = first_mark; q < p; q += kMemoStride) {
      rx_memo_entry* e = memo_find(memo, q);
      if (e != nullptr && q - p0 >= kMemoStride) e->found = true;
    }
  }
  return found;
}

// A scan of the root's automaton from begin b, longest (or, shortest, the
// shortest end from b), for begins tried one after another where earlier
// ones failed: a scan that reaches, at a position left in the memo, the set
// a failed scan was in there meets no end after it, and stops. A scan that
// fails leaves its sets every kMemoStride positions.
template <class Char>
int64_t scan_converging(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, bool shortest,
                        rx_memo* memo) {
  const rx_dstate* cur = first_step(es, d, b);
  if (cur == nullptr) return kNone;
  const Char* s = es->subject;
  const int64_t n = es->n;
  int64_t last = kNone;
  int64_t p = b;
  bool alive = true;
  while (p < n) {
    if (p % kMemoStride == 0 && p > b) {
      const rx_memo_entry* m = memo_find(memo, p);
      if (m != nullptr && m->state == cur && m->dfa == cur->dfa && m->epoch == cur->dfa->epoch) {
        alive = false;
        break;
      }
    }
    const rx_step v = step_at(es, &cur, rx_colour_of(es->cmap, s[p]), p + 1);
    if (v < RX_STEP_MIN_STATE) {
      alive = false;
      break;
    }
    cur = rx_step_state(v);
    ++p;
    if (v & RX_STEP_POST) {
      if (shortest) break;
      last = p;
    }
  }
  if (over_budget(es, p - b) || es->error != 0) return kNone;
  if (shortest && p > b && (cur->flags & RX_SS_POST)) return p - 1;
  if (alive && p == n) {
    const rx_step fin = step_at(es, &cur, end_colour(es, d), p);
    if (es->error != 0) return kNone;
    if (fin >= RX_STEP_MIN_STATE && (fin & RX_STEP_POST)) return n;
  }
  if (last != kNone) return last - 1;
  // Failed: what it met on the way ends nothing. A second pass over the
  // steps it took, now cached, leaves its sets in the memo.
  const rx_dstate* again = first_step(es, d, b);
  for (int64_t q = b; again != nullptr && q < p; ++q) {
    if (q % kMemoStride == 0 && q > b) memo_put(memo, q, again, false);
    const rx_step v = step_at(es, &again, rx_colour_of(es->cmap, s[q]), q + 1);
    again = v < RX_STEP_MIN_STATE ? nullptr : rx_step_state(v);
  }
  over_budget(es, p - b);
  return kNone;
}

// The byte of lookahead entry index's outcome pages that holds position p
// (see rx_lookahead_memo), made on first use; null with RX_ESPACE recorded
// when memory runs out.
template <class Char>
__attribute__((noinline)) uint8_t* outcome_cell(rx_exec_state<Char>* es, int32_t index, int64_t p) {
  rx_lookahead_memo& memo = es->la_memo[index];
  if (memo.pages == nullptr) {
    memo.pages = static_cast<uint8_t**>(
        calloc(static_cast<size_t>(es->n >> kOutcomePageShift) + 1, sizeof(uint8_t*)));
  }
  uint8_t** slot = memo.pages != nullptr ? &memo.pages[p >> kOutcomePageShift] : nullptr;
  if (slot != nullptr && *slot == nullptr) {
    *slot = static_cast<uint8_t*>(calloc(size_t{1} << (kOutcomePageShift - 2), 1));
  }
  if (slot == nullptr || *slot == nullptr) {
    record(es, RX_ESPACE);
    return nullptr;
  }
  return &(*slot)[(p & ((int64_t{1} << kOutcomePageShift) - 1)) / 4];
}

template <class Char>
bool lookahead_holds(rx_exec_state<Char>* es, int32_t index, int64_t p) {
  const rx_program* prog = es->prog;
  if (index < 1 || index >= prog->lookahead_count) {
    record(es, RX_INTERNAL);
    return false;
  }
  // The compile bounds how deep lookahead constraints nest, and with it how
  // deep their tests do (each level is a frame of the closure step).
  if (es->la_depth >= RX_MAX_LOOKAHEAD_DEPTH) {
    record(es, RX_INTERNAL);
    return false;
  }
  if (es->la_memo == nullptr) {
    es->la_memo =
        static_cast<rx_lookahead_memo*>(calloc(prog->lookahead_count, sizeof(rx_lookahead_memo)));
    if (es->la_memo == nullptr) {
      record(es, RX_ESPACE);
      return false;
    }
  }
  const rx_tree_node& entry = prog->lookaheads[index];
  // A test made inside another entry's test goes through the outcome pages
  // (the page stays where it is while the tests below reach other pages).
  uint8_t* cell = nullptr;
  if (__builtin_expect(es->la_depth > 0, 0)) {
    cell = outcome_cell(es, index, p);
    if (cell == nullptr) return false;
    const int known = (*cell >> ((p & 3) * 2)) & 3;
    if (known != 0) return (known == 2) == (entry.group != 0);
  }
  rx_dfa* d = dfa_of(es, rx_auto_lookahead(prog, index), &entry.cnfa, RX_DFA_PLAIN);
  if (d == nullptr) return false;
  ++es->la_depth;
  const bool found = scan_exists(es, d, &es->la_memo[index].scans, p);
  --es->la_depth;
  if (es->error != 0) return false;
  if (__builtin_expect(cell != nullptr, 0)) {
    *cell |= static_cast<uint8_t>((found ? 2 : 1) << ((p & 3) * 2));
  }
  return entry.group != 0 ? found : !found;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_DFA_H_
