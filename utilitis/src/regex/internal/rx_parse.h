// The parser: tokens to the whole pattern's NFA and the subexpression tree,
// with bracket expressions, repetition and constraints. Recursive descent of
// three levels with one token of look-ahead; nesting is capped at
// RX_PARSE_MAX_DEPTH. Included once, by regex.cpp.
#ifndef KELU_REGEX_INTERNAL_RX_PARSE_H_
#define KELU_REGEX_INTERNAL_RX_PARSE_H_

#include "regex/internal/rx_lex.h"

namespace Kelu {

// ---------------------------------------------------------------------------
// Flag arithmetic of tree nodes.
// ---------------------------------------------------------------------------

inline int rx_lift(int f) {
  // Removes the two preference bits and, when both were set, records their clash as
  // RX_TF_MIXED_PREF; for example, PREFER_LONG | PREFER_SHORT | HAS_CAPTURE lifts to MIXED_PREF |
  // HAS_CAPTURE, and PREFER_LONG alone lifts to 0.
  int r = f & ~(RX_TF_PREFER_LONG | RX_TF_PREFER_SHORT);
  if ((f & RX_TF_PREFER_LONG) && (f & RX_TF_PREFER_SHORT)) r |= RX_TF_MIXED_PREF;
  return r;
}
// Only the preference bits, 0 when the flags state no preference.
inline int rx_preference(int f) { return f & (RX_TF_PREFER_LONG | RX_TF_PREFER_SHORT); }
// The lifted union of both flag sets, plus a's preference if it has one and b's otherwise; for
// example, a = PREFER_SHORT and b = PREFER_LONG gives MIXED_PREF | PREFER_SHORT.
inline int rx_combine(int a, int b) {
  return rx_lift(a | b) | (rx_preference(a) != 0 ? rx_preference(a) : rx_preference(b));
}
// True when the NFA alone cannot settle the match: the lifted flags hold clashing preferences, a
// capture or a back reference; rx_parse_quantified_atom uses this to choose between plain NFA
// repetition and a tree of its own.
inline bool rx_tangled(int f) {
  return (rx_lift(f) & (RX_TF_MIXED_PREF | RX_TF_HAS_CAPTURE | RX_TF_HAS_BACKREF)) != 0;
}

// ---------------------------------------------------------------------------
// Repetition.
// ---------------------------------------------------------------------------

inline int rx_count_class(int n) {
  // Negative counts pass through unchanged. 0 and 1 are checked before RX_REPEAT_INFINITE, so the
  // classes are 0 none, 1 one, 2 some, 3 unlimited.
  if (n < 0) return n;
  if (n == 0) return 0;
  if (n == 1) return 1;
  if (n == RX_REPEAT_INFINITE) return 3;
  return 2;
}

// Rewrites the fragment between lp and rp (no other way in or out) to match
// m to n repetitions of itself; the fragment's own states end up in the last
// repetition.
inline void rx_expand_repetition(rx_parse_core* ps, rx_state* lp, rx_state* rp, int m, int n) {
  rx_nfa* nfa = ps->nfa;
  for (;;) {
    if (ps->error != 0) return;
    // Each (m, n) pair becomes one case number: 4 * class(m) + class(n); for example, {2,} gives 4
    // * 2 + 3 = 11. Pairs left out of the switch, such as a class(m) above class(n), reach the
    // internal error.
    const int pair = 4 * rx_count_class(m) + rx_count_class(n);
    rx_state* s;
    rx_state* s2;
    switch (pair) {
      case 0:  // none, none
        // {0}: the fragment goes entirely and an empty arc stands in its place.
        rx_nfa_delete_between(nfa, lp, rp);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, rp);
        return;
      case 1:  // none, one
        // {0,1}: the fragment stays and an empty arc lets the path skip it.
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, rp);
        return;
      case 2:  // none, some
        // {0,n}: built as {1,n} first; the bypass arc is added afterwards, so it joins lp and rp
        // around the whole expansion.
        rx_expand_repetition(ps, lp, rp, 1, n);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, rp);
        return;
      case 3:  // none, unlimited
        // {0,}: s takes lp's outgoing and rp's incoming arcs, so the fragment becomes a loop from
        // s back to s, entered from lp and left towards rp through empty arcs.
        if ((s = rx_nfa_new_state(nfa)) == nullptr) return;
        rx_nfa_move_outs(nfa, lp, s);
        rx_nfa_move_ins(nfa, rp, s);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, s);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, s, rp);
        return;
      case 5:  // one, one
        return;
      case 6:  // one, some
        // {1,n}: s takes lp's outs, a copy of the fragment is placed from lp to s and the original
        // stays from s to rp. The copy is then expanded to {1,n-1} and made optional by the lp→s
        // bypass; {1,3} therefore gives the original plus zero to two copies.
        if ((s = rx_nfa_new_state(nfa)) == nullptr) return;
        rx_nfa_move_outs(nfa, lp, s);
        rx_nfa_duplicate(nfa, s, rp, lp, s);
        rx_expand_repetition(ps, lp, s, 1, n - 1);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, s);
        return;
      case 7:  // one, unlimited
        // {1,}: the fragment is moved to run from s to s2, with entry lp→s, exit s2→rp and a loop
        // s2→s for further passes.
        if ((s = rx_nfa_new_state(nfa)) == nullptr || (s2 = rx_nfa_new_state(nfa)) == nullptr) {
          return;
        }
        rx_nfa_move_outs(nfa, lp, s);
        rx_nfa_move_ins(nfa, rp, s2);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, lp, s);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, s2, rp);
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, s2, s);
        return;
      case 10:  // some, some
      case 11:  // some, unlimited
        // {m,n} with m at least 2: one mandatory copy is put in front, and the loop goes on with
        // the copy as the fragment. The original therefore ends up last; {3,5} becomes {2,4} and
        // then {1,3}, which case 6 finishes. A loop is used here, not recursion, so the stack does
        // not grow with m.
        if ((s = rx_nfa_new_state(nfa)) == nullptr) return;
        rx_nfa_move_outs(nfa, lp, s);
        rx_nfa_duplicate(nfa, s, rp, lp, s);
        rp = s;
        --m;
        if (n != RX_REPEAT_INFINITE) --n;
        continue;
      default:
        // Only parser bugs land here: rx_parse_quantified_atom refuses m > n before it calls this.
        rx_lex_record_error(ps, RX_INTERNAL);
        return;
    }
  }
}

