// The console's reason for a failure.
#include "reason.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "walk.h"

namespace Kelu {
namespace {

// An empty prefix matches. A prefix that would run past the end of text does not match, so at may
// be text.size() or beyond.
bool StartsWith(const stringEx& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (at + i >= text.size() || text[at + i] != prefix[i]) return false;
  }
  return true;
}

// What any step can meet, for failures whose own table lacks them.
const ErrPhrase kCommonPhrases[] = {
    {ENOSPC, "no space left on the device"},
    {EDQUOT, "the disk quota is exceeded"},
    {EFBIG, "the file is too large"},
    {EIO, "an input/output error occurred"},
    {ENOMEM, "not enough memory"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in the system"},
    {ENAMETOOLONG, "the path is too long"},
    {ELOOP, "too many levels of symbolic links"},
    {EROFS, "the file system is read-only"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EBUSY, "the file is in use"},
};

// Compared as a prefix of an "error desc" value, never as the whole value.
const char kUnexpected[] = "unexpect system error: ";

// The value of the field line "  <name><blanks> = <value>" (name being
// "error desc", "error code"), else empty.
stringEx FieldValue(const stringEx& message, size_t from, size_t end, const char* name) {
  const stringEx prefix = stringEx("  ") + name;
  // Scans only the lines in [from, end) and returns the first match. Example: "  error code   =
  // 28" with name "error code" gives "28".
  for (size_t line = from; line < end;) {
    size_t next = message.find('\n', line);
    // Clamping to end keeps a field from being read out of the next wrapper's lines.
    if (next == stringEx::npos || next > end) next = end;
    if (StartsWith(message, line, prefix.c_str())) {
      size_t at = line + prefix.size();
      while (at < next && message[at] == ' ') ++at;
      if (StartsWith(message, at, "= ")) return message.substr(at + 2, next - at - 2);
    }
    line = next + 1;
  }
  return stringEx();
}

// The system error's phrase of a message's own lines: its "error desc", or
// where that is the library's "unexpect system error" text, the common
// phrase of its "error code" where there is one.
stringEx ErrorDesc(const stringEx& message, size_t from, size_t end) {
  const stringEx desc = FieldValue(message, from, end, "error desc");
  if (!StartsWith(desc, 0, kUnexpected)) return desc;
  const stringEx code = FieldValue(message, from, end, "error code");
  char* stop = nullptr;
  const long err = strtol(code.c_str(), &stop, 10);
  // A missing code, or one with trailing characters (such as "28x"), keeps the original
  // description.
  if (code.empty() || *stop != '\0') return desc;
  const char* phrase = CErrMsg::FindPhrase(static_cast<int>(err), kCommonPhrases,
                                           sizeof(kCommonPhrases) / sizeof(kCommonPhrases[0]));
  return phrase != nullptr ? stringEx(phrase) : desc;
}

stringEx RawReason(const stringEx& message, int depth) {
  // A wrapper's own lines end where its "@ " line begins.
  size_t inner = message.find("\n@ ");
  // own is where this message's own lines end: at the first "\n@ ", or at the end of the text.
  const size_t own = inner == stringEx::npos ? message.size() : inner;
  size_t firstEnd = message.find('\n');
  if (firstEnd == stringEx::npos || firstEnd > own) firstEnd = own;
  stringEx what = message.substr(0, firstEnd);
  const size_t dash = what.find(" - ");
  // Only the text after the first " - " is kept, so "open - failed to read" gives "failed to
  // read".
  if (dash != stringEx::npos) what = what.substr(dash + 3);
  // The console says on its own what was left of the content.
  static const char kUntouched[] = ", left untouched";
  const size_t note = what.find(kUntouched);
  // The note is dropped only when it ends the text, not when it appears inside it.
  if (note != stringEx::npos && note + sizeof(kUntouched) - 1 == what.size()) {
    what = what.substr(0, note);
  }
  // Only texts that begin with "failed" or "error" get a cause appended; any other text is the
  // whole reason.
  if (!StartsWith(what, 0, "failed") && !StartsWith(what, 0, "error")) return what;
  const stringEx desc = ErrorDesc(message, firstEnd + 1, own);
  if (!desc.empty()) return what + ": " + desc;
  // depth runs from 0 to 4, so at most five nested messages are looked at. The +3 skips "\n@ ", so
  // the inner message starts at its own first line.
  if (inner != stringEx::npos && depth < 4) {
    const stringEx cause = RawReason(message.substr(inner + 3), depth + 1);
    if (!cause.empty()) return what + ": " + cause;
  }
  return what;
}

}  // namespace

// The caller's table is checked first, then the common phrases, and last CErrMsg::Describe's text
// for err.
stringEx SystemReason(int err, const ErrPhrase* table, size_t n) {
  const char* phrase = CErrMsg::FindPhrase(err, table, n);
  if (phrase == nullptr) {
    phrase = CErrMsg::FindPhrase(err, kCommonPhrases,
                                 sizeof(kCommonPhrases) / sizeof(kCommonPhrases[0]));
  }
  return phrase != nullptr ? stringEx(phrase) : CErrMsg::Describe(err, nullptr, 0);
}

namespace {

struct KindName {
  mode_t type;  // of st_mode's S_IFMT bits
  const char* name;
  const char* withArticle;
};

const KindName kKindNames[] = {
    {S_IFLNK, "symbolic link", "a symbolic link"},
    {S_IFDIR, "directory", "a directory"},
    {S_IFIFO, "fifo", "a fifo"},
    {S_IFSOCK, "socket", "a socket"},
    {S_IFCHR, "character device", "a character device"},
    {S_IFBLK, "block device", "a block device"},
    {S_IFREG, "regular file", "a regular file"},
};

// Returns null for type bits that kKindNames does not list.
const KindName* FindKind(mode_t mode) {
  for (const KindName& kind : kKindNames) {
    if ((mode & S_IFMT) == kind.type) return &kind;
  }
  return nullptr;
}

}  // namespace

const char* FileKind(mode_t mode) {
  const KindName* kind = FindKind(mode);
  return kind != nullptr ? kind->name : "unknown";
}

const char* FileKindWithArticle(mode_t mode) {
  const KindName* kind = FindKind(mode);
  return kind != nullptr ? kind->withArticle : "of an unknown type";
}

stringEx EscapeMessage(const stringEx& message) {
  stringEx out;
  size_t line = 0;
  for (;;) {
    const size_t end = message.find('\n', line);
    out += EscapeControls(message.substr(line, end == stringEx::npos ? stringEx::npos : end - line));
    if (end == stringEx::npos) return out;
    line = end + 1;
    // A newline stays a real line break only at the very end, or before a field line ("  ") or an
    // "@ " line. Any other newline is written as the two characters \n, so text inside a message
    // cannot start a layout line of its own.
    const bool layout = line == message.size() || StartsWith(message, line, "  ") ||
                        StartsWith(message, line, "@ ");
    out += layout ? "\n" : "\\n";
  }
}

stringEx FailureReason(const stringEx& message) {
  stringEx reason = RawReason(message, 0);
  if (reason.size() > kMaxReason) {
    // Backs up over UTF-8 continuation bytes (10xxxxxx) until reason[cut] is a lead byte or ASCII,
    // so the cut falls before a whole character. Escaping comes after the cut, so the final text
    // can be longer than kMaxReason plus three.
    size_t cut = kMaxReason;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut) + "...";
  }
  return EscapeControls(reason);
}

}  // namespace Kelu
