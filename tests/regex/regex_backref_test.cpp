// Back references against a brute-force model: generated patterns in the
// basic and advanced syntax are matched by rx_exec and by a small matcher
// written here from the matching rules (leftmost begin, then the longest end
// with a valid dissection) and the dissection rules (the left part of a
// concatenation as long as the rest allows, alternatives in pattern order,
// a repeated group as its earlier iterations followed by the last one, or,
// where the longest earlier ones would leave it empty and none is owed, the
// longest last one first (the shortest where the group holds a reference)
// and the empty one after all others, or, where some are owed, the shortest
// last one first after earlier ones that each consume something, then the
// empty one, then the others, a reference covering whole copies of its
// group's latest text), trying every way in that order. Whole match
// and every group span must agree; the whole match of basic patterns also
// agrees with the C library's matcher where that one is right.
#include <gtest/gtest.h>
#include <regex.h>

#include <cctype>
#include <clocale>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "regex_test_util.h"


namespace Kelu {
namespace {

// Sanitizer builds compare fewer patterns.
const int kModelPatterns = kelu_test::kSanitized ? 200 : 1500;

using rx_test::As;
using rx_test::Compiled;
using rx_test::CompileInto;

const int kInfinite = -1;

// ---------------------------------------------------------------------------
// Patterns as trees.
// ---------------------------------------------------------------------------

struct Alternation;

struct Atom {
  enum Kind { kChar, kAny, kSet, kNotSet, kGroup, kNonCapturing, kReference, kBegin, kEnd };
  Kind kind;
  char c = 0;       // kChar
  int group = 0;    // kGroup, kReference
  std::shared_ptr<Alternation> body;  // kGroup, kNonCapturing
};

struct Piece {
  Atom atom;
  int min = 1;
  int max = 1;  // kInfinite: no limit
};

struct Alternation {
  std::vector<std::vector<Piece>> branches;
};

bool Complicated(const Alternation& a);

// A piece with a capture or a reference in it gets a node of its own.
bool Complicated(const Piece& p) {
  if (p.atom.kind == Atom::kGroup || p.atom.kind == Atom::kReference) return true;
  return p.atom.body != nullptr && Complicated(*p.atom.body);
}

bool Complicated(const Alternation& a) {
  for (const auto& branch : a.branches) {
    for (const Piece& p : branch) {
      if (Complicated(p)) return true;
    }
  }
  return false;
}

// Writes the pattern in the advanced syntax, or in the basic one (which has
// no alternation, no non-capturing group and only the "*" and bound
// quantifiers; the generator keeps to that there).
class Writer {
 public:
  explicit Writer(bool basic) : basic_(basic) {}
  std::string Write(const Alternation& a) const {
    std::string out;
    for (size_t i = 0; i < a.branches.size(); ++i) {
      if (i > 0) out += '|';
      for (const Piece& p : a.branches[i]) out += Write(p);
    }
    return out;
  }

 private:
  std::string Write(const Piece& p) const {
    std::string out;
    const Atom& a = p.atom;
    switch (a.kind) {
      case Atom::kChar: out = std::string(1, a.c); break;
      case Atom::kAny: out = "."; break;
      case Atom::kSet: out = "[ab]"; break;
      case Atom::kNotSet: out = "[^a]"; break;
      case Atom::kGroup: out = Open() + Write(*a.body) + Close(); break;
      case Atom::kNonCapturing: out = "(?:" + Write(*a.body) + ")"; break;
      case Atom::kReference: out = "\\" + std::to_string(a.group); break;
      case Atom::kBegin: return "^";
      case Atom::kEnd: return "$";
    }
    if (p.min == 0 && p.max == kInfinite) return out + "*";
    if (!basic_ && p.min == 1 && p.max == kInfinite) return out + "+";
    if (!basic_ && p.min == 0 && p.max == 1) return out + "?";
    if (p.min == 1 && p.max == 1) return out;
    std::string bound = std::to_string(p.min);
    if (p.max != p.min) bound += "," + (p.max == kInfinite ? std::string() : std::to_string(p.max));
    return out + (basic_ ? "\\{" + bound + "\\}" : "{" + bound + "}");
  }
  std::string Open() const { return basic_ ? "\\(" : "("; }
  std::string Close() const { return basic_ ? "\\)" : ")"; }

