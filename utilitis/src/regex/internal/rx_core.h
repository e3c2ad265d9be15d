// Structures of the regular-expression engine that do not depend on the
// character type: the compile state's common part, colour descriptors, the
// NFA under construction (states and arcs), the subexpression tree, the
// compact NFA and the program. Their operations are in rx_nfa.cpp and
// rx_colour.cpp. Thread-safety: everything here belongs to one compile on
// one thread; a finished program is only read.
#ifndef KELU_REGEX_INTERNAL_RX_CORE_H_
#define KELU_REGEX_INTERNAL_RX_CORE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "regex/regex.h"

namespace Kelu {

typedef int16_t rx_colour;
const rx_colour RX_NO_COLOUR = -1;
const int32_t RX_COLOUR_MAP_MAGIC = 0x876;
const int32_t RX_PROGRAM_MAGIC = 0xfed9;
// Colours are 16-bit: the map refuses more than this many.
const int32_t RX_MAX_COLOURS = 32767;

// Repetition counts.
const int RX_REPEAT_MAX = 255;
const int RX_REPEAT_INFINITE = 256;

// Limits on outside input. The states and arcs an NFA is made of take at
// most RX_NFA_MAX_BYTES (a pattern of plain characters or words takes a
// state and an arc a character, some 150 bytes); the parser's nesting of
// alternatives and branches (two levels per group or lookahead body, one per
// capturing or otherwise complicated atom of a branch) stays within
// RX_PARSE_MAX_DEPTH. Past either the compile fails with RX_ESPACE. The tree's depth is
// bounded by a small multiple of the parse depth, so tree walks may recurse.
const int64_t RX_NFA_MAX_BYTES = int64_t{256} << 20;
// While an NFA is optimised it may grow by at most RX_OPT_GROWTH times its
// size at the start plus RX_OPT_GROWTH_BASE (constraints moved across
// states with many arcs copy them; constraints in loops inside loops would
// have them grow to the limit above).
const int64_t RX_OPT_GROWTH = 4;
const int64_t RX_OPT_GROWTH_BASE = int64_t{24} << 20;
const int RX_PARSE_MAX_DEPTH = 1000;
// Lookahead constraints nest at most this deep (a match tests them one
// inside another); deeper nesting fails the compile with RX_ESPACE.
const int RX_MAX_LOOKAHEAD_DEPTH = 64;

// Arc kinds (the kind field holds the character code).
const int RX_ARC_PLAIN = 'p';
const int RX_ARC_EMPTY = 'n';
const int RX_ARC_BOS = '^';        // start anchor: colour 1 line form, 0 string form
const int RX_ARC_EOS = '$';        // end anchor: the same
const int RX_ARC_AHEAD = 'a';      // next character has the colour
const int RX_ARC_BEHIND = 'r';     // previous character has the colour
const int RX_ARC_LOOKAHEAD = 'L';  // colour = index into the lookahead table

inline bool rx_arc_is_coloured(int kind) {
  return kind == RX_ARC_PLAIN || kind == RX_ARC_AHEAD || kind == RX_ARC_BEHIND;
}

// Tree node operators and flags.
const int RX_OP_ALT = '|';
const int RX_OP_CONCAT = '.';
const int RX_OP_CAPTURE = '(';
const int RX_OP_BACKREF = 'b';
const int RX_OP_SIMPLE = '=';

const int RX_TF_PREFER_LONG = 0x01;
const int RX_TF_PREFER_SHORT = 0x02;
const int RX_TF_MIXED_PREF = 0x04;
const int RX_TF_HAS_CAPTURE = 0x08;
const int RX_TF_HAS_BACKREF = 0x10;
// A simple node that stands for min to max iterations of its right sibling
// (the earlier iterations of a repeated group with captures or back
// references); the back-reference road dissects it iteration by iteration.
const int RX_TF_ITERATIONS = 0x20;
const int RX_TF_IN_USE = 0x40;

// Token kinds that matter outside the lexer.
const int RX_TOK_START = 'n';
const int RX_TOK_END = 'e';

// A growable stack for the traversals' work lists: the first few hundred
// bytes in place (the automata of most tree nodes are that small), then on
// the C heap; push reports an allocation failure instead of throwing. T is
// copied as bytes.
template <class T>
class rx_stack {
 public:
  rx_stack() {}
  rx_stack(const rx_stack&) = delete;
  rx_stack& operator=(const rx_stack&) = delete;
  ~rx_stack() {
    if (data_ != inline_) free(data_);
  }
  bool push(const T& value) {
    if (size_ == capacity_) {
      const size_t capacity = capacity_ * 2;
      T* data = static_cast<T*>(data_ != inline_ ? realloc(data_, capacity * sizeof(T))
                                                 : malloc(capacity * sizeof(T)));
      if (data == nullptr) return false;
      if (data_ == inline_) memcpy(static_cast<void*>(data), inline_, size_ * sizeof(T));
      data_ = data;
      capacity_ = capacity;
    }
    data_[size_++] = value;
    return true;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& top() { return data_[size_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  void pop() { --size_; }
  void clear() { size_ = 0; }

 private:
  static const size_t kInline = 384 / sizeof(T) > 8 ? 384 / sizeof(T) : 8;
  T inline_[kInline];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

struct rx_arc;
struct rx_state;
struct rx_nfa;
struct rx_tree_node;
struct rx_cache_home;

// States and arcs are allocated in chunks of growing size; their memory goes
// back only when their NFA is released.
template <class T>
struct rx_chunk {
  rx_chunk* next;
  int64_t count;
  T* items() { return reinterpret_cast<T*>(this + 1); }
};
typedef rx_chunk<rx_state> rx_state_slab;  // 8 to 256 states
typedef rx_chunk<rx_arc> rx_arc_batch;     // 16 to 4096 arcs

// ---------------------------------------------------------------------------
// Compile state, common part (the typed part is rx_parse_state<Char>).
// ---------------------------------------------------------------------------

struct rx_parse_core {
  rx_handle* handle;           // info collects the RX_INFO bits; null once packaged
  int error;                   // first failure, 0 while none
  int flags;                   // compile flags after directors and embedded options
  int prev_kind;               // kind of the token before the current one
  int kind;                    // kind of the current token
  int context;                 // lexical context 1 to 9
  int groups;                  // capturing groups opened so far
  rx_tree_node** group_table;  // contents subtree by group number, slot 0 unused
  size_t group_capacity;
  rx_tree_node* group_inline[10];
  rx_nfa* nfa;               // the whole pattern's NFA
  rx_colour newline_colour;  // RX_NO_COLOUR unless newlines are special
  rx_state* word_state;      // plain out-arcs carry the word colours
  rx_tree_node* tree;
  rx_tree_node* node_chain;  // every node this compile allocated
  rx_tree_node* free_nodes;  // chained through left
  int32_t node_count;
  rx_tree_node* lookaheads;  // entry 0 unused
  int32_t lookahead_count;   // entries including 0; 0 when none
  int depth;                 // current parse nesting
  int lookahead_depth;       // lookahead constraints open around the current token
  bool tree_fixed;           // numbered and swept: the chain no longer holds the tree
  // State slabs and arc batches of released automata, handed to the next
  // one (a compile builds and drops one automaton per tree node); freed
  // with the state.
  rx_state_slab* spare_slabs;
  rx_arc_batch* spare_batches;
};

// Records code unless an error is recorded already; the current token
// becomes end of pattern in every case, so every loop stops at its next test.
inline void rx_lex_record_error(rx_parse_core* ps, int code) {
  if (ps->error == 0) ps->error = code;
  ps->kind = RX_TOK_END;
}

inline void rx_set_info(rx_parse_core* ps, int64_t bits) {
  if (ps->handle != nullptr) ps->handle->info |= bits;
}

// ---------------------------------------------------------------------------
// Colour descriptors (the character lookup is rx_colour_map<Char>).
// ---------------------------------------------------------------------------

const int32_t RX_CD_FREE = 1;
const int32_t RX_CD_PSEUDO = 2;

struct rx_colour_desc {
  uint32_t members;    // characters of this colour; 1 for a pseudo-colour
  rx_colour sub;       // -1 none; own number: is an open sub-colour; else the open sub-colour.
                       // Free descriptor: next colour of the free chain (0 ends it)
  rx_arc* arcs;        // arcs of this colour in the top NFA, through rx_arc::next_colour
  uint32_t arc_count;  // length of that chain (lets rx_nfa_add_arc search the shortest list)
  int32_t flags;       // RX_CD_FREE, RX_CD_PSEUDO
  rx_colour* solid;    // block of 256 entries all of this colour (wide), or null
};

struct rx_moved_char {
  uint32_t ch;  // the character taken unsigned
  rx_colour sco;
};

struct rx_colour_core {
  int32_t magic;          // RX_COLOUR_MAP_MAGIC while valid
  rx_parse_core* owner;   // failures are recorded there; null after compiling
  size_t capacity;        // descriptors the array holds
  size_t highest;         // largest colour in use
  rx_colour free_chain;   // first freed colour, 0 = empty
  rx_colour_desc* descs;  // points at inline_descs until the first growth
  rx_colour_desc inline_descs[10];
  // Colours whose sub-colour is open, for rx_colour_commit_subs (which then
  // visits only them, in ascending order). Not part of the frozen map.
  rx_colour* pending;
  size_t pending_count;
  size_t pending_capacity;
  // Characters moved into open sub-colours since the last commit, each with
  // its sub-colour (a moved character moves no further before the commit).
  // Where a sub-colour took every member of its colour, the commit may then
  // move the few characters and arcs of the sub-colour back instead of the
  // many arcs of the colour (rx_colour_commit_subs in rx_front.h).
  rx_moved_char* moved;
  size_t moved_count;
  size_t moved_capacity;
  bool moved_lost;  // a move was not noted (no memory): no moving back
};

// Sets up a map whose colour 0 holds `members` characters and uses `solid0`
// as its solid block (narrow: the table; wide: the fill block).
void rx_colour_core_init(rx_colour_core* cm, rx_parse_core* owner, uint32_t members,
                         rx_colour* solid0);
rx_colour rx_colour_alloc(rx_colour_core* cm);
rx_colour rx_colour_alloc_pseudo(rx_colour_core* cm);
rx_colour rx_colour_open_sub(rx_colour_core* cm, rx_colour co);
void rx_colour_commit_subs(rx_nfa* nfa, rx_colour_core* cm);
// Notes that character ch moved into the open sub-colour sco.
void rx_colour_note_move(rx_colour_core* cm, uint32_t ch, rx_colour sco);
// Gives colour co, whose open sub-colour holds all its members (the map's
// entries already say co again), the sub-colour's arcs and members, and
// releases the sub-colour.
void rx_colour_take_back(rx_nfa* nfa, rx_colour_core* cm, rx_colour co);
void rx_colour_release(rx_colour_core* cm, rx_colour co);
void rx_colour_chain_add(rx_colour_core* cm, rx_arc* arc);
void rx_colour_chain_remove(rx_colour_core* cm, rx_arc* arc);
// Colours an "any colour" arc set covers: in use, not an open sub-colour,
// not a pseudo-colour.
bool rx_colour_is_plain(const rx_colour_core* cm, rx_colour co);
void rx_nfa_add_rainbow(rx_nfa* nfa, rx_colour_core* cm, int kind, rx_colour excluded,
                        rx_state* from, rx_state* to);
void rx_nfa_special_colours(rx_nfa* nfa);
// Frees the descriptor array and solid blocks (the typed map frees its blocks first).
void rx_colour_core_free(rx_colour_core* cm);

// ---------------------------------------------------------------------------
// NFA under construction.
// ---------------------------------------------------------------------------

struct rx_arc {
  int32_t kind;  // RX_ARC_*; 0 on a free chain
  rx_colour colour;
  rx_state* from;
  rx_state* to;
  rx_arc* next_out;     // source's out chain; free arc: next free arc of the source
  rx_arc* next_in;      // target's in chain
  rx_arc* prev_out;     // the arcs before it in those chains (null: first), so that
  rx_arc* prev_in;      // an arc leaves a long chain in constant time
  rx_arc* next_colour;  // colour's arc chain
  rx_arc* prev_colour;  // the arc before it there (null: first), for removal in constant time
};

const uint8_t RX_STATE_PRE = '>';
const uint8_t RX_STATE_POST = '@';

struct rx_list_memo;

struct rx_state {
  int32_t number;  // -1 while free
  int32_t in_count;
  int32_t out_count;
  // Arcs that joined or left ins ([0]) and outs ([1]) since the state was
  // made or taken again (see rx_opt.cpp).
  uint32_t changes[2];
  uint8_t flag;  // RX_STATE_PRE, RX_STATE_POST or 0
  rx_arc* ins;
  rx_arc* outs;
  rx_state* mark;  // traversal scratch; null between operations
  // What the optimiser keeps of the state's long lists while it works (see
  // rx_opt.cpp); null otherwise.
  rx_list_memo* memo;
  rx_state* next;
  rx_state* prev;
};

struct rx_nfa {
  rx_state* pre;
  rx_state* init;
  rx_state* final;
  rx_state* post;
  int32_t counter;  // number of the next new state; -1 once freed
  rx_state* head;
  rx_state* tail;
  rx_state* free_states;
  rx_colour_core* cmap;
  rx_colour bos[2];      // begin of string, begin of line
  rx_colour eos[2];      // end of string, end of line
  rx_parse_core* ps;     // failures are recorded here
  rx_nfa* parent;        // null for the whole pattern's NFA
  int64_t states_made;   // state objects allocated (for the size limit)
  int64_t arcs_made;     // arc slots handed out from fresh storage
  int64_t max_bytes;     // the size limit: RX_NFA_MAX_BYTES, less while optimising
  rx_state_slab* slabs;  // newest first
  int64_t slab_used;     // states handed out of the newest slab
  rx_arc_batch* batches;  // newest first
  int64_t batch_used;     // arcs handed out of the newest batch
  rx_arc* free_arcs;      // released arcs, reused first (chained through next_out)
  // Every arc by kind, colour and ends (open addressing), so that adding an
  // arc between states with long lists finds an equal one at once. Built
  // the first time such a search would be long; null until then.
  rx_arc** index;
  size_t index_mask;   // slots - 1 (a power of two)
  size_t index_count;  // arcs held
};

// The bytes of the states and arcs the NFA was given so far.
inline int64_t rx_nfa_bytes(const rx_nfa* nfa) {
  return nfa->states_made * static_cast<int64_t>(sizeof(rx_state)) +
         nfa->arcs_made * static_cast<int64_t>(sizeof(rx_arc));
}

rx_nfa* rx_nfa_new(rx_parse_core* ps, rx_colour_core* cm, rx_nfa* parent);
rx_state* rx_nfa_new_state(rx_nfa* nfa);
void rx_nfa_free_state(rx_nfa* nfa, rx_state* s);
void rx_nfa_drop_state(rx_nfa* nfa, rx_state* s);
void rx_nfa_add_arc(rx_nfa* nfa, int kind, rx_colour colour, rx_state* from, rx_state* to);
void rx_nfa_free_arc(rx_nfa* nfa, rx_arc* arc);
// Gives arc another colour (the caller keeps the colour chains).
void rx_nfa_recolour_arc(rx_nfa* nfa, rx_arc* arc, rx_colour colour);
// Every out-arc of from re-added from `to` and freed (move), or re-added only (copy).
void rx_nfa_move_outs(rx_nfa* nfa, rx_state* from, rx_state* to);
void rx_nfa_move_ins(rx_nfa* nfa, rx_state* from, rx_state* to);
void rx_nfa_copy_outs(rx_nfa* nfa, rx_state* from, rx_state* to);
void rx_nfa_copy_ins(rx_nfa* nfa, rx_state* from, rx_state* to);
// The traversals keep their own work lists: their depth costs no stack.
void rx_nfa_mark_reachable(rx_nfa* nfa, rx_state* s, rx_state* expected, rx_state* mark);
void rx_nfa_mark_can_reach(rx_nfa* nfa, rx_state* s, rx_state* expected, rx_state* mark);
void rx_nfa_clear_marks(rx_nfa* nfa, rx_state* s);
void rx_nfa_cleanup(rx_nfa* nfa);
void rx_nfa_delete_traverse(rx_nfa* nfa, rx_state* s);
// Deletes everything between left and right (right survives), marks cleared.
void rx_nfa_delete_between(rx_nfa* nfa, rx_state* left, rx_state* right);
void rx_nfa_dup_traverse(rx_nfa* nfa, rx_state* s, rx_state* copy);
void rx_nfa_duplicate(rx_nfa* nfa, rx_state* start, rx_state* stop, rx_state* from, rx_state* to);
void rx_nfa_free(rx_nfa* nfa);
// Frees the arc index (rx_nfa_add_arc builds it again when it needs it).
void rx_nfa_drop_index(rx_nfa* nfa);

// ---------------------------------------------------------------------------
// Compact NFA (filled by the back end's compaction).
// ---------------------------------------------------------------------------

struct rx_compact_arc {
  rx_colour colour;  // RX_NO_COLOUR terminates a list; >= colour count: a lookahead
  int32_t target;
};

struct rx_compact_nfa {
  int32_t state_count;  // 0: empty
  int32_t colour_count;
  int32_t flags;  // 0x1: some arc is a lookahead constraint
  int32_t pre;
  int32_t post;
  rx_colour bos[2];
  rx_colour eos[2];
  // Arc list per state: a header (colour 1 when the state is pre or one of
  // its targets, else 0; target the number of arcs), the arcs by colour,
  // then target, and a terminator.
  rx_compact_arc** states;
  rx_compact_arc* arcs;
};

// The first arc of state s whose colour is k or more (the terminator when
// none). A long list, such as the search automaton's loop with an arc per
// colour, is searched by halving; *work counts the arcs looked at.
inline const rx_compact_arc* rx_compact_arcs_from(const rx_compact_nfa* cnfa, int32_t s,
                                                  rx_colour k, int64_t* work) {
  const rx_compact_arc* a = cnfa->states[s] + 1;
  int32_t count = a[-1].target;
  if (count <= 16) {
    while (a->colour >= 0 && a->colour < k) ++a;
    *work += a - (cnfa->states[s] + 1) + 1;
    return a;
  }
  while (count > 0) {
    const int32_t half = count / 2;
    ++*work;
    if (a[half].colour < k) {
      a += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return a;
}

void rx_compact_nfa_free(rx_compact_nfa* cnfa);

// ---------------------------------------------------------------------------
// Subexpression tree.
// ---------------------------------------------------------------------------

struct rx_tree_node {
  uint8_t op;          // RX_OP_*
  uint8_t flags;       // RX_TF_*
  int16_t number;      // pre-order number from 1; 0 until numbered
  int32_t group;       // capturing group; lookahead entry: sense 1/0
  int16_t min, max;    // back reference bounds; max RX_REPEAT_INFINITE: none
  int32_t width;       // the length of every text cnfa matches; -1: they differ (or unknown)
  // The fewest and the most characters of a text cnfa matches, -1 when not
  // known (most: also when there is no most). Only where width is.
  int32_t least, most;
  rx_tree_node* left;  // also the free-node list's link
  rx_tree_node* right;
  rx_state* begin;  // stretch of the whole pattern's NFA
  rx_state* end;
  rx_compact_nfa cnfa;  // the node's own automaton, empty until built
  // The colours of the character cnfa steps on after the one before a
  // match (the match's first, or the one after it when empty): bit k for
  // colour k; every bit with more than 64 colours.
  uint64_t starts;
  rx_tree_node* chain;  // next in the parse state's chain of allocated nodes
};

// A node from the free list or newly allocated (RX_ESPACE recorded on failure).
rx_tree_node* rx_tree_new(rx_parse_core* ps, int op, int flags, rx_state* begin, rx_state* end);
int rx_tree_number(rx_tree_node* node, int first);
void rx_tree_mark_in_use(rx_tree_node* node);
void rx_tree_sweep(rx_parse_core* ps);
void rx_tree_free(rx_parse_core* ps, rx_tree_node* node);
// Writes the node and its subtrees in the debug format; show_states adds the
// numbers of each node's begin and end states.
void rx_tree_dump(const rx_tree_node* node, FILE* stream, bool show_states);
// Clears the begin and end states of every node: the program outlives the
// NFA they point into.
void rx_tree_forget_states(rx_tree_node* node);

// ---------------------------------------------------------------------------
// Program.
// ---------------------------------------------------------------------------

typedef int (*rx_compare_fn)(const void* a, const void* b, size_t n);

// What a program keeps to build the automata of tree nodes that compiling
// left for their first use: a copy of the pattern's NFA, into which those
// nodes' begin and end states point (the others' are null), and the
// compile state the builds record their failures in. Used under the
// program cache's lock only.
struct rx_node_source {
  rx_parse_core core;  // nfa is the copy; its spare slabs serve the builds
  int32_t unbuilt;     // nodes still to build; the copy goes with the last
  bool broken;         // a build failed: the copy's marks may be left set
};

// Common part of a program; rx_program_of<Char> adds the typed colour map.
struct rx_program {
  int32_t magic;  // RX_PROGRAM_MAGIC once complete
  int32_t flags;  // final compile flags
  int64_t info;
  size_t group_count;
  rx_tree_node* tree;
  rx_compact_nfa search;
  int32_t node_count;    // tree nodes + 1
  rx_colour_core* cmap;  // the map held inside the typed program
  rx_compare_fn compare;
  rx_tree_node* lookaheads;  // entry 0 unused
  int32_t lookahead_count;
  void (*free_map)(rx_program* program);  // releases the typed map's storage
  rx_cache_home* cache;  // lazy automata kept between matches (rx_cache.h)
  rx_node_source* source;  // null when every node automaton a match reads is built
};

// Releases the lookahead table: the compact NFAs of entries 1 on, then the array.
void rx_lookaheads_free(rx_tree_node* table, int32_t count);
// Releases the copy, the slabs and the source itself (null: nothing).
void rx_node_source_free(rx_node_source* source);
// The free operation of a handle (both instances).
void rx_program_free(rx_handle* handle);
// Frees the state slabs and arc batches released automata left for the next.
void rx_parse_core_free_spares(rx_parse_core* ps);
// Releases everything the compile state still owns (NFA, nodes, tables) and,
// while it still refers to the handle, the handle's program; then records
// code and returns the recorded result.
int rx_parse_core_free(rx_parse_core* ps, int code);

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_CORE_H_
