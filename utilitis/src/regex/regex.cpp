// rx_compile for both instances (one template, instantiated for char and
// wchar_t) and rx_free.
#include "regex/regex.h"

#include <stdio.h>

#include "platform/nocancel.h"
#include "regex/internal/rx_cache.h"
#include "regex/internal/rx_opt.h"
#include "regex/internal/rx_parse.h"

namespace Kelu {

namespace {

const rx_operations kOperations = {rx_program_free};

// A program with the colour map of its instance held inside.
template <class Char>
struct rx_program_of : rx_program {
  rx_colour_map<Char> map;
};

template <class Char>
void free_map(rx_program* program) {
  rx_colour_map_free(&static_cast<rx_program_of<Char>*>(program)->map);
}

void debug_tree(const char* heading, const rx_tree_node* tree) {
  fputs(heading, stdout);
  if (tree != nullptr) {
    rx_tree_dump(tree, stdout, true);
  } else {
    fputs("null tree\n", stdout);
  }
  fflush(stdout);
}

template <class Char>
int compile(rx_handle* handle, const Char* pattern, size_t length, int flags) {
  // The debugging dumps write to standard output, a cancellation point, and
  // a compile cut there would leave its parse state behind.
  CNoCancelGuard noCancel;
  if (handle == nullptr || pattern == nullptr) return RX_INVARG;
  if ((flags & RX_LITERAL) && (flags & 0xe3)) return RX_INVARG;
  if ((flags & RX_ADVANCED_BIT) && !(flags & RX_EXTENDED)) return RX_INVARG;

  rx_parse_state<Char> ps;
  rx_parse_state_init(&ps, handle, pattern, length, flags);
  handle->magic = RX_HANDLE_MAGIC;
  handle->info = 0;
  handle->char_size = static_cast<int32_t>(sizeof(Char));
  handle->program = nullptr;
  handle->ops = &kOperations;

  rx_program_of<Char>* prog =
      static_cast<rx_program_of<Char>*>(calloc(1, sizeof(rx_program_of<Char>)));
  if (prog == nullptr) {
    handle->magic = 0;
    handle->ops = nullptr;
    return RX_ESPACE;
  }
  handle->program = prog;
  prog->free_map = free_map<Char>;
  rx_colour_map_init(&prog->map, &ps);
  prog->cmap = &prog->map;
  ps.cmap = &prog->map;

  ps.nfa = rx_nfa_new(&ps, &prog->map, nullptr);
  if (ps.nfa == nullptr) rx_lex_record_error(&ps, RX_ESPACE);
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  rx_char_set_get(&ps, 100, 20);
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);

  rx_lex_start(&ps);
  if (ps.error == 0 && (ps.flags & (RX_NEWLINE_STOP | RX_NEWLINE_ANCHOR))) {
    ps.newline_colour = rx_colour_sub_char(&prog->map, static_cast<Char>('\n'));
    rx_colour_commit_subs(ps.nfa, &prog->map);
  }
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);

