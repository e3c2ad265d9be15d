// The few words a console line gives for a failure, drawn from the message a
// library exception carries (the error-message layout of string/errmsg.h).
#ifndef KELU_TOOL_REASON_H_
#define KELU_TOOL_REASON_H_

#include <sys/types.h>

#include "string/errmsg.h"
#include "string/stringex.h"

namespace Kelu {

// What failed, from the message's first line without its qualified name and
// without a closing ", left untouched" (the console says what became of the
// content); after a "failed ..." or "error ..." the system error's phrase
// ("failed open specified file: permission denied") or, lacking one, the
// reason of the wrapped "@ " message. Controls are escaped and a long text
// is cut to kMaxReason bytes and "...".
// Throws std::bad_alloc only.
stringEx FailureReason(const stringEx& message);

constexpr size_t kMaxReason = 160;

// The phrase of the system error err for the console: table's, else that of
// the errors any step can meet (ENOSPC, EMFILE, ENOMEM...), else the
// library's "unexpect system error: " text. FailureReason gives a message's
// "unexpect system error" the same common phrase, read from its error code.
// Throws std::bad_alloc only.
stringEx SystemReason(int err, const ErrPhrase* table, size_t n);

// A library message as the log and the console show it: each line escaped as
// a name is (walk.h), and a line feed kept only where it begins a line of the
// message layout, an indented field line or an "@ " line; any other line feed
// (one that a name or a path in the message holds) is shown as \n, so that
// no name can start a record or a line of its own.
// Throws std::bad_alloc only.
stringEx EscapeMessage(const stringEx& message);

// What a file of mode is, for a refusal: "fifo", "symbolic link",
// "regular file"; and the same with its article ("a fifo", "of an unknown
// type").
const char* FileKind(mode_t mode);
const char* FileKindWithArticle(mode_t mode);

}  // namespace Kelu

#endif  // KELU_TOOL_REASON_H_
