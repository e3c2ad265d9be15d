// The lazy DFAs a program keeps between rx_exec calls: generations, their
// automata and states, and the successor sets the scans ask for.
//
// Generations. home->word holds the current generation's number g in its
// high half and the number of calls that entered g in its low half; a call
// enters with one fetch_add (which tells it g, hence gens[g & 1]) and leaves
// with a compare-and-swap that takes one off while g is still current. To
// replace a full generation G = g, a call holding the lock (and holding G)
// installs the new one as gens[(g + 1) & 1], marks G retired and swaps the
// word for (g + 1, 1): it now holds the new generation too, and the low
// half it swapped out, R, is the number of calls still in G. Those calls
// leave through G->pending instead: each takes one off, the replacing call
// adds R, and whichever brings it to exactly 0 frees G (before the add it
// only goes below 0). A generation is replaced only when the one before it
// is gone, so the slot of the generation a call entered is not reused while
// the call is in it.
#include "regex/internal/rx_cache.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "platform/forkfence.h"
#include "regex/internal/rx_opt.h"

namespace Kelu {

namespace {

// Memory of one generation's automata; past it the generation is replaced
// (a private one empties the automaton that needs room).
const int64_t kGenerationBytes = 8 << 20;
// An automaton may always hold this many states, whatever the generation
// holds: a scan needs its current set and the next.
const int64_t kMinStates = 4;
const size_t kFirstChunk = 2048;
const size_t kMaxChunk = 256 * 1024;
// Constraints a closure is cached for (a bit of the mask each).
const int kMaxCachedConstraints = 32;

size_t align16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

}  // namespace

struct rx_arena_chunk {
  rx_arena_chunk* next;
  size_t size;
};

namespace {

uint32_t hash_key(const uint32_t* key, uint32_t len) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
  // Two words a round: the sets of large automata are thousands of words.
  uint32_t i = 0;
  for (; i + 2 <= len; i += 2) {
    uint64_t pair;
    memcpy(&pair, key + i, sizeof pair);
    h = (h ^ pair) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  if (i < len) {
    h = (h ^ key[i]) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void gen_free(rx_cache_gen* g);

void gen_release(rx_cache_home* home, rx_cache_gen* g, uint32_t seq) {
  uint64_t w = home->word.load(std::memory_order_relaxed);
  while (static_cast<uint32_t>(w >> 32) == seq) {
    if (home->word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
      return;
    }
  }
  if (g->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    gen_free(g);
    home->retired.store(nullptr, std::memory_order_release);
  }
}

rx_cache_gen* gen_new(rx_cache_home* home, int32_t count, int64_t small_states) {
  rx_cache_gen* g = new (std::nothrow) rx_cache_gen;
  if (g == nullptr) return nullptr;
  g->dfas = static_cast<std::atomic<rx_dfa*>*>(calloc(count, sizeof(std::atomic<rx_dfa*>)));
  if (g->dfas == nullptr) {
    delete g;
    return nullptr;
  }
  g->home = home;
  g->bytes = static_cast<int64_t>(count * sizeof(std::atomic<rx_dfa*>));
  g->limit = kGenerationBytes;
  g->small_states = small_states;
  g->pending.store(0, std::memory_order_relaxed);
  g->count = count;
  return g;
}

void free_chunks(rx_arena_chunk* c) {
  while (c != nullptr) {
    rx_arena_chunk* next = c->next;
    free(c);
    c = next;
  }
}

// Empties d. keep: its chunks stay, as spares, and its table, cleared, so
// that an automaton emptied again and again (one that outgrows its private
// generation) neither hands its memory back nor has fresh pages made for it
// every time.
void dfa_clear(rx_dfa* d, bool keep) {
  rx_arena_chunk* c = d->chunks;
  while (c != nullptr) {
    rx_arena_chunk* next = c->next;
    d->gen->bytes -= static_cast<int64_t>(c->size + sizeof(rx_arena_chunk));
    if (keep) {
      c->next = d->spare;
      d->spare = c;
    } else {
      free(c);
    }
    c = next;
  }
  d->chunks = nullptr;
  d->free_at = nullptr;
  d->free_left = 0;
  if (keep) {
    if (d->table != nullptr)
      memset(static_cast<void*>(d->table), 0, d->table_size * sizeof(rx_dstate*));
  } else {
    d->gen->bytes -= static_cast<int64_t>(d->table_size * sizeof(rx_dstate*));
    free(d->table);
    d->table = nullptr;
    d->table_size = 0;
  }
  d->count = 0;
  d->start = nullptr;
}

void dfa_free(rx_dfa* d) {
  dfa_clear(d, false);
  free_chunks(d->spare);
  free(d->constrained);
  free(d);
}

void gen_free(rx_cache_gen* g) {
  for (int32_t i = 0; i < g->count; ++i) {
    rx_dfa* d = g->dfas[i].load(std::memory_order_relaxed);
    if (d != nullptr) dfa_free(d);
  }
  free(g->dfas);
  delete g;
}

void* dfa_alloc(rx_dfa* d, size_t bytes) {
  bytes = align16(bytes);
  if (bytes > d->free_left) {
    size_t size = d->chunks == nullptr ? kFirstChunk : d->chunks->size * 2;
    if (size > kMaxChunk) size = kMaxChunk;
    if (size < bytes) size = bytes;
    rx_arena_chunk* c = d->spare;
    if (c != nullptr && c->size >= bytes) {
      d->spare = c->next;
      size = c->size;
    } else {
      c = static_cast<rx_arena_chunk*>(malloc(sizeof(rx_arena_chunk) + size));
    }
    if (c == nullptr) return nullptr;
    c->next = d->chunks;
    c->size = size;
    d->chunks = c;
    d->free_at = reinterpret_cast<unsigned char*>(c + 1);
    d->free_left = size;
    d->gen->bytes += static_cast<int64_t>(size + sizeof(rx_arena_chunk));
  }
  void* p = d->free_at;
  d->free_at += bytes;
  d->free_left -= bytes;
  return p;
}

// A state's record and its row of transitions (or block pointers).
size_t row_end(const rx_dfa* d) { return align16(sizeof(rx_dstate) + d->row * sizeof(rx_step)); }

size_t state_bytes(const rx_dfa* d, uint32_t len, int constraints) {
  return row_end(d) + len * sizeof(uint32_t) + constraints * sizeof(int32_t);
}

const size_t kBlockBytes = RX_BLOCK_COLOURS * sizeof(std::atomic<rx_step>);

bool has_bytes(const rx_dfa* d, size_t bytes) {
  return d->count < kMinStates || d->gen->bytes + static_cast<int64_t>(bytes) <= d->gen->limit;
}

bool has_room(const rx_dfa* d, size_t bytes) {
  if (d->count < kMinStates) return true;
  if (d->max_states > 0 && d->count >= d->max_states) return false;
  return has_bytes(d, bytes);
}

// The bytes caching the transition of s on colour k takes: a block of
// transitions when its block is not there yet.
size_t block_need(const rx_dstate* s, int32_t k) {
  if (!(s->flags & RX_SS_BLOCKS)) return 0;
  return s->blocks()[k >> RX_BLOCK_SHIFT].load(std::memory_order_acquire) == nullptr ? kBlockBytes
                                                                                     : 0;
}

// Caches the transition of s on colour k, making its block when needed (the
// home's lock is held when the automaton is shared); false, leaving it
// uncached, when memory runs out.
bool store_next(const rx_dstate* s, int32_t k, rx_step v) {
  rx_dstate* w = const_cast<rx_dstate*>(s);
  if (!(s->flags & RX_SS_BLOCKS)) {
    w->next()[k].store(v, std::memory_order_release);
    return true;
  }
  std::atomic<std::atomic<rx_step>*>& slot = w->blocks()[k >> RX_BLOCK_SHIFT];
  std::atomic<rx_step>* b = slot.load(std::memory_order_acquire);
  if (b != nullptr) {
    b[k & (RX_BLOCK_COLOURS - 1)].store(v, std::memory_order_release);
    return true;
  }
  b = static_cast<std::atomic<rx_step>*>(dfa_alloc(s->dfa, kBlockBytes));
  if (b == nullptr) return false;
  memset(static_cast<void*>(b), 0, kBlockBytes);  // every transition unknown
  b[k & (RX_BLOCK_COLOURS - 1)].store(v, std::memory_order_relaxed);
  // Readers see the block whole.
  slot.store(b, std::memory_order_release);
  return true;
}

rx_dstate* find(const rx_dfa* d, const uint32_t* key, uint32_t len, uint32_t hash) {
  if (d->table_size == 0) return nullptr;
  const size_t mask = d->table_size - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    rx_dstate* s = d->table[i];
    if (s == nullptr) return nullptr;
    if (s->hash == hash && s->key_len == len && memcmp(s->key, key, len * sizeof(uint32_t)) == 0) {
      return s;
    }
  }
}

bool table_put(rx_dfa* d, rx_dstate* s) {
  if (2 * (d->count + 1) > static_cast<int64_t>(d->table_size)) {
    const size_t size = d->table_size == 0 ? 16 : d->table_size * 2;
    rx_dstate** table = static_cast<rx_dstate**>(calloc(size, sizeof(rx_dstate*)));
    if (table == nullptr) return false;
    for (size_t i = 0; i < d->table_size; ++i) {
      rx_dstate* t = d->table[i];
      if (t == nullptr) continue;
      size_t j = t->hash & (size - 1);
      while (table[j] != nullptr) j = (j + 1) & (size - 1);
      table[j] = t;
    }
    d->gen->bytes += static_cast<int64_t>((size - d->table_size) * sizeof(rx_dstate*));
    free(d->table);
    d->table = table;
    d->table_size = size;
  }
  size_t j = s->hash & (d->table_size - 1);
  while (d->table[j] != nullptr) j = (j + 1) & (d->table_size - 1);
  d->table[j] = s;
  ++d->count;
  return true;
}

bool is_constrained(const rx_dfa* d, const uint32_t* key, uint32_t len) {
  if (d->constrained == nullptr || d->kind != RX_DFA_PLAIN) return false;
  if (rx_key_is_list(len, d->words)) {
    for (uint32_t i = 0; i < len; ++i) {
      if ((d->constrained[key[i] / 32] >> (key[i] % 32)) & 1) return true;
    }
    return false;
  }
  for (uint32_t i = 0; i < len; ++i) {
    if (key[i] & d->constrained[i]) return true;
  }
  return false;
}

// A new state of d holding key; null when memory runs out.
rx_dstate* insert(rx_cache_use* use, rx_dfa* d, const uint32_t* key, uint32_t len, uint32_t hash,
                  uint8_t flags) {
  int32_t cons[kMaxCachedConstraints];
  int ncons = 0;
  if (is_constrained(d, key, len)) {
    flags |= RX_SS_CONSTRAINED;
    ncons =
        rx_set_constraints(d->cnfa, key, len, d->words, cons, kMaxCachedConstraints, &use->work);
  } else {
    flags &= static_cast<uint8_t>(~RX_SS_CONSTRAINED);
  }
  const int stored = ncons <= kMaxCachedConstraints ? ncons : 0;
  unsigned char* p = static_cast<unsigned char*>(dfa_alloc(d, state_bytes(d, len, stored)));
  if (p == nullptr) return nullptr;
  rx_dstate* s = reinterpret_cast<rx_dstate*>(p);
  // Every transition unknown, no block: all bits clear. Other threads see
  // the state once a transition to it is published.
  memset(static_cast<void*>(s + 1), 0, d->row * sizeof(rx_step));
  if (d->blocks) {
    flags |= RX_SS_BLOCKS;
  } else {
    flags &= static_cast<uint8_t>(~RX_SS_BLOCKS);
  }
  uint32_t* k = reinterpret_cast<uint32_t*>(p + row_end(d));
  memcpy(k, key, len * sizeof(uint32_t));
  int32_t* c = reinterpret_cast<int32_t*>(k + len);
  for (int i = 0; i < stored; ++i) c[i] = cons[i];
  s->dfa = d;
  s->key = k;
  s->key_len = len;
  s->hash = hash;
  s->flags = flags;
  s->exits.store(RX_EXITS_UNKNOWN, std::memory_order_relaxed);
  // More constraints than a mask holds: each closure is worked out anew.
  s->constraint_count = static_cast<uint16_t>(ncons <= kMaxCachedConstraints ? ncons : 0xFFFF);
  s->constraints = c;
  s->closures.store(nullptr, std::memory_order_relaxed);
  if (!table_put(d, s)) return nullptr;
  return s;
}

// The starting set: {pre}, or a marked key with no set yet.
bool make_start(rx_cache_use* use, rx_dfa* d) {
  // Not the call's scratch: it may hold the key being added.
  uint32_t* key = static_cast<uint32_t*>(malloc((static_cast<size_t>(d->words) + 1) * 4));
  if (key == nullptr) return false;
  uint32_t len;
  uint8_t flags = RX_SS_START;
  if (d->kind == RX_DFA_PLAIN) {
    const int32_t pre = d->cnfa->pre;
    if (d->words > RX_LIST_KEYS_AFTER) {
      key[0] = static_cast<uint32_t>(pre);
      len = 1;
    } else {
      memset(key, 0, d->words * sizeof(uint32_t));
      key[pre / 32] |= 1u << (pre % 32);
      len = static_cast<uint32_t>(d->words);
    }
    flags |= rx_set_flags(d->cnfa, key, len, d->words);
  } else {
    key[0] = 0;
    len = 1;
  }
  d->start = insert(use, d, key, len, hash_key(key, len), flags);
  free(key);
  return d->start != nullptr;
}

rx_dfa* dfa_new(rx_cache_use* use, rx_cache_gen* g, int32_t index, const rx_compact_nfa* cnfa,
                uint8_t kind) {
  rx_dfa* d = static_cast<rx_dfa*>(calloc(1, sizeof(rx_dfa)));
  if (d == nullptr) return nullptr;
  d->gen = g;
  d->cnfa = cnfa;
  d->index = index;
  d->kind = kind;
  d->colours = cnfa->colour_count;
  d->blocks = d->colours > RX_ROW_BLOCKS * RX_BLOCK_COLOURS;
  d->row = d->blocks ? (d->colours + RX_BLOCK_COLOURS - 1) >> RX_BLOCK_SHIFT : d->colours;
  d->words = (cnfa->state_count + 31) / 32;
  if (g->small_states > 0) {
    d->max_states = g->small_states < 2 * static_cast<int64_t>(cnfa->state_count)
                        ? g->small_states
                        : 2 * static_cast<int64_t>(cnfa->state_count);
  }
  if (cnfa->flags & 0x1) {
    d->constrained = static_cast<uint32_t*>(calloc(d->words, sizeof(uint32_t)));
    if (d->constrained == nullptr) {
      free(d);
      return nullptr;
    }
    for (int32_t s = 0; s < cnfa->state_count; ++s) {
      for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0; ++a) {
        if (a->colour >= cnfa->colour_count) d->constrained[s / 32] |= 1u << (s % 32);
      }
    }
  }
  if (!make_start(use, d)) {
    dfa_free(d);
    return nullptr;
  }
  return d;
}

// Empties the private automaton d, keeping the set *from (which moves).
bool dfa_reset(rx_cache_use* use, rx_dfa* d, const rx_dstate** from) {
  const bool start = ((*from)->flags & RX_SS_START) != 0;
  const uint32_t len = (*from)->key_len;
  const uint8_t flags = (*from)->flags;
  if (use->saved_size < len) {
    free(use->saved);
    use->saved = static_cast<uint32_t*>(malloc(len * sizeof(uint32_t)));
    use->saved_size = use->saved != nullptr ? len : 0;
    if (use->saved == nullptr) return false;
  }
  memcpy(use->saved, (*from)->key, len * sizeof(uint32_t));
  dfa_clear(d, true);
  ++d->epoch;
  if (!make_start(use, d)) return false;
  if (start) {
    *from = d->start;
    return true;
  }
  const rx_dstate* s = insert(use, d, use->saved, len, hash_key(use->saved, len), flags);
  if (s == nullptr) return false;
  *from = s;
  return true;
}

rx_cache_gen* own_generation(rx_cache_use* use, int32_t count) {
  if (use->own == nullptr) use->own = gen_new(nullptr, count, 0);
  return use->own;
}

bool hold(rx_cache_use* use, rx_cache_gen* g, uint32_t seq) {
  for (int i = 0; i < use->held_count; ++i) {
    if (use->held[i] == g) return true;
  }
  if (use->held_count == 3) return false;
  use->held[use->held_count] = g;
  use->held_seq[use->held_count] = seq;
  ++use->held_count;
  return true;
}

// Bytes that automaton index holds in g (its states and its table).
int64_t dfa_bytes(const rx_cache_gen* g, int32_t index) {
  const rx_dfa* d = g->dfas[index].load(std::memory_order_relaxed);
  if (d == nullptr) return 0;
  int64_t bytes = static_cast<int64_t>(d->table_size * sizeof(rx_dstate*));
  for (const rx_arena_chunk* c = d->chunks; c != nullptr; c = c->next) {
    bytes += static_cast<int64_t>(c->size + sizeof(rx_arena_chunk));
  }
  return bytes;
}

// The private generation of a call whose current generation g is full and
// cannot be replaced; the home's lock is held. When the generation g
// replaced is left to this call alone (no other call is still in it) and
// mostly holds automaton index, the one that needs room, the call takes it
// over as its own, rather than holding it and making a third: a call then
// holds at most the two generations of a replacement. Like any private generation it empties only the automaton
// that needs room, so the states the call's other scans may hold there
// stay. Null when memory runs out.
rx_cache_gen* private_generation(rx_cache_use* use, rx_cache_gen* g, int32_t index) {
  rx_cache_home* home = g->home;
  rx_cache_gen* r = home->retired.load(std::memory_order_acquire);
  for (int i = 0; use->own == nullptr && r != nullptr && r != g && i < use->held_count; ++i) {
    if (use->held[i] != r) continue;
    // This call keeps r: read it only now. With the lock held, no
    // replacement is half done, so its count is the calls still in it.
    if (r->pending.load(std::memory_order_acquire) != 1 ||
        r->bytes - dfa_bytes(r, index) > r->limit / 4) {
      break;
    }
    // Out of the home: no call counts in it but this one, and none can
    // enter it, as it is not current.
    for (int j = i + 1; j < use->held_count; ++j) {
      use->held[j - 1] = use->held[j];
      use->held_seq[j - 1] = use->held_seq[j];
    }
    --use->held_count;
    r->home = nullptr;
    home->retired.store(nullptr, std::memory_order_release);
    use->own = r;
    return r;
  }
  return own_generation(use, g->count);
}

// The generation a call moves to when the one of automaton index is full;
// the home's lock is held. Null when memory runs out.
rx_cache_gen* move_target(rx_cache_use* use, rx_cache_gen* g, int32_t index) {
  rx_cache_home* home = g->home;
  const uint64_t w = home->word.load(std::memory_order_acquire);
  const uint32_t seq = static_cast<uint32_t>(w >> 32);
  rx_cache_gen* current = home->gens[seq & 1].load(std::memory_order_acquire);
  if (current != g) {
    // Another call replaced it already.
    for (int i = 0; i < use->held_count; ++i) {
      if (use->held[i] == current) return current;
    }
    if (use->held_count < 3) {
      uint32_t s;
      rx_cache_gen* c = rx_cache_home_acquire(home, &s);  // the lock keeps the generation as it is
      if (hold(use, c, s)) return c;
      gen_release(home, c, s);
    }
    return own_generation(use, g->count);
  }
  if (home->retired.load(std::memory_order_acquire) != nullptr || use->held_count == 3) {
    return private_generation(use, g, index);
  }
  rx_cache_gen* fresh = gen_new(home, g->count, 0);
  if (fresh == nullptr) return nullptr;
  home->gens[(seq + 1) & 1].store(fresh, std::memory_order_release);
  home->retired.store(g, std::memory_order_release);
  const uint64_t old =
      home->word.exchange((static_cast<uint64_t>(seq + 1) << 32) | 1, std::memory_order_acq_rel);
  // This call is among the callers counted for g, so g stays.
  g->pending.fetch_add(static_cast<int64_t>(old & 0xFFFFFFFFu), std::memory_order_acq_rel);
  hold(use, fresh, seq + 1);
  return fresh;
}

rx_dfa* dfa_in(rx_cache_use* use, rx_cache_gen* g, int32_t index, const rx_compact_nfa* cnfa,
               uint8_t kind) {
  rx_dfa* d = g->dfas[index].load(std::memory_order_acquire);
  if (d != nullptr) return d;
  d = dfa_new(use, g, index, cnfa, kind);
  if (d != nullptr) g->dfas[index].store(d, std::memory_order_release);
  return d;
}

// Makes room for a state in the automaton of *from: empties a private one,
// or moves to another generation (*from is copied there). Returns the
// automaton to add to, or null when memory runs out.
rx_dfa* make_room(rx_cache_use* use, const rx_dstate** from) {
  rx_dfa* d = (*from)->dfa;
  rx_cache_gen* g = d->gen;
  if (g->home == nullptr) return dfa_reset(use, d, from) ? d : nullptr;
  rx_cache_gen* target = move_target(use, g, d->index);
  if (target == nullptr) return nullptr;
  use->gen = target;
  rx_dfa* to = dfa_in(use, target, d->index, d->cnfa, d->kind);
  if (to == nullptr) return nullptr;
  if ((*from)->flags & RX_SS_START) {
    *from = to->start;
    return to;
  }
  const rx_dstate* f = find(to, (*from)->key, (*from)->key_len, (*from)->hash);
  if (f == nullptr) {
    if (!has_room(to, state_bytes(to, (*from)->key_len, 0)) && target->home == nullptr) {
      // A private generation that is full as well: start it afresh.
      const rx_dstate* start = to->start;
      if (!dfa_reset(use, to, &start)) return nullptr;
    }
    f = insert(use, to, (*from)->key, (*from)->key_len, (*from)->hash, (*from)->flags);
  }
  if (f == nullptr) return nullptr;
  *from = f;
  return to;
}

// A program's lock, always taken inside the fork fence: a fork waits for what
// is being added to the program's automata, so a forked child's matches find
// them whole and the lock free.
struct rx_home_guard {
  explicit rx_home_guard(rx_cache_home* home) : lock(home->lock) {}
  CForkFenceGuard fence;  // entered before the lock is taken, left after
  std::lock_guard<std::mutex> lock;
};

struct rx_lock_if_shared {
  std::mutex* m;
  explicit rx_lock_if_shared(const rx_dfa* d) : m(d->gen->home ? &d->gen->home->lock : nullptr) {
    if (m == nullptr) return;
    EnterForkFence();
    m->lock();
  }
  ~rx_lock_if_shared() {
    if (m == nullptr) return;
    m->unlock();
    LeaveForkFence();
  }
  rx_lock_if_shared(const rx_lock_if_shared&) = delete;
  rx_lock_if_shared& operator=(const rx_lock_if_shared&) = delete;
};

// The state of key in the automaton of *from (added when new, making room
// for it and for `extra` bytes more as needed); null when memory runs out.
// The home's lock is held when the automaton is shared.
rx_dstate* find_or_add(rx_cache_use* use, const rx_dstate** from, const uint32_t* key, uint32_t len,
                       uint8_t flags, size_t extra) {
  const uint32_t hash = hash_key(key, len);
  rx_dfa* d = (*from)->dfa;
  rx_dstate* t = find(d, key, len, hash);
  if (t != nullptr && (extra == 0 || has_bytes(d, extra))) return t;
  if (t != nullptr || !has_room(d, state_bytes(d, len, kMaxCachedConstraints) + extra)) {
    d = make_room(use, from);
    if (d == nullptr) return nullptr;
    t = find(d, key, len, hash);
    if (t != nullptr) return t;
  }
  return insert(use, d, key, len, hash, flags);
}

// The first colours of a search automaton anchored at the subject's start
// (its pre has arcs on the begin colours only, no loop), in one block; none
// for others or when lookahead arcs may add states. False when memory runs
// out.
bool first_colours(rx_cache_home* home, const rx_compact_nfa* search) {
  if (search->state_count <= 0 || search->colour_count <= 0 || (search->flags & 0x1)) return true;
  const rx_compact_arc* pre = search->states[search->pre] + 1;
  for (const rx_compact_arc* a = pre; a->colour >= 0; ++a) {
    if (a->colour != search->bos[0] && a->colour != search->bos[1]) return true;
  }
  const size_t words = (static_cast<size_t>(search->colour_count) + 63) / 64;
  uint64_t* bits = static_cast<uint64_t*>(calloc(2 * words, sizeof(uint64_t)));
  if (bits == nullptr) return false;
  for (int ctx = 0; ctx < 2; ++ctx) {
    uint64_t* out = bits + ctx * words;
    for (const rx_compact_arc* a = pre; a->colour >= 0; ++a) {
      if (a->colour != search->bos[ctx]) continue;
      for (const rx_compact_arc* b = search->states[a->target] + 1; b->colour >= 0; ++b) {
        if (b->colour < search->colour_count)
          out[b->colour >> 6] |= uint64_t{1} << (b->colour & 63);
      }
    }
  }
  home->first[0] = bits;
  home->first[1] = bits + words;
  return true;
}

}  // namespace

rx_cache_home* rx_cache_home_new(const rx_program* prog) {
  rx_cache_home* home = new (std::nothrow) rx_cache_home;
  if (home == nullptr) return nullptr;
  home->nodes = prog->node_count;
  home->count = rx_auto_reversed(prog, prog->node_count);
  home->word.store(0, std::memory_order_relaxed);
  home->retired.store(nullptr, std::memory_order_relaxed);
  home->reversed = static_cast<std::atomic<rx_compact_nfa*>*>(
      calloc(static_cast<size_t>(prog->node_count), sizeof(std::atomic<rx_compact_nfa*>)));
  home->widths = static_cast<std::atomic<int32_t>*>(
      malloc(static_cast<size_t>(prog->node_count) * sizeof(std::atomic<int32_t>)));
  home->automata =
      prog->source == nullptr
          ? nullptr
          : static_cast<std::atomic<const rx_compact_nfa*>*>(calloc(
                static_cast<size_t>(prog->node_count), sizeof(std::atomic<const rx_compact_nfa*>)));
  if (home->reversed == nullptr || home->widths == nullptr ||
      (prog->source != nullptr && home->automata == nullptr)) {
    free(home->reversed);
    free(home->widths);
    free(home->automata);
    delete home;
    return nullptr;
  }
  for (int32_t i = 0; i < prog->node_count; ++i) {
    home->widths[i].store(RX_WIDTH_UNKNOWN, std::memory_order_relaxed);
  }
  home->members.store(nullptr, std::memory_order_relaxed);
  home->free_members = nullptr;
  home->gens[1].store(nullptr, std::memory_order_relaxed);
  home->first[0] = home->first[1] = nullptr;
  rx_cache_gen* g = gen_new(home, home->count, 0);
  if (g == nullptr || !first_colours(home, &prog->search)) {
    if (g != nullptr) gen_free(g);
    free(home->reversed);
    free(home->widths);
    free(home->automata);
    delete home;
    return nullptr;
  }
  home->gens[0].store(g, std::memory_order_relaxed);
  return home;
}

void rx_cache_home_free(rx_cache_home* home) {
  if (home == nullptr) return;
  free(home->first[0]);
  const uint32_t seq = static_cast<uint32_t>(home->word.load(std::memory_order_acquire) >> 32);
  gen_free(home->gens[seq & 1].load(std::memory_order_acquire));
  rx_cache_gen* retired = home->retired.load(std::memory_order_acquire);
  if (retired != nullptr) gen_free(retired);
  for (int32_t i = 0; i < home->nodes; ++i) {
    rx_compact_nfa* r = home->reversed[i].load(std::memory_order_acquire);
    if (r != nullptr) {
      rx_compact_nfa_free(r);
      free(r);
    }
  }
  free(home->reversed);
  free(home->widths);
  free(home->automata);
  void* members = home->members.load(std::memory_order_acquire);
  if (members != nullptr && home->free_members != nullptr) home->free_members(members);
  delete home;
}

bool rx_cache_enter_private(rx_cache_use* use) {
  use->own = gen_new(nullptr, use->home->count, 7);
  use->gen = use->own;
  return use->own != nullptr;
}

void rx_cache_leave_all(rx_cache_use* use) {
  for (int i = 0; i < use->held_count; ++i) gen_release(use->home, use->held[i], use->held_seq[i]);
  use->held_count = 0;
  if (use->own != nullptr) gen_free(use->own);
  use->own = nullptr;
  free(use->scratch);
  free(use->set_bits);
  free(use->saved);
  use->scratch = nullptr;
  use->set_bits = nullptr;
  use->saved = nullptr;
}

rx_dfa* rx_cache_dfa_new(rx_cache_use* use, int32_t index, const rx_compact_nfa* cnfa,
                         uint8_t kind) {
  rx_cache_gen* g = use->gen;
  if (index < 0 || index >= g->count || cnfa->state_count <= 0 || cnfa->colour_count <= 0) {
    return nullptr;
  }
  if (g->home == nullptr) return dfa_in(use, g, index, cnfa, kind);
  const rx_home_guard guard(g->home);
  return dfa_in(use, g, index, cnfa, kind);
}

uint32_t* rx_cache_scratch(rx_cache_use* use, size_t n) {
  if (use->scratch_size < n) {
    const size_t size = n < 64 ? 64 : n;
    uint32_t* p = static_cast<uint32_t*>(realloc(use->scratch, size * sizeof(uint32_t)));
    if (p == nullptr) return nullptr;
    use->scratch = p;
    use->scratch_size = size;
  }
  return use->scratch;
}

uint32_t* rx_cache_set_bits(rx_cache_use* use, size_t n) {
  if (use->set_bits_size < n) {
    free(use->set_bits);
    use->set_bits = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
    use->set_bits_size = use->set_bits != nullptr ? n : 0;
  }
  return use->set_bits;
}

rx_step rx_cache_add(rx_cache_use* use, const rx_dstate** from, int32_t k, const uint32_t* key,
                     uint32_t len, uint8_t flags, bool cache) {
  rx_lock_if_shared guard((*from)->dfa);
  if (cache) {
    const rx_step v = rx_next(*from, k);
    if (v != RX_STEP_UNKNOWN) return v;
  }
  rx_dstate* t = find_or_add(use, from, key, len, flags, cache ? block_need(*from, k) : 0);
  if (t == nullptr) return RX_STEP_UNKNOWN;
  const rx_step v = rx_step_of(t);
  // t is in the automaton of *from, which may have moved there. Left
  // uncached when memory runs out: it is worked out again next time.
  if (cache) store_next(*from, k, v);
  return v;
}

void rx_cache_set_dead(const rx_dstate* from, int32_t k) {
  // Dead is dead whoever writes it: no lock needed in a row, or in a block
  // that is there.
  if (block_need(from, k) == 0) {
    store_next(from, k, RX_STEP_DEAD);
    return;
  }
  rx_lock_if_shared guard(from->dfa);
  if (block_need(from, k) == 0 || has_bytes(from->dfa, kBlockBytes)) {
    store_next(from, k, RX_STEP_DEAD);
  }
}

rx_step rx_cache_closure(const rx_dstate* s, uint32_t mask) {
  for (const rx_closure* c = s->closures.load(std::memory_order_acquire); c != nullptr;
       c = c->next) {
    if (c->mask == mask) return c->target;
  }
  return RX_STEP_UNKNOWN;
}

rx_step rx_cache_add_closure(rx_cache_use* use, const rx_dstate** s, uint32_t mask,
                             const uint32_t* key, uint32_t len, uint8_t flags) {
  rx_lock_if_shared guard((*s)->dfa);
  const rx_step known = rx_cache_closure(*s, mask);
  if (known != RX_STEP_UNKNOWN) return known;
  rx_dstate* t = find_or_add(use, s, key, len, flags, 0);
  if (t == nullptr) return RX_STEP_UNKNOWN;
  const rx_step v = rx_step_of(t);
  if ((*s)->constraint_count <= kMaxCachedConstraints && (*s)->dfa == t->dfa) {
    rx_closure* c = static_cast<rx_closure*>(dfa_alloc(t->dfa, sizeof(rx_closure)));
    if (c != nullptr) {
      rx_dstate* owner = const_cast<rx_dstate*>(*s);
      c->mask = mask;
      c->target = v;
      c->next = owner->closures.load(std::memory_order_relaxed);
      owner->closures.store(c, std::memory_order_release);
    }
  }
  return v;
}

void rx_cache_set_exits(const rx_dstate* s, uint8_t count, const uint32_t* values) {
  rx_lock_if_shared guard(s->dfa);
  rx_dstate* w = const_cast<rx_dstate*>(s);
  if (w->exits.load(std::memory_order_relaxed) != RX_EXITS_UNKNOWN) return;
  if (count != RX_EXITS_NONE) {
    const int values_count = rx_exit_count(count) + rx_exit_seconds(count);
    for (int i = 0; i < values_count; ++i) w->exit_values[i] = values[i];
  }
  w->exits.store(count, std::memory_order_release);
}

void* rx_cache_members(rx_cache_use* use, void* (*make)(const void* arg), const void* arg,
                       void (*free_fn)(void*)) {
  rx_cache_home* home = use->home;
  void* m = home->members.load(std::memory_order_acquire);
  if (m != nullptr) return m;
  const rx_home_guard guard(home);
  m = home->members.load(std::memory_order_relaxed);
  if (m != nullptr) return m;
  m = make(arg);
  if (m != nullptr) {
    home->free_members = free_fn;
    home->members.store(m, std::memory_order_release);
  }
  return m;
}

bool rx_compact_reverse(const rx_compact_nfa* f, rx_compact_nfa* r) {
  if (f->flags & 0x1) return false;
  const int32_t n = f->state_count;
  size_t arcs = 0;
  int32_t* in = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
  if (in == nullptr) return false;
  for (int32_t s = 0; s < n; ++s) {
    for (const rx_compact_arc* a = f->states[s] + 1; a->colour >= 0; ++a) {
      ++in[a->target];
      ++arcs;
    }
  }
  rx_compact_arc** states =
      static_cast<rx_compact_arc**>(malloc(static_cast<size_t>(n) * sizeof(rx_compact_arc*)));
  rx_compact_arc* list = static_cast<rx_compact_arc*>(
      malloc((arcs + 2 * static_cast<size_t>(n)) * sizeof(rx_compact_arc)));
  if (states == nullptr || list == nullptr) {
    free(in);
    free(states);
    free(list);
    return false;
  }
  // Each state's list: a header, its reversed arcs, a terminator.
  rx_compact_arc* p = list;
  for (int32_t s = 0; s < n; ++s) {
    states[s] = p;
    p->colour = 0;
    p->target = in[s];
    p += 1 + in[s];
    p->colour = RX_NO_COLOUR;
    p->target = 0;
    ++p;
    in[s] = 0;  // now the number filled
  }
  for (int32_t s = 0; s < n; ++s) {
    for (const rx_compact_arc* a = f->states[s] + 1; a->colour >= 0; ++a) {
      rx_compact_arc* to = states[a->target] + 1 + in[a->target]++;
      to->colour = a->colour;
      to->target = s;
    }
  }
  // The lists of several sources interleave their colours.
  for (int32_t s = 0; s < n; ++s) rx_compact_sort_arcs(states[s] + 1, states[s] + 1 + in[s]);
  free(in);
  r->state_count = n;
  r->colour_count = f->colour_count;
  r->flags = 0;
  r->pre = f->post;
  r->post = f->pre;
  for (int i = 0; i < 2; ++i) {
    r->bos[i] = f->bos[i];
    r->eos[i] = f->eos[i];
  }
  r->states = states;
  r->arcs = list;
  return true;
}

const rx_compact_nfa* rx_cache_reversed(rx_cache_use* use, int32_t number,
                                        const rx_compact_nfa* cnfa) {
  rx_cache_home* home = use->home;
  if (number <= 0 || number >= home->nodes) return nullptr;
  std::atomic<rx_compact_nfa*>& slot = home->reversed[number];
  rx_compact_nfa* r = slot.load(std::memory_order_acquire);
  if (r != nullptr) return r;
  const rx_home_guard guard(home);
  r = slot.load(std::memory_order_relaxed);
  if (r != nullptr) return r;
  r = static_cast<rx_compact_nfa*>(calloc(1, sizeof(rx_compact_nfa)));
  if (r == nullptr) return nullptr;
  if (!rx_compact_reverse(cnfa, r)) {
    free(r);
    return nullptr;
  }
  slot.store(r, std::memory_order_release);
  return r;
}

const rx_compact_nfa* rx_cache_node_nfa_new(rx_cache_use* use, const rx_program* prog,
                                            const rx_tree_node* node) {
  std::atomic<const rx_compact_nfa*>& slot = use->home->automata[node->number];
  const rx_home_guard guard(use->home);
  const rx_compact_nfa* c = slot.load(std::memory_order_relaxed);
  if (c != nullptr) return c;
  // The program's tree is read-only but for this: a node's automaton is
  // filled in once, under the lock, before it is published.
  rx_tree_node* n = const_cast<rx_tree_node*>(node);
  if (n->cnfa.state_count == 0 && n->begin != nullptr && !rx_node_source_build(prog->source, n)) {
    return nullptr;
  }
  slot.store(&n->cnfa, std::memory_order_release);
  return &n->cnfa;
}

int32_t rx_cache_width(rx_cache_use* use, int32_t number, const rx_compact_nfa* cnfa) {
  rx_cache_home* home = use->home;
  if (number <= 0 || number >= home->nodes) return -1;
  std::atomic<int32_t>& slot = home->widths[number];
  int32_t w = slot.load(std::memory_order_relaxed);
  if (w != RX_WIDTH_UNKNOWN) return w;
  // Every call that gets here works out the same value.
  w = rx_compact_width(cnfa);
  slot.store(w, std::memory_order_relaxed);
  return w;
}

// ---------------------------------------------------------------------------
// Successor sets.
// ---------------------------------------------------------------------------

uint32_t rx_key_from_bits(const uint32_t* bits, int32_t words, uint32_t* out) {
  if (words > RX_LIST_KEYS_AFTER) {
    int64_t members = 0;
    for (int32_t wi = 0; wi < words && members < words; ++wi) {
      members += __builtin_popcount(bits[wi]);
    }
    if (members < words) {
      uint32_t n = 0;
      rx_key_for_each(bits, static_cast<uint32_t>(words), words,
                      [&](int32_t s) { out[n++] = static_cast<uint32_t>(s); });
      return n;
    }
  }
  memcpy(out, bits, static_cast<size_t>(words) * sizeof(uint32_t));
  return static_cast<uint32_t>(words);
}

void rx_key_to_bits(const uint32_t* key, uint32_t len, int32_t words, uint32_t* bits) {
  if (!rx_key_is_list(len, words)) {
    memcpy(bits, key, static_cast<size_t>(words) * sizeof(uint32_t));
    return;
  }
  memset(bits, 0, static_cast<size_t>(words) * sizeof(uint32_t));
  for (uint32_t i = 0; i < len; ++i) bits[key[i] / 32] |= 1u << (key[i] % 32);
}

uint8_t rx_set_flags(const rx_compact_nfa* cnfa, const uint32_t* key, uint32_t len, int32_t words) {
  bool all_np = true;
  bool any = false;
  bool post = false;
  rx_key_for_each(key, len, words, [&](int32_t s) {
    any = true;
    if (cnfa->states[s][0].colour != 1) all_np = false;
    if (s == cnfa->post) post = true;
  });
  uint8_t flags = 0;
  if (post) flags |= RX_SS_POST;
  if (any && all_np) flags |= RX_SS_NO_PROGRESS;
  return flags;
}

uint32_t rx_set_step(const rx_compact_nfa* cnfa, const uint32_t* from, uint32_t len, int32_t words,
                     int32_t k, uint32_t* bits, uint32_t* touched, uint32_t* out, uint8_t* flags,
                     int64_t* work) {
  uint32_t ntouched = 0;
  int64_t members = 0;
  bool all_np = true;
  int64_t looked = len;
  rx_key_for_each(from, len, words, [&](int32_t s) {
    ++looked;
    for (const rx_compact_arc* a = rx_compact_arcs_from(cnfa, s, k, &looked); a->colour == k; ++a) {
      ++looked;
      const int32_t t = a->target;
      const uint32_t w = static_cast<uint32_t>(t) / 32;
      const uint32_t bit = 1u << (t % 32);
      if (bits[w] & bit) continue;
      if (bits[w] == 0) touched[ntouched++] = w;
      bits[w] |= bit;
      ++members;
      if (cnfa->states[t][0].colour != 1) all_np = false;
    }
  });
  *work += looked + ntouched;
  *flags = 0;
  if (members == 0) return 0;
  if ((bits[cnfa->post / 32] >> (cnfa->post % 32)) & 1) *flags |= RX_SS_POST;
  if (all_np) *flags |= RX_SS_NO_PROGRESS;
  if (words > RX_LIST_KEYS_AFTER && members < words) {
    std::sort(touched, touched + ntouched);
    uint32_t n = 0;
    for (uint32_t i = 0; i < ntouched; ++i) {
      const uint32_t w = touched[i];
      for (uint32_t b = bits[w]; b != 0; b &= b - 1) out[n++] = w * 32 + __builtin_ctz(b);
      bits[w] = 0;
    }
    return n;
  }
  memcpy(out, bits, static_cast<size_t>(words) * sizeof(uint32_t));
  for (uint32_t i = 0; i < ntouched; ++i) bits[touched[i]] = 0;
  return static_cast<uint32_t>(words);
}

int rx_set_constraints(const rx_compact_nfa* cnfa, const uint32_t* key, uint32_t len, int32_t words,
                       int32_t* out, int max, int64_t* work) {
  // The states the closure may reach whatever the outcomes.
  uint32_t* reach = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (reach == nullptr) return max + 1;
  rx_key_to_bits(key, len, words, reach);
  int count = 0;
  for (bool more = true; more;) {
    more = false;
    for (int32_t s = 0; s < cnfa->state_count; ++s) {
      if (!((reach[s / 32] >> (s % 32)) & 1)) continue;
      ++*work;
      for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0; ++a) {
        if (a->colour < cnfa->colour_count) continue;
        const int32_t entry = a->colour - cnfa->colour_count;
        bool known = false;
        for (int i = 0; i < count && i < max && !known; ++i) known = out[i] == entry;
        if (!known) {
          if (count < max) out[count] = entry;
          ++count;
        }
        const int32_t t = a->target;
        if (!((reach[t / 32] >> (t % 32)) & 1)) {
          reach[t / 32] |= 1u << (t % 32);
          more = true;
        }
      }
    }
  }
  free(reach);
  return count;
}