  rx_parser<Char> parser(&ps);
  ps.tree = parser.rx_parse_alternatives(RX_TOK_END, false, ps.nfa->init, ps.nfa->final);
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  rx_nfa_special_colours(ps.nfa);
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);

  const bool debug = (ps.flags & RX_DEBUG_DUMP) != 0;
  if (debug) debug_tree("\n\n\n========= RAW ==========\n", ps.tree);

  // Node numbers are 16-bit.
  const int next = rx_tree_number(ps.tree, 1);
  if (next < 0 || next > INT16_MAX + 1) return rx_parse_state_free(&ps, RX_ESPACE);
  ps.node_count = next;
  rx_tree_mark_in_use(ps.tree);
  rx_tree_sweep(&ps);
  ps.tree_fixed = true;
  if (debug) debug_tree("\n\n\n========= TREE FIXED ==========\n", ps.tree);

  // The automata of the tree's nodes, of the lookahead constraints and the
  // search automaton, from the whole pattern's NFA.
  // Without back references or debug output, most node automata wait for
  // the first match that reads them: one pattern of a few groups needs a
  // dozen small ones, which cost several times the rest of the compile.
  FILE* dbg = debug ? stdout : nullptr;
  if (ps.tree != nullptr && (debug || (handle->info & RX_INFO_BACKREF))) {
    rx_set_info(&ps, rx_build_tree_nfas(&ps, ps.tree, dbg));
  } else if (ps.tree != nullptr) {
    rx_set_info(&ps, rx_build_tree_nfas_later(&ps, ps.tree, &prog->source));
  }
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  for (int32_t i = 1; i < ps.lookahead_count; ++i) {
    if (debug) printf("\n\n\n========= LA%d ==========\n", static_cast<int>(i));
    rx_build_node_nfa(&ps, &ps.lookaheads[i], dbg);
    if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  }

  if (ps.tree != nullptr && (ps.tree->flags & RX_TF_PREFER_SHORT)) {
    rx_set_info(&ps, RX_INFO_SHORTEST);
  }

  if (debug) fputs("\n\n\n========= SEARCH ==========\n", stdout);
  const int whole = rx_nfa_optimize(ps.nfa, dbg);
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  if (ps.tree != nullptr && ps.tree->cnfa.state_count == 0) {
    // The root's automaton is the pattern's: the search automaton is made
    // from its compact form, once the pattern's NFA is gone.
    rx_set_info(&ps, whole);
    rx_nfa_drop_index(ps.nfa);
    rx_nfa_compact(ps.nfa, &ps.tree->cnfa);
    rx_nfa_free(ps.nfa);
    ps.nfa = nullptr;
    rx_parse_core_free_spares(&ps);
    if (ps.error == 0) rx_compact_make_search(&ps, &ps.tree->cnfa, &prog->map, &prog->search);
  } else {
    rx_make_search_nfa(&ps, ps.nfa);
    if (ps.error == 0) rx_nfa_compact(ps.nfa, &prog->search);
  }
  if (ps.error != 0) return rx_parse_state_free(&ps, 0);
  if (debug) fflush(stdout);

  // Package: the program takes over the tree and the lookahead table.
  handle->group_count = static_cast<size_t>(ps.groups);
  prog->magic = RX_PROGRAM_MAGIC;
  prog->flags = ps.flags;
  prog->info = handle->info;
  prog->group_count = handle->group_count;
  prog->tree = ps.tree;
  ps.tree = nullptr;
  if (prog->source == nullptr) rx_tree_forget_states(prog->tree);
  for (int32_t i = 1; i < ps.lookahead_count; ++i) {
    ps.lookaheads[i].begin = nullptr;
    ps.lookaheads[i].end = nullptr;
  }
  prog->lookaheads = ps.lookaheads;
  prog->lookahead_count = ps.lookahead_count;
  ps.lookaheads = nullptr;
  ps.lookahead_count = 0;
  prog->node_count = ps.node_count;
  prog->compare = (ps.flags & RX_ICASE) ? rx_compare_nocase(Char()) : rx_compare_exact<Char>;
  prog->map.owner = nullptr;
  prog->cache = rx_cache_home_new(prog);
  if (prog->cache == nullptr) return rx_parse_state_free(&ps, RX_ESPACE);
  ps.handle = nullptr;
  return rx_parse_state_free(&ps, 0);
}

}  // namespace

int rx_compile(rx_handle* handle, const char* pattern, size_t length, int flags) KL_NOTHROW {
  return compile(handle, pattern, length, flags);
}

int rx_compile(rx_handle* handle, const wchar_t* pattern, size_t length, int flags) KL_NOTHROW {
  return compile(handle, pattern, length, flags);
}

void rx_free(rx_handle* handle) KL_NOTHROW {
  if (handle == nullptr || handle->magic != RX_HANDLE_MAGIC || handle->ops == nullptr) return;
  if (handle->program != nullptr) {
    rx_cache_home_free(handle->program->cache);
    handle->program->cache = nullptr;
  }
  handle->ops->free(handle);
}

}  // namespace Kelu
