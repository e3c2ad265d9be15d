// The optimiser and the compaction (both instances): every automaton the
// matcher runs is cut out of the whole pattern's NFA, freed of empty arcs,
// its constraints moved to the ends (where they become the special colours),
// cleaned, and copied into the read-only compact form.
#include <string.h>

#include <algorithm>
#include <utility>

#include "regex/internal/rx_opt.h"

namespace Kelu {

namespace {

bool failed(const rx_nfa* nfa) { return nfa->ps->error != 0; }

// Empty arcs removed, and constraint moves, per automaton before the compile
// gives up with RX_ESPACE: a guard for inputs on which the passes feed
// themselves for ever (constraints inside loops, such as "(\yx?|\Yy?)*",
// travel round the loop again and again). A base plus a multiple of the
// automaton's size at the start; each step costs about one state's arcs.
const int64_t kMoveBase = 20000;
const int64_t kMovesPerItem = 100;

int64_t move_budget(const rx_nfa* nfa) {
  int64_t items = 0;
  for (const rx_state* s = nfa->head; s != nullptr; s = s->next) items += 1 + s->out_count;
  return kMoveBase + kMovesPerItem * items;
}

// The live states in list order. The passes below change the list while
// they walk it, so they walk a snapshot and skip what was freed meanwhile.
bool snapshot(rx_nfa* nfa, rx_stack<rx_state*>* out) {
  for (rx_state* s = nfa->head; s != nullptr; s = s->next) {
    if (!out->push(s)) {
      rx_lex_record_error(nfa->ps, RX_ESPACE);
      return false;
    }
  }
  return true;
}

// One empty arc from f to t.
void remove_empty(rx_nfa* nfa, rx_arc* arc) {
  rx_state* f = arc->from;
  rx_state* t = arc->to;
  if (f == t) {
    rx_nfa_free_arc(nfa, arc);
    return;
  }
  const bool work_on_t = f->out_count > t->in_count ||
                         (f->out_count == t->in_count && f->in_count > t->out_count);
  rx_nfa_free_arc(nfa, arc);
  if (!work_on_t) {
    if (f->outs == nullptr && f->flag == 0) {
      rx_nfa_move_ins(nfa, f, t);
      if (!failed(nfa)) rx_nfa_free_state(nfa, f);
    } else {
      // An empty loop on f would come back as the arc just removed.
      for (rx_arc* a = f->ins; a != nullptr && !failed(nfa); a = a->next_in) {
        if (!(a->kind == RX_ARC_EMPTY && a->from == f)) {
          rx_nfa_add_arc(nfa, a->kind, a->colour, a->from, t);
        }
      }
    }
  } else {
    if (t->ins == nullptr && t->flag == 0) {
      rx_nfa_move_outs(nfa, t, f);
      if (!failed(nfa)) rx_nfa_free_state(nfa, t);
    } else {
      for (rx_arc* a = t->outs; a != nullptr && !failed(nfa); a = a->next_out) {
        if (!(a->kind == RX_ARC_EMPTY && a->to == t)) {
          rx_nfa_add_arc(nfa, a->kind, a->colour, f, a->to);
        }
      }
    }
  }
}

// Passes over every state's out-arcs in chain order, the next arc taken
// before the current one is handled, until a pass removes nothing. Arcs a
// removal adds go to the head of their lists, so a pass never meets them;
// the next pass does. (Restarting a list after each removal instead can run
// forever: with a cycle of empty arcs beyond f, f's arcs to the cycle are
// replaced by one another round and round.)
void remove_empties(rx_nfa* nfa) {
  int64_t budget = move_budget(nfa);
  bool changed = true;
  while (changed && !failed(nfa)) {
    changed = false;
    rx_stack<rx_state*> states;
    if (!snapshot(nfa, &states)) return;
    for (size_t i = 0; i < states.size() && !failed(nfa); ++i) {
      rx_state* s = states[i];
      // Handling an arc of s frees at most that arc of s's out-list, or s
      // itself once it has no out-arcs left (then next is null).
      rx_arc* next = nullptr;
      for (rx_arc* a = s->number >= 0 ? s->outs : nullptr; a != nullptr && !failed(nfa);
           a = next) {
        next = a->next_out;
        if (a->kind != RX_ARC_EMPTY) continue;
        if (--budget < 0) {
          rx_lex_record_error(nfa->ps, RX_ESPACE);
          break;
        }
        remove_empty(nfa, a);
        changed = true;
      }
    }
  }
}

const int kIncompatible = 0;
const int kSatisfied = 1;
const int kCompatible = 2;

bool is_pulled(int kind) { return kind == RX_ARC_BOS || kind == RX_ARC_BEHIND; }
bool is_pushed(int kind) { return kind == RX_ARC_EOS || kind == RX_ARC_AHEAD; }

// How far sole_source and sole_target look along a list (the newest arcs
// come first) before they ask the carriers (below).
const int kReuseLook = 16;

// The states the moves made to carry one arc (pull: their only out-arc, into
// the state end; push: their only in-arc, from end), by that arc's kind and
// colour. Where many colours cross one state (a word boundary beside many
// characters of colours of their own) the state wanted for the next colour
// lies deeper in end's list than they look; this finds it at once.
// A cache: an entry may have been overwritten by a later state of the same
// key, or its state changed or freed (state memory stays until the NFA goes)
// since, so a state found is checked as the list would be.
struct rx_carriers {
  struct entry {
    const rx_state* end;  // null: free slot
    rx_state* made;
    int32_t kind;
    rx_colour colour;
    bool pull;
  };
  // Most optimisations make a few such states: they stay in place.
  static const size_t kInPlace = 8;
  entry in_place[kInPlace];
  entry* slots = nullptr;  // null until the first state; in_place or the heap
  size_t mask = 0;         // slots - 1 (a power of two)
  size_t used = 0;

  rx_carriers() {}
  rx_carriers(const rx_carriers&) = delete;
  rx_carriers& operator=(const rx_carriers&) = delete;
  ~rx_carriers() {
    if (slots != in_place) free(slots);
  }

  static size_t hash(const rx_state* end, int32_t kind, rx_colour colour, bool pull) {
    uint64_t h = reinterpret_cast<uintptr_t>(end) >> 4;
    h ^= (static_cast<uint64_t>(static_cast<uint16_t>(colour)) << 32) ^
         (static_cast<uint64_t>(kind) << 48) ^ (pull ? 1u : 0u);
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32);
  }

  entry* find(const rx_state* end, int32_t kind, rx_colour colour, bool pull) const {
    if (slots == nullptr) return nullptr;
    for (size_t i = hash(end, kind, colour, pull) & mask;; i = (i + 1) & mask) {
      entry* e = &slots[i];
      if (e->end == nullptr) return nullptr;
      if (e->end == end && e->kind == kind && e->colour == colour && e->pull == pull) return e;
    }
  }

