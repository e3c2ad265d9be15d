// rx_exec for both instances (one template, instantiated for char and
// wchar_t): lazily built DFAs over the program's compact automata, kept
// with the program between calls, the search for the leftmost match
// (longest, or shortest where the root prefers it), and the dissection of
// the match into group spans, with back references on a backtracking road.
#include <string.h>

#include "regex/internal/rx_dfa.h"
#include "regex/internal/rx_backref_search.h"
#include "regex/internal/rx_exec_state.h"
#include "regex/regex.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// The simple road.
// ---------------------------------------------------------------------------

// The leftmost match from cold, where no begin before cold has one and some
// begin up to close has: each begin tried in turn while that costs little
// beside the first one's scan, else one pass of the root's marked automaton
// finds where the leftmost match ends and a pass of the reversed one back
// from there where it begins (an automaton with lookahead arcs goes on
// begin by begin, each scan stopping where it meets a failed one). Sets
// *begin and *end, or leaves them kNone; *reaching gets the first begin
// tried whose scan reached the subject's end.
template <class Char>
void find_leftmost(rx_exec_state<Char>* es, int64_t cold, int64_t close, int64_t* begin,
                   int64_t* end, int64_t* reaching) {
  const rx_tree_node* root = es->prog->tree;
  const bool shortest = (root->flags & RX_TF_PREFER_SHORT) != 0;
  // The details want the first begin whose scan reached the subject's end:
  // every scan runs in full.
  const bool linear = !(es->prog->flags & RX_WANT_DETAILS);
  rx_dfa* d = dfa_node(es, root);
  int64_t allowance = -1;
  int64_t spent = 0;
  int64_t b = cold;
  for (; b <= close && d != nullptr; ++b) {
    const int64_t before = es->work + es->cache.work;
    // Only the details want to know whether a scan reached the end; they
    // take no trail.
    bool reached = false;
    const int64_t e =
        scan_root(es, d, b, shortest, kTrailRoot, es->trail != nullptr ? nullptr : &reached);
    if (es->error != 0) return;
    if (reached && *reaching == kNone) *reaching = b;
    if (e != kNone) {
      *begin = b;
      *end = e;
      return;
    }
    const int64_t cost = es->work + es->cache.work - before;
    if (allowance < 0) allowance = 2 * cost + 8 * (close - cold + 1) + 512;
    spent += cost;
    if (linear && spent > allowance) {
      ++b;
      break;
    }
  }
  if (b > close || d == nullptr) return;
  if (root->cnfa.flags & 0x1) {
    // The marked and reversed automata know no lookahead arcs.
    rx_memo memo = {nullptr, 0, 0};
    for (; b <= close && es->error == 0; ++b) {
      const int64_t e = scan_converging(es, d, b, shortest, &memo);
      if (e != kNone) {
        *begin = b;
        *end = e;
        break;
      }
    }
    free(memo.table);
    return;
  }
  rx_dfa* dm = dfa_of(es, RX_AUTO_MARKED, &root->cnfa,
                      shortest ? RX_DFA_MARKED_SHORTEST : RX_DFA_MARKED_LONGEST);
  const int64_t e = es->trail != nullptr
                        ? scan_longest_on<true>(es, dm, b, es->n, nullptr,
                                                &es->trail->tracks[kTrailMarked])
                        : scan_longest(es, dm, b, es->n, nullptr);
  if (e == kNone || es->error != 0) return;
  const int64_t first = scan_reverse(es, dfa_reversed(es, root), e, b);
  if (first == kNone) return;
  *begin = first;
  *end = e;
}

