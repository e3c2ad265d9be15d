// NFA construction primitives and the repetition rewriting, on an automaton
// built directly (the compile frees its NFA, so these run below rx_compile).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "regex/internal/rx_parse.h"
#include "regex/regex.h"

namespace Kelu {
namespace {

// A compile state with a narrow colour map and a top NFA.
class NfaTest : public testing::Test {
 protected:
  // The colour map is stored in ps_.cmap before rx_nfa_new, and 'a' is split off only after the
  // NFA exists, so rx_colour_commit_subs runs over arcs the NFA already has on colour 0; the first
  // test counts the parallel arcs this adds on pre.
  void SetUp() override {
    static const char kEmpty[] = "";
    rx_parse_state_init(&ps_, nullptr, kEmpty, 0, RX_ADVANCED);
    rx_colour_map_init(&map_, &ps_);
    ps_.cmap = &map_;
    nfa_ = rx_nfa_new(&ps_, &map_, nullptr);
    ASSERT_NE(nullptr, nfa_);
    ps_.nfa = nfa_;
    a_ = rx_colour_sub_char(&map_, 'a');
    rx_colour_commit_subs(nfa_, &map_);
  }
  // nfa_ has no free call of its own here; SetUp stored it in ps_.nfa.
  void TearDown() override {
    rx_parse_state_free(&ps_, 0);
    rx_colour_map_free(&map_);
  }

  rx_state* State() { return rx_nfa_new_state(nfa_); }
  void Arc(int kind, rx_colour co, rx_state* f, rx_state* t) {
    rx_nfa_add_arc(nfa_, kind, co, f, t);
  }

  // Counts the arcs of one kind on a state's out-list or in-list, following next_out or next_in to
  // match the list that was chosen.
  static int Count(const rx_state* s, int kind, bool out) {
    int n = 0;
    for (const rx_arc* a = out ? s->outs : s->ins; a != nullptr;
         a = out ? a->next_out : a->next_in) {
      n += a->kind == kind;
    }
    return n;
  }

  // The numbers k (0 to 6) for which "a" repeated k times leads from `from`
  // to `to` through plain arcs of colour a and empty arcs.
  std::set<int> Accepted(rx_state* from, rx_state* to) {
    // The check on `to` comes before each step, so k = 0 holds only when empty arcs alone join the
    // two states. For a single arc l->r of colour a the result is {1}. Arcs of any other kind or
    // colour end a path here.
    std::set<int> lengths;
    std::set<rx_state*> now = Closure({from});
    for (int k = 0; k <= 6; ++k) {
      if (now.count(to)) lengths.insert(k);
      std::set<rx_state*> next;
      for (rx_state* s : now) {
        for (rx_arc* a = s->outs; a != nullptr; a = a->next_out) {
          if (a->kind == RX_ARC_PLAIN && a->colour == a_) next.insert(a->to);
        }
      }
      now = Closure(next);
    }
    return lengths;
  }

  // The worklist is fed only when insert() adds a new state, so loops of empty arcs end instead of
  // cycling.
  static std::set<rx_state*> Closure(std::set<rx_state*> states) {
    std::vector<rx_state*> work(states.begin(), states.end());
    while (!work.empty()) {
      rx_state* s = work.back();
      work.pop_back();
      for (rx_arc* a = s->outs; a != nullptr; a = a->next_out) {
        if (a->kind == RX_ARC_EMPTY && states.insert(a->to).second) work.push_back(a->to);
      }
    }
    return states;
  }