  // Remembers made for the key; without memory it is left out, which only
  // costs states.
  __attribute__((noinline)) void put(const rx_state* end, int32_t kind, rx_colour colour,
                                     bool pull, rx_state* made) {
    if (slots == nullptr) {
      memset(in_place, 0, sizeof in_place);
      slots = in_place;
      mask = kInPlace - 1;
    } else if (entry* e = find(end, kind, colour, pull)) {
      e->made = made;
      return;
    }
    if (2 * (used + 1) > mask + 1 && !grow()) return;
    size_t i = hash(end, kind, colour, pull) & mask;
    while (slots[i].end != nullptr) i = (i + 1) & mask;
    slots[i] = {end, made, kind, colour, pull};
    ++used;
  }

  bool grow() {
    const size_t count = 4 * (mask + 1);
    entry* fresh = static_cast<entry*>(calloc(count, sizeof(entry)));
    if (fresh == nullptr) return false;
    entry* old = slots;
    const size_t old_count = mask + 1;
    slots = fresh;
    mask = count - 1;
    for (size_t j = 0; j < old_count; ++j) {
      const entry& e = old[j];
      if (e.end == nullptr) continue;
      size_t i = hash(e.end, e.kind, e.colour, e.pull) & mask;
      while (slots[i].end != nullptr) i = (i + 1) & mask;
      slots[i] = e;
    }
    if (old != in_place) free(old);
    return true;
  }
};

// The carriers of a state are remembered once its list on their side holds
// this many arcs: below that a carrier is found in the list itself for a
// while yet (and one buried later is made again once, and then remembered).
const int32_t kCarriersFrom = kReuseLook / 2;

// The carrier of an arc like a into end (pull) or out of it, other than x,
// when the carriers hold one and it still carries just that arc.
__attribute__((noinline)) rx_state* carried(const rx_carriers& carriers, const rx_state* end,
                                            const rx_arc* a, const rx_state* x, bool pull) {
  const rx_carriers::entry* e = carriers.find(end, a->kind, a->colour, pull);
  rx_state* y = e != nullptr ? e->made : nullptr;
  if (y == nullptr || y->number < 0 || y->flag != 0 || y == x) return nullptr;
  if ((pull ? y->out_count : y->in_count) != 1) return nullptr;
  const rx_arc* b = pull ? y->outs : y->ins;
  return b->kind == a->kind && b->colour == a->colour && (pull ? b->to : b->from) == end ? y
                                                                                          : nullptr;
}

// A state other than x whose only out-arc is like a and ends at t.
rx_state* sole_source(const rx_carriers& carriers, rx_state* t, const rx_arc* a,
                      const rx_state* x) {
  int looked = 0;
  for (rx_arc* b = t->ins; b != nullptr && ++looked <= kReuseLook; b = b->next_in) {
    rx_state* y = b->from;
    if (b->kind == a->kind && b->colour == a->colour && y->out_count == 1 && y->flag == 0 &&
        y != x) {
      return y;
    }
  }
  return looked <= kReuseLook ? nullptr : carried(carriers, t, a, x, true);
}

// A state other than x whose only in-arc is like a and starts at f.
rx_state* sole_target(const rx_carriers& carriers, rx_state* f, const rx_arc* a,
                      const rx_state* x) {
  int looked = 0;
  for (rx_arc* b = f->outs; b != nullptr && ++looked <= kReuseLook; b = b->next_out) {
    rx_state* y = b->to;
    if (b->kind == a->kind && b->colour == a->colour && y->in_count == 1 && y->flag == 0 &&
        y != x) {
      return y;
    }
  }
  return looked <= kReuseLook ? nullptr : carried(carriers, f, a, x, false);
}

}  // namespace

// What a constraint crossing a state with a long list on its side can
// combine with, kept while that list stays as it was (the state's change
// count), so that the many constraints crossing one state (each branch of
// "^a|^b|...") need not read its list each: the arcs other than plain ones,
// and the plain ones by colour (look-ahead and look-behind colours combine
// with plain arcs of their colour), each with its place in the list.
struct rx_list_memo {
  struct item {
    rx_arc* arc;
    uint32_t place;
    rx_colour colour;
  };
  rx_state* state;
  int side;  // 0: ins, 1: outs
  uint32_t changes;
  rx_list_memo* sibling;  // the memo of the state's other side, or null
  rx_list_memo* next;     // every memo of one optimisation
  item* items;         // the others first, then the plain ones by colour
  size_t others;
  size_t count;
};

