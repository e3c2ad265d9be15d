// Lazily built DFAs over compact automata: the cache of state sets and
// transitions, the longest and shortest scans, the skip over runs that keep
// a set, and lookahead tests. Included only by rx_exec.cpp.
#ifndef KELU_REGEX_INTERNAL_RX_DFA_H_
#define KELU_REGEX_INTERNAL_RX_DFA_H_

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "regex/internal/rx_exec_state.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// DFA cache.
// ---------------------------------------------------------------------------

size_t align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

template <class Char>
rx_dfa* dfa_create(rx_exec_state<Char>* es, const rx_compact_nfa* cnfa, rx_small_area* area) {
  if (cnfa->state_count <= 0 || cnfa->colour_count <= 0) {
    record(es, RX_INTERNAL);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(cnfa->state_count);
  const size_t colours = static_cast<size_t>(cnfa->colour_count);
  const size_t words = (n + 31) / 32;
  size_t slots = 2 * n;
  if ((es->eflags & RX_SMALL_CACHE) && slots > 7) slots = 7;
  const size_t per_slot = colours * 4 + words * 4 + 4 + 1 + 1 + kMaxExits * 2;
  if (slots * per_slot > kDfaMaxBytes) slots = kDfaMaxBytes / per_slot;
  if (slots < 4) slots = 4;
  const size_t head = align8(sizeof(rx_dfa));
  const size_t out_bytes = align8(slots * colours * 4);
  const size_t vec_bytes = align8((slots + 1) * words * 4);
  const size_t hash_bytes = align8(slots * 4);
  const size_t flag_bytes = align8(slots * 2);
  const size_t total = head + out_bytes + vec_bytes + hash_bytes + flag_bytes + slots * kMaxExits * 2;
  unsigned char* base;
  void* block = nullptr;
  if (area != nullptr && total <= sizeof(area->bytes)) {
    base = area->bytes;
  } else {
    block = malloc(total);
    if (block == nullptr) {
      record(es, RX_ESPACE);
      return nullptr;
    }
    base = static_cast<unsigned char*>(block);
  }
  rx_dfa* d = reinterpret_cast<rx_dfa*>(base);
  d->cache_size = static_cast<int32_t>(slots);
  d->used = 0;
  d->nstates = static_cast<int32_t>(n);
  d->colours = static_cast<int32_t>(colours);
  d->words = static_cast<int32_t>(words);
  d->out = reinterpret_cast<int32_t*>(base + head);
  d->vecs = reinterpret_cast<uint32_t*>(base + head + out_bytes);
  d->hashes = reinterpret_cast<uint32_t*>(base + head + out_bytes + vec_bytes);
  d->flags = base + head + out_bytes + vec_bytes + hash_bytes;
  d->exits = d->flags + slots;
  d->exit_values = reinterpret_cast<uint16_t*>(base + head + out_bytes + vec_bytes + hash_bytes + flag_bytes);
  d->search_row = -1;
  d->cnfa = cnfa;
  d->block = block;
  return d;
}

void dfa_destroy(rx_dfa* d) {
  if (d != nullptr) free(d->block);
}

inline uint32_t* vec(rx_dfa* d, int32_t slot) {
  return d->vecs + static_cast<size_t>(slot) * d->words;
}

// A cached transition: the target's row (slot x colours) times 4, plus
// bit 0 when the target holds post and bit 1 when it is a no-progress set,
// so that a scan steps with one load per character; kUnknown and kDead are
// negative.
const int32_t kEncPost = 1;
const int32_t kEncNoProgress = 2;

inline int32_t encode(const rx_dfa* d, int32_t slot) {
  return ((slot * d->colours) << 2) | ((d->flags[slot] & RX_SS_POST) ? kEncPost : 0) |
         ((d->flags[slot] & RX_SS_NO_PROGRESS) ? kEncNoProgress : 0);
}

// State sets are a word or two for most automata: plain loops beat calls.
inline void copy_words(uint32_t* to, const uint32_t* from, int32_t n) {
  for (int32_t i = 0; i < n; ++i) to[i] = from[i];
}

inline bool same_words(const uint32_t* a, const uint32_t* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

void clear_row(rx_dfa* d, int32_t slot) {
  int32_t* row = d->out + static_cast<size_t>(slot) * d->colours;
  for (int32_t i = 0; i < d->colours; ++i) row[i] = kUnknown;
  // The slot is about to hold another set (or has lost its transitions):
  // what was worked out for the old one no longer holds.
  d->exits[slot] = kExitsUnknown;
  if (d->search_row == slot * d->colours) d->search_row = -1;
}

// A fresh slot. A full cache is emptied but for the starting set (slot 0)
// and the set *keep, which moves to slot 1.
int32_t take_slot(rx_dfa* d, int32_t* keep) {
  if (d->used == d->cache_size) {
    clear_row(d, 0);
    d->used = 1;
    if (keep != nullptr && *keep > 0) {
      if (*keep != 1) {
        copy_words(vec(d, 1), vec(d, *keep), d->words);
        d->hashes[1] = d->hashes[*keep];
        d->flags[1] = d->flags[*keep];
      }
      clear_row(d, 1);
      *keep = 1;
      d->used = 2;
    }
  }
  const int32_t slot = d->used++;
  clear_row(d, slot);
  d->flags[slot] = 0;
  return slot;
}

int32_t start_set(rx_dfa* d) {
  if (d->used > 0) return 0;
  const int32_t slot = take_slot(d, nullptr);
  uint32_t* v = vec(d, slot);
  for (int32_t i = 0; i < d->words; ++i) v[i] = 0;
  const int32_t pre = d->cnfa->pre;
  v[pre / 32] |= 1u << (pre % 32);
  uint32_t h = 0;
  for (int32_t i = 0; i < d->words; ++i) h ^= v[i];
  d->hashes[slot] = h;
  d->flags[slot] = RX_SS_START | RX_SS_NO_PROGRESS;
  return slot;
}

template <class Char>
bool lookahead_holds(rx_exec_state<Char>* es, int32_t index, int64_t p);

// The successor of set *from on colour k, entered at position p (the
// position matters only to lookahead constraints).
template <class Char>
int32_t transition(rx_exec_state<Char>* es, rx_dfa* d, int32_t* from, int32_t k, int64_t p) {
  const int32_t* cached = d->out + static_cast<size_t>(*from) * d->colours + k;
  if (*cached != kUnknown) return *cached < 0 ? kDead : (*cached >> 2) / d->colours;
  const rx_compact_nfa* cnfa = d->cnfa;
  const int32_t words = d->words;
  uint32_t* w = vec(d, d->cache_size);
  for (int32_t i = 0; i < words; ++i) w[i] = 0;
  const uint32_t* sv = vec(d, *from);
  bool added = false;
  bool post = false;
  bool all_np = true;
  for (int32_t wi = 0; wi < words; ++wi) {
    for (uint32_t bits = sv[wi]; bits != 0; bits &= bits - 1) {
      const int32_t s = wi * 32 + __builtin_ctz(bits);
      for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0 && a->colour <= k; ++a) {
        if (a->colour != k) continue;
        const int32_t t = a->target;
        const uint32_t bit = 1u << (t % 32);
        if (w[t / 32] & bit) continue;
        w[t / 32] |= bit;
        added = true;
        if (t == cnfa->post) post = true;
        if (cnfa->states[t][0].colour != 1) all_np = false;
      }
    }
  }
  bool constraint = false;
  if (added && (cnfa->flags & 0x1)) {
    for (bool more = true; more && es->error == 0;) {
      more = false;
      for (int32_t s = 0; s < d->nstates; ++s) {
        if (!(w[s / 32] & (1u << (s % 32)))) continue;
        for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0; ++a) {
          if (a->colour < d->colours) continue;
          constraint = true;
          const int32_t t = a->target;
          const uint32_t bit = 1u << (t % 32);
          if (w[t / 32] & bit) continue;
          if (!lookahead_holds(es, a->colour - d->colours, p)) continue;
          w[t / 32] |= bit;
          more = true;
          if (t == cnfa->post) post = true;
          if (cnfa->states[t][0].colour != 1) all_np = false;
        }
      }
    }
  }
  if (!added) {
    d->out[static_cast<size_t>(*from) * d->colours + k] = kDead;
    return kDead;
  }
  uint32_t h = 0;
  for (int32_t i = 0; i < words; ++i) h ^= w[i];
  int32_t found = -1;
  for (int32_t i = 0; i < d->used; ++i) {
    if (d->hashes[i] == h && same_words(vec(d, i), w, words)) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    found = take_slot(d, from);
    copy_words(vec(d, found), w, words);
    d->hashes[found] = h;
    d->flags[found] = static_cast<uint8_t>((post ? RX_SS_POST : 0) |
                                           (all_np ? RX_SS_NO_PROGRESS : 0));
  }
  if (!constraint) d->out[static_cast<size_t>(*from) * d->colours + k] = encode(d, found);
  return found;
}