// ---------------------------------------------------------------------------
// Back references.
// ---------------------------------------------------------------------------

// A back reference matches a copy of its group's text wherever it stands;
// the group's constraints (anchors, word boundaries, lookahead) held where
// the group matched. The copy of the group's automaton between from and to
// therefore takes each constraint arc as an empty one.
inline void rx_loosen_constraints(rx_nfa* nfa, rx_state* from, rx_state* to) {
  // Walks forward from `from`. `to` is marked first, so the walk stops there and leaves the arcs
  // beyond it alone. A mark that is not null counts as visited, so every state's mark must be null
  // on entry; each marked state goes into `seen` for the final clearing.
  rx_stack<rx_state*> seen;
  rx_stack<rx_state*> work;
  to->mark = to;
  if (!seen.push(to) || !work.push(from)) return rx_lex_record_error(nfa->ps, RX_ESPACE);
  from->mark = from;
  if (!seen.push(from)) return rx_lex_record_error(nfa->ps, RX_ESPACE);
  while (!work.empty() && nfa->ps->error == 0) {
    rx_state* x = work.top();
    work.pop();
    for (rx_arc* a = x->outs; a != nullptr && nfa->ps->error == 0;) {
      // next is saved first because the arc may be freed below.
      rx_arc* next = a->next_out;
      rx_state* y = a->to;
      if (y->mark == nullptr) {
        y->mark = y;
        if (!seen.push(y) || !work.push(y)) rx_lex_record_error(nfa->ps, RX_ESPACE);
      }
      // A constraint arc becomes an empty arc with the same two ends, so the copy only needs the
      // group's text, not the group's surroundings.
      if (a->kind != RX_ARC_PLAIN && a->kind != RX_ARC_EMPTY) {
        rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, x, y);
        rx_nfa_free_arc(nfa, a);
      }
      a = next;
    }
  }
  // Every mark set here is cleared again, so later walks that use mark find them null.
  for (size_t i = 0; i < seen.size(); ++i) seen[i]->mark = nullptr;
}

// ---------------------------------------------------------------------------
// Copies of parts that have a tree.
// ---------------------------------------------------------------------------

inline void rx_copy_part(rx_parse_core* ps, const rx_tree_node* node, rx_state* from,
                         rx_state* to);

// A copy of what node matches between two new states, *l after from and *r
// before to (joined by empty arcs); false after an error.
inline bool rx_copy_apart(rx_parse_core* ps, const rx_tree_node* node, rx_state* from,
                          rx_state* to, rx_state** l, rx_state** r) {
  // Both states are requested before the single error check; a failed allocation records an error,
  // and that error stops the copy.
  rx_nfa* nfa = ps->nfa;
  *l = rx_nfa_new_state(nfa);
  *r = rx_nfa_new_state(nfa);
  if (ps->error != 0) return false;
  rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, from, *l);
  rx_nfa_add_arc(nfa, RX_ARC_EMPTY, 0, *r, to);
  rx_copy_part(ps, node, *l, *r);
  return ps->error == 0;
}

// A copy of what node matches, between from and to, built from its tree: a
// repeated part with a tree of its own (its earlier iterations a copy of
// it, then the last one) is copied as one copy of the part, repeated. A copy
// of its stretch of the NFA would hold both, and each level of such parts
// nested in one another would double it ("((((a*)*)*)*)*"). Recursion
// follows the tree, whose depth the parser's nesting limit bounds.
inline void rx_copy_part(rx_parse_core* ps, const rx_tree_node* node, rx_state* from,
                         rx_state* to) {
  // Each case adds states and arcs between from and to only, and an error recorded earlier stops
  // all further copying.
  rx_nfa* nfa = ps->nfa;
  if (ps->error != 0) return;
  rx_state* l;
  rx_state* r;
  switch (node->op) {
    case RX_OP_CAPTURE:
      // A capture adds no states of its own, so only its contents are copied.
      return rx_copy_part(ps, node->left, from, to);
    case RX_OP_ALT:
      // The alternation chain hangs off right, with each branch in left; every branch gets its own
      // pair of states between from and to, so the branches stay parallel.
      for (const rx_tree_node* alt = node; alt != nullptr; alt = alt->right) {
        if (!rx_copy_apart(ps, alt->left, from, to, &l, &r)) return;
      }
      return;
    case RX_OP_CONCAT: {
      const rx_tree_node* left = node->left;
      // This is the prefix-then-atom pair that rx_parse_quantified_atom builds, where the prefix
      // held min to max earlier iterations. The copy is the atom repeated min + 1 to max + 1
      // times: an atom {2,4} has a prefix of min 1 and max 3, so it is copied 2 to 4 times.
      if (left->op == RX_OP_SIMPLE && (left->flags & RX_TF_ITERATIONS)) {
        // Earlier iterations, then the last one: the part min + 1 to max + 1
        // times, repeated between states of its own.
        if (rx_copy_apart(ps, node->right, from, to, &l, &r)) {
          rx_expand_repetition(ps, l, r, left->min + 1,
                               left->max == RX_REPEAT_INFINITE ? RX_REPEAT_INFINITE
                                                               : left->max + 1);
        }
        return;
      }
      // mid joins the two sides in sequence.
      rx_state* mid = rx_nfa_new_state(nfa);
      if (ps->error != 0) return;
      rx_copy_part(ps, left, from, mid);
      rx_copy_part(ps, node->right, mid, to);
      return;
    }
    default:
      // Simple parts and references: their stretch holds no tree.
      return rx_nfa_duplicate(nfa, node->begin, node->end, from, to);
  }
}

// ---------------------------------------------------------------------------
// Group table.
// ---------------------------------------------------------------------------

