// Colour descriptors: allocation, sub-colours and their commit, release,
// arc chains and the all-colours arcs (both instances; the character lookup
// is in rx_front.h).
#include <string.h>

#include "regex/internal/rx_core.h"

namespace Kelu {

namespace {

// Colour functions stop without work once the owning parse has an error; a map without an owner
// never stops this way.
bool owner_failed(const rx_colour_core* cm) {
  return cm->owner != nullptr && cm->owner->error != 0;
}

void record_space(rx_colour_core* cm) {
  if (cm->owner != nullptr) rx_lex_record_error(cm->owner, RX_ESPACE);
}

// The two values are promoted to int before subtracting, so the 16-bit difference cannot overflow.
int compare_colours(const void* a, const void* b) {
  return *static_cast<const rx_colour*>(a) - *static_cast<const rx_colour*>(b);
}

}  // namespace

// Colour 0 starts with all the members and solid0 as its solid block; descs starts in the inline
// array with capacity 10, and the pending and moved arrays start empty.
void rx_colour_core_init(rx_colour_core* cm, rx_parse_core* owner, uint32_t members,
                         rx_colour* solid0) {
  cm->magic = RX_COLOUR_MAP_MAGIC;
  cm->owner = owner;
  cm->capacity = 10;
  cm->highest = 0;
  cm->free_chain = 0;
  cm->descs = cm->inline_descs;
  memset(cm->inline_descs, 0, sizeof cm->inline_descs);
  rx_colour_desc& d = cm->descs[0];
  d.members = members;
  d.sub = RX_NO_COLOUR;
  d.arcs = nullptr;
  d.flags = 0;
  d.solid = solid0;
  cm->pending = nullptr;
  cm->pending_count = 0;
  cm->pending_capacity = 0;
  cm->moved = nullptr;
  cm->moved_count = 0;
  cm->moved_capacity = 0;
  cm->moved_lost = false;
}

rx_colour rx_colour_alloc(rx_colour_core* cm) {
  if (owner_failed(cm)) return RX_NO_COLOUR;
  rx_colour co;
  // Free colours are chained through their sub field, and 0 ends the chain, since colour 0 is
  // never released.
  if (cm->free_chain != 0) {
    co = cm->free_chain;
    cm->free_chain = cm->descs[co].sub;
  } else {
    if (cm->highest + 1 > static_cast<size_t>(RX_MAX_COLOURS)) {
      record_space(cm);
      return RX_NO_COLOUR;
    }
    // Growth doubles before highest reaches the capacity; the first growth copies out of the
    // inline array, because that array is not heap memory that realloc can take.
    if (cm->highest >= cm->capacity - 1) {
      const size_t capacity = cm->capacity * 2;
      rx_colour_desc* descs;
      if (cm->descs == cm->inline_descs) {
        descs = static_cast<rx_colour_desc*>(malloc(capacity * sizeof(rx_colour_desc)));
        if (descs != nullptr) memcpy(descs, cm->inline_descs, sizeof cm->inline_descs);
      } else {
        descs = static_cast<rx_colour_desc*>(realloc(cm->descs, capacity * sizeof(rx_colour_desc)));
      }
      if (descs == nullptr) {
        record_space(cm);
        return RX_NO_COLOUR;
      }
      cm->descs = descs;
      cm->capacity = capacity;
    }
    co = static_cast<rx_colour>(++cm->highest);
  }
  rx_colour_desc& d = cm->descs[co];
  d.members = 0;
  d.sub = RX_NO_COLOUR;
  d.arcs = nullptr;
  d.arc_count = 0;
  d.flags = 0;
  d.solid = nullptr;
  return co;
}

rx_colour rx_colour_alloc_pseudo(rx_colour_core* cm) {
  rx_colour co = rx_colour_alloc(cm);
  if (co != RX_NO_COLOUR) {
    cm->descs[co].members = 1;
    cm->descs[co].flags = RX_CD_PSEUDO;
  }
  return co;
}

// An open sub-colour is reused; a one-member colour is its own sub-colour. Otherwise pending gets
// room before the allocation, so co is recorded once sco exists, and rx_colour_commit_subs can
// find it.
rx_colour rx_colour_open_sub(rx_colour_core* cm, rx_colour co) {
  if (cm->descs[co].sub != RX_NO_COLOUR) return cm->descs[co].sub;
  if (cm->descs[co].members == 1) return co;
  if (cm->pending_count == cm->pending_capacity) {
    const size_t capacity = cm->pending_capacity ? cm->pending_capacity * 2 : 16;
    rx_colour* pending =
        static_cast<rx_colour*>(realloc(cm->pending, capacity * sizeof(rx_colour)));
    if (pending == nullptr) {
      record_space(cm);
      return RX_NO_COLOUR;
    }
    cm->pending = pending;
    cm->pending_capacity = capacity;
  }
  rx_colour sco = rx_colour_alloc(cm);
  if (sco == RX_NO_COLOUR) return RX_NO_COLOUR;
  cm->descs[co].sub = sco;
  // A sub-colour's sub is itself, which makes rx_colour_is_plain exclude it until the commit.
  cm->descs[sco].sub = sco;
  cm->pending[cm->pending_count++] = co;
  return sco;
}

void rx_colour_commit_subs(rx_nfa* nfa, rx_colour_core* cm) {
  // Only colours with an open sub-colour can need work; visiting them in
  // ascending order does what a walk over every colour would.
  if (cm->pending_count > 1) {
    qsort(cm->pending, cm->pending_count, sizeof(rx_colour), compare_colours);
  }
  const size_t count = cm->pending_count;
  cm->pending_count = 0;
  cm->moved_count = 0;
  cm->moved_lost = false;
  for (size_t i = 0; i < count; ++i) {
    const rx_colour co = cm->pending[i];
    rx_colour_desc* d = &cm->descs[co];
    // Skips colours released since they were opened, those already committed, and sub-colours
    // themselves.
    if ((d->flags & RX_CD_FREE) || d->sub == RX_NO_COLOUR || d->sub == co) continue;
    const rx_colour sco = d->sub;
    d->sub = RX_NO_COLOUR;
    cm->descs[sco].sub = RX_NO_COLOUR;
    // With no members left, co's arcs are moved onto sco and co is released; otherwise each arc is
    // copied onto sco so both colours keep it.
    if (d->members == 0) {
      // Every character moved: the sub-colour takes over the arcs.
      for (rx_arc* a = d->arcs; a != nullptr;) {
        rx_arc* next = a->next_colour;
        rx_nfa_recolour_arc(nfa, a, sco);
        a->next_colour = cm->descs[sco].arcs;
        a->prev_colour = nullptr;
        if (a->next_colour != nullptr) a->next_colour->prev_colour = a;
        cm->descs[sco].arcs = a;
        a = next;
      }
      cm->descs[sco].arc_count += d->arc_count;
      d->arcs = nullptr;
      d->arc_count = 0;
      rx_colour_release(cm, co);
    } else {
      for (rx_arc* a = d->arcs; a != nullptr; a = a->next_colour) {
        rx_nfa_add_arc(nfa, a->kind, sco, a->from, a->to);
      }
    }
  }
}

// Once a growth fails, moved_lost stops all further recording until the next commit resets it.
void rx_colour_note_move(rx_colour_core* cm, uint32_t ch, rx_colour sco) {
  if (cm->moved_lost) return;
  if (cm->moved_count == cm->moved_capacity) {
    const size_t capacity = cm->moved_capacity ? cm->moved_capacity * 2 : 16;
    rx_moved_char* moved =
        static_cast<rx_moved_char*>(realloc(cm->moved, capacity * sizeof(rx_moved_char)));
    if (moved == nullptr) {
      // The commit then moves arcs as it always may; nothing fails.
      cm->moved_lost = true;
      return;
    }
    cm->moved = moved;
    cm->moved_capacity = capacity;
  }
  cm->moved[cm->moved_count].ch = ch;
  cm->moved[cm->moved_count].sco = sco;
  ++cm->moved_count;
}

// Undoes an open sub-colour: its members go back to co, each arc on sco is freed and re-added on
// co, and sco is released.
void rx_colour_take_back(rx_nfa* nfa, rx_colour_core* cm, rx_colour co) {
  rx_colour_desc* d = &cm->descs[co];
  const rx_colour sco = d->sub;
  rx_colour_desc* s = &cm->descs[sco];
  d->members = s->members;
  s->members = 0;
  d->sub = RX_NO_COLOUR;
  s->sub = RX_NO_COLOUR;
  while (s->arcs != nullptr && nfa->ps->error == 0) {
    rx_arc* a = s->arcs;
    const int kind = a->kind;
    rx_state* from = a->from;
    rx_state* to = a->to;
    rx_nfa_free_arc(nfa, a);
    rx_nfa_add_arc(nfa, kind, co, from, to);  // nothing when co has the arc already
  }
  rx_colour_release(cm, sco);
}

void rx_colour_release(rx_colour_core* cm, rx_colour co) {
  // Colour 0 is never released.
  if (co == 0) return;
  rx_colour_desc* d = &cm->descs[co];
  d->flags = RX_CD_FREE;
  free(d->solid);
  d->solid = nullptr;
  // Releasing the highest colour lowers highest past any free colours below it and unlinks chain
  // entries now above highest; e.g. highest 5 with 4 free, releasing 5 leaves highest 3. Any other
  // colour goes on the head of the free chain.
  if (static_cast<size_t>(co) == cm->highest) {
    while (cm->highest > 0 && (cm->descs[cm->highest].flags & RX_CD_FREE)) --cm->highest;
    while (cm->free_chain != 0 && static_cast<size_t>(cm->free_chain) > cm->highest) {
      cm->free_chain = cm->descs[cm->free_chain].sub;
    }
    rx_colour prev = cm->free_chain;
    while (prev != 0) {
      rx_colour next = cm->descs[prev].sub;
      if (next != 0 && static_cast<size_t>(next) > cm->highest) {
        cm->descs[prev].sub = cm->descs[next].sub;
      } else {
        prev = next;
      }
    }
  } else {
    d->sub = cm->free_chain;
    cm->free_chain = co;
  }
}

void rx_colour_chain_add(rx_colour_core* cm, rx_arc* arc) {
  rx_colour_desc& d = cm->descs[arc->colour];
  arc->next_colour = d.arcs;
  arc->prev_colour = nullptr;
  if (d.arcs != nullptr) d.arcs->prev_colour = arc;
  d.arcs = arc;
  ++d.arc_count;
}

// An arc that is not on the chain is left unchanged and arc_count is kept.
void rx_colour_chain_remove(rx_colour_core* cm, rx_arc* arc) {
  rx_colour_desc& d = cm->descs[arc->colour];
  if (arc->prev_colour != nullptr) {
    arc->prev_colour->next_colour = arc->next_colour;
  } else if (d.arcs == arc) {
    d.arcs = arc->next_colour;
  } else {
    return;  // not on the chain
  }
  if (arc->next_colour != nullptr) arc->next_colour->prev_colour = arc->prev_colour;
  arc->next_colour = nullptr;
  arc->prev_colour = nullptr;
  --d.arc_count;
}

bool rx_colour_is_plain(const rx_colour_core* cm, rx_colour co) {
  const rx_colour_desc& d = cm->descs[co];
  // Plain means not free, not pseudo, and not an open sub-colour.
  return !(d.flags & (RX_CD_FREE | RX_CD_PSEUDO)) && d.sub != co;
}

// Adds one arc for every plain colour from 0 to highest except excluded, stopping on error.
void rx_nfa_add_rainbow(rx_nfa* nfa, rx_colour_core* cm, int kind, rx_colour excluded,
                        rx_state* from, rx_state* to) {
  for (size_t i = 0; i <= cm->highest && nfa->ps->error == 0; ++i) {
    const rx_colour co = static_cast<rx_colour>(i);
    if (co != excluded && rx_colour_is_plain(cm, co)) rx_nfa_add_arc(nfa, kind, co, from, to);
  }
}

void rx_nfa_special_colours(rx_nfa* nfa) {
  // A child NFA uses its parent's four pseudo colours; only a root allocates them, one member
  // each.
  if (nfa->parent != nullptr) {
    for (int i = 0; i < 2; ++i) {
      nfa->bos[i] = nfa->parent->bos[i];
      nfa->eos[i] = nfa->parent->eos[i];
    }
    return;
  }
  nfa->bos[0] = rx_colour_alloc_pseudo(nfa->cmap);
  nfa->bos[1] = rx_colour_alloc_pseudo(nfa->cmap);
  nfa->eos[0] = rx_colour_alloc_pseudo(nfa->cmap);
  nfa->eos[1] = rx_colour_alloc_pseudo(nfa->cmap);
}

void rx_colour_core_free(rx_colour_core* cm) {
  cm->magic = 0;
  // Colour 0's solid block is not freed here.
  for (size_t co = 1; co <= cm->highest; ++co) {
    if (!(cm->descs[co].flags & RX_CD_FREE)) {
      free(cm->descs[co].solid);
      cm->descs[co].solid = nullptr;
    }
  }
  if (cm->descs != cm->inline_descs) free(cm->descs);
  cm->descs = nullptr;
  free(cm->pending);
  cm->pending = nullptr;
  free(cm->moved);
  cm->moved = nullptr;
}

}  // namespace Kelu