// ---------------------------------------------------------------------------
// Scans.
// ---------------------------------------------------------------------------

template <class Char>
rx_colour context_colour(const rx_exec_state<Char>* es, const rx_dfa* d, int64_t b) {
  if (b == 0) return d->cnfa->bos[(es->eflags & RX_NOTBOL) ? 0 : 1];
  return rx_colour_of(es->cmap, es->subject[b - 1]);
}

template <class Char>
rx_colour end_colour(const rx_exec_state<Char>* es, const rx_dfa* d) {
  return d->cnfa->eos[(es->eflags & RX_NOTEOL) ? 0 : 1];
}

template <class Char>
bool over_budget(rx_exec_state<Char>* es, int64_t chars) {
  es->work += chars + 1;
  if (es->work <= es->budget) return false;
  record(es, RX_ESPACE);
  return true;
}

// ---------------------------------------------------------------------------
// Skipping runs that keep a set.
// ---------------------------------------------------------------------------

inline void add_member(rx_colour_members* m, uint32_t value, uint32_t how_many) {
  for (uint32_t i = 0; i < how_many && m->count <= kMaxExits; ++i) {
    if (m->count < kMaxExits) m->values[m->count] = static_cast<uint16_t>(value + i);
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
// 256 members (their values are never needed: past kMaxExits a colour
// cannot be searched for), and so does every colour found outside the first
// plane (the exits searched for are values of that plane). Gives up past
// kMaxSkipBlocks blocks read.
bool summarise(const rx_colour_map<wchar_t>* cm, rx_colour_members* m, int32_t size, int32_t* top) {
  const rx_colour* uniform[kMaxSkipBlocks];
  int uniform_count = 0;
  int reads = 0;
  const auto many = [&](rx_colour co) {
    if (co > *top) *top = co;
    add_member(&m[co], 0, kMaxExits + 1);
  };
  if (cm->beyond < 0 || cm->beyond >= size) return false;
  many(cm->beyond);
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

// Works out which characters leave the set in slot (exactly: the successor
// of the set on every other character is the set itself) and records them.
// Automata with lookahead constraints are left alone: their successors
// depend on the position.
template <class Char>
uint8_t find_exits(rx_exec_state<Char>* es, rx_dfa* d, int32_t slot) {
  uint8_t& result = d->exits[slot];
  result = kExitsNone;
  const rx_compact_nfa* cnfa = d->cnfa;
  const int32_t colours = d->colours;
  const int32_t words = d->words;
  if ((cnfa->flags & 0x1) || colours > kMaxSkipColours || words > kMaxSkipWords) return result;
  if (es->members == nullptr && es->members_size == 0) {
    const int32_t size = static_cast<int32_t>(es->cmap->highest) + 1;
    es->members_size = -1;
    if (size > 0 && size <= kMaxSkipColours) {
      es->members = static_cast<rx_colour_members*>(calloc(size, sizeof(rx_colour_members)));
      es->members_top = 0;
      if (es->members != nullptr && summarise(es->cmap, es->members, size, &es->members_top)) {
        es->members_size = size;
      }
    }
  }
  if (es->members_size <= 0 || es->members_top >= colours) return result;
  const size_t need = static_cast<size_t>(colours) * words;
  if (es->exit_work_size < need) {
    free(es->exit_work);
    es->exit_work = static_cast<uint32_t*>(malloc(need * sizeof(uint32_t)));
    es->exit_work_size = es->exit_work != nullptr ? need : 0;
    if (es->exit_work == nullptr) return result;
  }
  // The successors on every colour in one pass over the set's arcs.
  uint32_t* w = es->exit_work;
  for (size_t i = 0; i < need; ++i) w[i] = 0;
  const uint32_t* sv = vec(d, slot);
  for (int32_t wi = 0; wi < words; ++wi) {
    for (uint32_t bits = sv[wi]; bits != 0; bits &= bits - 1) {
      const int32_t s = wi * 32 + __builtin_ctz(bits);
      for (const rx_compact_arc* a = cnfa->states[s] + 1; a->colour >= 0; ++a) {
        if (a->colour >= colours) return result;
        const int32_t t = a->target;
        w[static_cast<size_t>(a->colour) * words + t / 32] |= 1u << (t % 32);
      }
    }
  }
  uint16_t* values = d->exit_values + static_cast<size_t>(slot) * kMaxExits;
  int count = 0;
  const int32_t known = es->members_size < colours ? es->members_size : colours;
  for (int32_t k = 0; k < known; ++k) {
    const rx_colour_members& m = es->members[k];
    if (m.count == 0 || same_words(w + static_cast<size_t>(k) * words, sv, words)) continue;
    if (count + m.count > kMaxExits) return result;
    for (int i = 0; i < m.count; ++i) values[count++] = m.values[i];
  }
  result = static_cast<uint8_t>(count);
  return result;
}

inline bool is_exit(uint32_t c, const uint16_t* v, uint8_t n) {
  for (uint8_t i = 0; i < n; ++i) {
    if (c == v[i]) return true;
  }
  return false;
}

// First position in [p, end) holding one of the n values, or end.
int64_t find_exit(const char* s, int64_t p, int64_t end, const uint16_t* v, uint8_t n) {
  if (n == 0) return end;
  if (n == 1) {
    const void* f = memchr(s + p, v[0], static_cast<size_t>(end - p));
    return f == nullptr ? end : static_cast<const char*>(f) - s;
  }
#if defined(__SSE2__)
  __m128i want[kMaxExits];
  for (uint8_t i = 0; i < n; ++i) want[i] = _mm_set1_epi8(static_cast<char>(v[i]));
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i hit = _mm_cmpeq_epi8(x, want[0]);
    for (uint8_t i = 1; i < n; ++i) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, want[i]));
    const int bits = _mm_movemask_epi8(hit);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  for (; p < end; ++p) {
    if (is_exit(static_cast<unsigned char>(s[p]), v, n)) return p;
  }
  return end;
}

int64_t find_exit(const wchar_t* s, int64_t p, int64_t end, const uint16_t* v, uint8_t n) {
  if (n == 0) return end;
#if defined(__SSE2__)
  static_assert(sizeof(wchar_t) == 4, "wide characters of four bytes");
  __m128i want[kMaxExits];
  for (uint8_t i = 0; i < n; ++i) want[i] = _mm_set1_epi32(v[i]);
  for (; end - p >= 8; p += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 4));
    __m128i hx = _mm_cmpeq_epi32(x, want[0]);
    __m128i hy = _mm_cmpeq_epi32(y, want[0]);
    for (uint8_t i = 1; i < n; ++i) {
      hx = _mm_or_si128(hx, _mm_cmpeq_epi32(x, want[i]));
      hy = _mm_or_si128(hy, _mm_cmpeq_epi32(y, want[i]));
    }
    const int bits = _mm_movemask_ps(_mm_castsi128_ps(hx)) |
                     (_mm_movemask_ps(_mm_castsi128_ps(hy)) << 4);
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  for (; p < end; ++p) {
    if (is_exit(static_cast<uint32_t>(s[p]), v, n)) return p;
  }
  return end;
}

