// What the scans of one caller's run of searches over one text leave for
// the searches after it. A scan of the program's shared automata is
// deterministic: a scan that reaches, at some position, the state an
// earlier scan of the same text was in there does from then on exactly
// what that scan did. A trail keeps, every few positions, the state the
// last scan through there was in and the end that scan went on to report,
// so that the next search (from a later start: every match of a pattern
// such as ".*c|b", each search from where the last match ended) stops
// where it meets it instead of reading the rest of the text again.
//
// A trail belongs to one loop of one caller (the string classes' find and
// replace loops), never to the shared handle: the engine validates it at
// every call (same program, same text end, same end-of-line flag, same
// generation of the program's cache, which keeps the states alive) and
// empties it otherwise. The text must not change while a trail is used
// over it. Its memory is bounded: about one entry per 16 characters, at
// most kMaxTrailEntries per automaton.
#ifndef KELU_REGEX_INTERNAL_RX_TRAIL_H_
#define KELU_REGEX_INTERNAL_RX_TRAIL_H_

#include <stddef.h>
#include <stdint.h>

#include "regex/regex.h"

namespace Kelu {

struct rx_dstate;
struct rx_dfa;
struct rx_cache_gen;

// The state a scan was in at one position, and where the match it went on
// to report ends: the step position after the match's last character,
// counted back from the text's end (-1: at the very end, confirmed by the
// end colour), or kTrailNoEnd.
struct rx_trail_entry {
  const rx_dstate* state;  // null: nothing known
  int64_t end;
};

const int64_t kTrailNoEnd = INT64_MAX;
const int kTrailShift = 4;  // one entry per 16 positions, for short texts
const size_t kMaxTrailEntries = size_t{1} << 18;
// A scan walks along the trail from this many positions past its start.
const int64_t kTrailFrom = 64;

// The entries of one automaton (the root's own, or its marked one), by
// position counted back from the text's end, one every 2^shift.
struct rx_trail_track {
  const rx_dfa* dfa;  // whose states the entries hold
  uint32_t epoch;     // of dfa, when they were written
  rx_trail_entry* entries;
  size_t size;
};

struct rx_trail {
  rx_trail();
  ~rx_trail();
  rx_trail(const rx_trail&) = delete;
  rx_trail& operator=(const rx_trail&) = delete;

  // Forgets every entry (keeps the key).
  void clear();

  // The key the entries hold under.
  const rx_program* prog;
  const void* text_end;
  bool not_eol;
  const rx_cache_gen* gen;  // null: no entry may be trusted
  uint32_t seq;
  int shift;
  rx_trail_track tracks[2];
};

const int kTrailRoot = 0;
const int kTrailMarked = 1;

// rx_exec over the whole text that searches from start on: a match begins
// at start or later, while every constraint reads the characters around it
// (before start too), so only start 0 is the subject's start, the one
// place where RX_NOTBOL counts. Slots are offsets from subject. It uses and
// extends trail (none: no trail). A caller passes one trail to every search
// of one loop over one unchanged text. RX_INVARG for start past length.
int rx_exec_along(const rx_handle* handle, const char* subject, size_t length, size_t start,
                  rx_details* details, size_t slot_count, rx_match* slots, int eflags,
                  rx_trail* trail) KL_NOTHROW;
int rx_exec_along(const rx_handle* handle, const wchar_t* subject, size_t length, size_t start,
                  rx_details* details, size_t slot_count, rx_match* slots, int eflags,
                  rx_trail* trail) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_REGEX_INTERNAL_RX_TRAIL_H_
