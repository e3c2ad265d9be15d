// IStrMatchCmd: the callback through which the escape engines of the string
// classes (substitute_escapes, substitute_enclosed and their _append_to forms)
// ask what a candidate stands for. T is the string class scanned: stringEx,
// wstringEx or byteEx.
//
// Contract for implementers:
// - Match(text, replacement) is offered a read-only view into the string being
//   scanned, valid only during the call: the escape engine offers the text
//   after the escape character up to the end (never empty, never starting with
//   the escape character); the marker engine offers the text between the open
//   and the close marker (possibly empty). Match must not change that string.
// - Answers: 0 keeps the candidate unchanged; 1 puts replacement in its place;
//   any other value stops the scan, leaving the candidate and the rest as is.
// - replacement is one string per engine call, empty at the start and never
//   cleared by the engine: a Match that answers 1 sets it completely.
// - After an answer 1 the escape engine asks GetMatchLength(): how many
//   elements after the escape character the match consumed (0 replaces the
//   escape character alone; values past the end are clamped). The marker
//   engine always replaces the whole span from the open to the close marker.
// - A command is borrowed for one engine call and used from the calling
//   thread only; an exception thrown by Match passes through the engine.
#ifndef KELU_STRING_STRMATCHCMD_H_
#define KELU_STRING_STRMATCHCMD_H_

#include <cstddef>

namespace Kelu {

template <class T>
class IStrMatchCmd {
 public:
  virtual ~IStrMatchCmd() {}

  // 0 (no match), 1 (replace by replacement) or anything else (stop).
  virtual int Match(const T& text, T& replacement) = 0;

  // Elements after the escape character consumed by the last match answered 1.
  virtual size_t GetMatchLength() { return 0; }
};

}  // namespace Kelu

#endif  // KELU_STRING_STRMATCHCMD_H_
