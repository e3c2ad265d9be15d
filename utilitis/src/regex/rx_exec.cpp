// rx_exec for both instances (one template, instantiated for char and
// wchar_t): lazily built DFAs over the program's compact automata, the
// search for the leftmost match (longest, or shortest where the root prefers
// it), and the dissection of the match into group spans, with back
// references on a backtracking road. Everything lives in the call; the
// program is only read.
#include "regex/regex.h"

#include <string.h>

#include "regex/internal/rx_dfa.h"
#include "regex/internal/rx_dissect.h"
#include "regex/internal/rx_exec_state.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// The simple road.
// ---------------------------------------------------------------------------

template <class Char>
int search_simple(rx_exec_state<Char>* es) {
  const rx_tree_node* root = es->prog->tree;
  rx_dfa* d = dfa_create(es, &es->prog->search, &es->area1);
  int64_t cold = kNone;
  const int64_t close = scan_shortest(es, d, 0, 0, es->n, &cold, nullptr);
  dfa_destroy(d);
  if (es->error != 0) return es->error;
  write_details(es, cold);
  if (close == kNone) return RX_NOMATCH;
  if (es->slot_count == 0) return 0;
  const bool shortest = (root->flags & RX_TF_PREFER_SHORT) != 0;
  d = dfa_create(es, &root->cnfa, &es->area1);
  int64_t begin = kNone;
  int64_t end = kNone;
  int64_t new_cold = kNone;
  for (int64_t b = cold < 0 ? 0 : cold; b <= close && d != nullptr; ++b) {
    bool reached = false;
    const int64_t e = shortest ? scan_shortest(es, d, b, b, es->n, nullptr, &reached)
                               : scan_longest(es, d, b, es->n, &reached);
    if (es->error != 0) break;
    if (reached && new_cold == kNone) new_cold = b;
    if (e != kNone) {
      begin = b;
      end = e;
      break;
    }
  }
  dfa_destroy(d);
  if (es->error != 0) return es->error;
  // The search automaton and the root's disagree: report it rather than
  // look anywhere else.
  if (begin == kNone) return RX_INTERNAL;
  es->slots[0].start = begin;
  es->slots[0].end = end;
  write_details(es, new_cold);
  if (es->slot_count == 1) return 0;
  for (size_t i = 1; i < es->slot_count; ++i) es->slots[i].start = es->slots[i].end = -1;
  return dissect_node(es, root, begin, end);
}

template <class Char>
int exec(const rx_handle* handle, const Char* subject, size_t length, rx_details* details,
         size_t slot_count, rx_match* slots, int eflags) {
  if (handle == nullptr || subject == nullptr) return RX_INVARG;
  if (handle->magic != RX_HANDLE_MAGIC || handle->program == nullptr) return RX_INVARG;
  if (handle->char_size != static_cast<int32_t>(sizeof(Char))) return RX_MIXED;
  const rx_program* prog = handle->program;
  if (prog->magic != RX_PROGRAM_MAGIC) return RX_INVARG;
  if ((prog->flags & RX_WANT_DETAILS) && details == nullptr) return RX_INVARG;
  if (handle->info & RX_INFO_IMPOSSIBLE) return RX_NOMATCH;
  if (prog->tree == nullptr || length > static_cast<size_t>(INT64_MAX / 2)) return RX_INTERNAL;
  if (prog->flags & RX_NOSUB) slot_count = 0;

  // About 25 KB of work areas on the call's stack.
  rx_exec_state<Char> state;
  rx_exec_state<Char>* es = &state;
  es->prog = prog;
  es->cmap = static_cast<const rx_colour_map<Char>*>(prog->cmap);
  es->eflags = eflags;
  es->details = details;
  es->subject = subject;
  es->n = static_cast<int64_t>(length);
  es->error = 0;
  es->work = 0;
  es->budget = es->n < (INT64_MAX - kWorkBase) / kWorkPerChar ? kWorkBase + kWorkPerChar * es->n
                                                               : INT64_MAX;
  es->la_depth = 0;
  es->la_dfas = nullptr;
  es->la_memo = nullptr;
  es->members = nullptr;
  es->members_size = 0;
  es->members_top = 0;
  es->exit_work = nullptr;
  es->exit_work_size = 0;

  int result = 0;
  if (prog->lookahead_count > 1) {
    es->la_dfas = static_cast<rx_dfa**>(calloc(prog->lookahead_count, sizeof(rx_dfa*)));
    es->la_memo = static_cast<uint8_t**>(calloc(prog->lookahead_count, sizeof(uint8_t*)));
    if (es->la_dfas == nullptr || es->la_memo == nullptr) result = RX_ESPACE;
  }
  rx_match work_inline[20];
  rx_match* work = nullptr;
  if (result != 0) {
  } else if (!(handle->info & RX_INFO_BACKREF)) {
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
  if (es->la_dfas != nullptr) {
    for (int32_t i = 0; i < prog->lookahead_count; ++i) dfa_destroy(es->la_dfas[i]);
  }
  if (es->la_memo != nullptr) {
    for (int32_t i = 0; i < prog->lookahead_count; ++i) free(es->la_memo[i]);
  }
  free(es->la_dfas);
  free(es->la_memo);
  free(es->members);
  free(es->exit_work);
  if (work != work_inline) free(work);
  return result;
}

}  // namespace

int rx_exec(const rx_handle* handle, const char* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, details, slot_count, slots, eflags);
}

int rx_exec(const rx_handle* handle, const wchar_t* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, details, slot_count, slots, eflags);
}

}  // namespace Kelu