  bool basic_;
};

class PatternGenerator {
 public:
  // owed: every group repeats with a minimum count of two or more, and the
  // pieces inside groups are mostly optional, so that the iterations may be
  // empty.
  explicit PatternGenerator(unsigned seed, bool owed = false) : rng_(seed), owed_(owed) {}
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  Alternation Pattern(bool basic) {
    basic_ = basic;
    groups_ = 0;
    closed_.clear();
    return Alternatives(0);
  }

 private:
  Alternation Alternatives(int depth) {
    Alternation a;
    a.branches.push_back(Branch(depth));
    while (!basic_ && a.branches.size() < 3 && Pick(depth == 0 ? 5 : 4) == 0) {
      a.branches.push_back(Branch(depth));
    }
    return a;
  }

  std::vector<Piece> Branch(int depth) {
    std::vector<Piece> out;
    if (Pick(10) == 0) out.push_back(Anchor(Atom::kBegin));
    const int pieces = 1 + Pick(3);
    for (int i = 0; i < pieces; ++i) out.push_back(OnePiece(depth));
    if (Pick(12) == 0) out.push_back(Anchor(Atom::kEnd));
    return out;
  }

  static Piece Anchor(Atom::Kind kind) {
    Piece p;
    p.atom.kind = kind;
    return p;
  }

  Piece OnePiece(int depth) {
    Piece p;
    const int k = Pick(depth < 2 ? 11 : 7);
    if (k <= 2) {
      p.atom.kind = Atom::kChar;
      p.atom.c = "aab"[Pick(3)];
    } else if (k == 3) {
      p.atom.kind = Atom::kAny;
    } else if (k == 4) {
      p.atom.kind = Pick(2) ? Atom::kSet : Atom::kNotSet;
    } else if (k <= 6 && !closed_.empty()) {
      p.atom.kind = Atom::kReference;
      p.atom.group = closed_[Pick(static_cast<int>(closed_.size()))];
    } else if (k <= 6) {
      p.atom.kind = Atom::kChar;
      p.atom.c = 'b';
    } else if (basic_ || k <= 8 || groups_ >= 9) {
      if (groups_ >= 9) {
        p.atom.kind = Atom::kChar;
        p.atom.c = 'a';
      } else {
        p.atom.kind = Atom::kGroup;
        p.atom.group = ++groups_;
        p.atom.body = std::make_shared<Alternation>(Alternatives(depth + 1));
        closed_.push_back(p.atom.group);
      }
    } else {
      p.atom.kind = Atom::kNonCapturing;
      p.atom.body = std::make_shared<Alternation>(Alternatives(depth + 1));
    }
    static const int kBounds[][2] = {{0, kInfinite}, {1, kInfinite}, {0, 1},         {1, 2},
                                     {2, 2},         {0, 2},         {2, kInfinite}, {2, 3},
                                     {3, kInfinite}, {3, 4}};
    if (owed_ && !basic_ && p.atom.kind == Atom::kGroup) {
      const int* b = kBounds[6 + Pick(4)];
      p.min = b[0];
      p.max = b[1];
    } else if (owed_ && !basic_ && depth > 0 && Pick(2) == 0) {
      p.min = 0;
      p.max = Pick(2) == 0 ? 1 : kInfinite;
    } else if (Pick(3) == 0) {
      const int* b = kBounds[Pick(10)];
      if (!basic_ || b[0] != 1 || b[1] != kInfinite) {
        if (!basic_ || b[0] != 0 || b[1] != 1) {
          p.min = b[0];
          p.max = b[1];
        }
      }
    }
    return p;
  }