// The rest of a long run: a search for the characters that leave the set
// where they are known, else step by step.
template <class Char>
__attribute__((noinline)) int64_t skip_far(rx_exec_state<Char>* es, rx_dfa* d, int32_t row,
                                           int32_t step, int64_t p, int64_t end) {
  const int32_t slot = row / d->colours;
  uint8_t n = d->exits[slot];
  if (n == kExitsUnknown) n = find_exits(es, d, slot);
  if (n != kExitsNone) {
    d->search_row = row;
    d->search_count = n;
    d->search_values = d->exit_values + static_cast<size_t>(slot) * kMaxExits;
    return find_exit(es->subject, p, end, d->search_values, n);
  }
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const int32_t* out = d->out;
  while (p < end && out[row + rx_colour_of(cmap, s[p])] == step) ++p;
  return p;
}

// The end of the run from p (before end) of characters whose step from row
// is step, the row's own: a short run step by step (the loads do not wait
// for each other); a long one by a search for the characters that leave.
template <class Char>
inline int64_t skip_run(rx_exec_state<Char>* es, rx_dfa* d, int32_t row, int32_t step,
                        int64_t p, int64_t end) {
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const int32_t* out = d->out;
  if (row == d->search_row) {
    return find_exit(s, p, end, d->search_values, d->search_count);
  }
  const int64_t near = end - p > kSkipRun ? p + kSkipRun : end;
  while (p < near && out[row + rx_colour_of(cmap, s[p])] == step) ++p;
  if (p < near || p == end) return p;
  return skip_far(es, d, row, step, p, end);
}