// Makes slot n exist (n * 3 / 2 + 1 slots after growth).
inline bool rx_group_slot(rx_parse_core* ps, int n) {
  // Growth gives n * 3 / 2 + 1 slots; for example, n = 10 gives 16. The first growth leaves the
  // inline array, so it needs malloc plus a copy rather than realloc. New slots start as null, and
  // null means "no usable group" to the back-reference check.
  if (static_cast<size_t>(n) < ps->group_capacity) return true;
  const size_t capacity = static_cast<size_t>(n) * 3 / 2 + 1;
  rx_tree_node** table;
  if (ps->group_table == ps->group_inline) {
    table = static_cast<rx_tree_node**>(malloc(capacity * sizeof(rx_tree_node*)));
    if (table != nullptr) memcpy(table, ps->group_inline, sizeof ps->group_inline);
  } else {
    table = static_cast<rx_tree_node**>(realloc(ps->group_table, capacity * sizeof(rx_tree_node*)));
  }
  if (table == nullptr) {
    rx_lex_record_error(ps, RX_ESPACE);
    return false;
  }
  for (size_t i = ps->group_capacity; i < capacity; ++i) table[i] = nullptr;
  ps->group_table = table;
  ps->group_capacity = capacity;
  return true;
}

// Groups numbered above `before` were opened inside a part that is being
// discarded; back references to them are refused from now on, so nothing
// reads the discarded nodes or states.
inline void rx_forget_groups(rx_parse_core* ps, int before) {
  // Clearing stops at both the number of groups and the table's size, so slots that never existed
  // are not touched.
  for (int g = before + 1; g <= ps->groups && static_cast<size_t>(g) < ps->group_capacity; ++g) {
    ps->group_table[g] = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Parser proper.
// ---------------------------------------------------------------------------

template <class Char>
class rx_parser {
 public:
  explicit rx_parser(rx_parse_state<Char>* ps) : ps_(ps), nfa_(ps->nfa) {}

  rx_tree_node* rx_parse_alternatives(int stopper, bool lookahead, rx_state* init, rx_state* final);

  // One term of a bracket expression between lp and rp.
  void rx_bracket_part(rx_state* lp, rx_state* rp);

  // Builds the word-character state on first need; consumes the current token.
  void rx_word_chars();

 private:
  bool failed() const { return ps_->error != 0; }
  void next() { rx_lex_next(ps_); }
  void fail(int code) { rx_lex_record_error(ps_, code); }
  // A branch ends at '|', at the closer this level waits for, or at the end of the pattern.
  bool ends_branch(int stopper) const {
    return ps_->kind == '|' || ps_->kind == stopper || ps_->kind == RX_TOK_END;
  }
  rx_state* state() { return rx_nfa_new_state(nfa_); }
  void arc(int kind, rx_colour co, rx_state* from, rx_state* to) {
    rx_nfa_add_arc(nfa_, kind, co, from, to);
  }
  rx_tree_node* node(int op, int flags, rx_state* begin, rx_state* end) {
    return rx_tree_new(ps_, op, flags, begin, end);
  }
  bool enter();
  void leave() { --ps_->depth; }

  rx_tree_node* rx_parse_sequence(int stopper, bool lookahead, rx_state* left, rx_state* right,
                                  bool partial);
  void rx_parse_quantified_atom(int stopper, bool lookahead, rx_state* lp, rx_state* rp,
                                rx_tree_node* branch);
  bool constraint(rx_state* lp, rx_state* rp);
  void lookahead_constraint(rx_state* lp, rx_state* rp);
  void plain_char(Char c, rx_state* lp, rx_state* rp);
  void bracket(rx_state* lp, rx_state* rp);
  void rx_parse_negated_bracket(rx_state* lp, rx_state* rp);
  int read_name(Char* name, int capacity);
  int read_count();

  // Word pieces between x and y.
  void word_ahead(int kind, rx_state* x, rx_state* y);
  void non_word(int kind, rx_state* x, rx_state* y);

  rx_parse_state<Char>* ps_;
  rx_nfa* nfa_;
};

template <class Char>
bool rx_parser<Char>::enter() {
  // Past the nesting cap the counter is stepped back at once and RX_ESPACE is recorded, so callers
  // call leave() only after enter() returned true.
  if (++ps_->depth > RX_PARSE_MAX_DEPTH) {
    fail(RX_ESPACE);
    --ps_->depth;
    return false;
  }
  return true;
}

// A branch with nothing to dissect: its alternation node, and its own,
// wait until a branch that has something (a group, a reference, another
// preference) needs them all; an alternation of plain branches alone (a
// long list of words, say) is one simple node in the end and never has
// them.
struct rx_plain_branch {
  // The branch's own start and end states, and its flags for the SIMPLE node it may get later.
  rx_state* begin;
  rx_state* end;
  int flags;
};

// Plain means a SIMPLE node with no children whose flags are 0 or PREFER_LONG alone. PREFER_SHORT
// makes lift(PREFER_LONG | PREFER_SHORT) give MIXED_PREF, which is not plain, and so does any
// capture or back-reference bit.
inline bool rx_is_plain_branch(const rx_tree_node* branch) {
  return branch->op == RX_OP_SIMPLE && branch->left == nullptr && branch->right == nullptr &&
         rx_lift(RX_TF_PREFER_LONG | branch->flags) == 0;
}

template <class Char>
rx_tree_node* rx_parser<Char>::rx_parse_alternatives(int stopper, bool lookahead, rx_state* init,
                                                     rx_state* final) {
  // Each branch is parsed between two fresh states that empty arcs join to init and final. The
  // first branch goes into first itself; later branches either wait as plain records or get ALT
  // nodes chained through right.
  if (!enter()) return nullptr;
  rx_tree_node* first = node(RX_OP_ALT, RX_TF_PREFER_LONG, init, final);
  rx_tree_node* cur = first;
  // Plain branches after a plain first one, waiting (see rx_plain_branch).
  rx_stack<rx_plain_branch> waiting;
  // Stays true only while every branch parsed so far is plain.
  bool plain = true;
  while (cur != nullptr && !failed()) {
    rx_state* left = state();
    rx_state* right = state();
    if (failed()) break;
    arc(RX_ARC_EMPTY, 0, init, left);
    arc(RX_ARC_EMPTY, 0, right, final);
    rx_tree_node* branch = rx_parse_sequence(stopper, lookahead, left, right, false);
    if (failed()) break;
    plain = plain && rx_is_plain_branch(branch);
    // first->left is already set, so this is a plain branch after a plain first one: it is only
    // recorded and its node freed. Its states stay in the NFA, because waiting holds them.
    if (plain && first->left != nullptr) {
      if (!waiting.push(rx_plain_branch{left, right, branch->flags})) fail(RX_ESPACE);
      rx_tree_free(ps_, branch);
      if (ps_->kind != '|') break;
      next();
      continue;
    }
    // The first tangled branch after some waiting ones: the waiting branches get their ALT and
    // SIMPLE nodes in order before this branch is linked, so the chain follows the pattern's
    // order.
    if (!plain && !waiting.empty()) {
      // The alternation nodes of the waiting branches, as they would be.
      for (size_t i = 0; i < waiting.size() && !failed(); ++i) {
        rx_tree_node* alt = node(RX_OP_ALT, RX_TF_PREFER_LONG, init, final);
        rx_tree_node* own = node(RX_OP_SIMPLE, waiting[i].flags, waiting[i].begin, waiting[i].end);
        if (failed()) break;
        alt->left = own;
        cur->right = alt;
        cur = alt;
      }
      waiting.clear();
      if (failed()) break;
    }
    // Only the very first branch takes first's left slot; every later one gets a new ALT node at
    // the chain's end.
    if (cur != first || cur->left != nullptr) {
      rx_tree_node* more = node(RX_OP_ALT, RX_TF_PREFER_LONG, init, final);
      if (failed()) break;
      cur->right = more;
      cur = more;
    }
    cur->left = branch;
    cur->flags |= static_cast<uint8_t>(rx_lift(cur->flags | branch->flags));
    // Bits new in cur are copied to every earlier node, so each node in the chain, first included,
    // carries the flags of the whole alternation up to here.
    if (cur->flags & ~first->flags) {
      for (rx_tree_node* n = first; n != cur; n = n->right) n->flags |= cur->flags;
    }
    if (ps_->kind != '|') break;
    next();
  }
  leave();
  if (failed()) return nullptr;
  // Any other token here, such as a closer at the wrong level, is RX_NOPAREN.
  if (ps_->kind != stopper) {
    fail(RX_NOPAREN);
    return nullptr;
  }
  // waiting is only still full when every branch was plain, and there were at least two. The whole
  // alternation then becomes one SIMPLE node spanning init to final.
  if (!waiting.empty()) {
    // Plain branches only: the alternation is one simple node.
    rx_tree_free(ps_, first->left);
    first->left = nullptr;
    first->op = RX_OP_SIMPLE;
    return first;
  }
  // With a single branch no alternation node is needed, so the branch itself is returned.
  if (first->right == nullptr) {
    rx_tree_node* branch = first->left;
    first->left = nullptr;
    rx_tree_free(ps_, first);
    return branch;
  }
  // first->flags holds every branch's bits by now. Without a clash or a group inside, the
  // alternation is dropped to SIMPLE and the NFA alone decides between its branches.
  if (!(first->flags & (RX_TF_MIXED_PREF | RX_TF_HAS_CAPTURE | RX_TF_HAS_BACKREF))) {
    rx_tree_free(ps_, first->left);
    rx_tree_free(ps_, first->right);
    first->left = nullptr;
    first->right = nullptr;
    first->op = RX_OP_SIMPLE;
  }
  return first;
}

template <class Char>
rx_tree_node* rx_parser<Char>::rx_parse_sequence(int stopper, bool lookahead, rx_state* left,
                                                 rx_state* right, bool partial) {
  // An empty branch becomes one empty arc. It is flagged RX_INFO_UNSPECIFIED unless partial, which
  // marks the rest of a branch parsed after a tangled atom.
  if (!enter()) return nullptr;
  rx_tree_node* branch = node(RX_OP_SIMPLE, 0, left, right);
  if (branch != nullptr && ends_branch(stopper)) {
    if (!partial) rx_set_info(ps_, RX_INFO_UNSPECIFIED);
    arc(RX_ARC_EMPTY, 0, left, right);
  } else if (branch != nullptr) {
    rx_state* lp = left;
    for (;;) {
      // Each atom is built from lp to right. Then a new state s takes right's incoming arcs, so
      // the next atom starts at s while right stays the branch's end; for "ab", a first runs
      // left→right, then left→s, and b runs s→right. A tangled atom parses the rest of the branch
      // itself, which ends this loop.
      rx_parse_quantified_atom(stopper, lookahead, lp, right, branch);
      if (failed() || ends_branch(stopper)) break;
      rx_state* s = state();
      if (s == nullptr) break;
      rx_nfa_move_ins(nfa_, right, s);
      lp = s;
    }
  }
  leave();
  return failed() ? nullptr : branch;
}

template <class Char>
void rx_parser<Char>::word_ahead(int kind, rx_state* x, rx_state* y) {
  // word_state's plain outgoing arcs list the word colours, so each of them becomes one arc of the
  // given kind.
  for (rx_arc* a = ps_->word_state->outs; a != nullptr && !failed(); a = a->next_out) {
    if (a->kind == RX_ARC_PLAIN) arc(kind, a->colour, x, y);
  }
}

template <class Char>
void rx_parser<Char>::non_word(int kind, rx_state* x, rx_state* y) {
  // The subject's ends count as non-word characters.
  const int anchor = kind == RX_ARC_AHEAD ? RX_ARC_EOS : RX_ARC_BOS;
  arc(anchor, 1, x, y);
  arc(anchor, 0, x, y);
  rx_colour_core* cm = ps_->cmap;
  const size_t count = cm->highest + 1;
  // One flag per colour up to highest, zeroed by calloc; free and pseudo colours never get an arc.
  bool* word = static_cast<bool*>(calloc(count, sizeof(bool)));
  if (word == nullptr) return fail(RX_ESPACE);
  for (rx_arc* a = ps_->word_state->outs; a != nullptr; a = a->next_out) {
    if (a->kind == RX_ARC_PLAIN && static_cast<size_t>(a->colour) < count) word[a->colour] = true;
  }
  for (size_t co = 0; co < count && !failed(); ++co) {
    const rx_colour c = static_cast<rx_colour>(co);
    if (!word[co] && !(cm->descs[co].flags & (RX_CD_FREE | RX_CD_PSEUDO))) arc(kind, c, x, y);
  }
  free(word);
}

template <class Char>
void rx_parser<Char>::rx_word_chars() {
  // The word set is built once per pattern and reused; later calls only consume the current token.
  if (ps_->word_state != nullptr) {
    next();
    return;
  }
  // The word terms are collected as arcs from left to right; left becomes word_state, and only its
  // outgoing arcs are read afterwards.
  rx_state* left = state();
  rx_state* right = state();
  if (failed()) return;
  rx_lex_nest(ps_, RX_TEXT_WORD);
  next();  // the open bracket
  next();  // the first term
  while (ps_->kind != ']' && ps_->kind != RX_TOK_END) rx_bracket_part(left, right);
  rx_colour_commit_subs(nfa_, ps_->cmap);
  next();  // back in the pattern
  if (!failed()) ps_->word_state = left;
}

template <class Char>
bool rx_parser<Char>::constraint(rx_state* lp, rx_state* rp) {
  // Returns false when the token is no constraint, and the caller then parses it as an atom. It
  // returns true even after a failure, because the error is recorded and the caller checks it.
  const bool nl_anchor = (ps_->flags & RX_NEWLINE_ANCHOR) != 0;
  rx_state* s;
  rx_state* s2;
  switch (ps_->kind) {
    // '^' is the start of the subject; under RX_NEWLINE_ANCHOR it is also the place just after a
    // newline.
    case '^':
      arc(RX_ARC_BOS, 1, lp, rp);
      if (nl_anchor) arc(RX_ARC_BEHIND, ps_->newline_colour, lp, rp);
      next();
      return true;
    case '$':
      arc(RX_ARC_EOS, 1, lp, rp);
      if (nl_anchor) arc(RX_ARC_AHEAD, ps_->newline_colour, lp, rp);
      next();
      return true;
    case 'A':
      arc(RX_ARC_BOS, 1, lp, rp);
      arc(RX_ARC_BOS, 0, lp, rp);
      next();
      return true;
    case 'Z':
      arc(RX_ARC_EOS, 1, lp, rp);
      arc(RX_ARC_EOS, 0, lp, rp);
      next();
      return true;
    case '<':
    case '>': {
      // Two arcs in sequence through s. For a word start, the character behind is not a word
      // character and the one ahead is; for a word end it is the other way round.
      const bool start = ps_->kind == '<';
      rx_word_chars();
      if (failed() || (s = state()) == nullptr) return true;
      if (start) {
        non_word(RX_ARC_BEHIND, lp, s);
        word_ahead(RX_ARC_AHEAD, s, rp);
      } else {
        word_ahead(RX_ARC_BEHIND, lp, s);
        non_word(RX_ARC_AHEAD, s, rp);
      }
      return true;
    }
    case 'w':
    case 'W': {
      // Two parallel paths from lp to rp, through s and through s2. A boundary allows
      // non-word→word or word→non-word; a non-boundary allows word→word or non-word→non-word.
      const bool boundary = ps_->kind == 'w';
      rx_word_chars();
      if (failed() || (s = state()) == nullptr || (s2 = state()) == nullptr) return true;
      if (boundary) {
        non_word(RX_ARC_BEHIND, lp, s);
        word_ahead(RX_ARC_AHEAD, s, rp);
        word_ahead(RX_ARC_BEHIND, lp, s2);
        non_word(RX_ARC_AHEAD, s2, rp);
      } else {
        word_ahead(RX_ARC_BEHIND, lp, s);
        word_ahead(RX_ARC_AHEAD, s, rp);
        non_word(RX_ARC_BEHIND, lp, s2);
        non_word(RX_ARC_AHEAD, s2, rp);
      }
      return true;
    }
    case 'L':
      lookahead_constraint(lp, rp);
      return true;
    default:
      return false;
  }
}

template <class Char>
void rx_parser<Char>::lookahead_constraint(rx_state* lp, rx_state* rp) {
  // The body is parsed between s and s2, which no arc joins to lp or rp, so it stays apart from
  // the main path. The table entry and the lookahead arc give the only link to it.
  const int sense = static_cast<int>(ps_->value);
  next();
  rx_state* s = state();
  rx_state* s2 = state();
  if (failed()) return;
  const int groups_before = ps_->groups;
  // Nested lookaheads are capped; past the cap the pattern is refused with RX_ESPACE.
  if (ps_->lookahead_depth == RX_MAX_LOOKAHEAD_DEPTH) return fail(RX_ESPACE);
  ++ps_->lookahead_depth;
  rx_tree_node* body = rx_parse_alternatives(')', true, s, s2);
  --ps_->lookahead_depth;
  rx_tree_free(ps_, body);
  // Groups opened inside the body, for example by a parenthesis within it, are forgotten, so no
  // back reference reaches the tree freed just above.
  rx_forget_groups(ps_, groups_before);
  if (failed()) return;
  next();
  // Entry 0 is never used; the index travels in a 16-bit colour field.
  const int32_t count = ps_->lookahead_count == 0 ? 2 : ps_->lookahead_count + 1;
  if (count - 1 > INT16_MAX) return fail(RX_ESPACE);
  rx_tree_node* table =
      static_cast<rx_tree_node*>(realloc(ps_->lookaheads, count * sizeof(rx_tree_node)));
  if (table == nullptr) return fail(RX_ESPACE);
  // Entry 0 is zeroed only on the first allocation; realloc keeps it after that.
  if (ps_->lookahead_count == 0) memset(&table[0], 0, sizeof(rx_tree_node));
  ps_->lookaheads = table;
  ps_->lookahead_count = count;
  // realloc may move the table, so the arc refers to the entry by its index, never by its address.
  // The entry's group field holds the sense.
  rx_tree_node& entry = table[count - 1];
  memset(&entry, 0, sizeof entry);
  entry.op = RX_OP_SIMPLE;
  entry.min = entry.max = 1;
  entry.group = sense;
  entry.begin = s;
  entry.end = s2;
  arc(RX_ARC_LOOKAHEAD, static_cast<rx_colour>(count - 1), lp, rp);
}

template <class Char>
void rx_parser<Char>::plain_char(Char c, rx_state* lp, rx_state* rp) {
  // Without RX_ICASE, a character for which rx_colour_sub_char gives RX_NO_COLOUR adds no arc.
  if (ps_->flags & RX_ICASE) {
    rx_char_set<Char>* set = rx_char_set_cases(ps_, c);
    if (set != nullptr) rx_nfa_add_char_set(ps_, set, lp, rp);
  } else {
    const rx_colour co = rx_colour_sub_char(ps_->cmap, c);
    if (co != RX_NO_COLOUR) arc(RX_ARC_PLAIN, co, lp, rp);
  }
}

template <class Char>
int rx_parser<Char>::read_name(Char* name, int capacity) {
  // The opener, a run of plain characters, the closer. Names longer than
  // capacity are counted but not kept: no table holds one.
  next();
  // The count goes on past capacity, so callers detect a name that is too long as n > kNameMax.
  // The result is -1 after an error.
  int n = 0;
  while (ps_->kind == 'p') {
    if (n < capacity) name[n] = ps_->value;
    ++n;
    next();
  }
  if (failed()) return -1;
  if (ps_->kind != 'X') {
    fail(RX_INTERNAL);
    return -1;
  }
  next();
  return n;
}

template <class Char>
void rx_parser<Char>::rx_bracket_part(rx_state* lp, rx_state* rp) {
  // A plain character followed by 'R' starts a range, and so does a named element; both fall
  // through to the range code below. Equivalence classes and character classes add their sets at
  // once and return.
  const int kNameMax = 32;
  Char name[kNameMax];
  Char start;
  const bool icase = (ps_->flags & RX_ICASE) != 0;
  switch (ps_->kind) {
    case 'p':
      start = ps_->value;
      next();
      if (ps_->kind != 'R') {
        plain_char(start, lp, rp);
        return;
      }
      break;
    case 'I': {
      const int n = read_name(name, kNameMax);
      if (n < 0) return;
      if (n == 0) return fail(RX_BADCOLL);
      start = n > kNameMax ? (fail(RX_BADCOLL), Char(0)) : rx_char_name_lookup(ps_, name, n);
      if (failed()) return;
      break;
    }
    case 'E': {
      const int n = read_name(name, kNameMax);
      if (n < 0) return;
      if (n == 0 || n > kNameMax) return fail(RX_BADCOLL);
      const Char ch = rx_char_name_lookup(ps_, name, n);
      if (failed()) return;
      rx_char_set<Char>* set = rx_char_set_equiv(ps_, ch, icase);
      if (set != nullptr) rx_nfa_add_char_set(ps_, set, lp, rp);
      return;
    }
    case 'C': {
      const int n = read_name(name, kNameMax);
      if (n < 0) return;
      if (n == 0 || n > kNameMax) return fail(RX_BADCLASS);
      rx_char_set<Char>* set = rx_char_set_class(ps_, name, n, icase);
      if (set != nullptr) rx_nfa_add_char_set(ps_, set, lp, rp);
      return;
    }
    case 'R':
      return fail(RX_BADRANGE);
    default:
      return fail(RX_INTERNAL);
  }
  // A range from start, or a lone collating element.
  Char last = start;
  // The range's end may be a named element or a plain character; a 'R' token is read by its value.
  // Anything else is RX_BADRANGE, and without 'R' the range is just the start character.
  if (ps_->kind == 'R') {
    next();
    if (ps_->kind == 'I') {
      const int n = read_name(name, kNameMax);
      if (n < 0) return;
      if (n == 0 || n > kNameMax) return fail(RX_BADCOLL);
      last = rx_char_name_lookup(ps_, name, n);
      if (failed()) return;
    } else if (ps_->kind == 'p' || ps_->kind == 'R') {
      last = ps_->value;
      next();
    } else {
      return fail(RX_BADRANGE);
    }
  }
  // Only real ranges (start differs from last) are flagged RX_INFO_UNPORTABLE.
  if (start != last) rx_set_info(ps_, RX_INFO_UNPORTABLE);
  rx_char_set<Char>* set = rx_char_set_range(ps_, start, last, icase);
  if (set != nullptr) rx_nfa_add_char_set(ps_, set, lp, rp);
}

template <class Char>
void rx_parser<Char>::bracket(rx_state* lp, rx_state* rp) {
  // The first next() consumes the '['; the terms are added straight between lp and rp. The closing
  // ']' is left for the caller.
  next();
  while (ps_->kind != ']' && ps_->kind != RX_TOK_END) rx_bracket_part(lp, rp);
  rx_colour_commit_subs(nfa_, ps_->cmap);
}

template <class Char>
void rx_parser<Char>::rx_parse_negated_bracket(rx_state* lp, rx_state* rp) {
  // The terms are collected between scratch states, with the newline added under RX_NEWLINE_STOP
  // so that it is excluded too. The subcolours are committed before counting, so the split colours
  // exist; then every other colour that is not free or pseudo gets a plain arc lp→rp. The scratch
  // states are dropped at the end.
  rx_state* left = state();
  rx_state* right = state();
  if (failed()) return;
  next();
  while (ps_->kind != ']' && ps_->kind != RX_TOK_END) rx_bracket_part(left, right);
  rx_colour_commit_subs(nfa_, ps_->cmap);
  if (ps_->flags & RX_NEWLINE_STOP) arc(RX_ARC_PLAIN, ps_->newline_colour, left, right);
  rx_colour_core* cm = ps_->cmap;
  const size_t count = cm->highest + 1;
  bool* member = static_cast<bool*>(calloc(count, sizeof(bool)));
  if (member == nullptr) return fail(RX_ESPACE);
  for (rx_arc* a = left->outs; a != nullptr; a = a->next_out) {
    if (a->kind == RX_ARC_PLAIN && static_cast<size_t>(a->colour) < count) member[a->colour] = true;
  }
  for (size_t co = 0; co < count && !failed(); ++co) {
    if (!member[co] && !(cm->descs[co].flags & (RX_CD_FREE | RX_CD_PSEUDO))) {
      arc(RX_ARC_PLAIN, static_cast<rx_colour>(co), lp, rp);
    }
  }
  free(member);
  rx_nfa_drop_state(nfa_, left);
  rx_nfa_drop_state(nfa_, right);
}

template <class Char>
int rx_parser<Char>::read_count() {
  // n stops growing once it reaches RX_REPEAT_MAX. Any digit left over, or a value past the cap,
  // is RX_BADCOUNT.
  int n = 0;
  while (ps_->kind == 'd' && n < RX_REPEAT_MAX) {
    n = n * 10 + static_cast<int>(ps_->value);
    next();
  }
  if (ps_->kind == 'd' || n > RX_REPEAT_MAX) fail(RX_BADCOUNT);
  return n;
}

template <class Char>
void rx_parser<Char>::rx_parse_quantified_atom(int stopper, bool lookahead, rx_state* lp,
                                               rx_state* rp, rx_tree_node* branch) {
  if (constraint(lp, rp)) return;
  rx_tree_node* atom = nullptr;
  bool capture = false;
  bool backref = false;
  int group = 0;
  // This lets "{0}" forget exactly the groups this atom opened.
  const int groups_before = ps_->groups;
  switch (ps_->kind) {
    case '*':
    case '+':
    case '?':
    case '{':
      return fail(RX_BADRPT);
    case ')':
      // A lone ')' is a literal only in extended syntax without the advanced bit.
      if ((ps_->flags & (RX_EXTENDED | RX_ADVANCED_BIT)) != RX_EXTENDED) return fail(RX_NOPAREN);
      rx_set_info(ps_, RX_INFO_LONE_RPAREN);
      plain_char(static_cast<Char>(')'), lp, rp);
      rx_colour_commit_subs(nfa_, ps_->cmap);
      next();
      break;
    case 'p':
      plain_char(ps_->value, lp, rp);
      rx_colour_commit_subs(nfa_, ps_->cmap);
      next();
      break;
    case '[':
      // A value of 0 marks a negated bracket. The ']' is consumed only if it is there.
      if (ps_->value == 0) {
        rx_parse_negated_bracket(lp, rp);
      } else {
        bracket(lp, rp);
      }
      if (ps_->kind == ']') next();
      break;
    case '.':
      // Under RX_NEWLINE_STOP, '.' excludes the newline colour.
      rx_nfa_add_rainbow(nfa_, ps_->cmap, RX_ARC_PLAIN,
                         (ps_->flags & RX_NEWLINE_STOP) ? ps_->newline_colour : RX_NO_COLOUR, lp,
                         rp);
      next();
      break;
    case '(': {
      // A group is numbered when its '(' is read, so numbers follow the opening parentheses. Its
      // table slot is filled only after its contents are parsed, so a back reference from inside
      // the group finds null and is refused.
      capture = !lookahead && ps_->value == 1;
      if (capture) {
        group = ++ps_->groups;
        if (!rx_group_slot(ps_, group)) return;
      }
      next();
      rx_state* s = state();
      rx_state* s2 = state();
      if (failed()) return;
      // The contents run from s to s2, and empty arcs join them to lp and rp.
      arc(RX_ARC_EMPTY, 0, lp, s);
      arc(RX_ARC_EMPTY, 0, s2, rp);
      rx_tree_node* contents = rx_parse_alternatives(')', false, s, s2);
      if (failed()) return;
      next();
      if (capture) {
        ps_->group_table[group] = contents;
        atom = node(RX_OP_CAPTURE, contents->flags | RX_TF_HAS_CAPTURE, lp, rp);
        if (atom == nullptr) return;
        atom->group = group;
        atom->left = contents;
      } else {
        atom = contents;
      }
      break;
    }
    case 'b':
      // A number below 1 (a wrapped or zero escape) names no group.
      group = static_cast<int>(ps_->value);
      if (lookahead || group < 1 || static_cast<size_t>(group) >= ps_->group_capacity ||
          ps_->group_table[group] == nullptr) {
        return fail(RX_BADREF);
      }
      backref = true;
      atom = node(RX_OP_BACKREF, RX_TF_HAS_BACKREF, lp, rp);
      if (atom == nullptr) return;
      atom->group = group;
      // This empty arc holds the place; since a back reference is always tangled, the complicated
      // case below replaces it with the group's copy.
      arc(RX_ARC_EMPTY, 0, lp, rp);
      next();
      break;
    default:
      return fail(RX_INTERNAL);
  }
  if (failed()) return;

  // The quantifier.
  int m = 1;
  int n = 1;
  int q = 0;
  const int kind = ps_->kind;
  // A nonzero value gives the greedy PREFER_LONG. "{m}" without a comma leaves q at 0, so it
  // states no preference.
  if (kind == '*' || kind == '+' || kind == '?') {
    m = kind == '+' ? 1 : 0;
    n = kind == '?' ? 1 : RX_REPEAT_INFINITE;
    q = ps_->value ? RX_TF_PREFER_LONG : RX_TF_PREFER_SHORT;
    next();
  } else if (kind == '{') {
    next();
    m = read_count();
    if (failed()) return;
    if (ps_->kind == ',') {
      next();
      n = ps_->kind == 'd' ? read_count() : RX_REPEAT_INFINITE;
      if (failed()) return;
      if (m > n) return fail(RX_BADCOUNT);
      q = ps_->kind == '}' && ps_->value == 0 ? RX_TF_PREFER_SHORT : RX_TF_PREFER_LONG;
    } else {
      n = m;
    }
    if (ps_->kind != '}') return fail(RX_BADCOUNT);
    next();
  }

  // Removal by {0}.
  if (m == 0 && n == 0) {
    if (atom != nullptr) rx_tree_free(ps_, atom);
    rx_forget_groups(ps_, groups_before);
    rx_nfa_delete_between(nfa_, lp, rp);
    arc(RX_ARC_EMPTY, 0, lp, rp);
    return;
  }

  // The simple case: the NFA alone decides.
  if (!capture && !backref) {
    // The branch's flags, the quantifier's preference and the atom's flags together decide; when
    // nothing is tangled, the repetition is built into the NFA and the atom's tree is dropped.
    const int f = branch->flags | q | (atom != nullptr ? atom->flags : 0);
    if (!rx_tangled(f)) {
      if (m != 1 || n != 1) rx_expand_repetition(ps_, lp, rp, m, n);
      if (atom != nullptr) rx_tree_free(ps_, atom);
      branch->flags = static_cast<uint8_t>(f);
      return;
    }
  }

  // The complicated case: the atom gets tree structure of its own.
  if (atom == nullptr && (atom = node(RX_OP_SIMPLE, 0, lp, rp)) == nullptr) return;
  // The atom's arcs move to s→s2: s takes lp's outgoing arcs and s2 takes rp's incoming ones.
  // Fresh states p and b hang off lp for the repeated and the bypass paths. t spans lp to rp; the
  // branch becomes the part before lp concatenated with t.
  rx_state* s = state();
  rx_state* s2 = state();
  if (failed()) return;
  rx_nfa_move_outs(nfa_, lp, s);
  rx_nfa_move_ins(nfa_, rp, s2);
  atom->begin = s;
  atom->end = s2;
  rx_state* p = state();
  rx_state* b = state();
  if (failed()) return;
  arc(RX_ARC_EMPTY, 0, lp, p);
  arc(RX_ARC_EMPTY, 0, lp, b);
  rx_tree_node* t = node(RX_OP_CONCAT, rx_combine(q, atom->flags), lp, rp);
  rx_tree_node* before = node(RX_OP_SIMPLE, branch->flags, branch->begin, lp);
  if (failed()) return;
  t->left = atom;
  // slot is where the atom hangs now; the zero-minimum ALT and the iteration CONCAT are put in
  // around it through slot.
  rx_tree_node** slot = &t->left;
  branch->left = before;
  branch->op = RX_OP_CONCAT;
  branch->right = t;
  if (backref) {
    // The placeholder arc goes, and the group's copy is built from s to s2 with its constraints
    // made empty. A zero minimum is expanded as {1,n} here, because the b→s2 bypass below supplies
    // the zero.
    rx_nfa_delete_between(nfa_, s, s2);
    rx_copy_part(ps_, ps_->group_table[group], s, s2);
    rx_loosen_constraints(nfa_, s, s2);
    // The copies are made before the bypass of a zero minimum is added:
    // the bypass must end after them, not in a state that becomes their loop.
    arc(RX_ARC_EMPTY, 0, p, s);
    rx_expand_repetition(ps_, s, s2, m == 0 ? 1 : m, n);
    if (failed()) return;
  }
  if (m == 0) {
    // Zero minimum: the bypass b→s2 and an ALT node that tries the atom first and the empty SIMPLE
    // from b second. m becomes 1, so the code below deals with at least one pass; "(a)*" then
    // takes the iteration branch with {0,} earlier passes.
    arc(RX_ARC_EMPTY, 0, b, s2);
    const int g = rx_combine(q, atom->flags);
    rx_tree_node* a = node(RX_OP_ALT, g, lp, s2);
    rx_tree_node* a2 = node(RX_OP_ALT, rx_preference(g), b, s2);
    rx_tree_node* empty = node(RX_OP_SIMPLE, 0, b, s2);
    if (failed()) return;
    a->left = atom;
    a->right = a2;
    a2->left = empty;
    *slot = a;
    slot = &a->left;
    m = 1;
  }
  if (backref) {
    // The NFA is already repeated, so the node only records the counts and the preference.
    atom->min = static_cast<int16_t>(m);
    atom->max = static_cast<int16_t>(n);
    atom->flags |= static_cast<uint8_t>(rx_combine(q, atom->flags));
  } else if (m == 1 && n == 1) {
    // Exactly once: p simply leads into the atom.
    arc(RX_ARC_EMPTY, 0, p, s);
  } else {
    // The earlier iterations are a copy of the atom from p to s, repeated m - 1 to n - 1 times,
    // and the atom's own states hold the last iteration; {2,4} gives a prefix of 1 to 3 plus one
    // atom.
    rx_copy_part(ps_, atom, p, s);
    rx_expand_repetition(ps_, p, s, m - 1, n == RX_REPEAT_INFINITE ? RX_REPEAT_INFINITE : n - 1);
    const int g = rx_combine(q, atom->flags);
    rx_tree_node* r = node(RX_OP_CONCAT, g, p, s2);
    rx_tree_node* prefix = node(RX_OP_SIMPLE, rx_preference(g), p, s);
    if (failed()) return;
    // RX_TF_ITERATIONS and the counts are set only when the atom holds a group or a back
    // reference; rx_copy_part reads them to copy such a part without copying it twice.
    if (atom->flags & (RX_TF_HAS_CAPTURE | RX_TF_HAS_BACKREF)) {
      prefix->flags |= RX_TF_ITERATIONS;
      prefix->min = static_cast<int16_t>(m - 1);
      prefix->max = static_cast<int16_t>(n == RX_REPEAT_INFINITE ? n : n - 1);
    }
    r->left = prefix;
    r->right = atom;
    *slot = r;
  }
  if (failed()) return;
  // The rest of the branch becomes t's right side: an empty SIMPLE node when the branch ends here,
  // otherwise the recursively parsed rest of the branch.
  if (ends_branch(stopper)) {
    arc(RX_ARC_EMPTY, 0, s2, rp);
    t->right = node(RX_OP_SIMPLE, 0, s2, rp);
  } else {
    t->right = rx_parse_sequence(stopper, lookahead, s2, rp, true);
  }
  if (failed()) return;
  // The flags are passed upward so that t and the branch both carry the bits of everything below
  // them.
  t->flags |= static_cast<uint8_t>(rx_combine(t->flags, t->right->flags));
  branch->flags |= static_cast<uint8_t>(rx_combine(branch->flags, t->flags));
}

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_PARSE_H_