  std::mt19937 rng_;
  bool owed_;
  bool basic_ = false;
  int groups_ = 0;
  std::vector<int> closed_;
};

// Groups that repeat (quantified, or inside a quantified piece), the groups
// that references name, and whether an anchor stands inside a group.
void Survey(const Alternation& a, bool repeated, bool nested, std::vector<bool>* repeats,
            std::vector<bool>* named, bool* nested_anchor) {
  for (const auto& branch : a.branches) {
    for (const Piece& p : branch) {
      const bool again = repeated || p.min != 1 || p.max != 1;
      if (p.atom.kind == Atom::kGroup) (*repeats)[p.atom.group] = again;
      if (p.atom.kind == Atom::kReference) (*named)[p.atom.group] = true;
      if (p.atom.kind == Atom::kBegin || p.atom.kind == Atom::kEnd) {
        *nested_anchor = *nested_anchor || nested;
      }
      if (p.atom.body != nullptr) {
        Survey(*p.atom.body, again, true, repeats, named, nested_anchor);
      }
    }
  }
}

// The C library's matcher misses some matches whose references name a
// group that repeats, and lets anchors inside groups hold where they do
// not; elsewhere it is right.
bool PosixMatcherIsRight(const Alternation& a) {
  std::vector<bool> repeats(10, false), named(10, false);
  bool nested_anchor = false;
  Survey(a, false, false, &repeats, &named, &nested_anchor);
  if (nested_anchor) return false;
  for (int g = 1; g < 10; ++g) {
    if (repeats[g] && named[g]) return false;
  }
  return true;
}

// The whole match of the C library's matcher, in the basic syntax.
std::string PosixWholeMatch(const std::string& pattern, bool icase, const std::string& subject) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), icase ? REG_ICASE : 0) != 0) return "no compile";
  regmatch_t m;
  const int r = regexec(&re, subject.c_str(), 1, &m, 0);
  regfree(&re);
  return r != 0 ? "code " + std::to_string(RX_NOMATCH)
                : std::to_string(m.rm_so) + "-" + std::to_string(m.rm_eo);
}

// ---------------------------------------------------------------------------
// The model.
// ---------------------------------------------------------------------------

typedef std::vector<rx_match> Spans;

// The latest span of every group, which references compare against, and
// the spans reported, which leave out what earlier iterations of a
// repeated group recorded (a group in a repetition reports its last one).
struct Groups {
  Spans seen;
  Spans reported;
};

// The dissection tree of a pattern: simple stretches (decided by the text
// alone), concatenations, alternations, captures, references and the
// earlier iterations of a repeated node.
struct Node {
  enum Kind { kSimple, kEmpty, kConcat, kAlt, kCapture, kReference, kIterations };
  Kind kind;
  std::vector<const Piece*> run;  // kSimple
  const Alternation* alternation = nullptr;  // kSimple: a whole simple alternation instead
  std::vector<std::unique_ptr<Node>> children;  // kConcat: 2; kAlt: the alternatives; kCapture, kIterations: 1
  int group = 0;
  int min = 1;
  int max = 1;
};

std::unique_ptr<Node> Make(Node::Kind kind) {
  std::unique_ptr<Node> n(new Node);
  n->kind = kind;
  return n;
}

std::unique_ptr<Node> FromAlternation(const Alternation& a);