// End of the longest match from b ending at or before e, or kNone.
template <class Char>
int64_t scan_longest(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t e, bool* reached) {
  if (reached != nullptr) *reached = false;
  if (es->error != 0 || d == nullptr) return kNone;
  const int64_t real = e == es->n ? e : e + 1;
  int32_t cur = start_set(d);
  cur = transition(es, d, &cur, context_colour(es, d, b), b);
  if (cur < 0) return kNone;
  int64_t last = (d->flags[cur] & RX_SS_POST) ? b : kNone;
  int64_t p = b;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const int32_t colours = d->colours;
  const int32_t* out = d->out;
  int32_t row = cur * colours;
  while (p < real) {
    const rx_colour k = rx_colour_of(cmap, s[p]);
    int32_t step = out[row + k];
    if (step < 0) {
      if (step == kDead) break;
      int32_t from = row / colours;
      const int32_t next = transition(es, d, &from, k, p + 1);
      if (next < 0) break;
      step = encode(d, next);
    }
    ++p;
    const int32_t next_row = step >> 2;
    if (next_row == row) {
      // A set that stays itself: skip the run of characters that keep it
      // there (each step's load no longer waits for the one before).
      p = skip_run(es, d, row, step, p, real);
    }
    row = next_row;
    if (step & kEncPost) last = p;
  }
  cur = row / colours;
  if (over_budget(es, p - b) || es->error != 0) return kNone;
  if (p == es->n && e == es->n) {
    if (reached != nullptr) *reached = true;
    const int32_t fin = transition(es, d, &cur, end_colour(es, d), p);
    if (fin >= 0 && (d->flags[fin] & RX_SS_POST)) return es->n;
  }
  if (last == kNone || last - 1 < b) return kNone;
  return last - 1;
}