namespace {

// Lists at least this long are read through a memo.
const int32_t kMemoFrom = 64;

// The memos of one optimisation: made on demand, all freed at its end.
struct rx_memos {
  rx_list_memo* all = nullptr;
  rx_carriers carriers;
  rx_memos() {}
  rx_memos(const rx_memos&) = delete;
  rx_memos& operator=(const rx_memos&) = delete;
  ~rx_memos() {
    while (all != nullptr) {
      rx_list_memo* m = all;
      all = m->next;
      if (m->state->memo == m) m->state->memo = nullptr;
      free(m->items);
      free(m);
    }
  }
};

rx_arc* list_head(const rx_state* x, int side) { return side == 0 ? x->ins : x->outs; }
rx_arc* list_next(const rx_arc* a, int side) { return side == 0 ? a->next_in : a->next_out; }

// The memo of x's list on side, made or brought up to date; null when
// memory runs out (recorded).
rx_list_memo* memo_of(rx_nfa* nfa, rx_memos* memos, rx_state* x, int side) {
  rx_list_memo* m = x->memo;
  if (m != nullptr && m->side != side) m = m->sibling;
  if (m != nullptr && m->changes == x->changes[side]) return m;
  const size_t count = static_cast<size_t>(side == 0 ? x->in_count : x->out_count);
  rx_list_memo::item* items =
      static_cast<rx_list_memo::item*>(malloc(count * sizeof(rx_list_memo::item)));
  if (m == nullptr && items != nullptr) {
    m = static_cast<rx_list_memo*>(malloc(sizeof(rx_list_memo)));
    if (m != nullptr) {
      m->state = x;
      m->side = side;
      m->items = nullptr;
      m->sibling = nullptr;
      m->next = memos->all;
      memos->all = m;
      if (x->memo == nullptr) {
        x->memo = m;
      } else {
        x->memo->sibling = m;
      }
    }
  }
  if (m == nullptr || items == nullptr) {
    free(items);
    rx_lex_record_error(nfa->ps, RX_ESPACE);
    return nullptr;
  }
  free(m->items);
  m->items = items;
  m->changes = x->changes[side];
  m->count = count;
  size_t others = 0;
  uint32_t place = 0;
  for (rx_arc* a = list_head(x, side); a != nullptr; a = list_next(a, side), ++place) {
    if (a->kind != RX_ARC_PLAIN) items[others++] = {a, place, a->colour};
  }
  m->others = others;
  size_t plain = others;
  place = 0;
  for (rx_arc* a = list_head(x, side); a != nullptr; a = list_next(a, side), ++place) {
    if (a->kind == RX_ARC_PLAIN) items[plain++] = {a, place, a->colour};
  }
  std::sort(items + others, items + count,
            [](const rx_list_memo::item& p, const rx_list_memo::item& q) {
              return p.colour != q.colour ? p.colour < q.colour : p.place < q.place;
            });
  return m;
}

// Gives s a copy, on c's side, of every arc on x's side that a constraint
// of kind and colour can combine with (the others would go at once), in
// list order.
void copy_combinable(rx_nfa* nfa, rx_memos* memos, rx_state* x, rx_state* s, bool pull,
                     int kind, rx_colour colour) {
  const int side = pull ? 0 : 1;
  const auto copy = [&](rx_arc* a) {
    if (rx_combine_arcs(kind, colour, a->kind, a->colour) == kIncompatible) return;
    if (pull) {
      rx_nfa_add_arc(nfa, a->kind, a->colour, a->from, s);
    } else {
      rx_nfa_add_arc(nfa, a->kind, a->colour, s, a->to);
    }
  };
  if ((pull ? x->in_count : x->out_count) < kMemoFrom) {
    for (rx_arc* a = list_head(x, side); a != nullptr && !failed(nfa); a = list_next(a, side)) {
      copy(a);
    }
    return;
  }
  const rx_list_memo* m = memo_of(nfa, memos, x, side);
  if (m == nullptr) return;
  // The candidates, back in list order (the copies' order decides the
  // numbering of the states made from them).
  rx_stack<rx_list_memo::item> found;
  bool ok = true;
  for (size_t i = 0; i < m->others && ok; ++i) ok = found.push(m->items[i]);
  if (kind == RX_ARC_AHEAD || kind == RX_ARC_BEHIND) {
    const rx_list_memo::item key = {nullptr, 0, colour};
    const auto by_colour = [](const rx_list_memo::item& p, const rx_list_memo::item& q) {
      return p.colour < q.colour;
    };
    const rx_list_memo::item* first =
        std::lower_bound(m->items + m->others, m->items + m->count, key, by_colour);
    for (; first != m->items + m->count && first->colour == colour && ok; ++first) {
      ok = found.push(*first);
    }
  }
  if (!ok) {
    rx_lex_record_error(nfa->ps, RX_ESPACE);
    return;
  }
  if (found.empty()) return;
  std::sort(&found[0], &found[0] + found.size(),
            [](const rx_list_memo::item& p, const rx_list_memo::item& q) {
              return p.place < q.place;
            });
  for (size_t i = 0; i < found.size() && !failed(nfa); ++i) copy(found[i].arc);
}

// Moves a constraint c (pull: backwards over the in-arcs of its source;
// push: forwards over the out-arcs of its target) one step. Returns true when
// c was moved or removed.
bool move_constraint(rx_nfa* nfa, rx_arc* c, bool pull, rx_stack<rx_state*>* touched,
                     rx_memos* memos) {
  rx_state* f = c->from;
  rx_state* t = c->to;
  if (f == t) {
    rx_nfa_free_arc(nfa, c);
    return true;
  }
  // The state the constraint moves across: its source when pulled.
  rx_state* x = pull ? f : t;
  if (x->flag != 0) return false;
  if ((pull ? x->ins : x->outs) == nullptr) {
    rx_nfa_free_arc(nfa, c);
    return true;
  }
  const int kind = c->kind;
  const rx_colour colour = c->colour;
  if ((pull ? x->out_count : x->in_count) > 1) {
    // c moves across a state of its own, which takes copies of x's arcs on
    // c's side: only those that c can combine with (the others would go at
    // once).
    rx_state* s = rx_nfa_new_state(nfa);
    if (s == nullptr) return false;
    copy_combinable(nfa, memos, x, s, pull, kind, colour);
    if (pull) {
      rx_nfa_add_arc(nfa, kind, colour, s, t);
    } else {
      rx_nfa_add_arc(nfa, kind, colour, f, s);
    }
    rx_nfa_free_arc(nfa, c);
    if (failed(nfa)) return false;
    x = s;
    c = pull ? s->outs : s->ins;
  }
  rx_arc* next = nullptr;
  for (rx_arc* a = pull ? x->ins : x->outs; a != nullptr && !failed(nfa); a = next) {
    next = pull ? a->next_in : a->next_out;
    const int how = rx_combine_arcs(kind, colour, a->kind, a->colour);
    if (how == kIncompatible) {
      rx_nfa_free_arc(nfa, a);
    } else if (how == kCompatible) {
      // The constraint moves in front of a (pull; behind it when pushed)
      // through a state whose only other arc is a copy of a. A state that
      // already has just that arc serves as well as a new one: every path
      // through it still ends (begins) with that arc. Reusing it keeps runs
      // of constraints at one position (such as repeated word boundaries)
      // from multiplying states with every step.
      rx_state* s =
          pull ? sole_source(memos->carriers, t, a, x) : sole_target(memos->carriers, f, a, x);
      const bool fresh = s == nullptr;
      if (fresh) s = rx_nfa_new_state(nfa);
      if (s == nullptr) return false;
      if (fresh && (pull ? t->in_count : f->out_count) >= kCarriersFrom) {
        memos->carriers.put(pull ? t : f, a->kind, a->colour, pull, s);
      }
      if (pull) {
        if (fresh) rx_nfa_add_arc(nfa, a->kind, a->colour, s, t);
        rx_nfa_add_arc(nfa, kind, colour, a->from, s);
      } else {
        rx_nfa_add_arc(nfa, kind, colour, s, a->to);
        if (fresh) rx_nfa_add_arc(nfa, a->kind, a->colour, f, s);
      }
      // The arc after a may be one of those just added only when it starts
      // (pull) or ends (push) at x, which the new arcs never do.
      if (!touched->push(pull ? a->from : a->to)) rx_lex_record_error(nfa->ps, RX_ESPACE);
      rx_nfa_free_arc(nfa, a);
    }
  }
  if (failed(nfa)) return false;
  if (!touched->push(pull ? t : f)) rx_lex_record_error(nfa->ps, RX_ESPACE);
  if (pull) {
    rx_nfa_move_ins(nfa, x, t);
  } else {
    rx_nfa_move_outs(nfa, x, f);
  }
  if (failed(nfa)) return false;
  rx_nfa_drop_state(nfa, x);
  return true;
}

// Anchors that reached the ends become the special colours.
void anchors_to_colours(rx_nfa* nfa, bool pull) {
  rx_state* end = pull ? nfa->pre : nfa->post;
  const int kind = pull ? RX_ARC_BOS : RX_ARC_EOS;
  const rx_colour* colours = pull ? nfa->bos : nfa->eos;
  for (rx_arc* a = pull ? end->outs : end->ins; a != nullptr && !failed(nfa);) {
    rx_arc* next = pull ? a->next_out : a->next_in;
    // The plain arc goes to the head of the list; only a is freed.
    if (a->kind == kind) {
      rx_nfa_add_arc(nfa, RX_ARC_PLAIN, colours[a->colour != 0 ? 1 : 0], a->from, a->to);
      rx_nfa_free_arc(nfa, a);
    }
    a = next;
  }
}

// Moves every begin-side constraint (start anchors, look-behind colours)
// back and every end-side one (end anchors, look-ahead colours) forward
// until each is resolved against a neighbouring arc or stands at pre (post).
// States are worked on from a stack, first in list order; a move puts the
// states it gave new arcs back on the stack, so a constraint travels on at
// once and runs of constraints collapse one after another instead of all
// moving one step per sweep over the automaton. The order of moves does not
// change what the automaton matches.
void move_constraints(rx_nfa* nfa) {
  rx_stack<rx_state*> work;
  if (!snapshot(nfa, &work)) return;
  for (size_t i = 0, j = work.size(); i + 1 < j; ++i, --j) std::swap(work[i], work[j - 1]);
  // Loops of constraints can feed each other for ever; each move costs
  // about one state's arcs.
  int64_t budget = move_budget(nfa);
  rx_memos memos;
  while (!work.empty() && !failed(nfa)) {
    rx_state* s = work.top();
    work.pop();
    if (s->number < 0) continue;
    for (int side = 0; side < 2 && s->number >= 0 && !failed(nfa); ++side) {
      const bool pull = side == 0;
      // A move frees, of s's list, only the arc moved, or s itself when
      // that was its only arc; what it adds goes to the heads of lists and
      // to the stack.
      rx_arc* next = nullptr;
      for (rx_arc* a = pull ? s->outs : s->ins; a != nullptr && !failed(nfa); a = next) {
        next = pull ? a->next_out : a->next_in;
        if (!(pull ? is_pulled(a->kind) : is_pushed(a->kind))) continue;
        if (--budget < 0) {
          rx_lex_record_error(nfa->ps, RX_ESPACE);
          break;
        }
        move_constraint(nfa, a, pull, &work, &memos);
      }
    }
  }
  if (!failed(nfa)) anchors_to_colours(nfa, true);
  if (!failed(nfa)) anchors_to_colours(nfa, false);
}

void heading(FILE* debug, const char* text) {
  if (debug != nullptr) fputs(text, debug);
}

}  // namespace