// A branch: the simple pieces before the first complicated one form one
// stretch, then the complicated piece, then the rest of the branch.
std::unique_ptr<Node> FromBranch(const std::vector<Piece>& pieces, size_t from) {
  std::unique_ptr<Node> run = Make(Node::kSimple);
  size_t i = from;
  for (; i < pieces.size() && !Complicated(pieces[i]); ++i) run->run.push_back(&pieces[i]);
  if (i == pieces.size()) return run;
  const Piece& p = pieces[i];
  std::unique_ptr<Node> atom;
  if (p.atom.kind == Atom::kReference) {
    atom = Make(Node::kReference);
    atom->group = p.atom.group;
    atom->min = p.min == 0 ? 1 : p.min;
    atom->max = p.max;
  } else if (p.atom.kind == Atom::kGroup) {
    atom = Make(Node::kCapture);
    atom->group = p.atom.group;
    atom->children.push_back(FromAlternation(*p.atom.body));
  } else {
    atom = FromAlternation(*p.atom.body);
  }
  std::unique_ptr<Node> piece;
  if (p.atom.kind == Atom::kReference || (p.max == 1)) {
    piece = std::move(atom);
  } else {
    // The earlier iterations, then the last one (its own node).
    const int lo = p.min == 0 ? 0 : p.min - 1;
    std::unique_ptr<Node> iterations = Make(Node::kIterations);
    iterations->min = lo;
    iterations->max = p.max == kInfinite ? kInfinite : p.max - 1;
    // The iterations repeat a node the same as the last one; the model
    // shares nothing, so it builds it twice.
    Piece once = p;
    once.min = once.max = 1;
    std::vector<Piece> alone{once};
    iterations->children.push_back(FromBranch(alone, 0));
    piece = Make(Node::kConcat);
    piece->children.push_back(std::move(iterations));
    piece->children.push_back(std::move(atom));
  }
  if (p.min == 0) {
    std::unique_ptr<Node> alt = Make(Node::kAlt);
    alt->children.push_back(std::move(piece));
    alt->children.push_back(Make(Node::kEmpty));
    piece = std::move(alt);
  }
  std::unique_ptr<Node> rest = Make(Node::kConcat);
  rest->children.push_back(std::move(piece));
  rest->children.push_back(FromBranch(pieces, i + 1));
  std::unique_ptr<Node> whole = Make(Node::kConcat);
  whole->children.push_back(std::move(run));
  whole->children.push_back(std::move(rest));
  return whole;
}

std::unique_ptr<Node> FromAlternation(const Alternation& a) {
  if (a.branches.size() == 1) return FromBranch(a.branches[0], 0);
  if (!Complicated(a)) {
    std::unique_ptr<Node> n = Make(Node::kSimple);
    n->alternation = &a;
    return n;
  }
  std::unique_ptr<Node> n = Make(Node::kAlt);
  for (const auto& branch : a.branches) n->children.push_back(FromBranch(branch, 0));
  return n;
}

class Model {
 public:
  Model(const std::string& subject, bool icase, int groups)
      : s_(subject), n_(static_cast<int>(subject.size())), icase_(icase), groups_(groups) {}

  // The match and its group spans, or false.
  bool Match(const Node& root, Spans* out) {
    for (int b = 0; b <= n_; ++b) {
      for (int e = n_; e >= b; --e) {
        const Spans none(groups_ + 1, rx_match{-1, -1});
        if (Try(root, b, e, Groups{none, none}, false, [&](const Groups& done) {
              *out = done.reported;
              return true;
            })) {
          (*out)[0] = rx_match{b, e};
          return true;
        }
      }
    }
    return false;
  }

 private:
  // What follows a piece: a reference to a callable that outlives every call
  // it is passed to (a std::function would allocate at each step).
  class Next {
   public:
    template <class F>
    Next(const F& f)  // NOLINT: made from lambdas in place
        : f_(&f),
          call_([](const void* x, const Groups& g) { return (*static_cast<const F*>(x))(g); }) {}
    bool operator()(const Groups& g) const { return call_(f_, g); }

   private:
    const void* f_;
    bool (*call_)(const void*, const Groups&);
  };