  rx_parse_state<char> ps_;
  rx_colour_map<char> map_;
  rx_nfa* nfa_ = nullptr;
  rx_colour a_ = RX_NO_COLOUR;
};

TEST_F(NfaTest, NewAutomatonOverOneColourHasOneArcEachWayBesidesTheAnchors) {
  rx_nfa* fresh = rx_nfa_new(&ps_, &map_, nfa_);  // colour 0 and a exist now
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(0, fresh->post->number);
  EXPECT_EQ(1, fresh->pre->number);
  EXPECT_EQ(2, fresh->init->number);
  EXPECT_EQ(3, fresh->final->number);
  // Colour 0 and a exist, so pre gets one plain arc and one BOS arc per colour, and final gets one
  // EOS arc per colour.
  EXPECT_EQ(2, Count(fresh->pre, RX_ARC_PLAIN, true));
  EXPECT_EQ(2, Count(fresh->pre, RX_ARC_BOS, true));
  EXPECT_EQ(2, Count(fresh->final, RX_ARC_EOS, true));
  rx_nfa_free(fresh);

  // The top automaton was made while only colour 0 existed; splitting 'a'
  // off gave its arcs on colour 0 a parallel arc on a's colour.
  EXPECT_EQ(2, Count(nfa_->pre, RX_ARC_PLAIN, true));
  // The anchor states carry these flag characters: '>' on pre and '@' on post.
  EXPECT_EQ('>', nfa_->pre->flag);
  EXPECT_EQ('@', nfa_->post->flag);
}

TEST_F(NfaTest, IdenticalArcChangesNothing) {
  rx_state* s = State();
  rx_state* t = State();
  Arc(RX_ARC_PLAIN, a_, s, t);
  // arc_count is read after the first arc, so the check below shows the repeated arc adds nothing
  // to a's count either.
  const uint32_t chain = map_.descs[a_].arc_count;
  Arc(RX_ARC_PLAIN, a_, s, t);
  EXPECT_EQ(1, s->out_count);
  EXPECT_EQ(1, t->in_count);
  EXPECT_EQ(chain, map_.descs[a_].arc_count);
  Arc(RX_ARC_AHEAD, a_, s, t);  // another kind is another arc
  EXPECT_EQ(2, s->out_count);
}

TEST_F(NfaTest, FreedArcsComeBackFirstForAnyState) {
  rx_state* s = State();
  std::vector<rx_state*> targets;
  for (int i = 0; i < 40; ++i) targets.push_back(State());
  // More arcs than the first batch holds.
  for (int i = 0; i < 39; ++i) Arc(RX_ARC_EMPTY, 0, s, targets[i]);
  // This arc is not the head of s's out-list, so freeing it unlinks it from the middle of that
  // list.
  rx_arc* freed = s->outs->next_out;
  rx_nfa_free_arc(nfa_, freed);
  // The new arc starts at another state but still gets the freed arc's storage.
  Arc(RX_ARC_EMPTY, 0, targets[0], targets[39]);
  EXPECT_EQ(freed, targets[0]->outs);
  EXPECT_EQ(38, s->out_count);
  EXPECT_EQ(1, targets[0]->out_count);
}

TEST_F(NfaTest, DuplicateOfAnEmptyStretchIsOneEmptyArc) {
  rx_state* s = State();
  rx_state* from = State();
  rx_state* to = State();
  // The stretch begins and ends at the same state, so the copy is a single empty arc from `from`
  // to `to`.
  rx_nfa_duplicate(nfa_, s, s, from, to);
  ASSERT_EQ(1, from->out_count);
  EXPECT_EQ(RX_ARC_EMPTY, from->outs->kind);
  EXPECT_EQ(to, from->outs->to);
}

TEST_F(NfaTest, DuplicateCopiesLoopsAndSharesNoState) {
  rx_state* l = State();
  rx_state* m = State();
  rx_state* r = State();
  Arc(RX_ARC_PLAIN, a_, l, m);
  Arc(RX_ARC_EMPTY, 0, m, l);  // a loop back
  Arc(RX_ARC_EMPTY, 0, m, r);
  rx_state* from = State();
  rx_state* to = State();
  const int32_t before = nfa_->counter;
  // Only m is copied; l and r map onto from and to. One a reaches m, and the empty loop back to l
  // permits further a's, so the counts 1 to 6 are accepted.
  rx_nfa_duplicate(nfa_, l, r, from, to);
  EXPECT_EQ(before + 1, nfa_->counter);  // one copy, of m
  EXPECT_EQ((std::set<int>{1, 2, 3, 4, 5, 6}), Accepted(from, to));
  EXPECT_EQ(nullptr, l->mark);
  EXPECT_EQ(nullptr, r->mark);
}

// dead cannot reach final and unreachable cannot be reached from init. x lies on a path init -> x
// -> final, so it is the only added state that stays.
TEST_F(NfaTest, CleanupDropsDeadStatesAndRenumbersDensely) {
  rx_state* x = State();
  rx_state* dead = State();
  rx_state* unreachable = State();
  Arc(RX_ARC_PLAIN, a_, nfa_->init, x);
  Arc(RX_ARC_PLAIN, a_, x, nfa_->final);
  Arc(RX_ARC_PLAIN, a_, x, dead);
  Arc(RX_ARC_PLAIN, a_, unreachable, x);
  rx_nfa_cleanup(nfa_);
  EXPECT_EQ(-1, dead->number);
  EXPECT_EQ(-1, unreachable->number);
  int expected = 0;
  // The states left on the head list are numbered 0, 1, 2 and so on with no gaps, and the counter
  // equals their number.
  for (rx_state* s = nfa_->head; s != nullptr; s = s->next) EXPECT_EQ(expected++, s->number);
  EXPECT_EQ(expected, nfa_->counter);
  EXPECT_EQ(5, expected);  // post, pre, init, final, x
  for (rx_state* s = nfa_->head; s != nullptr; s = s->next) EXPECT_EQ(nullptr, s->mark);
}

TEST_F(NfaTest, CleanupKeepsPreAndPostWhenNothingConnectsThem) {
  rx_nfa* lone = rx_nfa_new(&ps_, &map_, nfa_);
  ASSERT_NE(nullptr, lone);
  // With nothing between init and final, cleanup leaves only two states: post at the head of the
  // list and pre at the tail.
  rx_nfa_cleanup(lone);
  EXPECT_EQ(2, lone->counter);
  EXPECT_EQ(lone->post, lone->head);
  EXPECT_EQ(lone->pre, lone->tail);
  rx_nfa_free(lone);
}

TEST_F(NfaTest, DeleteBetweenKeepsTheRightEnd) {
  rx_state* l = State();
  rx_state* m = State();
  rx_state* r = State();
  rx_state* after = State();
  Arc(RX_ARC_PLAIN, a_, l, m);
  Arc(RX_ARC_EMPTY, 0, m, m);
  Arc(RX_ARC_PLAIN, a_, m, r);
  Arc(RX_ARC_PLAIN, a_, r, after);
  // m, with its self-loop, lies between l and r and goes away; r loses only the arc into it and
  // keeps its arc to `after`.
  rx_nfa_delete_between(nfa_, l, r);
  EXPECT_EQ(0, l->out_count);
  EXPECT_EQ(-1, m->number);
  EXPECT_EQ(0, r->in_count);
  EXPECT_EQ(1, r->out_count);
  EXPECT_EQ(nullptr, r->mark);
}

// m and n are the minimum and maximum counts. `accepted` lists only the counts 0 to 6 that
// Accepted checks, so the infinite cases stop at 6.
struct RepeatCase {
  int m, n;
  std::set<int> accepted;
};

TEST_F(NfaTest, RepetitionAcceptsExactlyTheCounts) {
  const int kInf = RX_REPEAT_INFINITE;
  const RepeatCase kCases[] = {
      {1, 1, {1}},
      {0, 1, {0, 1}},
      {2, 2, {2}},
      {0, 3, {0, 1, 2, 3}},
      {1, 3, {1, 2, 3}},
      {2, 4, {2, 3, 4}},
      {2, kInf, {2, 3, 4, 5, 6}},
      {0, kInf, {0, 1, 2, 3, 4, 5, 6}},
      {1, kInf, {1, 2, 3, 4, 5, 6}},
      {0, 0, {0}},
  };
  for (const RepeatCase& c : kCases) {
    // Each case gets a fresh pair of states joined by one arc of colour a.
    rx_state* l = State();
    rx_state* r = State();
    Arc(RX_ARC_PLAIN, a_, l, r);
    rx_expand_repetition(&ps_, l, r, c.m, c.n);
    ASSERT_EQ(0, ps_.error);
    EXPECT_EQ(c.accepted, Accepted(l, r)) << "{" << c.m << "," << c.n << "}";
    // {2,2} leaves no empty arc on l, and {0,1} leaves exactly one.
    if (c.m == 2 && c.n == 2) {
      EXPECT_EQ(0, Count(l, RX_ARC_EMPTY, true));
    }
    if (c.m == 0 && c.n == 1) {
      EXPECT_EQ(1, Count(l, RX_ARC_EMPTY, true));
    }
  }
}

TEST_F(NfaTest, RepetitionKeepsTheFragmentsStatesInTheLastCopy) {
  rx_state* l = State();
  rx_state* inner = State();
  rx_state* r = State();
  Arc(RX_ARC_PLAIN, a_, l, inner);
  Arc(RX_ARC_EMPTY, 0, inner, r);
  rx_expand_repetition(&ps_, l, r, 3, 3);
  // inner is reached only after three a's, so the fragment's own states sit in the third copy.
  EXPECT_EQ((std::set<int>{3}), Accepted(l, inner));  // two copies stand in front
}

TEST_F(NfaTest, RepetitionRefusesAMinimumAboveTheMaximum) {
  rx_state* l = State();
  rx_state* r = State();
  Arc(RX_ARC_PLAIN, a_, l, r);
  // A minimum of 3 above a maximum of 2 sets RX_INTERNAL.
  rx_expand_repetition(&ps_, l, r, 3, 2);
  EXPECT_EQ(RX_INTERNAL, ps_.error);
}

TEST_F(NfaTest, SizeLimitEndsGrowthWithESpace) {
  rx_state* l = State();
  rx_state* r = State();
  Arc(RX_ARC_PLAIN, a_, l, r);
  // Each call repeats the fragment built by the call before, so the demand grows by a factor of
  // 255 with every successful call. The loop stops at the first error.
  for (int i = 0; i < 3 && ps_.error == 0; ++i) rx_expand_repetition(&ps_, l, r, 255, 255);
  EXPECT_EQ(RX_ESPACE, ps_.error);
  // The states and arcs made, counted in bytes, stay within RX_NFA_MAX_BYTES even after the growth
  // fails.
  EXPECT_LE(nfa_->states_made * static_cast<int64_t>(sizeof(rx_state)) +
                nfa_->arcs_made * static_cast<int64_t>(sizeof(rx_arc)),
            RX_NFA_MAX_BYTES);
}

}  // namespace
}  // namespace Kelu