int rx_combine_arcs(int ckind, rx_colour ccolour, int akind, rx_colour acolour) {
  const int same = ccolour == acolour ? kSatisfied : kIncompatible;
  if (akind == RX_ARC_LOOKAHEAD) return kCompatible;
  switch (ckind) {
    case RX_ARC_BOS:
      if (akind == RX_ARC_BOS) return same;
      if (akind == RX_ARC_EOS || akind == RX_ARC_AHEAD) return kCompatible;
      return kIncompatible;
    case RX_ARC_EOS:
      if (akind == RX_ARC_EOS) return same;
      if (akind == RX_ARC_BOS || akind == RX_ARC_BEHIND) return kCompatible;
      return kIncompatible;
    case RX_ARC_AHEAD:
      if (akind == RX_ARC_PLAIN || akind == RX_ARC_AHEAD) return same;
      if (akind == RX_ARC_BOS || akind == RX_ARC_BEHIND) return kCompatible;
      return kIncompatible;
    case RX_ARC_BEHIND:
      if (akind == RX_ARC_PLAIN || akind == RX_ARC_BEHIND) return same;
      if (akind == RX_ARC_EOS || akind == RX_ARC_AHEAD) return kCompatible;
      return kIncompatible;
    default:
      return kIncompatible;
  }
}

namespace {
int optimize(rx_nfa* nfa, FILE* debug);
}  // namespace

int rx_nfa_optimize(rx_nfa* nfa, FILE* debug) {
  const int64_t growth = RX_OPT_GROWTH * rx_nfa_bytes(nfa) + RX_OPT_GROWTH_BASE;
  if (growth < nfa->max_bytes - rx_nfa_bytes(nfa)) nfa->max_bytes = rx_nfa_bytes(nfa) + growth;
  const int result = optimize(nfa, debug);
  nfa->max_bytes = RX_NFA_MAX_BYTES;
  return result;
}

namespace {

int optimize(rx_nfa* nfa, FILE* debug) {
  heading(debug, "\ninitial cleanup:\n");
  rx_nfa_cleanup(nfa);
  heading(debug, "\nempties:\n");
  if (!failed(nfa)) remove_empties(nfa);
  heading(debug, "\nconstraints:\n");
  if (!failed(nfa)) rx_nfa_unroll_constraint_loops(nfa);
  if (!failed(nfa)) move_constraints(nfa);
  heading(debug, "\nfinal cleanup:\n");
  if (!failed(nfa)) rx_nfa_cleanup(nfa);
  if (failed(nfa)) return 0;
  if (nfa->pre->outs == nullptr) return RX_INFO_IMPOSSIBLE;
  // Whether a state that pre reaches by one arc has an arc to post: the
  // in-arcs of post, against the marks of pre's targets.
  for (rx_arc* a = nfa->pre->outs; a != nullptr; a = a->next_out) a->to->mark = nfa->pre;
  int result = 0;
  for (rx_arc* b = nfa->post->ins; b != nullptr && result == 0; b = b->next_in) {
    if (b->from->mark == nfa->pre) result = RX_INFO_EMPTY_MATCH;
  }
  for (rx_arc* a = nfa->pre->outs; a != nullptr; a = a->next_out) a->to->mark = nullptr;
  return result;
}

}  // namespace

