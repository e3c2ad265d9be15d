// Dissection of a match into group spans: the simple dissection for
// patterns without back references, and the backtracking dissection with
// its search road for patterns with them. Included only by rx_exec.cpp.
#ifndef KELU_REGEX_INTERNAL_RX_DISSECT_H_
#define KELU_REGEX_INTERNAL_RX_DISSECT_H_

#include "regex/internal/rx_dfa.h"

namespace Kelu {

namespace {

// ---------------------------------------------------------------------------
// Dissection.
// ---------------------------------------------------------------------------

template <class Char>
void set_group(rx_exec_state<Char>* es, int32_t group, int64_t begin, int64_t end) {
  if (group >= 0 && static_cast<size_t>(group) < es->slot_count) {
    es->slots[group].start = begin;
    es->slots[group].end = end;
  }
}

template <class Char>
int dissect_node(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end);

template <class Char>
int dissect_concat(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end) {
  const rx_tree_node* left = node->left;
  const rx_tree_node* right = node->right;
  if (left == nullptr || right == nullptr) return RX_INTERNAL;
  rx_dfa* dl = dfa_create(es, &left->cnfa, &es->area1);
  rx_dfa* dr = dl != nullptr ? dfa_create(es, &right->cnfa, &es->area2) : nullptr;
  int64_t split = kNone;
  if (dr != nullptr) {
    const bool shortest = (left->flags & RX_TF_PREFER_SHORT) != 0;
    split = shortest ? scan_shortest(es, dl, begin, begin, end, nullptr, nullptr)
                     : scan_longest(es, dl, begin, end, nullptr);
    while (split != kNone && scan_longest(es, dr, split, end, nullptr) != end) {
      if (es->error != 0 || split == (shortest ? end : begin)) {
        split = kNone;
        break;
      }
      split = shortest ? scan_shortest(es, dl, begin, split + 1, end, nullptr, nullptr)
                       : scan_longest(es, dl, begin, split - 1, nullptr);
    }
  }
  dfa_destroy(dr);
  dfa_destroy(dl);
  if (es->error != 0) return es->error;
  if (split == kNone) return RX_INTERNAL;
  const int r = dissect_node(es, left, begin, split);
  return r != 0 ? r : dissect_node(es, right, split, end);
}

template <class Char>
int dissect_alternation(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                        int64_t end) {
  for (; node != nullptr; node = node->right) {
    if (node->op != RX_OP_ALT || node->left == nullptr) return RX_INTERNAL;
    rx_dfa* d = dfa_create(es, &node->left->cnfa, &es->area1);
    const int64_t e = scan_longest(es, d, begin, end, nullptr);
    dfa_destroy(d);
    if (es->error != 0) return es->error;
    if (e == end) return dissect_node(es, node->left, begin, end);
  }
  return RX_INTERNAL;
}

// Recursion follows the tree, whose depth the compiler bounds.
template <class Char>
int dissect_node(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin, int64_t end) {
  switch (node->op) {
    case RX_OP_SIMPLE:
      return 0;
    case RX_OP_CAPTURE:
      set_group(es, node->group, begin, end);
      return node->left != nullptr ? dissect_node(es, node->left, begin, end) : 0;
    case RX_OP_CONCAT:
      return dissect_concat(es, node, begin, end);
    case RX_OP_ALT:
      return dissect_alternation(es, node, begin, end);
    default:
      return RX_INTERNAL;
  }
}

template <class Char>
void clear_retry(rx_exec_state<Char>* es, const rx_tree_node* node) {
  for (; node != nullptr; node = node->right) {
    if (node->number > 0 && node->number < es->prog->node_count) es->retry[node->number] = 0;
    if (node->op == RX_OP_CAPTURE) set_group(es, node->group, -1, -1);
    clear_retry(es, node->left);
  }
}

template <class Char>
int dissect_backtracking(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                         int64_t end);

template <class Char>
int backtracking_concat(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                        int64_t end) {
  const rx_tree_node* left = node->left;
  const rx_tree_node* right = node->right;
  if (left == nullptr || right == nullptr) return RX_INTERNAL;
  rx_dfa* dl = dfa_create(es, &left->cnfa, nullptr);
  rx_dfa* dr = dl != nullptr ? dfa_create(es, &right->cnfa, nullptr) : nullptr;
  int result = RX_NOMATCH;
  int64_t& word = es->retry[node->number];
  const bool shortest = (left->flags & RX_TF_PREFER_SHORT) != 0;
  int64_t split = kNone;
  if (dr != nullptr) {
    if (word == 0) {
      split = shortest ? scan_shortest(es, dl, begin, begin, end, nullptr, nullptr)
                       : scan_longest(es, dl, begin, end, nullptr);
      if (split != kNone) word = split - begin + 1;
    } else {
      split = begin + word - 1;
    }
  }
  while (split != kNone && es->error == 0) {
    int r = dissect_backtracking(es, left, begin, split);
    if (r == 0) {
      if (scan_longest(es, dr, split, end, nullptr) == end) {
        r = dissect_backtracking(es, right, split, end);
      } else {
        r = RX_NOMATCH;
      }
    }
    if (r != RX_NOMATCH) {
      result = r;
      break;
    }
    if (split == (shortest ? end : begin)) break;
    split = shortest ? scan_shortest(es, dl, begin, split + 1, end, nullptr, nullptr)
                     : scan_longest(es, dl, begin, split - 1, nullptr);
    if (split == kNone) break;
    word = split - begin + 1;
    clear_retry(es, left);
    clear_retry(es, right);
  }
  dfa_destroy(dr);
  dfa_destroy(dl);
  return es->error != 0 ? es->error : result;
}

template <class Char>
int backtracking_backref(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                         int64_t end) {
  const int32_t n = node->group;
  if (n < 0 || static_cast<size_t>(n) >= es->slot_count) return RX_INTERNAL;
  const rx_match& g = es->slots[n];
  if (g.start < 0) return RX_NOMATCH;
  int64_t& word = es->retry[node->number];
  if (word != 0) return RX_NOMATCH;
  word = 1;
  const int64_t len = g.end - g.start;
  if (len == 0) return begin == end ? 0 : RX_NOMATCH;
  if (end - begin < len) return RX_NOMATCH;
  const bool unbounded = node->max == RX_REPEAT_INFINITE;
  int64_t count = 0;
  int64_t p = begin;
  while (p + len <= end && (unbounded || count < node->max)) {
    if (es->prog->compare(es->subject + g.start, es->subject + p, static_cast<size_t>(len)) != 0) {
      break;
    }
    ++count;
    p += len;
  }
  if (over_budget(es, p - begin)) return RX_ESPACE;
  return p == end && count >= node->min && (unbounded || count <= node->max) ? 0 : RX_NOMATCH;
}

template <class Char>
int backtracking_alternation(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                             int64_t end) {
  for (; node != nullptr; node = node->right) {
    if (node->op != RX_OP_ALT || node->left == nullptr) return RX_INTERNAL;
    int64_t& word = es->retry[node->number];
    if (word == 2) continue;
    if (word == 0) {
      rx_dfa* d = dfa_create(es, &node->left->cnfa, nullptr);
      const int64_t e = scan_longest(es, d, begin, end, nullptr);
      dfa_destroy(d);
      if (es->error != 0) return es->error;
      if (e != end) {
        word = 2;
        continue;
      }
      word = 1;
    }
    const int r = dissect_backtracking(es, node->left, begin, end);
    if (r != RX_NOMATCH) return r;
    word = 2;
  }
  return RX_NOMATCH;
}

template <class Char>
int dissect_backtracking(rx_exec_state<Char>* es, const rx_tree_node* node, int64_t begin,
                         int64_t end) {
  if (es->error != 0) return es->error;
  if (node->number <= 0 || node->number >= es->prog->node_count) return RX_INTERNAL;
  switch (node->op) {
    case RX_OP_SIMPLE:
      return 0;
    case RX_OP_CAPTURE: {
      const int r = node->left != nullptr ? dissect_backtracking(es, node->left, begin, end) : 0;
      if (r == 0) set_group(es, node->group, begin, end);
      return r;
    }
    case RX_OP_BACKREF:
      return backtracking_backref(es, node, begin, end);
    case RX_OP_CONCAT:
      return backtracking_concat(es, node, begin, end);
    case RX_OP_ALT:
      return backtracking_alternation(es, node, begin, end);
    default:
      return RX_INTERNAL;
  }
}

// ---------------------------------------------------------------------------
// The backtracking road.
// ---------------------------------------------------------------------------

template <class Char>
int search_backtracking(rx_exec_state<Char>* es) {
  const rx_tree_node* root = es->prog->tree;
  const bool shortest = (root->flags & RX_TF_PREFER_SHORT) != 0;
  rx_dfa* ds = dfa_create(es, &es->prog->search, &es->area1);
  rx_dfa* dr = ds != nullptr ? dfa_create(es, &root->cnfa, &es->area2) : nullptr;
  int result = RX_NOMATCH;
  int64_t cold = kNone;
  // Each pass tries every begin up to its close completely, so the next
  // pass looks for matches beginning after it (which also guarantees
  // progress when a match could be empty at close).
  int64_t from = 0;
  bool done = dr == nullptr;
  while (!done && from <= es->n && es->error == 0) {
    int64_t open = kNone;
    const int64_t close = scan_shortest(es, ds, from, from, es->n, &open, nullptr);
    if (close == kNone || es->error != 0) break;
    if (open < from) open = from;
    for (int64_t b = open; b <= close && !done; ++b) {
      int64_t ws = b;
      int64_t we = es->n;
      for (;;) {
        bool reached = false;
        const int64_t end = shortest ? scan_shortest(es, dr, b, ws, we, nullptr, &reached)
                                     : scan_longest(es, dr, b, we, &reached);
        if (es->error != 0) {
          done = true;
          break;
        }
        if (reached && cold == kNone) cold = b;
        if (end == kNone) break;
        for (size_t i = 1; i < es->slot_count; ++i) es->slots[i].start = es->slots[i].end = -1;
        clear_retry(es, root);
        const int r = dissect_backtracking(es, root, b, end);
        if (r == 0) {
          es->slots[0].start = b;
          es->slots[0].end = end;
          result = 0;
          done = true;
          break;
        }
        if (r != RX_NOMATCH) {
          record(es, r);
          done = true;
          break;
        }
        if (shortest ? end == we : end == b) {
          done = true;
          break;
        }
        if (shortest) {
          ws = end + 1;
        } else {
          we = end - 1;
        }
      }
    }
    from = close + 1;
  }
  dfa_destroy(dr);
  dfa_destroy(ds);
  if (es->error != 0) return es->error;
  write_details(es, cold);
  return result;
}

}  // namespace

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_DISSECT_H_
