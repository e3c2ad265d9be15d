// The optimiser and the compaction of the regular-expression engine (both
// instances): node, lookahead and search automata from the whole pattern's
// NFA. Thread-safety: one compile on one thread; the builds at first use
// under the program cache's lock.
#ifndef KELU_REGEX_INTERNAL_RX_OPT_H_
#define KELU_REGEX_INTERNAL_RX_OPT_H_

#include <stdio.h>

#include "regex/internal/rx_core.h"

namespace Kelu {

// How a constraint of kind ckind combines with a neighbouring arc: 0
// incompatible, 1 satisfied, 2 compatible.
int rx_combine_arcs(int ckind, rx_colour ccolour, int akind, rx_colour acolour);
// Cleans the NFA, removes its empty arcs and moves its constraints to the
// ends. Returns RX_INFO_IMPOSSIBLE, RX_INFO_EMPTY_MATCH or 0.
int rx_nfa_optimize(rx_nfa* nfa, FILE* debug);
// Unrolls the loops of arcs that read no character (such as "(^$)*"), along
// which constraints would move for ever; run once the empty arcs are gone.
void rx_nfa_unroll_constraint_loops(rx_nfa* nfa);
// Adds the leading loop (unless anchored at the subject's start) and splits
// the states pre reaches so that they are entered from pre only.
void rx_make_search_nfa(rx_parse_core* ps, rx_nfa* nfa);
// Fills out (RX_ESPACE recorded on failure, out left empty).
void rx_nfa_compact(rx_nfa* nfa, rx_compact_nfa* out);
// Fills out with the search automaton of f, an optimised automaton in
// compact form over the colours of cm: the automaton rx_make_search_nfa and
// rx_nfa_compact make of f's NFA (RX_ESPACE recorded on failure, out left
// empty).
void rx_compact_make_search(rx_parse_core* ps, const rx_compact_nfa* f, const rx_colour_core* cm,
                            rx_compact_nfa* out);
// Puts the arcs [first, last) of one state's compact list in their order:
// by colour, then target.
void rx_compact_sort_arcs(rx_compact_arc* first, rx_compact_arc* last);
// The length every text the compact automaton matches, or -1 when they
// differ (or memory runs out).
int32_t rx_compact_width(const rx_compact_nfa* cnfa);
// The fewest and the most characters of the texts the compact automaton
// matches: *least -1 when it matches none (or memory runs out), *most -1
// when there is no most (a loop) or it is not known.
void rx_compact_extent(const rx_compact_nfa* cnfa, int32_t* least, int32_t* most);
// The colours of the character the compact automaton steps on after the
// one before a match, as rx_tree_node::starts. Lookahead arcs count as
// holding.
uint64_t rx_compact_starts(const rx_compact_nfa* cnfa);
// The compact NFA of node (a tree node or a lookahead entry) from its
// stretch of the pattern's NFA; returns the analysis bits.
int rx_build_node_nfa(rx_parse_core* ps, rx_tree_node* node, FILE* debug);
// Post-order over the tree; returns the root's analysis bits.
int rx_build_tree_nfas(rx_parse_core* ps, rx_tree_node* node, FILE* debug);
// The same for a pattern without back references, building only the
// root's automaton when the pattern is small enough to keep: the other
// automata a match may read are left to rx_node_source_build, from the
// copy of the pattern's NFA in *source (null when none is left to build).
// The caller hands *source to the program at once (it is set also when the
// compile then fails) and keeps the tree's begin and end states. The sides
// of concatenations get their widths where all their texts have one length
// (the dissection then reads neither side's automaton). A root
// that stands for the whole pattern is left unbuilt too (result 0): its
// automaton is the pattern's NFA compacted once rx_nfa_optimize has run on
// it, whose result is then the root's analysis bits.
int rx_build_tree_nfas_later(rx_parse_core* ps, rx_tree_node* root, rx_node_source** source);
// Builds node's automaton from source at its first use; false when that
// fails (memory ran out, now or in an earlier build). The caller holds the
// program cache's lock.
bool rx_node_source_build(rx_node_source* source, rx_tree_node* node);

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_OPT_H_