void rx_make_search_nfa(rx_parse_core* ps, rx_nfa* nfa) {
  rx_state* pre = nfa->pre;
  bool anchored = true;
  for (rx_arc* a = pre->outs; a != nullptr; a = a->next_out) {
    if (a->colour != nfa->bos[0] && a->colour != nfa->bos[1]) anchored = false;
  }
  if (!anchored) {
    rx_nfa_add_rainbow(nfa, nfa->cmap, RX_ARC_PLAIN, RX_NO_COLOUR, pre, pre);
    rx_nfa_add_arc(nfa, RX_ARC_PLAIN, nfa->bos[0], pre, pre);
    rx_nfa_add_arc(nfa, RX_ARC_PLAIN, nfa->bos[1], pre, pre);
  }
  if (ps->error != 0) return;
  // Each target of pre once (marked pre while seen, itself once collected).
  rx_stack<rx_state*> split;
  for (rx_arc* a = pre->outs; a != nullptr && ps->error == 0; a = a->next_out) {
    rx_state* s = a->to;
    if (s == pre || s->mark != nullptr) continue;
    s->mark = pre;
    bool other = false;
    for (rx_arc* b = s->ins; b != nullptr && !other; b = b->next_in) other = b->from != pre;
    if (!other) continue;
    s->mark = s;
    if (!split.push(s)) rx_lex_record_error(ps, RX_ESPACE);
  }
  for (rx_arc* a = pre->outs; a != nullptr; a = a->next_out) a->to->mark = nullptr;
  rx_stack<rx_arc*> moved;
  for (size_t i = 0; i < split.size() && ps->error == 0; ++i) {
    rx_state* s = split[i];
    rx_state* s2 = rx_nfa_new_state(nfa);
    if (s2 == nullptr) return;
    rx_nfa_copy_outs(nfa, s, s2);
    // The in-arcs from elsewhere than pre move to s2; moving them adds
    // nothing to s's list.
    for (rx_arc* b = s->ins; b != nullptr; b = b->next_in) {
      if (b->from != pre && !moved.push(b)) return rx_lex_record_error(ps, RX_ESPACE);
    }
    for (size_t j = 0; j < moved.size() && ps->error == 0; ++j) {
      rx_arc* b = moved[j];
      rx_nfa_add_arc(nfa, b->kind, b->colour, b->from, s2);
      rx_nfa_free_arc(nfa, b);
    }
    while (!moved.empty()) moved.pop();
  }
}

namespace {

// Ends the arc list of a state, whose arcs fill [first, last) after its
// header: sorts them, counts them in the header and adds the terminator.
// Returns where the next list begins.
rx_compact_arc* end_list(rx_compact_arc* first, rx_compact_arc* last) {
  rx_compact_sort_arcs(first, last);
  first[-1].target = static_cast<int32_t>(last - first);
  last->colour = RX_NO_COLOUR;
  last->target = 0;
  return last + 1;
}

}  // namespace

void rx_nfa_compact(rx_nfa* nfa, rx_compact_nfa* out) {
  rx_parse_core* ps = nfa->ps;
  int32_t n = 0;
  size_t records = 0;
  for (rx_state* s = nfa->head; s != nullptr; s = s->next) {
    s->number = n++;
    records += 2 + static_cast<size_t>(s->out_count);
  }
  rx_compact_arc** states = static_cast<rx_compact_arc**>(malloc(sizeof(rx_compact_arc*) * n));
  rx_compact_arc* arcs = static_cast<rx_compact_arc*>(malloc(sizeof(rx_compact_arc) * records));
  if (states == nullptr || arcs == nullptr || n == 0) {
    free(states);
    free(arcs);
    rx_lex_record_error(ps, RX_ESPACE);
    return;
  }
  out->state_count = n;
  out->pre = nfa->pre->number;
  out->post = nfa->post->number;
  for (int i = 0; i < 2; ++i) {
    out->bos[i] = nfa->bos[i];
    out->eos[i] = nfa->eos[i];
  }
  const int32_t colours =
      nfa->cmap->magic == RX_COLOUR_MAP_MAGIC ? static_cast<int32_t>(nfa->cmap->highest) + 1 : 0;
  out->colour_count = colours;
  out->flags = 0;
  out->states = states;
  out->arcs = arcs;
  rx_compact_arc* p = arcs;
  for (rx_state* s = nfa->head; s != nullptr; s = s->next) {
    states[s->number] = p;
    p->colour = 0;
    p->target = 0;
    ++p;
    rx_compact_arc* first = p;
    for (rx_arc* a = s->outs; a != nullptr; a = a->next_out) {
      if (a->kind == RX_ARC_PLAIN) {
        p->colour = a->colour;
      } else if (a->kind == RX_ARC_LOOKAHEAD) {
        p->colour = static_cast<rx_colour>(colours + a->colour);
        out->flags |= 0x1;
      } else {
        continue;
      }
      p->target = a->to->number;
      ++p;
    }
    p = end_list(first, p);
  }
  states[out->pre][0].colour = 1;
  for (rx_arc* a = nfa->pre->outs; a != nullptr; a = a->next_out) {
    if (a->kind == RX_ARC_PLAIN || a->kind == RX_ARC_LOOKAHEAD) states[a->to->number][0].colour = 1;
  }
}

void rx_compact_make_search(rx_parse_core* ps, const rx_compact_nfa* f, const rx_colour_core* cm,
                            rx_compact_nfa* out) {
  const int32_t n = f->state_count;
  const int32_t pre = f->pre;
  const rx_compact_arc* pre_arcs = f->states[pre] + 1;
  bool anchored = true;
  for (const rx_compact_arc* a = pre_arcs; a->colour >= 0; ++a) {
    if (a->colour != f->bos[0] && a->colour != f->bos[1]) anchored = false;
  }
  // The loop: pre steps to itself on every colour in use and on both begin
  // colours.
  size_t loop = 0;
  if (!anchored) {
    for (size_t co = 0; co <= cm->highest; ++co) {
      if (rx_colour_is_plain(cm, static_cast<rx_colour>(co))) ++loop;
    }
    loop += 2;
  }
  // The targets of pre that other states enter too get a copy (numbered
  // from n on, in the order of pre's list) that those states enter instead.
  int32_t* copy = static_cast<int32_t*>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  if (copy == nullptr) return rx_lex_record_error(ps, RX_ESPACE);
  for (int32_t i = 0; i < n; ++i) copy[i] = -1;
  for (int32_t st = 0; st < n; ++st) {
    if (st == pre) continue;
    for (const rx_compact_arc* a = f->states[st] + 1; a->colour >= 0; ++a) copy[a->target] = -2;
  }
  int32_t states = n;
  size_t records = 0;
  for (int32_t st = 0; st < n; ++st) records += 2 + static_cast<size_t>(f->states[st][0].target);
  for (const rx_compact_arc* a = pre_arcs; a->colour >= 0; ++a) {
    const int32_t t = a->target;
    if (t == pre || copy[t] != -2) continue;
    copy[t] = states++;
    records += 2 + static_cast<size_t>(f->states[t][0].target);
  }
  for (int32_t i = 0; i < n; ++i) {
    if (copy[i] == -2) copy[i] = -1;
  }
  records += loop;
  rx_compact_arc** table =
      static_cast<rx_compact_arc**>(malloc(static_cast<size_t>(states) * sizeof(rx_compact_arc*)));
  rx_compact_arc* arcs = static_cast<rx_compact_arc*>(malloc(records * sizeof(rx_compact_arc)));
  if (table == nullptr || arcs == nullptr) {
    free(copy);
    free(table);
    free(arcs);
    return rx_lex_record_error(ps, RX_ESPACE);
  }
  // State to (number, the state whose arcs it has); the copies follow.
  rx_compact_arc* p = arcs;
  const auto emit = [&](int32_t number, int32_t from) {
    table[number] = p;
    p->colour = 0;
    p->target = 0;
    ++p;
    rx_compact_arc* first = p;
    for (const rx_compact_arc* a = f->states[from] + 1; a->colour >= 0; ++a) {
      p->colour = a->colour;
      p->target = number != pre && copy[a->target] >= 0 ? copy[a->target] : a->target;
      ++p;
    }
    if (number == pre && !anchored) {
      for (size_t co = 0; co <= cm->highest; ++co) {
        if (!rx_colour_is_plain(cm, static_cast<rx_colour>(co))) continue;
        p->colour = static_cast<rx_colour>(co);
        p->target = pre;
        ++p;
      }
      for (int i = 0; i < 2; ++i) {
        p->colour = f->bos[i];
        p->target = pre;
        ++p;
      }
    }
    p = end_list(first, p);
  };
  for (int32_t st = 0; st < n; ++st) emit(st, st);
  for (int32_t st = 0; st < n; ++st) {
    if (copy[st] >= 0) emit(copy[st], st);
  }
  free(copy);
  out->state_count = states;
  out->colour_count = f->colour_count;
  out->flags = f->flags;
  out->pre = pre;
  out->post = f->post;
  for (int i = 0; i < 2; ++i) {
    out->bos[i] = f->bos[i];
    out->eos[i] = f->eos[i];
  }
  out->states = table;
  out->arcs = arcs;
  // Pre and the states it enters hold no progress.
  for (int32_t st = 0; st < states; ++st) table[st][0].colour = 0;
  table[pre][0].colour = 1;
  for (const rx_compact_arc* a = table[pre] + 1; a->colour >= 0; ++a) {
    table[a->target][0].colour = 1;
  }
}

