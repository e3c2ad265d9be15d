// The command-line string tokenizer behind CCmdLineParser::ParseCmdLine.
#include <utility>

#include "cmdline/cmdline.h"
#include "envMgr/envmgr.h"
#include "misc/envvar.h"

namespace Kelu {
namespace {

bool IsBlank(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

// The argument being assembled: the token, and the piece collected since the
// last flush (expanded as a whole when flushed with expansion). The whole
// line keeps to the expansion bound (CEnvExpandCap): expansion adds at most
// ENV_EXPAND_MAX_GROWTH characters to it, all its pieces together, as to one
// text. A piece that would pass it fails its expansion (regExp 22).
class CTokenBuilder {
 public:
  CTokenBuilder(std::vector<CMDLINE_ENTRY>& entries, bool expand, size_t lineLength)
      : entries_(entries), expand_(expand), cap_(lineLength, ENV_EXPAND_MAX_GROWTH) {}

  void Reset() {
    token_.clear();
    piece_.clear();
  }
  void Add(char c) { piece_.push_back(c); }
  void AddEscaped(char c) {
    piece_.push_back('\\');
    piece_.push_back(c);
  }
  void Flush(bool expand) {
    if (piece_.empty()) return;
    if (expand && expand_) {
      expanded_ = piece_;
      EnvMgrExpandVars(expanded_, cap_.Growth());
      cap_.Admit(piece_.size(), expanded_.size());
      piece_.swap(expanded_);
    }
    token_.append(piece_);
    piece_.clear();
  }
  void Emit() {
    if (token_.empty()) return;
    CMDLINE_ENTRY entry;
    entry.Raw = std::move(token_);
    entries_.push_back(entry);
  }

 private:
  std::vector<CMDLINE_ENTRY>& entries_;
  bool expand_;
  CEnvExpandCap cap_;
  stringEx token_;
  stringEx piece_;
  stringEx expanded_;
};

}  // namespace

bool CCmdLineParser::ParseCmdLine(const stringEx& line, bool expand) {
  entries_.clear();
  if (line.empty()) return false;
  enum State { kOutside, kBare, kDouble, kSingle };
  State state = kOutside;
  bool escape = false;
  CTokenBuilder builder(entries_, expand, line.size());
  const char* p = line.data();
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = p[i];
    if (escape) {
      // The byte after a backslash: kept alone where the state escapes it,
      // else kept together with the backslash.
      const bool escapable = c == '\\' ||
                             (state == kBare && (c == '"' || c == '\'' || IsBlank(c))) ||
                             (state == kDouble && c == '"') || (state == kSingle && c == '\'');
      if (escapable) {
        builder.Add(c);
      } else {
        builder.AddEscaped(c);
      }
      escape = false;
      continue;
    }
    switch (state) {
      case kOutside:
        builder.Reset();
        if (IsBlank(c)) break;
        if (c == '"') {
          state = kDouble;
        } else if (c == '\'') {
          state = kSingle;
        } else if (c == '\\') {
          state = kBare;
          escape = true;
        } else {
          builder.Add(c);
          state = kBare;
        }
        break;
      case kBare:
        if (IsBlank(c)) {
          builder.Flush(true);
          builder.Emit();
          state = kOutside;
        } else if (c == '"') {
          state = kDouble;
        } else if (c == '\'') {
          builder.Flush(true);
          state = kSingle;
        } else if (c == '\\') {
          escape = true;
        } else {
          builder.Add(c);
        }
        break;
      case kDouble:
      case kSingle:
        if (c == (state == kDouble ? '"' : '\'')) {
          // Single-quoted text is never expanded.
          if (state == kSingle) builder.Flush(false);
          state = kBare;
        } else if (c == '\\') {
          escape = true;
        } else {
          builder.Add(c);
        }
        break;
    }
  }
  // A backslash pending at the end is dropped; an open quote ends the token.
  if (state != kOutside) {
    builder.Flush(state != kSingle);
    builder.Emit();
  }
  return __Analyze();
}

bool CCmdLineParser::ParseCmdLine(const wstringEx& line, bool expand) {
  return ParseCmdLine(__SysText(line, "CCmdLineParser::ParseCmdLine", "command line"), expand);
}

}  // namespace Kelu