  bool Same(char x, char y) const {
    return icase_ ? tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y))
                  : x == y;
  }

  // Positions as bits: bit p stands for position p (subjects are short).
  typedef uint32_t Set;

  // Ends of a simple part from the positions in from.
  Set Ends(const Atom& a, Set from) const {
    Set out = 0;
    for (int p = 0; p <= n_; ++p) {
      if (!(from >> p & 1)) continue;
      switch (a.kind) {
        case Atom::kChar:
          if (p < n_ && Same(s_[p], a.c)) out |= Set(1) << (p + 1);
          break;
        case Atom::kAny:
          if (p < n_) out |= Set(1) << (p + 1);
          break;
        case Atom::kSet:
          if (p < n_ && (Same(s_[p], 'a') || Same(s_[p], 'b'))) out |= Set(1) << (p + 1);
          break;
        case Atom::kNotSet:
          if (p < n_ && !Same(s_[p], 'a')) out |= Set(1) << (p + 1);
          break;
        case Atom::kNonCapturing:
          out |= Ends(*a.body, Set(1) << p);
          break;
        case Atom::kBegin:
          if (p == 0) out |= Set(1) << p;
          break;
        case Atom::kEnd:
          if (p == n_) out |= Set(1) << p;
          break;
        default:
          ADD_FAILURE() << "a capture or reference in a simple part";
          break;
      }
    }
    return out;
  }

  Set Ends(const Piece& piece, Set from) const {
    Set now = from;
    Set found = piece.min == 0 ? from : 0;
    for (int count = 1; piece.max == kInfinite || count <= piece.max; ++count) {
      const Set next = Ends(piece.atom, now);
      if (count >= piece.min && (found | next) == found && next == now) break;
      now = next;
      if (count >= piece.min) found |= now;
      if (now == 0 || count > n_ + 1 + piece.min) break;
    }
    return found;
  }

  Set Ends(const std::vector<const Piece*>& run, Set from) const {
    for (const Piece* piece : run) from = Ends(*piece, from);
    return from;
  }

  Set Ends(const Alternation& a, Set from) const {
    Set out = 0;
    for (const auto& branch : a.branches) {
      Set now = from;
      for (const Piece& piece : branch) now = Ends(piece, now);
      out |= now;
    }
    return out;
  }

  bool Covers(const Node& n, int b, int e) const {
    const Set ends = n.alternation != nullptr ? Ends(*n.alternation, Set(1) << b)
                                              : Ends(n.run, Set(1) << b);
    return (ends >> e & 1) != 0;
  }

  bool Reference(const Node& n, int b, int e, const Groups& groups) const {
    const rx_match g = groups.seen[n.group];
    if (g.start < 0) return false;
    const int len = static_cast<int>(g.end - g.start);
    if (len == 0) return b == e;
    if ((e - b) % len != 0) return false;
    const int count = (e - b) / len;
    if (count < n.min || (n.max != kInfinite && count > n.max)) return false;
    for (int p = b; p < e; ++p) {
      if (!Same(s_[p], s_[g.start + (p - b) % len])) return false;
    }
    return true;
  }

  // Tries the ways of n to cover [b, e) in order, each followed by next;
  // hidden: inside an earlier iteration.
  bool Try(const Node& n, int b, int e, const Groups& groups, bool hidden, const Next& next) {
    switch (n.kind) {
      case Node::kSimple:
        return Covers(n, b, e) && next(groups);
      case Node::kEmpty:
        return b == e && next(groups);
      case Node::kReference:
        return Reference(n, b, e, groups) && next(groups);
      case Node::kCapture:
        return Try(*n.children[0], b, e, groups, hidden, [&](const Groups& inner) {
          Groups with = inner;
          with.seen[n.group] = rx_match{b, e};
          if (!hidden) with.reported[n.group] = rx_match{b, e};
          return next(with);
        });
      case Node::kAlt:
        for (const auto& alternative : n.children) {
          if (Try(*alternative, b, e, groups, hidden, next)) return true;
        }
        return false;
      case Node::kConcat: {
        const Node& left = *n.children[0];
        const Node& right = *n.children[1];
        // full: the earlier iterations each consume something.
        const auto at = [&](int split, bool full = false) {
          const auto rest = [&](const Groups& g) { return Try(right, split, e, g, hidden, next); };
          return left.kind == Node::kIterations ? Iterate(left, 0, b, split, groups, rest, full)
                                                : Try(left, b, split, groups, hidden, rest);
        };
        if (EmptyLastIterationLast(left, right, b, e)) {
          // Empty, the last iteration comes last; before that it takes the
          // most it can, or where it holds a reference the least.
          if (HasReference(right)) {
            for (int split = e - 1; split >= b; --split) {
              if (at(split)) return true;
            }
          } else {
            for (int split = b; split < e; ++split) {
              if (at(split)) return true;
            }
          }
          return at(e);
        }
        if (OwedIterationsBeforeTheLast(left, right, b, e)) {
          // The shortest last one first, while the earlier ones meet the
          // count without an empty one; then the empty last one; then the
          // others.
          for (int split = e - 1; split >= b; --split) {
            if (at(split, true)) return true;
          }
          if (at(e)) return true;
          for (int split = e - 1; split >= b; --split) {
            if (at(split)) return true;
          }
          return false;
        }
        for (int split = e; split >= b; --split) {
          if (at(split)) return true;
        }
        return false;
      }
      case Node::kIterations:
        return Iterate(n, 0, b, e, groups, next);
    }
    return false;
  }

  static bool HasReference(const Node& n) {
    if (n.kind == Node::kReference) return true;
    for (const auto& child : n.children) {
      if (HasReference(*child)) return true;
    }
    return false;
  }

  // Whether the longest earlier iterations of a repeated group (left, none
  // of them owed) may leave its last one (right) empty over [b, e): where
  // the group holds a reference, whenever they are earlier iterations of
  // which none is owed; else where both can.
  bool EmptyLastIterationLast(const Node& left, const Node& right, int b, int e) {
    if (left.kind != Node::kIterations || left.min != 0 || e == b) return false;
    if (HasReference(right)) return true;
    const Spans none(groups_ + 1, rx_match{-1, -1});
    const auto done = [](const Groups&) { return true; };
    return Iterate(left, 0, b, e, Groups{none, none}, done) &&
           Try(right, e, e, Groups{none, none}, false, done);
  }

  // Whether earlier iterations of a repeated group (left), of which some are
  // owed, may take the whole span [b, e) and leave the last one (right)
  // empty: where the group holds a reference, whenever some are owed; else
  // where both can.
  bool OwedIterationsBeforeTheLast(const Node& left, const Node& right, int b, int e) {
    if (left.kind != Node::kIterations || left.min == 0 || e == b) return false;
    if (HasReference(right)) return true;
    const Spans none(groups_ + 1, rx_match{-1, -1});
    const auto done = [](const Groups&) { return true; };
    return Iterate(left, 0, b, e, Groups{none, none}, done) &&
           Try(right, e, e, Groups{none, none}, false, done);
  }

  // Iterations made so far: count; each further one consumes something,
  // the first of them as much as the rest allows, unless iterations are
  // still owed at the end (and not full: they may be empty then).
  bool Iterate(const Node& n, int count, int b, int e, const Groups& groups, const Next& next,
               bool full = false) {
    const Node& atom = *n.children[0];
    if (b == e) {
      if (count >= n.min) return next(groups);
      if (full) return false;
      return Try(atom, b, b, groups, true,
                 [&](const Groups& g) { return Iterate(n, count + 1, b, b, g, next); });
    }
    if (n.max != kInfinite && count >= n.max) return false;
    for (int t = e; t > b; --t) {
      if (Try(atom, b, t, groups, true,
              [&](const Groups& g) { return Iterate(n, count + 1, t, e, g, next, full); })) {
        return true;
      }
    }
    return false;
  }

  const std::string s_;
  const int n_;
  const bool icase_;
  const int groups_;
};