template <class Char>
int search_simple(rx_exec_state<Char>* es) {
  const rx_tree_node* root = es->prog->tree;
  rx_dfa* d = dfa_of(es, RX_AUTO_SEARCH, &es->prog->search, RX_DFA_PLAIN);
  int64_t cold = kNone;
  const int64_t close = scan_shortest(es, d, es->from, es->from, es->n, &cold, nullptr);
  if (es->error != 0) return es->error;
  write_details(es, cold);
  if (close == kNone) return RX_NOMATCH;
  if (es->slot_count == 0) return 0;
  int64_t begin = kNone;
  int64_t end = kNone;
  int64_t reaching = kNone;
  find_leftmost(es, cold < es->from ? es->from : cold, close, &begin, &end, &reaching);
  if (es->error != 0) return es->error;
  // The search automaton and the root's disagree: report it rather than
  // look anywhere else.
  if (begin == kNone) return RX_INTERNAL;
  es->slots[0].start = begin;
  es->slots[0].end = end;
  write_details(es, reaching);
  if (es->slot_count == 1) return 0;
  for (size_t i = 1; i < es->slot_count; ++i) es->slots[i].start = es->slots[i].end = -1;
  return dissect_node(es, root, begin, end);
}

// The caller's trail t, when this call may use it (not under the small
// cache, whose private automata go with the call, nor for the details),
// emptied first when what its entries hold under has changed.
template <class Char>
rx_trail* trail_for(const rx_exec_state<Char>* es, rx_trail* t) {
  if (t == nullptr || (es->eflags & RX_SMALL_CACHE) || (es->prog->flags & RX_WANT_DETAILS)) {
    return nullptr;
  }
  const rx_cache_use& use = es->cache;
  if (use.own != nullptr || use.held_count != 1) return nullptr;
  const void* end = es->subject + es->n;
  const bool not_eol = (es->eflags & RX_NOTEOL) != 0;
  if (t->prog != es->prog || t->text_end != end || t->not_eol != not_eol || t->gen != use.held[0] ||
      t->seq != use.held_seq[0]) {
    t->clear();
    t->prog = es->prog;
    t->text_end = end;
    t->not_eol = not_eol;
    t->gen = use.held[0];
    t->seq = use.held_seq[0];
    t->shift = kTrailShift;
    while (static_cast<size_t>(es->n >> t->shift) >= kMaxTrailEntries) ++t->shift;
  }
  return t;
}