uint8_t rx_set_close(const rx_compact_nfa* cnfa, uint32_t* set, int32_t words,
                     bool (*holds)(void* arg, int32_t entry), void* arg, int64_t* work) {
  for (bool more = true; more;) {
    more = false;
    for (int32_t s = 0; s < cnfa->state_count; ++s) {
      if (!((set[s / 32] >> (s % 32)) & 1)) continue;
      ++*work;
      for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0; ++a) {
        if (a->colour < cnfa->colour_count) continue;
        const int32_t t = a->target;
        const uint32_t bit = 1u << (t % 32);
        if (set[t / 32] & bit) continue;
        if (!holds(arg, a->colour - cnfa->colour_count)) continue;
        set[t / 32] |= bit;
        more = true;
      }
    }
  }
  return rx_set_flags(cnfa, set, static_cast<uint32_t>(words), words);
}

uint32_t rx_marked_step(const rx_compact_nfa* cnfa, bool shortest, const uint32_t* key,
                        uint32_t len, int32_t k, int32_t words, uint32_t* out, uint32_t* seen,
                        uint32_t* set, int64_t* work) {
  for (int32_t i = 0; i < words; ++i) seen[i] = 0;
  uint32_t matched = key[0] & RX_MARK_MATCHED;
  uint32_t post = 0;
  uint32_t n = 1;
  int64_t touched = len;
  // Steps the states of key[i..] up to the set's end into `set`, minus what
  // an earlier set holds; then writes it out.
  auto emit = [&](bool* has_post) {
    bool any = false;
    *has_post = false;
    const uint32_t at = n;
    for (int32_t wi = 0; wi < words; ++wi) {
      uint32_t bits = set[wi] & ~seen[wi];
      seen[wi] |= bits;
      for (; bits != 0; bits &= bits - 1) {
        const uint32_t t = static_cast<uint32_t>(wi * 32 + __builtin_ctz(bits));
        out[n++] = t;
        any = true;
        if (static_cast<int32_t>(t) == cnfa->post) *has_post = true;
      }
    }
    touched += words;
    if (any) {
      out[n++] = RX_MARK_END;
    } else {
      n = at;
    }
    return any;
  };
  uint32_t i = 1;
  while (i < len) {
    for (int32_t wi = 0; wi < words; ++wi) set[wi] = 0;
    for (; key[i] != RX_MARK_END; ++i) {
      const int32_t s = static_cast<int32_t>(key[i]);
      for (const rx_compact_arc* a = rx_compact_arcs_from(cnfa, s, k, &touched); a->colour == k;
           ++a) {
        ++touched;
        set[a->target / 32] |= 1u << (a->target % 32);
      }
    }
    ++i;
    const uint32_t at = n;
    bool has_post;
    if (!emit(&has_post) || !has_post) continue;
    // The earliest set with a match: later begins no longer count.
    matched = RX_MARK_MATCHED;
    post = RX_MARK_POST;
    // Shortest: this begin has its match; only earlier ones may still end.
    if (shortest) n = at;
    break;
  }
  if (!matched) {
    // A match may begin after this character.
    for (int32_t wi = 0; wi < words; ++wi) set[wi] = 0;
    for (const rx_compact_arc* a = rx_compact_arcs_from(cnfa, cnfa->pre, k, &touched);
         a->colour == k; ++a) {
      ++touched;
      set[a->target / 32] |= 1u << (a->target % 32);
    }
    bool has_post;
    emit(&has_post);
  }
  *work += touched;
  out[0] = matched | post;
  // Nothing left to run; a match that ends here is still reported by the
  // set this step enters.
  if (n == 1 && matched && !post) return 0;
  return n;
}

}  // namespace Kelu
