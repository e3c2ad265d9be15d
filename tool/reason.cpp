// The console's reason for a failure.
#include "reason.h"

#include <sys/stat.h>

#include "walk.h"

namespace Kelu {
namespace {

bool StartsWith(const stringEx& text, size_t at, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (at + i >= text.size() || text[at + i] != prefix[i]) return false;
  }
  return true;
}

// The value of the field line "  error desc<blanks> = <value>", else empty.
stringEx ErrorDesc(const stringEx& message, size_t from, size_t end) {
  for (size_t line = from; line < end;) {
    size_t next = message.find('\n', line);
    if (next == stringEx::npos || next > end) next = end;
    if (StartsWith(message, line, "  error desc")) {
      size_t at = line + 12;
      while (at < next && message[at] == ' ') ++at;
      if (StartsWith(message, at, "= ")) return message.substr(at + 2, next - at - 2);
    }
    line = next + 1;
  }
  return stringEx();
}

stringEx RawReason(const stringEx& message, int depth) {
  // A wrapper's own lines end where its "@ " line begins.
  size_t inner = message.find("\n@ ");
  const size_t own = inner == stringEx::npos ? message.size() : inner;
  size_t firstEnd = message.find('\n');
  if (firstEnd == stringEx::npos || firstEnd > own) firstEnd = own;
  stringEx what = message.substr(0, firstEnd);
  const size_t dash = what.find(" - ");
  if (dash != stringEx::npos) what = what.substr(dash + 3);
  // The console says on its own what was left of the content.
  static const char kUntouched[] = ", left untouched";
  const size_t note = what.find(kUntouched);
  if (note != stringEx::npos && note + sizeof(kUntouched) - 1 == what.size()) {
    what = what.substr(0, note);
  }
  if (!StartsWith(what, 0, "failed") && !StartsWith(what, 0, "error")) return what;
  const stringEx desc = ErrorDesc(message, firstEnd + 1, own);
  if (!desc.empty()) return what + ": " + desc;
  if (inner != stringEx::npos && depth < 4) {
    const stringEx cause = RawReason(message.substr(inner + 3), depth + 1);
    if (!cause.empty()) return what + ": " + cause;
  }
  return what;
}

}  // namespace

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
    const bool layout = line == message.size() || StartsWith(message, line, "  ") ||
                        StartsWith(message, line, "@ ");
    out += layout ? "\n" : "\\n";
  }
}

stringEx FailureReason(const stringEx& message) {
  stringEx reason = RawReason(message, 0);
  if (reason.size() > kMaxReason) {
    size_t cut = kMaxReason;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut) + "...";
  }
  return EscapeControls(reason);
}

}  // namespace Kelu