template <class Char>
int exec(const rx_handle* handle, const Char* subject, size_t length, size_t start,
         rx_details* details, size_t slot_count, rx_match* slots, int eflags, rx_trail* trail) {
  if (handle == nullptr || subject == nullptr || start > length) return RX_INVARG;
  if (handle->magic != RX_HANDLE_MAGIC || handle->program == nullptr) return RX_INVARG;
  if (handle->char_size != static_cast<int32_t>(sizeof(Char))) return RX_MIXED;
  const rx_program* prog = handle->program;
  if (prog->magic != RX_PROGRAM_MAGIC) return RX_INVARG;
  if ((prog->flags & RX_WANT_DETAILS) && details == nullptr) return RX_INVARG;
  if (handle->info & RX_INFO_IMPOSSIBLE) return RX_NOMATCH;
  if (prog->tree == nullptr || length > static_cast<size_t>(INT64_MAX / 2)) return RX_INTERNAL;
  if (prog->flags & RX_NOSUB) slot_count = 0;

  rx_exec_state<Char> state;
  rx_exec_state<Char>* es = &state;
  es->prog = prog;
  es->cmap = static_cast<const rx_colour_map<Char>*>(prog->cmap);
  es->eflags = eflags;
  es->details = details;
  es->subject = subject;
  es->n = static_cast<int64_t>(length);
  es->from = static_cast<int64_t>(start);
  es->error = 0;
  es->work = 0;
  const int64_t states = prog->search.state_count;
  es->states_per_char = states < kStatesPerChar ? states : kStatesPerChar;
  // Only the back-reference road gives up for want of work: the simple
  // road's scans take a bounded time per character whatever the pattern,
  // with the automata kept in bounded memory.
  es->budget = (handle->info & RX_INFO_BACKREF) ? work_for(es, es->n) : INT64_MAX;
  es->la_depth = 0;
  es->la_memo = nullptr;
  es->exit_work = nullptr;
  es->exit_work_size = 0;
  es->trail = nullptr;
  if (prog->cache == nullptr) return RX_INTERNAL;
  // A search anchored at the subject's start that begins past it, or cannot
  // step on the first character (most subjects of a pattern such as
  // "^IMG_"), ends here, without the cache; the details want the search's
  // cold start.
  if (length > 0 && !(prog->flags & RX_WANT_DETAILS) &&
      (start > 0 ? rx_cache_anchored(prog->cache)
                 : !rx_cache_may_start(prog->cache, (eflags & RX_NOTBOL) != 0,
                                       rx_colour_of(es->cmap, subject[0])))) {
    return RX_NOMATCH;
  }
  if (!rx_cache_enter(&es->cache, prog->cache, (eflags & RX_SMALL_CACHE) != 0)) {
    rx_cache_leave(&es->cache);
    return RX_ESPACE;
  }
  es->trail = trail_for(es, trail);

  int result = 0;
  rx_match work_inline[20];
  rx_match* work = nullptr;
  if (!(handle->info & RX_INFO_BACKREF)) {
    es->slot_count = slot_count;
    es->slots = slots;
    result = search_simple(es);
  } else {
    const size_t need = prog->group_count + 1;
    work = need <= 20 ? work_inline : static_cast<rx_match*>(malloc(need * sizeof(rx_match)));
    if (work == nullptr) {
      result = RX_ESPACE;
    } else {
      es->slot_count = need;
      es->slots = work;
      for (size_t i = 0; i < need; ++i) work[i].start = work[i].end = -1;
      result = search_backtracking(es);
      if (result == 0 && slot_count != 0) {
        for (size_t i = 1; i < slot_count; ++i) slots[i].start = slots[i].end = -1;
        for (size_t i = 0; i < slot_count && i < need; ++i) slots[i] = work[i];
      }
    }
  }
  if (es->la_memo != nullptr) {
    for (int32_t i = 0; i < prog->lookahead_count; ++i) {
      rx_lookahead_memo& m = es->la_memo[i];
      free(m.scans.table);
      if (m.pages == nullptr) continue;
      for (int64_t k = 0; k <= (es->n >> kOutcomePageShift); ++k) free(m.pages[k]);
      free(m.pages);
    }
    free(es->la_memo);
  }
  if (es->exit_work != nullptr) free(es->exit_work);
  if (es->trail != nullptr && (es->cache.own != nullptr || es->cache.held_count != 1)) {
    // The call moved to other automata: generations it held may go.
    es->trail->clear();
    es->trail->gen = nullptr;
  }
  rx_cache_leave(&es->cache);
  if (work != work_inline && work != nullptr) free(work);
  return result;
}

}  // namespace

rx_trail::rx_trail()
    : prog(nullptr), text_end(nullptr), not_eol(false), gen(nullptr), seq(0), shift(kTrailShift) {
  for (rx_trail_track& t : tracks) t = rx_trail_track{nullptr, 0, nullptr, 0};
}

rx_trail::~rx_trail() { clear(); }

void rx_trail::clear() {
  for (rx_trail_track& t : tracks) {
    free(t.entries);
    t = rx_trail_track{nullptr, 0, nullptr, 0};
  }
}

int rx_exec(const rx_handle* handle, const char* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, 0, details, slot_count, slots, eflags, nullptr);
}

int rx_exec(const rx_handle* handle, const wchar_t* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, 0, details, slot_count, slots, eflags, nullptr);
}

int rx_exec_along(const rx_handle* handle, const char* subject, size_t length, size_t start,
                  rx_details* details, size_t slot_count, rx_match* slots, int eflags,
                  rx_trail* trail) KL_NOTHROW {
  return exec(handle, subject, length, start, details, slot_count, slots, eflags, trail);
}

int rx_exec_along(const rx_handle* handle, const wchar_t* subject, size_t length, size_t start,
                  rx_details* details, size_t slot_count, rx_match* slots, int eflags,
                  rx_trail* trail) KL_NOTHROW {
  return exec(handle, subject, length, start, details, slot_count, slots, eflags, trail);
}

}  // namespace Kelu