void rx_compact_sort_arcs(rx_compact_arc* first, rx_compact_arc* last) {
  std::sort(first, last, [](const rx_compact_arc& x, const rx_compact_arc& y) {
    return x.colour != y.colour ? x.colour < y.colour : x.target < y.target;
  });
}

int32_t rx_compact_width(const rx_compact_nfa* cnfa) {
  // A path from pre to post steps on the character before the text, each
  // of its characters and the one after it; a lookahead arc reads none.
  const int32_t n = cnfa->state_count;
  if (n <= 0 || cnfa->pre < 0 || cnfa->pre >= n || cnfa->post < 0 || cnfa->post >= n) return -1;
  int32_t* dist = static_cast<int32_t*>(malloc(2 * static_cast<size_t>(n) * sizeof(int32_t)));
  if (dist == nullptr) return -1;
  int32_t* todo = dist + n;
  for (int32_t i = 0; i < n; ++i) dist[i] = -1;
  int32_t count = 0;
  dist[cnfa->pre] = 0;
  todo[count++] = cnfa->pre;
  bool fixed = true;
  while (count > 0 && fixed) {
    const int32_t st = todo[--count];
    for (const rx_compact_arc* a = cnfa->states[st] + 1; a->colour >= 0 && fixed; ++a) {
      const int32_t d = dist[st] + (a->colour < cnfa->colour_count ? 1 : 0);
      if (a->target < 0 || a->target >= n) {
        fixed = false;
      } else if (dist[a->target] < 0) {
        dist[a->target] = d;
        todo[count++] = a->target;
      } else {
        fixed = dist[a->target] == d;
      }
    }
  }
  const int32_t width = fixed ? dist[cnfa->post] - 2 : -1;
  free(dist);
  return width >= 0 ? width : -1;
}

void rx_compact_extent(const rx_compact_nfa* cnfa, int32_t* least, int32_t* most) {
  *least = -1;
  *most = -1;
  // As in rx_compact_width, a path counts the characters around the text.
  const int32_t n = cnfa->state_count;
  if (n <= 0 || cnfa->pre < 0 || cnfa->pre >= n || cnfa->post < 0 || cnfa->post >= n) return;
  int32_t* dist = static_cast<int32_t*>(malloc(3 * static_cast<size_t>(n) * sizeof(int32_t)));
  if (dist == nullptr) return;
  int32_t* todo = dist + n;  // the fewest: a queue of 2n (a state goes in at most twice)
  for (int32_t i = 0; i < n; ++i) dist[i] = -1;
  // The fewest characters: a breadth-first walk in which arcs that read
  // none go to the front of the queue.
  int32_t head = n;
  int32_t tail = n;
  dist[cnfa->pre] = 0;
  todo[tail++] = cnfa->pre;
  bool sound = true;
  while (head < tail && sound) {
    const int32_t st = todo[head++];
    for (const rx_compact_arc* a = cnfa->states[st] + 1; a->colour >= 0 && sound; ++a) {
      const int32_t step = a->colour < cnfa->colour_count ? 1 : 0;
      const int32_t t = a->target;
      if (t < 0 || t >= n) {
        sound = false;
      } else if (dist[t] < 0 || dist[st] + step < dist[t]) {
        dist[t] = dist[st] + step;
        if (step == 0 && head > 0) {
          todo[--head] = t;
        } else if (tail < 3 * n - n) {
          todo[tail++] = t;
        } else {
          sound = false;
        }
      }
    }
  }
  if (sound && dist[cnfa->post] >= 0) *least = dist[cnfa->post] > 2 ? dist[cnfa->post] - 2 : 0;
  // The most characters: a depth-first walk that gives up on a loop.
  // dist: -1 not seen, -2 on the walk's path, else the most from the state
  // to post (-3: post not reached); todo: the path, with each state's next
  // arc in arc.
  const rx_compact_arc** arc = reinterpret_cast<const rx_compact_arc**>(
      malloc(static_cast<size_t>(n) * sizeof(const rx_compact_arc*)));
  for (int32_t i = 0; i < n; ++i) dist[i] = -1;
  int32_t depth = 0;
  bool bounded = sound && arc != nullptr;
  if (bounded) {
    todo[depth++] = cnfa->pre;
    dist[cnfa->pre] = -2;
    arc[cnfa->pre] = cnfa->states[cnfa->pre] + 1;
  }
  while (depth > 0 && bounded) {
    const int32_t st = todo[depth - 1];
    const rx_compact_arc* a = arc[st];
    if (st == cnfa->post || a->colour < 0) {
      // Done with st: the most over its arcs.
      int32_t best = st == cnfa->post ? 0 : -3;
      const rx_compact_arc* b = cnfa->states[st] + 1;
      for (; st != cnfa->post && b->colour >= 0; ++b) {
        const int32_t d = dist[b->target];
        const int32_t step = b->colour < cnfa->colour_count ? 1 : 0;
        if (d >= 0 && d + step > best) best = d + step;
      }
      dist[st] = best;
      --depth;
      continue;
    }
    arc[st] = a + 1;
    const int32_t t = a->target;
    if (t < 0 || t >= n || dist[t] == -2) {
      bounded = false;
    } else if (dist[t] == -1) {
      dist[t] = -2;
      arc[t] = cnfa->states[t] + 1;
      todo[depth++] = t;
    }
  }
  if (bounded && dist[cnfa->pre] >= 0) *most = dist[cnfa->pre] > 2 ? dist[cnfa->pre] - 2 : 0;
  free(arc);
  free(dist);
}