// ---------------------------------------------------------------------------
// The comparison.
// ---------------------------------------------------------------------------

std::string Show(int code, const Spans& spans) {
  if (code != 0) return "code " + std::to_string(code);
  std::string out;
  for (const rx_match& m : spans) {
    if (!out.empty()) out += ' ';
    out += m.start < 0 ? std::string("-") : std::to_string(m.start) + "-" + std::to_string(m.end);
  }
  return out;
}

template <class Char>
std::string Ours(const Compiled& c, const std::string& subject, int eflags) {
  const std::basic_string<Char> s = As(subject, Char());
  Spans spans(c.handle.group_count + 1, rx_match{-7, -7});
  const int r = rx_exec(&c.handle, s.data(), s.size(), nullptr, spans.size(), spans.data(), eflags);
  return Show(r, spans);
}

std::string Subject(std::mt19937* rng, bool icase) {
  std::string s;
  const int n = static_cast<int>((*rng)() % 8);
  for (int i = 0; i < n; ++i) {
    char c = "aabbx"[(*rng)() % 5];
    if (icase && (*rng)() % 3 == 0) c = static_cast<char>(toupper(c));
    s.push_back(c);
  }
  return s;
}

// Returns the number of subjects compared. With refused, a subject the
// narrow instance refuses with RX_ESPACE is counted there instead.
int CompareWithModel(unsigned seed, int patterns, bool owed = false, int* refused = nullptr) {
  const std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  PatternGenerator gen(seed, owed);
  std::mt19937 rng(seed + 1);
  int compared = 0;
  for (int round = 0; round < patterns && !testing::Test::HasFailure(); ++round) {
    const bool basic = round % 3 == 0;
    const bool icase = round % 4 == 1;
    const Alternation tree = gen.Pattern(basic);
    const std::string pattern = Writer(basic).Write(tree);
    const int flags = (basic ? RX_BASIC : RX_ADVANCED) | (icase ? RX_ICASE : 0);
    Compiled narrow, wide;
    // Now and then the copies of a bounded group outgrow the automaton's limit.
    const int code = CompileInto(&narrow, pattern, flags);
    EXPECT_EQ(code, CompileInto(&wide, As(pattern, wchar_t()), flags)) << pattern;
    if (code == RX_ESPACE) continue;
    EXPECT_EQ(0, code) << pattern;
    if (testing::Test::HasFailure()) break;
    const std::unique_ptr<Node> root = FromAlternation(tree);
    for (int k = 0; k < 8; ++k) {
      const std::string subject = Subject(&rng, icase);
      // The model never gives up, so a refusal is never its answer; where
      // the engine gives up the model may take a minute to answer.
      const std::string ours = Ours<char>(narrow, subject, 0);
      if (refused != nullptr && ours == "code " + std::to_string(RX_ESPACE)) {
        ++*refused;
        continue;
      }
      Model model(subject, icase, static_cast<int>(narrow.handle.group_count));
      Spans spans;
      const std::string expect = Show(model.Match(*root, &spans) ? 0 : RX_NOMATCH, spans);
      const std::string where = "/" + pattern + "/" + (basic ? "b" : "") + (icase ? "i" : "") +
                                " on \"" + subject + "\"";
      EXPECT_EQ(expect, ours) << where;
      if (basic && PosixMatcherIsRight(tree)) {
        EXPECT_EQ(expect.substr(0, expect[0] == 'c' ? std::string::npos : expect.find(' ')),
                  PosixWholeMatch(pattern, icase, subject))
            << where << " (C library)";
      }
      EXPECT_EQ(expect, Ours<wchar_t>(wide, subject, 0)) << where;
      EXPECT_EQ(expect, Ours<char>(narrow, subject, RX_SMALL_CACHE)) << where;
      if (testing::Test::HasFailure()) break;
      ++compared;
    }
  }
  setlocale(LC_ALL, saved.c_str());
  return compared;
}