// End of the shortest match from b ending between m and x, or kNone.
template <class Char>
int64_t scan_shortest(rx_exec_state<Char>* es, rx_dfa* d, int64_t b, int64_t m, int64_t x,
                      int64_t* cold, bool* reached) {
  if (reached != nullptr) *reached = false;
  if (es->error != 0 || d == nullptr) return kNone;
  const int64_t real_min = m == es->n ? m : m + 1;
  const int64_t real_max = x == es->n ? x : x + 1;
  int32_t cur = start_set(d);
  cur = transition(es, d, &cur, context_colour(es, d, b), b);
  if (cur < 0) return kNone;
  int64_t last_np = b;
  int64_t p = b;
  const Char* s = es->subject;
  const rx_colour_map<Char>* cmap = es->cmap;
  const int32_t colours = d->colours;
  const int32_t* out = d->out;
  int32_t row = cur * colours;
  while (p < real_max) {
    const rx_colour k = rx_colour_of(cmap, s[p]);
    int32_t step = out[row + k];
    if (step < 0) {
      int32_t from = row / colours;
      const int32_t next = step == kDead ? kDead : transition(es, d, &from, k, p + 1);
      if (next < 0) {
        over_budget(es, p - b);
        return kNone;
      }
      step = encode(d, next);
    }
    ++p;
    const int32_t next_row = step >> 2;
    if (next_row == row && !(step & kEncPost)) {
      p = skip_run(es, d, row, step, p, real_max);
    }
    row = next_row;
    if (step & kEncNoProgress) last_np = p;
    if ((step & kEncPost) && p >= real_min) break;
  }
  cur = row / colours;
  if (over_budget(es, p - b) || es->error != 0) return kNone;
  if (cold != nullptr) *cold = last_np;
  if ((d->flags[cur] & RX_SS_POST) && p > m) return p - 1;
  if (p == es->n && x == es->n) {
    const int32_t fin = transition(es, d, &cur, end_colour(es, d), p);
    if (fin >= 0 && (d->flags[fin] & RX_SS_POST)) return es->n;
    if (reached != nullptr) *reached = true;
  }
  return kNone;
}

template <class Char>
bool lookahead_holds(rx_exec_state<Char>* es, int32_t index, int64_t p) {
  const rx_program* prog = es->prog;
  if (index < 1 || index >= prog->lookahead_count || es->la_dfas == nullptr) {
    record(es, RX_INTERNAL);
    return false;
  }
  uint8_t* memo = es->la_memo[index];
  if (memo == nullptr && static_cast<size_t>(es->n + 1) * prog->lookahead_count <= kMemoMaxBytes) {
    memo = static_cast<uint8_t*>(calloc(static_cast<size_t>(es->n + 1), 1));
    es->la_memo[index] = memo;
  }
  if (memo != nullptr && memo[p] != 0) return memo[p] == 2;
  if (es->la_depth >= kMaxLookaheadDepth) {
    record(es, RX_ESPACE);
    return false;
  }
  const rx_tree_node& entry = prog->lookaheads[index];
  if (es->la_dfas[index] == nullptr) es->la_dfas[index] = dfa_create(es, &entry.cnfa, nullptr);
  if (es->la_dfas[index] == nullptr) return false;
  ++es->la_depth;
  const int64_t end = scan_longest(es, es->la_dfas[index], p, es->n, nullptr);
  --es->la_depth;
  if (es->error != 0) return false;
  const bool holds = entry.group != 0 ? end != kNone : end == kNone;
  if (memo != nullptr) memo[p] = holds ? 2 : 1;
  return holds;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_DFA_H_