uint64_t rx_compact_starts(const rx_compact_nfa* cnfa) {
  const int32_t n = cnfa->state_count;
  const int32_t colours = cnfa->colour_count;
  const uint64_t all = ~static_cast<uint64_t>(0);
  if (colours > 64 || n <= 0 || cnfa->pre < 0 || cnfa->pre >= n) return all;
  // The states after the step on the character before the match, closed
  // over lookahead arcs, then the colours of their other arcs.
  int32_t* todo = static_cast<int32_t*>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  uint8_t* seen = static_cast<uint8_t*>(calloc(static_cast<size_t>(n), 1));
  uint64_t starts = todo != nullptr && seen != nullptr ? 0 : all;
  int32_t count = 0;
  for (const rx_compact_arc* a = cnfa->states[cnfa->pre] + 1; a->colour >= 0 && starts != all;
       ++a) {
    if (a->target < 0 || a->target >= n || a->colour >= colours) {
      starts = all;
    } else if (!seen[a->target]) {
      seen[a->target] = 1;
      todo[count++] = a->target;
    }
  }
  while (count > 0 && starts != all) {
    for (const rx_compact_arc* a = cnfa->states[todo[--count]] + 1; a->colour >= 0; ++a) {
      if (a->colour < colours) {
        starts |= static_cast<uint64_t>(1) << a->colour;
      } else if (a->target < 0 || a->target >= n) {
        starts = all;
      } else if (!seen[a->target]) {
        seen[a->target] = 1;
        todo[count++] = a->target;
      }
    }
  }
  free(todo);
  free(seen);
  return starts;
}

int rx_build_node_nfa(rx_parse_core* ps, rx_tree_node* node, FILE* debug) {
  if (debug != nullptr) {
    if (node->number != 0) {
      fprintf(debug, "\n\n\n========= TREE NODE %d ==========\n", node->number);
    } else {
      fprintf(debug, "\n\n\n========= TREE NODE %p ==========\n", static_cast<void*>(node));
    }
  }
  rx_nfa* nfa = rx_nfa_new(ps, ps->nfa->cmap, ps->nfa);
  if (nfa == nullptr) {
    rx_lex_record_error(ps, RX_ESPACE);
    return 0;
  }
  rx_nfa_duplicate(nfa, node->begin, node->end, nfa->init, nfa->final);
  int result = 0;
  if (ps->error == 0) {
    rx_nfa_special_colours(nfa);
    result = rx_nfa_optimize(nfa, debug);
  }
  if (ps->error == 0) rx_nfa_compact(nfa, &node->cnfa);
  // Only the back-reference road asks for these.
  if (ps->error == 0 && ps->handle != nullptr && (ps->handle->info & RX_INFO_BACKREF)) {
    node->width = rx_compact_width(&node->cnfa);
    rx_compact_extent(&node->cnfa, &node->least, &node->most);
    node->starts = rx_compact_starts(&node->cnfa);
  }
  rx_nfa_free(nfa);
  return ps->error == 0 ? result : 0;
}

namespace {

// Whether the dissection may read the automata of node's left and right
// children (all: every node's, as the back-reference road does). Without
// back references it reads the root's, both sides' of a concatenation and
// each alternative's (the left of each link of the chain), never the one
// right under a group, whose texts are the group's, nor a chain's later
// links as a whole.
bool reads_left(const rx_tree_node* node, bool all) {
  return all || node->op == RX_OP_CONCAT || node->op == RX_OP_ALT;
}

bool reads_right(const rx_tree_node* node, bool all) { return all || node->op == RX_OP_CONCAT; }

// The automata of node and the nodes below it that a match may read. The
// tree's depth is bounded by the parser's nesting cap.
int build_tree_nfas(rx_parse_core* ps, rx_tree_node* node, FILE* debug, bool read) {
  const bool all = ps->handle != nullptr && (ps->handle->info & RX_INFO_BACKREF);
  if (node->left != nullptr) build_tree_nfas(ps, node->left, debug, reads_left(node, all));
  if (node->right != nullptr && ps->error == 0) {
    build_tree_nfas(ps, node->right, debug, reads_right(node, all));
  }
  if (ps->error != 0 || !(read || all)) return 0;
  return rx_build_node_nfa(ps, node, debug);
}

// Whether the simple dissection reads the automata of the sides of node:
// not those of a concatenation with a side of one width, which puts the
// split.
bool reads_sides(const rx_tree_node* node) {
  return node->op != RX_OP_CONCAT || node->left == nullptr || node->right == nullptr ||
         (node->left->width < 0 && node->right->width < 0);
}

// The number of characters on every way from begin to end in the
// pattern's NFA (plain arcs read one, the others none), or -1 when ways
// differ; dist (by state number, all -1) is left as it was found.
int32_t stretch_width(rx_state* begin, rx_state* end, int32_t* dist, rx_stack<rx_state*>* seen,
                      bool* failed) {
  if (begin == end) return 0;
  seen->clear();
  bool fixed = seen->push(begin);
  dist[begin->number] = 0;
  for (size_t i = 0; i < seen->size() && fixed; ++i) {
    rx_state* s = (*seen)[i];
    if (s == end) continue;
    for (rx_arc* a = s->outs; a != nullptr && fixed; a = a->next_out) {
      const int32_t d = dist[s->number] + (a->kind == RX_ARC_PLAIN ? 1 : 0);
      int32_t& t = dist[a->to->number];
      if (t < 0) {
        t = d;
        fixed = seen->push(a->to);
        if (!fixed) *failed = true;
      } else {
        fixed = t == d;
      }
    }
  }
  const int32_t width = fixed ? dist[end->number] : -1;
  for (size_t i = 0; i < seen->size(); ++i) dist[(*seen)[i]->number] = -1;
  return width;
}

// Gives the children of every concatenation at node and below their
// widths: the left's, and the right's when the left has none. False when
// memory runs out.
bool set_widths(rx_tree_node* node, int32_t* dist, rx_stack<rx_state*>* seen) {
  bool failed = false;
  if (node->op == RX_OP_CONCAT && node->left != nullptr && node->right != nullptr) {
    rx_tree_node* l = node->left;
    rx_tree_node* r = node->right;
    l->width = stretch_width(l->begin, l->end, dist, seen, &failed);
    if (l->width < 0 && !failed) r->width = stretch_width(r->begin, r->end, dist, seen, &failed);
  }
  return !failed && (node->left == nullptr || set_widths(node->left, dist, seen)) &&
         (node->right == nullptr || set_widths(node->right, dist, seen));
}

// Pushes node and the nodes below it whose automata the simple dissection
// may read (post-order); false when memory runs out.
bool collect_read_nodes(rx_tree_node* node, bool read, rx_stack<rx_tree_node*>* out) {
  const bool sides = reads_sides(node);
  if (node->left != nullptr &&
      !collect_read_nodes(node->left, sides && reads_left(node, false), out)) {
    return false;
  }
  if (node->right != nullptr &&
      !collect_read_nodes(node->right, sides && reads_right(node, false), out)) {
    return false;
  }
  return !read || out->push(node);
}

// Past this many states the pattern's NFA is not kept for later builds.
const int64_t kMaxKeptStates = 256;

// Whether the root's stretch is all the pattern's NFA holds between init
// and final (the stretch itself, or one entered and left by an empty arc
// each, with no other way in or out), so that the root's automaton is the
// pattern's once optimised.
bool root_is_whole(const rx_nfa* nfa, const rx_tree_node* root) {
  for (const rx_arc* a = nfa->init->ins; a != nullptr; a = a->next_in) {
    if (a->from != nfa->pre) return false;
  }
  for (const rx_arc* a = nfa->final->outs; a != nullptr; a = a->next_out) {
    if (a->to != nfa->post) return false;
  }
  if (root->begin == nfa->init && root->end == nfa->final) return true;
  const rx_arc* in = nfa->init->outs;
  const rx_arc* out = nfa->final->ins;
  return nfa->init->out_count == 1 && in->kind == RX_ARC_EMPTY && in->to == root->begin &&
         root->begin->in_count == 1 && nfa->final->in_count == 1 && out->kind == RX_ARC_EMPTY &&
         out->from == root->end && root->end->out_count == 1;
}

}  // namespace

