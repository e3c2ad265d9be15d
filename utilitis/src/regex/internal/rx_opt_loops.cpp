// Loops of arcs that read no character (anchors, look-ahead and look-behind
// colours, lookahead constraints), such as the body of "(^$)*", unrolled
// before the optimiser moves constraints: a constraint moved round such a
// loop meets only arcs it passes and would travel round it for ever.
#include "regex/internal/rx_opt.h"

namespace Kelu {

namespace {

bool reads_nothing(const rx_arc* a) { return a->kind != RX_ARC_PLAIN && a->kind != RX_ARC_EMPTY; }

// States and arcs the unrolling of one automaton may add; past it the loop
// stays as it is and the optimiser's guard decides.
const int64_t kUnrollItems = 20000;

// The strongly connected sets of states over the arcs that read nothing,
// by Tarjan's method without recursion: the sets with a loop (more than one
// state, or an arc from the state to itself) go to members (each set's
// states one after another) with their sizes in sizes.
// False when memory runs out (recorded).
bool find_loops(rx_nfa* nfa, rx_stack<rx_state*>* members, rx_stack<int32_t>* sizes) {
  const size_t n = static_cast<size_t>(nfa->counter);
  int32_t* order = static_cast<int32_t*>(malloc(2 * n * sizeof(int32_t)));
  rx_stack<rx_state*> stack;
  struct Frame {
    rx_state* state;
    rx_arc* next;
  };
  rx_stack<Frame> work;
  bool ok = order != nullptr;
  int32_t* low = ok ? order + n : nullptr;
  for (size_t i = 0; i < n && ok; ++i) order[i] = -1;
  int32_t counter = 0;
  for (rx_state* root = nfa->head; root != nullptr && ok; root = root->next) {
    if (order[root->number] >= 0) continue;
    order[root->number] = low[root->number] = counter++;
    ok = stack.push(root) && work.push({root, root->outs});
    root->mark = root;  // on the stack
    while (ok && !work.empty()) {
      Frame& f = work.top();
      rx_arc* a = f.next;
      while (a != nullptr && !reads_nothing(a)) a = a->next_out;
      if (a != nullptr) {
        f.next = a->next_out;
        rx_state* t = a->to;
        if (order[t->number] < 0) {
          order[t->number] = low[t->number] = counter++;
          t->mark = t;
          ok = stack.push(t) && work.push({t, t->outs});
        } else if (t->mark != nullptr && order[t->number] < low[f.state->number]) {
          low[f.state->number] = order[t->number];
        }
        continue;
      }
      rx_state* s = f.state;
      work.pop();
      if (!work.empty() && low[s->number] < low[work.top().state->number]) {
        low[work.top().state->number] = low[s->number];
      }
      if (low[s->number] != order[s->number]) continue;
      size_t first = stack.size();
      while (stack[first - 1] != s) --first;
      --first;
      const int32_t size = static_cast<int32_t>(stack.size() - first);
      bool loop = size > 1;
      for (rx_arc* b = s->outs; b != nullptr && !loop; b = b->next_out) {
        loop = b->to == s && reads_nothing(b);
      }
      for (size_t i = first; i < stack.size() && ok; ++i) {
        stack[i]->mark = nullptr;
        if (loop) ok = members->push(stack[i]);
      }
      if (loop && ok) ok = sizes->push(size);
      while (stack.size() > first) stack.pop();
    }
  }
  for (size_t i = 0; i < stack.size(); ++i) stack[i]->mark = nullptr;
  free(order);
  if (!ok) rx_lex_record_error(nfa->ps, RX_ESPACE);
  return ok;
}

// Unrolls the loop of the k states in loop: the states stay as they are for
// the paths that enter them, k - 1 copies follow as layers, and an arc that
// reads nothing between two of the states leads from each layer to the
// next, so that a path can cross at most k - 1 of them in a row (a longer
// one goes round the loop, and leaving the round out matches the same text:
// every arc on it tests the same place). Every layer keeps the states'
// other arcs. place (one slot, -1, per state number below n) holds the
// states' places in loop while this runs.
void unroll(rx_nfa* nfa, rx_state** loop, int32_t k, int32_t* place, int32_t n) {
  for (int32_t j = 0; j < k; ++j) place[loop[j]->number] = j;
  const auto inside = [&](const rx_arc* a) {
    const int32_t j = a->to->number < n ? place[a->to->number] : -1;
    return reads_nothing(a) && j >= 0 && loop[j] == a->to;
  };
  rx_stack<rx_arc*> arcs;
  rx_stack<rx_state*> layers;  // layer i's state j at (i - 1) * k + j
  bool ok = true;
  for (int32_t j = 0; j < k && ok; ++j) {
    for (rx_arc* a = loop[j]->outs; a != nullptr && ok; a = a->next_out) ok = arcs.push(a);
  }
  for (int32_t i = 1; i < k && ok; ++i) {
    for (int32_t j = 0; j < k && ok; ++j) {
      rx_state* s = rx_nfa_new_state(nfa);
      ok = s != nullptr && layers.push(s);
    }
  }
  const auto at = [&](int32_t i, int32_t j) {
    return i == 0 ? loop[j] : layers[static_cast<size_t>((i - 1) * k + j)];
  };
  for (size_t x = 0; x < arcs.size() && ok && nfa->ps->error == 0; ++x) {
    rx_arc* a = arcs[x];
    const int32_t from = place[a->from->number];
    if (inside(a)) {
      const int32_t to = place[a->to->number];
      for (int32_t i = 0; i + 1 < k; ++i) {
        rx_nfa_add_arc(nfa, a->kind, a->colour, at(i, from), at(i + 1, to));
      }
    } else {
      for (int32_t i = 1; i < k; ++i) rx_nfa_add_arc(nfa, a->kind, a->colour, at(i, from), a->to);
    }
  }
  for (size_t x = 0; x < arcs.size() && ok && nfa->ps->error == 0; ++x) {
    if (inside(arcs[x])) rx_nfa_free_arc(nfa, arcs[x]);
  }
  for (int32_t j = 0; j < k; ++j) place[loop[j]->number] = -1;
  if (!ok) rx_lex_record_error(nfa->ps, RX_ESPACE);
}

}  // namespace

void rx_nfa_unroll_constraint_loops(rx_nfa* nfa) {
  rx_stack<rx_state*> members;
  rx_stack<int32_t> sizes;
  if (!find_loops(nfa, &members, &sizes) || sizes.empty()) return;
  const size_t n = static_cast<size_t>(nfa->counter);
  int32_t* place = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  if (place == nullptr) return rx_lex_record_error(nfa->ps, RX_ESPACE);
  for (size_t i = 0; i < n; ++i) place[i] = -1;
  int64_t allowance = kUnrollItems;
  size_t first = 0;
  for (size_t c = 0; c < sizes.size() && nfa->ps->error == 0; first += sizes[c], ++c) {
    const int32_t k = sizes[c];
    rx_state** loop = &members[first];
    // A loop of lookahead constraints alone would stay, but a constraint
    // that crosses one of its states is copied round it for ever too.
    int64_t arcs = 0;
    bool ends = false;
    for (int32_t j = 0; j < k; ++j) {
      ends = ends || loop[j]->flag != 0;
      arcs += loop[j]->out_count;
    }
    const int64_t cost = static_cast<int64_t>(k - 1) * (k + arcs);
    if (ends || cost > allowance) continue;
    allowance -= cost;
    unroll(nfa, loop, k, place, static_cast<int32_t>(n));
  }
  free(place);
}

}  // namespace Kelu