TEST(RegexBackref, AgreesWithTheBruteForceModel) {
  EXPECT_GT(CompareWithModel(36, kModelPatterns), kModelPatterns * 6);
}

// Groups repeated with a minimum count of two or more gave an empty last
// iteration wherever the longest earlier ones left one, also where
// iterations that each take something met the count ("(a?){2,}" on "aaa":
// 3-3 for 2-3). Where such a group holds a reference, every split with a
// non-empty last iteration is tried before the empty one, as for "+" and
// "*": on a rare nested pattern that outgrows the work budget, as it does
// for "(([ab]*){3,4}b*[ab]|(.{2}a|\2[ab]?\2?){2,}(?:[^a]?a*)?)+\1{2,}" on
// "abbxaax".
TEST(RegexBackref, RepeatedGroupsWithAMinimumCountAgreeWithTheModel) {
  int refused = 0;
  EXPECT_GT(CompareWithModel(57, kModelPatterns / 2, true, &refused), kModelPatterns * 3);
  EXPECT_LE(refused, 4);
}

// Words separated by single blanks.
std::string Words(const char* word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? " " : "") + std::string(word);
  return out;
}

// Long subjects answer without the work limit's refusal: the splits of a
// concatenation come from one scan of each side, however many there are,
// and the earlier iterations of a repeated group before a reference, whose
// last iteration records again what they record, are left to their
// automaton or tried one way only (a reference never sees what they
// recorded): a search that backed up into all their ways ran out of work
// from 21 characters on. The answers agree with Python's re (which backs up
// into every way, and takes exponential time on the words without a match).
TEST(RegexBackref, LongSubjectsAnswer) {
  const struct {
    const char* pattern;
    std::string subject;
    const char* spans;
  } cases[] = {
      {"(x*)*\\1y", std::string(20, 'x') + "y", "0-21 20-20"},
      {"(x*)*\\1y", std::string(21, 'x') + "y", "0-22 21-21"},
      {"(x*)*\\1y", std::string(120, 'x') + "y", "0-121 120-120"},
      {"^(a*)*\\1$", std::string(21, 'a'), "0-21 21-21"},
      {"^(a*)*\\1$", std::string(120, 'a'), "0-120 120-120"},
      {"^(\\w+\\s?)*\\1$", Words("ab", 10), "code 1"},
      {"^(\\w+\\s?)*\\1$", Words("ab", 40), "code 1"},
      {"^(\\w+\\s?)*\\1$", Words("ab", 40) + "ab", "0-121 117-119"},
      // Iterations owed are tried one way only.
      {"^(a*){2,}\\1$", std::string(120, 'a'), "0-120 120-120"},
      {"^(\\w+\\s?){2,}\\1$", Words("ab", 40) + "ab", "0-121 117-119"},
      {"(a*)\\1", std::string(100000, 'a'), "0-100000 0-50000"},
      {"(a*)\\1", std::string(100001, 'a'), "0-100000 0-50000"},
      {"(a+)\\1x", std::string(10001, 'a') + "x", "1-10002 1-5001"},
      {"(?:(a)\\1)+", std::string(20000, 'a') + "b", "0-20000 19998-19999"},
      {"^((a|b)\\2)*$", std::string(20000, 'a'), "0-20000 19998-20000 19998-19999"},
  };
  for (const auto& c : cases) {
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, std::string(c.pattern), RX_ADVANCED)) << c.pattern;
    Spans spans(h.handle.group_count + 1);
    const int r = rx_exec(&h.handle, c.subject.data(), c.subject.size(), nullptr, spans.size(),
                          spans.data(), 0);
    EXPECT_EQ(c.spans, Show(r, spans)) << c.pattern;
  }
}

}  // namespace
}  // namespace Kelu