int rx_build_tree_nfas(rx_parse_core* ps, rx_tree_node* node, FILE* debug) {
  return build_tree_nfas(ps, node, debug, true);
}

int rx_build_tree_nfas_later(rx_parse_core* ps, rx_tree_node* root, rx_node_source** source) {
  *source = nullptr;
  const bool whole = root_is_whole(ps->nfa, root);
  if (ps->nfa->states_made > kMaxKeptStates) {
    if (!whole) return rx_build_tree_nfas(ps, root, nullptr);
    // Every automaton a match may read but the root's, built now.
    if (root->left != nullptr) build_tree_nfas(ps, root->left, nullptr, reads_left(root, false));
    if (root->right != nullptr && ps->error == 0) {
      build_tree_nfas(ps, root->right, nullptr, reads_right(root, false));
    }
    return 0;
  }
  const int result = whole ? 0 : rx_build_node_nfa(ps, root, nullptr);
  // Under RX_NOSUB no match is dissected.
  if (ps->flags & RX_NOSUB) return result;
  // State numbers are below the counter until the first cleanup.
  const size_t states = static_cast<size_t>(ps->nfa->counter);
  int32_t* dist = static_cast<int32_t*>(malloc((states + 1) * sizeof(int32_t)));
  rx_stack<rx_state*> seen;
  bool widths = dist != nullptr;
  for (size_t i = 0; widths && i < states; ++i) dist[i] = -1;
  widths = widths && set_widths(root, dist, &seen);
  free(dist);
  rx_stack<rx_tree_node*> later;
  const bool sides = reads_sides(root);
  if (ps->error == 0 &&
      (!widths ||
       (root->left != nullptr &&
        !collect_read_nodes(root->left, sides && reads_left(root, false), &later)) ||
       (root->right != nullptr &&
        !collect_read_nodes(root->right, sides && reads_right(root, false), &later)))) {
    rx_lex_record_error(ps, RX_ESPACE);
  }
  if (ps->error != 0) return 0;
  if (later.empty()) return result;
  rx_node_source* src = static_cast<rx_node_source*>(calloc(1, sizeof(rx_node_source)));
  rx_nfa* copy = src != nullptr ? rx_nfa_new(ps, ps->nfa->cmap, ps->nfa) : nullptr;
  if (copy == nullptr) {
    free(src);
    rx_lex_record_error(ps, RX_ESPACE);
    return 0;
  }
  src->core.nfa = copy;
  *source = src;
  // Copy what lies between init and final; the marks of the pattern's
  // states then name their copies.
  rx_stack<rx_state*> ends;
  rx_nfa* nfa = ps->nfa;
  nfa->final->mark = copy->final;
  rx_nfa_dup_traverse(copy, nfa->init, copy->init);
  for (size_t i = 0; i < later.size() && ps->error == 0; ++i) {
    if (!ends.push(later[i]->begin->mark) || !ends.push(later[i]->end->mark)) {
      rx_lex_record_error(ps, RX_ESPACE);
    }
  }
  nfa->final->mark = nullptr;
  rx_nfa_clear_marks(copy, nfa->init);
  rx_nfa_special_colours(copy);
  // The copy outlives the pattern's NFA; its own parent keeps its arcs off
  // the colour chains and gives its children the special colours.
  copy->parent = copy;
  copy->ps = &src->core;
  if (ps->error != 0) return 0;
  // A node whose stretch the copy lacks (none is known) is built now.
  for (size_t i = 0; i < later.size() && ps->error == 0; ++i) {
    if (ends[2 * i] == nullptr || ends[2 * i + 1] == nullptr) {
      rx_build_node_nfa(ps, later[i], nullptr);
    }
  }
  rx_tree_forget_states(root);
  for (size_t i = 0; i < later.size(); ++i) {
    if (ends[2 * i] == nullptr || ends[2 * i + 1] == nullptr) continue;
    later[i]->begin = ends[2 * i];
    later[i]->end = ends[2 * i + 1];
    ++src->unbuilt;
  }
  if (src->unbuilt == 0) {
    rx_node_source_free(src);
    *source = nullptr;
  }
  return ps->error == 0 ? result : 0;
}

bool rx_node_source_build(rx_node_source* source, rx_tree_node* node) {
  if (source->broken || source->core.nfa == nullptr || node->begin == nullptr) return false;
  source->core.error = 0;
  rx_build_node_nfa(&source->core, node, nullptr);
  if (source->core.error != 0) {
    // A traversal cut short may have left marks in the copy.
    source->broken = true;
    rx_compact_nfa_free(&node->cnfa);
    return false;
  }
  node->begin = nullptr;
  node->end = nullptr;
  if (--source->unbuilt == 0) {
    rx_nfa_free(source->core.nfa);
    source->core.nfa = nullptr;
  }
  return true;
}

}  // namespace Kelu
