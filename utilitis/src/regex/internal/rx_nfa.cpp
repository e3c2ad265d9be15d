// NFA construction primitives, subexpression-tree bookkeeping and the
// release of compile states and programs (both instances).
#include <string.h>

#include "regex/internal/rx_core.h"

namespace Kelu {

namespace {

// Every allocation or size-limit failure in this file is recorded in the parse state as RX_ESPACE.
void record_space(rx_nfa* nfa) { rx_lex_record_error(nfa->ps, RX_ESPACE); }

// True when adding more_states states and more_arcs arcs would take the accounted size past
// max_bytes. Items reused from the free lists never reach this check.
bool nfa_full(const rx_nfa* nfa, int64_t more_states, int64_t more_arcs) {
  return rx_nfa_bytes(nfa) + more_states * static_cast<int64_t>(sizeof(rx_state)) +
             more_arcs * static_cast<int64_t>(sizeof(rx_arc)) >
         nfa->max_bytes;
}

// Removes arc from the doubly linked out-list of s, moving the head when arc is first; the arc's
// own links are left as they were.
void unlink_out(rx_state* s, rx_arc* arc) {
  if (arc->prev_out != nullptr) {
    arc->prev_out->next_out = arc->next_out;
  } else {
    s->outs = arc->next_out;
  }
  if (arc->next_out != nullptr) arc->next_out->prev_out = arc->prev_out;
  --s->out_count;
}

void unlink_in(rx_state* s, rx_arc* arc) {
  if (arc->prev_in != nullptr) {
    arc->prev_in->next_in = arc->next_in;
  } else {
    s->ins = arc->next_in;
  }
  if (arc->next_in != nullptr) arc->next_in->prev_in = arc->prev_in;
  --s->in_count;
}

// A fresh item of the newest chunk of *chunks (*used of it handed out), a
// spare chunk or a new one (first items, then twice the last up to max)
// taken when it is full; null when memory runs out.
template <class T>
T* take_item(rx_chunk<T>** chunks, int64_t* used, rx_chunk<T>** spare, int64_t first, int64_t max) {
  // Items are laid out directly after the header, so the header size must keep them aligned.
  static_assert(sizeof(rx_chunk<T>) % alignof(T) == 0, "items follow the header");
  rx_chunk<T>* chunk = *chunks;
  if (chunk == nullptr || *used == chunk->count) {
    // Spare chunks are reused before any call to malloc, each keeping its own count, so their
    // sizes need not follow the doubling sequence.
    if (*spare != nullptr) {
      chunk = *spare;
      *spare = chunk->next;
    } else {
      const int64_t count =
          chunk == nullptr ? first : (chunk->count < max ? chunk->count * 2 : max);
      chunk = static_cast<rx_chunk<T>*>(malloc(sizeof(rx_chunk<T>) + count * sizeof(T)));
      if (chunk == nullptr) return nullptr;
      chunk->count = count;
    }
    // The newest chunk goes to the front, and *used counts the items handed out from that front
    // chunk only.
    chunk->next = *chunks;
    *chunks = chunk;
    *used = 0;
  }
  return &chunk->items()[(*used)++];
}

// Moves every chunk of *chunks to *spare.
template <class T>
void give_back(rx_chunk<T>** chunks, rx_chunk<T>** spare) {
  // Chunks are not freed but pushed onto *spare, in reverse order; the items inside them simply
  // become unreachable.
  while (*chunks != nullptr) {
    rx_chunk<T>* next = (*chunks)->next;
    (*chunks)->next = *spare;
    *spare = *chunks;
    *chunks = next;
  }
}

template <class T>
void free_chunks(rx_chunk<T>** chunks) {
  while (*chunks != nullptr) {
    rx_chunk<T>* next = (*chunks)->next;
    free(*chunks);
    *chunks = next;
  }
}

rx_arc* take_arc(rx_nfa* nfa) {
  // Both spare lists live in the parse state, so every automaton built with it draws from the same
  // spares.
  return take_item(&nfa->batches, &nfa->batch_used, &nfa->ps->spare_batches, 16, 4096);
}

rx_state* take_from_slab(rx_nfa* nfa) {
  return take_item(&nfa->slabs, &nfa->slab_used, &nfa->ps->spare_slabs, 8, 256);
}

// ---------------------------------------------------------------------------
// The arc index.
// ---------------------------------------------------------------------------

// Past this many arcs in the shortest list that could hold an equal arc,
// the NFA gets its index.
const uint32_t kIndexAfter = 32;

size_t arc_hash(int kind, rx_colour colour, const rx_state* from, const rx_state* to) {
  // Mixes both endpoints with colour and kind. Only 16 bits of colour and 8 of kind enter the
  // hash, which is harmless because lookups compare the full fields.
  uint64_t h = reinterpret_cast<uintptr_t>(from) * 0x9E3779B97F4A7C15ull;
  h ^= reinterpret_cast<uintptr_t>(to) * 0xC2B2AE3D27D4EB4Full;
  h ^= (static_cast<uint64_t>(static_cast<uint16_t>(colour)) << 8 | static_cast<uint8_t>(kind)) *
       0x165667B19E3779F9ull;
  // Folds the high bits down, because callers use only the low bits under index_mask.
  return static_cast<size_t>(h ^ (h >> 29) ^ (h >> 47));
}

size_t arc_hash(const rx_arc* a) { return arc_hash(a->kind, a->colour, a->from, a->to); }

void index_put(rx_nfa* nfa, rx_arc* arc) {
  // Linear probing; it relies on there being a free slot, which the half-full rule in
  // rx_nfa_add_arc keeps.
  size_t i = arc_hash(arc) & nfa->index_mask;
  while (nfa->index[i] != nullptr) i = (i + 1) & nfa->index_mask;
  nfa->index[i] = arc;
  ++nfa->index_count;
}

// A table of twice the arcs' number or more, filled with every arc; false
// after an allocation failure (recorded).
bool index_build(rx_nfa* nfa, size_t arcs) {
  // A power of two of at least 1024 and at least twice the arcs, so masking works: 600 arcs need
  // 1200, which gives 2048 slots.
  size_t slots = 1024;
  while (slots < 2 * arcs) slots *= 2;
  rx_arc** table = static_cast<rx_arc**>(calloc(slots, sizeof(rx_arc*)));
  if (table == nullptr) {
    record_space(nfa);
    return false;
  }
  rx_arc** old = nfa->index;
  const size_t old_slots = old != nullptr ? nfa->index_mask + 1 : 0;
  nfa->index = table;
  nfa->index_mask = slots - 1;
  nfa->index_count = 0;
  // When growing, entries come from the old table. A first build walks every state's out-list
  // instead, and since each arc sits in exactly one out-list, each arc is inserted once.
  if (old != nullptr) {
    for (size_t i = 0; i < old_slots; ++i) {
      if (old[i] != nullptr) index_put(nfa, old[i]);
    }
    free(old);
  } else {
    for (rx_state* s = nfa->head; s != nullptr; s = s->next) {
      for (rx_arc* a = s->outs; a != nullptr; a = a->next_out) index_put(nfa, a);
    }
  }
  return true;
}

rx_arc* index_find(const rx_nfa* nfa, int kind, rx_colour colour, const rx_state* from,
                   const rx_state* to) {
  // Probes until an empty slot, which ends any run.
  for (size_t i = arc_hash(kind, colour, from, to) & nfa->index_mask; nfa->index[i] != nullptr;
       i = (i + 1) & nfa->index_mask) {
    const rx_arc* a = nfa->index[i];
    if (a->from == from && a->to == to && a->colour == colour && a->kind == kind) {
      return nfa->index[i];
    }
  }
  return nullptr;
}

// Takes arc out, moving back the entries of its probe run that the hole
// would hide.
void index_remove(rx_nfa* nfa, const rx_arc* arc) {
  const size_t mask = nfa->index_mask;
  size_t i = arc_hash(arc) & mask;
  // An arc missing from the table leaves it unchanged.
  while (nfa->index[i] != arc) {
    if (nfa->index[i] == nullptr) return;  // not held
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: every later entry of the run is checked, so no entry is left behind a
  // hole it cannot probe past.
  for (size_t j = (i + 1) & mask; nfa->index[j] != nullptr; j = (j + 1) & mask) {
    const size_t home = arc_hash(nfa->index[j]) & mask;
    // j's entry may fill the hole at i unless its home lies in (i, j].
    if (((j - home) & mask) >= ((j - i) & mask)) {
      nfa->index[i] = nfa->index[j];
      i = j;
    }
  }
  nfa->index[i] = nullptr;
  --nfa->index_count;
}

// An arc equal to the one described, or null.
rx_arc* find_arc(rx_nfa* nfa, int kind, rx_colour colour, rx_state* from, rx_state* to) {
  // Once the index exists, it is the only search path.
  if (nfa->index != nullptr) return index_find(nfa, kind, colour, from, to);
  // The shortest list that holds it: the source's out-arcs, the target's
  // in-arcs or the colour's chain.
  const bool chained = rx_arc_is_coloured(kind) && nfa->parent == nullptr;
  const uint32_t outs = static_cast<uint32_t>(from->out_count);
  const uint32_t ins = static_cast<uint32_t>(to->in_count);
  const uint32_t shortest_end = outs < ins ? outs : ins;
  // Without a chain this is UINT32_MAX, so the chain is never chosen as the shortest list.
  const uint32_t on_chain = chained ? nfa->cmap->descs[colour].arc_count : UINT32_MAX;
  // When even the shortest list holds more than 32 arcs, the index is built, sized by arcs_made
  // (every arc ever made, an upper bound on the live ones). A failed build returns null with the
  // error recorded.
  if ((on_chain < shortest_end ? on_chain : shortest_end) > kIndexAfter) {
    if (!index_build(nfa, static_cast<size_t>(nfa->arcs_made))) return nullptr;
    return index_find(nfa, kind, colour, from, to);
  }
  // The chain is used only when it is strictly shorter, and the out-list wins ties with the
  // in-list.
  if (on_chain < shortest_end) {
    for (rx_arc* a = nfa->cmap->descs[colour].arcs; a != nullptr; a = a->next_colour) {
      if (a->from == from && a->to == to && a->kind == kind) return a;
    }
  } else if (outs <= ins) {
    for (rx_arc* a = from->outs; a != nullptr; a = a->next_out) {
      if (a->to == to && a->colour == colour && a->kind == kind) return a;
    }
  } else {
    for (rx_arc* a = to->ins; a != nullptr; a = a->next_in) {
      if (a->from == from && a->colour == colour && a->kind == kind) return a;
    }
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// States and arcs.
// ---------------------------------------------------------------------------

rx_state* rx_nfa_new_state(rx_nfa* nfa) {
  // Freed states are reused first, so neither the limit check nor states_made counts them.
  rx_state* s = nfa->free_states;
  if (s != nullptr) {
    nfa->free_states = s->next;
  } else {
    if (nfa_full(nfa, 1, 0)) {
      record_space(nfa);
      return nullptr;
    }
    s = take_from_slab(nfa);
    if (s == nullptr) {
      record_space(nfa);
      return nullptr;
    }
    ++nfa->states_made;
  }
  // Numbers come from counter; rx_nfa_cleanup renumbers the states densely later.
  s->number = nfa->counter++;
  s->flag = 0;
  s->in_count = 0;
  s->ins = nullptr;
  s->out_count = 0;
  s->outs = nullptr;
  s->mark = nullptr;
  // changes[0] counts changes to in-arcs and changes[1] changes to out-arcs, as rx_nfa_add_arc,
  // rx_nfa_free_arc and rx_nfa_recolour_arc bump them.
  s->changes[0] = s->changes[1] = 0;
  s->memo = nullptr;
  s->next = nullptr;
  // New states are appended to the tail of the live list.
  s->prev = nfa->tail;
  if (nfa->tail != nullptr) {
    nfa->tail->next = s;
  } else {
    nfa->head = s;
  }
  nfa->tail = s;
  return s;
}

void rx_nfa_free_state(rx_nfa* nfa, rx_state* s) {
  // Arcs are not touched: the caller must remove them first, as rx_nfa_drop_state does. A number
  // of -1 marks a freed state, and the free list is linked through next.
  s->number = -1;
  s->flag = 0;
  s->mark = nullptr;
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else {
    nfa->head = s->next;
  }
  if (s->next != nullptr) {
    s->next->prev = s->prev;
  } else {
    nfa->tail = s->prev;
  }
  s->prev = nullptr;
  s->next = nfa->free_states;
  nfa->free_states = s;
}

// Each rx_nfa_free_arc unlinks the list head, so both loops end.
void rx_nfa_drop_state(rx_nfa* nfa, rx_state* s) {
  while (s->ins != nullptr) rx_nfa_free_arc(nfa, s->ins);
  while (s->outs != nullptr) rx_nfa_free_arc(nfa, s->outs);
  rx_nfa_free_state(nfa, s);
}

void rx_nfa_add_arc(rx_nfa* nfa, int kind, rx_colour colour, rx_state* from, rx_state* to) {
  // An identical arc adds nothing.
  if (find_arc(nfa, kind, colour, from, to) != nullptr) return;
  // find_arc may have recorded an error while building the index.
  if (nfa->ps->error != 0) return;
  // The index stays at most half full.
  if (nfa->index != nullptr && 2 * (nfa->index_count + 1) > nfa->index_mask + 1 &&
      !index_build(nfa, nfa->index_count + 1)) {
    return;
  }
  // Free arcs are linked through next_out.
  rx_arc* arc = nfa->free_arcs;
  if (arc != nullptr) {
    nfa->free_arcs = arc->next_out;
  } else {
    if (nfa_full(nfa, 0, 1)) {
      record_space(nfa);
      return;
    }
    arc = take_arc(nfa);
    if (arc == nullptr) {
      record_space(nfa);
      return;
    }
    ++nfa->arcs_made;
  }
  arc->kind = kind;
  arc->colour = colour;
  arc->from = from;
  arc->to = to;
  arc->next_colour = nullptr;
  arc->prev_colour = nullptr;
  // Arcs are prepended to both the target's in-list and the source's out-list, so the newest come
  // first.
  arc->next_in = to->ins;
  arc->prev_in = nullptr;
  if (to->ins != nullptr) to->ins->prev_in = arc;
  to->ins = arc;
  ++to->in_count;
  ++to->changes[0];
  ++from->changes[1];
  arc->next_out = from->outs;
  arc->prev_out = nullptr;
  if (from->outs != nullptr) from->outs->prev_out = arc;
  from->outs = arc;
  ++from->out_count;
  if (rx_arc_is_coloured(kind) && nfa->parent == nullptr) rx_colour_chain_add(nfa->cmap, arc);
  if (nfa->index != nullptr) index_put(nfa, arc);
}

void rx_nfa_free_arc(rx_nfa* nfa, rx_arc* arc) {
  // Chain and index removal come first, because index_remove hashes from and to, which are cleared
  // below.
  if (rx_arc_is_coloured(arc->kind) && nfa->parent == nullptr) {
    rx_colour_chain_remove(nfa->cmap, arc);
  }
  if (nfa->index != nullptr) index_remove(nfa, arc);
  rx_state* from = arc->from;
  unlink_out(from, arc);
  unlink_in(arc->to, arc);
  ++arc->to->changes[0];
  ++from->changes[1];
  // A kind of 0 marks a freed arc.
  arc->kind = 0;
  arc->from = nullptr;
  arc->to = nullptr;
  arc->next_in = nullptr;
  arc->next_colour = nullptr;
  arc->prev_colour = nullptr;
  arc->next_out = nfa->free_arcs;
  nfa->free_arcs = arc;
}

void rx_nfa_recolour_arc(rx_nfa* nfa, rx_arc* arc, rx_colour colour) {
  // The slot depends on the colour through the hash, so the arc must leave the index before the
  // colour changes and go back in after.
  if (nfa->index != nullptr) index_remove(nfa, arc);
  arc->colour = colour;
  ++arc->to->changes[0];
  ++arc->from->changes[1];
  if (nfa->index != nullptr) index_put(nfa, arc);
}

// Each arc is re-added from `to` and then freed. An arc equal to one `to` already has is dropped,
// since rx_nfa_add_arc skips duplicates.
void rx_nfa_move_outs(rx_nfa* nfa, rx_state* from, rx_state* to) {
  while (from->outs != nullptr) {
    rx_arc* a = from->outs;
    rx_nfa_add_arc(nfa, a->kind, a->colour, to, a->to);
    rx_nfa_free_arc(nfa, a);
  }
}

void rx_nfa_move_ins(rx_nfa* nfa, rx_state* from, rx_state* to) {
  while (from->ins != nullptr) {
    rx_arc* a = from->ins;
    rx_nfa_add_arc(nfa, a->kind, a->colour, a->from, to);
    rx_nfa_free_arc(nfa, a);
  }
}

// Copying stops once any error is recorded.
void rx_nfa_copy_outs(rx_nfa* nfa, rx_state* from, rx_state* to) {
  for (rx_arc* a = from->outs; a != nullptr && nfa->ps->error == 0; a = a->next_out) {
    rx_nfa_add_arc(nfa, a->kind, a->colour, to, a->to);
  }
}

void rx_nfa_copy_ins(rx_nfa* nfa, rx_state* from, rx_state* to) {
  for (rx_arc* a = from->ins; a != nullptr && nfa->ps->error == 0; a = a->next_in) {
    rx_nfa_add_arc(nfa, a->kind, a->colour, a->from, to);
  }
}

// ---------------------------------------------------------------------------
// Traversals, each with its own work list.
// ---------------------------------------------------------------------------

namespace {

// Gives `mark` to every state reached from s (forward: through out-arcs,
// else through in-arcs) whose mark is `expected`.
void mark_walk(rx_nfa* nfa, rx_state* s, rx_state* expected, rx_state* mark, bool forward) {
  rx_stack<rx_state*> work;
  // On a failed push the walk stops partway, leaving some states marked and others not.
  if (!work.push(s)) return record_space(nfa);
  while (!work.empty()) {
    rx_state* x = work.top();
    work.pop();
    if (x->mark != expected) continue;
    x->mark = mark;
    for (rx_arc* a = forward ? x->outs : x->ins; a != nullptr;
         a = forward ? a->next_out : a->next_in) {
      rx_state* y = forward ? a->to : a->from;
      if (y->mark == expected && !work.push(y)) return record_space(nfa);
    }
  }
}

}  // namespace

void rx_nfa_mark_reachable(rx_nfa* nfa, rx_state* s, rx_state* expected, rx_state* mark) {
  mark_walk(nfa, s, expected, mark, true);
}

void rx_nfa_mark_can_reach(rx_nfa* nfa, rx_state* s, rx_state* expected, rx_state* mark) {
  mark_walk(nfa, s, expected, mark, false);
}

// Clears marks only forward through out-arcs, and never walks past a state whose mark is already
// null.
void rx_nfa_clear_marks(rx_nfa* nfa, rx_state* s) {
  rx_stack<rx_state*> work;
  if (!work.push(s)) return record_space(nfa);
  while (!work.empty()) {
    rx_state* x = work.top();
    work.pop();
    if (x->mark == nullptr) continue;
    x->mark = nullptr;
    for (rx_arc* a = x->outs; a != nullptr; a = a->next_out) {
      if (a->to->mark != nullptr && !work.push(a->to)) return record_space(nfa);
    }
  }
}

void rx_nfa_cleanup(rx_nfa* nfa) {
  // First every state reachable from pre gets mark pre; then, walking backwards from post, those
  // that can reach post get mark post.
  rx_nfa_mark_reachable(nfa, nfa->pre, nullptr, nfa->pre);
  rx_nfa_mark_can_reach(nfa, nfa->post, nfa->pre, nfa->post);
  for (rx_state* s = nfa->head; s != nullptr;) {
    rx_state* next = s->next;
    // Anything not on a pre-to-post path is dropped, unless its flag is set, which protects pre
    // and post.
    if (s->mark != nfa->post && s->flag == 0) rx_nfa_drop_state(nfa, s);
    s = next;
  }
  rx_nfa_clear_marks(nfa, nfa->pre);
  // A post state that pre cannot reach keeps no mark either.
  nfa->post->mark = nullptr;
  int32_t n = 0;
  // Renumbers the survivors densely from 0 in list order.
  for (rx_state* s = nfa->head; s != nullptr; s = s->next) s->number = n++;
  nfa->counter = n;
}

void rx_nfa_delete_traverse(rx_nfa* nfa, rx_state* s) {
  // Deletes forward from s, freeing arcs and orphaned states, and stops at marked states; a state
  // without out-arcs, or one already marked, is left alone.
  if (s->outs == nullptr || s->mark != nullptr) return;
  struct Frame {
    rx_state* state;
    rx_arc* descended;  // out-arc whose target is being deleted below
  };
  rx_stack<Frame> work;
  s->mark = s;
  if (!work.push(Frame{s, nullptr})) {
    s->mark = nullptr;
    return record_space(nfa);
  }
  while (!work.empty()) {
    Frame& f = work.top();
    // A non-null descended means the subtree under that arc is finished, so the arc itself is
    // deleted now.
    rx_arc* arc = f.descended;
    if (arc == nullptr) {
      arc = f.state->outs;
      if (arc == nullptr) {
        f.state->mark = nullptr;
        work.pop();
        continue;
      }
      rx_state* t = arc->to;
      // Only targets with out-arcs and no mark are descended into; any other target just loses the
      // arc, which also stops cycles through states on the current path.
      if (t->outs != nullptr && t->mark == nullptr) {
        f.descended = arc;
        t->mark = t;
        if (!work.push(Frame{t, nullptr})) {
          // On a failed push, the marks of every state on the path are cleared.
          for (size_t i = 0; i < work.size(); ++i) work[i].state->mark = nullptr;
          t->mark = nullptr;
          return record_space(nfa);
        }
        continue;
      }
    }
    f.descended = nullptr;
    rx_state* t = arc->to;
    rx_nfa_free_arc(nfa, arc);
    // The target is freed only once nothing points to it and it carries no mark, so the boundary
    // and states on the path survive.
    if (t->ins == nullptr && t->mark == nullptr) rx_nfa_free_state(nfa, t);
  }
}

void rx_nfa_delete_between(rx_nfa* nfa, rx_state* left, rx_state* right) {
  // Marking right stops the traversal there and keeps right alive; both marks are cleared
  // afterwards.
  right->mark = right;
  rx_nfa_delete_traverse(nfa, left);
  right->mark = nullptr;
  left->mark = nullptr;
}

void rx_nfa_dup_traverse(rx_nfa* nfa, rx_state* s, rx_state* copy) {
  // Each original state's mark holds its copy, so states that are shared or on a cycle are copied
  // once; an already marked state, such as the stop state, is never entered.
  if (s->mark != nullptr) return;
  s->mark = copy != nullptr ? copy : rx_nfa_new_state(nfa);
  if (s->mark == nullptr) return;
  struct Frame {
    rx_state* state;
    rx_arc* next;    // next out-arc to copy
    bool descended;  // next's target is being copied below
  };
  rx_stack<Frame> work;
  if (!work.push(Frame{s, s->outs, false})) return record_space(nfa);
  while (!work.empty()) {
    Frame& f = work.top();
    rx_arc* a = f.next;
    if (a == nullptr || nfa->ps->error != 0) {
      work.pop();
      continue;
    }
    // The target's copy is made and its subtree handled first; the arc is added on the way back,
    // once both copies exist.
    if (!f.descended && a->to->mark == nullptr) {
      a->to->mark = rx_nfa_new_state(nfa);
      // rx_nfa_new_state has already recorded the failure.
      if (a->to->mark == nullptr) return;
      f.descended = true;
      if (!work.push(Frame{a->to, a->to->outs, false})) return record_space(nfa);
      continue;
    }
    f.descended = false;
    f.next = a->next_out;
    rx_nfa_add_arc(nfa, a->kind, a->colour, f.state->mark, a->to->mark);
  }
}

void rx_nfa_duplicate(rx_nfa* nfa, rx_state* start, rx_state* stop, rx_state* from, rx_state* to) {
  // An empty stretch becomes a single empty arc from `from` to `to`.
  if (start == stop) {
    rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, from, to);
    return;
  }
  // With stop's mark set to `to`, arcs into stop are copied as arcs into `to`, and the copy goes
  // no further than stop.
  stop->mark = to;
  rx_nfa_dup_traverse(nfa, start, from);
  stop->mark = nullptr;
  // Clears the copy pointers left on the originals; the walk stops at stop, whose mark is already
  // null.
  rx_nfa_clear_marks(nfa, start);
}

// ---------------------------------------------------------------------------
// Whole automata.
// ---------------------------------------------------------------------------

rx_nfa* rx_nfa_new(rx_parse_core* ps, rx_colour_core* cm, rx_nfa* parent) {
  // calloc zeroes counter, the lists and the index, so the first state gets number 0.
  rx_nfa* nfa = static_cast<rx_nfa*>(calloc(1, sizeof(rx_nfa)));
  if (nfa == nullptr) return nullptr;
  nfa->cmap = cm;
  nfa->ps = ps;
  nfa->parent = parent;
  nfa->max_bytes = RX_NFA_MAX_BYTES;
  for (int i = 0; i < 2; ++i) nfa->bos[i] = nfa->eos[i] = RX_NO_COLOUR;
  // The creation order gives post 0, pre 1, init 2 and final 3. Each call records its own failure,
  // and the arcs are added only when all four exist.
  nfa->post = rx_nfa_new_state(nfa);
  nfa->pre = rx_nfa_new_state(nfa);
  nfa->init = rx_nfa_new_state(nfa);
  nfa->final = rx_nfa_new_state(nfa);
  if (ps->error == 0) {
    // The flags keep pre and post from being dropped by rx_nfa_cleanup.
    nfa->post->flag = RX_STATE_POST;
    nfa->pre->flag = RX_STATE_PRE;
    // pre reaches init through the rainbow arcs and through BOS arcs of colours 1 and 0; final
    // reaches post in the same way, with EOS arcs.
    rx_nfa_add_rainbow(nfa, cm, RX_ARC_PLAIN, RX_NO_COLOUR, nfa->pre, nfa->init);
    rx_nfa_add_arc(nfa, RX_ARC_BOS, 1, nfa->pre, nfa->init);
    rx_nfa_add_arc(nfa, RX_ARC_BOS, 0, nfa->pre, nfa->init);
    rx_nfa_add_rainbow(nfa, cm, RX_ARC_PLAIN, RX_NO_COLOUR, nfa->final, nfa->post);
    rx_nfa_add_arc(nfa, RX_ARC_EOS, 1, nfa->final, nfa->post);
    rx_nfa_add_arc(nfa, RX_ARC_EOS, 0, nfa->final, nfa->post);
  }
  if (ps->error != 0) {
    rx_nfa_free(nfa);
    return nullptr;
  }
  return nfa;
}

void rx_nfa_free(rx_nfa* nfa) {
  if (nfa == nullptr) return;
  // Only an automaton without a parent has colour chains, and the map's magic is checked first so
  // that a map already torn down is not written.
  if (nfa->parent == nullptr && nfa->cmap != nullptr && nfa->cmap->magic == RX_COLOUR_MAP_MAGIC) {
    // The colour chains point into this automaton only.
    for (size_t co = 0; co <= nfa->cmap->highest; ++co) {
      nfa->cmap->descs[co].arcs = nullptr;
      nfa->cmap->descs[co].arc_count = 0;
    }
  }
  // The chunks go back to the parse state's spares rather than being freed, so the parse state
  // must still be valid here; rx_parse_core_free_spares releases them later.
  give_back(&nfa->slabs, &nfa->ps->spare_slabs);
  give_back(&nfa->batches, &nfa->ps->spare_batches);
  // States and arcs live inside the chunks, so clearing the lists is enough.
  nfa->free_arcs = nullptr;
  free(nfa->index);
  nfa->index = nullptr;
  nfa->head = nfa->tail = nfa->free_states = nullptr;
  nfa->counter = -1;
  nfa->pre = nfa->post = nullptr;
  free(nfa);
}

// Later lookups scan the lists again until find_arc finds one longer than 32 and builds a new
// index.
void rx_nfa_drop_index(rx_nfa* nfa) {
  free(nfa->index);
  nfa->index = nullptr;
  nfa->index_mask = 0;
  nfa->index_count = 0;
}

void rx_compact_nfa_free(rx_compact_nfa* cnfa) {
  // The arrays are freed only when state_count is non-zero; the pointers are nulled either way.
  if (cnfa->state_count != 0) {
    cnfa->state_count = 0;
    free(cnfa->states);
    free(cnfa->arcs);
  }
  cnfa->states = nullptr;
  cnfa->arcs = nullptr;
}

// ---------------------------------------------------------------------------
// Subexpression tree.
// ---------------------------------------------------------------------------

rx_tree_node* rx_tree_new(rx_parse_core* ps, int op, int flags, rx_state* begin, rx_state* end) {
  // Free nodes are linked through left. Freshly allocated nodes also join node_chain, so
  // rx_tree_sweep can find every node ever allocated.
  rx_tree_node* n = ps->free_nodes;
  if (n != nullptr) {
    ps->free_nodes = n->left;
  } else {
    n = static_cast<rx_tree_node*>(malloc(sizeof(rx_tree_node)));
    if (n == nullptr) {
      rx_lex_record_error(ps, RX_ESPACE);
      return nullptr;
    }
    n->chain = ps->node_chain;
    ps->node_chain = n;
  }
  n->op = static_cast<uint8_t>(op);
  n->flags = static_cast<uint8_t>(flags);
  n->number = 0;
  n->group = 0;
  n->min = 1;
  n->max = 1;
  n->width = -1;
  n->least = -1;
  n->most = -1;
  n->left = nullptr;
  n->right = nullptr;
  n->begin = begin;
  n->end = end;
  memset(&n->cnfa, 0, sizeof(n->cnfa));
  // Every bit of starts is set.
  n->starts = ~static_cast<uint64_t>(0);
  return n;
}

// Pushing right before left makes left pop first. Example: a root with children a and b, starting
// at 1, numbers root 1, a 2 and b 3 and returns 4. A failed push returns -1.
int rx_tree_number(rx_tree_node* node, int first) {
  // Pre-order: a node, its left subtree, its right subtree.
  rx_stack<rx_tree_node*> work;
  int next = first;
  if (node == nullptr || !work.push(node)) return next;
  while (!work.empty()) {
    rx_tree_node* n = work.top();
    work.pop();
    n->number = static_cast<int16_t>(next);
    ++next;
    if (n->right != nullptr && !work.push(n->right)) return -1;
    if (n->left != nullptr && !work.push(n->left)) return -1;
  }
  return next;
}

// The order does not matter here; a failed push just ends the marking early.
void rx_tree_mark_in_use(rx_tree_node* node) {
  rx_stack<rx_tree_node*> work;
  if (node == nullptr || !work.push(node)) return;
  while (!work.empty()) {
    rx_tree_node* n = work.top();
    work.pop();
    n->flags |= RX_TF_IN_USE;
    if (n->left != nullptr && !work.push(n->left)) return;
    if (n->right != nullptr && !work.push(n->right)) return;
  }
}

void rx_tree_forget_states(rx_tree_node* node) {
  rx_stack<rx_tree_node*> work;
  if (node == nullptr || !work.push(node)) return;
  while (!work.empty()) {
    rx_tree_node* n = work.top();
    work.pop();
    n->begin = nullptr;
    n->end = nullptr;
    if (n->left != nullptr && !work.push(n->left)) return;
    if (n->right != nullptr && !work.push(n->right)) return;
  }
}

// Frees every chained node without RX_TF_IN_USE. In-use nodes stay allocated, but the chain and
// free list are emptied, so those nodes then belong to whoever holds the tree.
void rx_tree_sweep(rx_parse_core* ps) {
  for (rx_tree_node* n = ps->node_chain; n != nullptr;) {
    rx_tree_node* next = n->chain;
    if (!(n->flags & RX_TF_IN_USE)) {
      rx_compact_nfa_free(&n->cnfa);
      free(n);
    }
    n = next;
  }
  ps->node_chain = nullptr;
  ps->free_nodes = nullptr;
}

void rx_tree_free(rx_parse_core* ps, rx_tree_node* node) {
  // Post-order (left, right, node) with an explicit list: a node is released
  // on its second visit, when both subtrees are done.
  struct Frame {
    rx_tree_node* node;
    bool expanded;
  };
  if (node == nullptr) return;
  rx_stack<Frame> work;
  if (!work.push(Frame{node, false})) {
    if (ps != nullptr) rx_lex_record_error(ps, RX_ESPACE);
    return;  // the nodes stay on the chain, which the sweep frees
  }
  while (!work.empty()) {
    Frame& f = work.top();
    rx_tree_node* n = f.node;
    if (!f.expanded) {
      f.expanded = true;
      // Right is pushed first, so the left subtree is released first.
      if ((n->right != nullptr && !work.push(Frame{n->right, false})) ||
          (n->left != nullptr && !work.push(Frame{n->left, false}))) {
        if (ps != nullptr) rx_lex_record_error(ps, RX_ESPACE);
        return;
      }
      continue;
    }
    work.pop();
    rx_compact_nfa_free(&n->cnfa);
    // Clearing flags drops RX_TF_IN_USE, so a recycled node is freed by a later rx_tree_sweep.
    n->flags = 0;
    // With a parse state the node goes onto its free list for reuse by rx_tree_new; without one it
    // is freed outright.
    if (ps != nullptr) {
      n->right = nullptr;
      n->left = ps->free_nodes;
      ps->free_nodes = n;
    } else {
      free(n);
    }
  }
}

namespace {

void node_name(const rx_tree_node* n, char* buf, size_t size) {
  // Numbered nodes are named by number and unnumbered ones by address.
  if (n->number != 0) {
    snprintf(buf, size, "%d", n->number);
  } else {
    snprintf(buf, size, "%p", static_cast<const void*>(n));
  }
}

void dump_node(const rx_tree_node* n, FILE* stream, bool show_states) {
  char name[40];
  node_name(n, name, sizeof name);
  fprintf(stream, "%s. `%c'", name, n->op);
  static const char* const kFlagWords[] = {" longest", " shortest", " hasmixed", " hascapture",
                                           " hasbackref"};
  // The five low flag bits are named in the order of kFlagWords.
  for (int bit = 0; bit < 5; ++bit) {
    if (n->flags & (1 << bit)) fputs(kFlagWords[bit], stream);
  }
  if (!(n->flags & RX_TF_IN_USE)) fputs(" UNUSED", stream);
  if (n->group != 0) fprintf(stream, " (#%d)", n->group);
  // The repeat is shown only when it is not {1,1}; an infinite max is left blank, as in "{2,}".
  if (n->min != 1 || n->max != 1) {
    fprintf(stream, " {%d,", n->min);
    if (n->max != RX_REPEAT_INFINITE) fprintf(stream, "%d", n->max);
    fputc('}', stream);
  }
  if (show_states) {
    // A state that has been forgotten or is missing prints as -1.
    fprintf(stream, " %ld-%ld", n->begin != nullptr ? static_cast<long>(n->begin->number) : -1L,
            n->end != nullptr ? static_cast<long>(n->end->number) : -1L);
  }
  if (n->left != nullptr) {
    node_name(n->left, name, sizeof name);
    fprintf(stream, " L:%s", name);
  }
  if (n->right != nullptr) {
    node_name(n->right, name, sizeof name);
    fprintf(stream, " R:%s", name);
  }
  if (n->cnfa.state_count != 0) fputs("\n\n", stream);
}

}  // namespace

// Pre-order, left before right, as in rx_tree_number.
void rx_tree_dump(const rx_tree_node* node, FILE* stream, bool show_states) {
  rx_stack<const rx_tree_node*> work;
  if (node == nullptr || !work.push(node)) return;
  while (!work.empty()) {
    const rx_tree_node* n = work.top();
    work.pop();
    dump_node(n, stream, show_states);
    if (n->right != nullptr && !work.push(n->right)) return;
    if (n->left != nullptr && !work.push(n->left)) return;
  }
}

// ---------------------------------------------------------------------------
// Programs and compile states.
// ---------------------------------------------------------------------------

void rx_lookaheads_free(rx_tree_node* table, int32_t count) {
  if (table == nullptr) return;
  // The compact NFAs are freed from entry 1 upward, then the table itself.
  for (int32_t i = 1; i < count; ++i) rx_compact_nfa_free(&table[i].cnfa);
  free(table);
}

void rx_node_source_free(rx_node_source* source) {
  if (source == nullptr) return;
  rx_nfa_free(source->core.nfa);
  // Nulled so that rx_parse_core_free, which frees core.nfa, does not free it a second time.
  source->core.nfa = nullptr;
  rx_parse_core_free(&source->core, 0);
  free(source);
}

void rx_program_free(rx_handle* handle) {
  // magic is cleared before anything is released, so a second call on the same handle returns
  // here.
  if (handle == nullptr || handle->magic != RX_HANDLE_MAGIC) return;
  rx_program* prog = handle->program;
  handle->magic = 0;
  handle->program = nullptr;
  handle->ops = nullptr;
  if (prog == nullptr) return;
  prog->magic = 0;
  rx_node_source_free(prog->source);
  prog->source = nullptr;
  if (prog->free_map != nullptr) prog->free_map(prog);
  // A null parse state makes rx_tree_free release the nodes instead of recycling them.
  rx_tree_free(nullptr, prog->tree);
  rx_lookaheads_free(prog->lookaheads, prog->lookahead_count);
  rx_compact_nfa_free(&prog->search);
  free(prog);
}

void rx_parse_core_free_spares(rx_parse_core* ps) {
  free_chunks(&ps->spare_slabs);
  free_chunks(&ps->spare_batches);
}

int rx_parse_core_free(rx_parse_core* ps, int code) {
  // The NFA goes first: it clears the colour chains of the map that the
  // program holds.
  rx_nfa_free(ps->nfa);
  ps->nfa = nullptr;
  rx_parse_core_free_spares(ps);
  if (ps->handle != nullptr) rx_program_free(ps->handle);
  ps->handle = nullptr;
  // The group table is freed only when it is not the inline buffer.
  if (ps->group_table != ps->group_inline) free(ps->group_table);
  ps->group_table = nullptr;
  // A fixed tree is freed outright; any other tree is recycled onto the free list with its flags
  // cleared, and rx_tree_sweep then frees it.
  if (ps->tree != nullptr) rx_tree_free(ps->tree_fixed ? nullptr : ps, ps->tree);
  ps->tree = nullptr;
  rx_tree_sweep(ps);
  rx_lookaheads_free(ps->lookaheads, ps->lookahead_count);
  ps->lookaheads = nullptr;
  ps->lookahead_count = 0;
  // The first error wins: code is stored only when none was recorded before, and the stored error
  // is returned.
  if (code != 0 && ps->error == 0) ps->error = code;
  return ps->error;
}

}  // namespace Kelu
