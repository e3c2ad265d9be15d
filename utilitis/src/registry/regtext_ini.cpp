// The INI form of a key: the key's own value lines, then one section per key
// below it ("[path]"), each line "name:KEYWORD=data" with '~' escapes, lines
// ended by the caller's line break. The reader takes every line it can use
// and skips the rest without a report.
#include <string.h>

#include <vector>

#include "data/dataobject.h"
#include "registry/internal/regtext.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

using reg_text::KeywordType;

void Put(stringEx& out, const char* text) { out.append(text, strlen(text)); }

// Appends text escaped by table ('~' doubled first).
void PutEscaped(stringEx& out, const stringEx& text, const std::pair<stringEx, stringEx>* table) {
  text.escape_by_table_append_to(out, '~', table, true);
}

// Finds the line break in a stream of bytes one byte at a time (a
// Knuth-Morris-Pratt automaton, so a long line break costs no more than a
// short one).
class BreakFinder {
 public:
  explicit BreakFinder(const stringEx& mark) : mark_(mark), fail_(mark.size(), 0), state_(0) {
    for (size_t i = 1, k = 0; i < mark.size(); ++i) {
      while (k > 0 && mark[i] != mark[k]) k = fail_[k - 1];
      if (mark[i] == mark[k]) ++k;
      fail_[i] = k;
    }
  }
  // True when c completes the mark.
  bool Feed(char c) KL_NOTHROW {
    while (state_ > 0 && c != mark_[state_]) state_ = fail_[state_ - 1];
    if (c == mark_[state_]) ++state_;
    if (state_ < mark_.size()) return false;
    state_ = 0;
    return true;
  }
  void Reset() KL_NOTHROW { state_ = 0; }

 private:
  const stringEx& mark_;
  std::vector<size_t> fail_;
  size_t state_;
};

const char kBlanks[] = {'\0', '\t', '\n', '\v', '\r', ' '};

// The reader trims these off both ends of a line. (CR and LF never stand in a
// line unescaped.)
bool IsBlank(char c) { return memchr(kBlanks, c, sizeof kBlanks) != nullptr; }

// The reader takes a text, and a section's path, up to a NUL byte: a NUL is
// written as the tilde and the byte itself, which it reads as a NUL.
const std::pair<stringEx, stringEx> kTextEscapes[] = {
    {stringEx(stringEx::ATTACH, "\r"), stringEx(stringEx::ATTACH, "r")},
    {stringEx(stringEx::ATTACH, "\n"), stringEx(stringEx::ATTACH, "n")},
    {stringEx(stringEx::ATTACH, "\0", 1), stringEx(stringEx::ATTACH, "\0", 1)},
    {stringEx(), stringEx()}};

// Whether a value line needs a tilde in front of its name: a line that begins
// with "#" or ";" is a comment, one with "[" may be a section, and blanks at
// the start are trimmed off. The tilde makes the first character ordinary.
bool GuardsName(const stringEx& name) {
  if (name.empty()) return false;
  const char c = name[0];
  return c == '#' || c == ';' || c == '[' || c == '\0' || c == '\t' || c == '\v' || c == ' ';
}

// Refuses a line (its line break included) in which the reader would find the
// line break before its end: a name or text that holds the line break (or,
// escaped, makes it up) would cut the line in two. Only a line break of other
// bytes than CR and LF can be met so, as those are always written escaped.
void CheckLine(const stringEx& line, const stringEx& lineBreak, bool onlyCrLf) {
  if (onlyCrLf) return;
  BreakFinder finder(lineBreak);
  for (size_t i = 0; i < line.size(); ++i) {
    if (!finder.Feed(line[i])) continue;
    if (i + 1 == line.size()) return;
    const stringEx text = line.substr_view(0, line.size() - lineBreak.size());
    throw regExp(CErrMsg("CFakeRegistry::ExportIni", "a name or text holds the line break")
                     .Label("  line break = ", lineBreak)
                     .Label("  line       = ", text)
                     .Text(),
                 17);
  }
}

// The line without the blanks the reader ignores at both ends.
stringEx TrimLine(const stringEx& line) {
  const stringEx blanks(stringEx::ATTACH, kBlanks, sizeof kBlanks);
  return line.trim_right_view(blanks).trim_left_view(blanks);
}

}  // namespace

void CFakeRegistry::ExportIni(TDataSink& sink, bool recursive, const stringEx& lineBreak)
    KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ExportIni", "failed export to ini", 17, [&] {
    reg_text::TreeWalk walk(*this, "ExportIni");
    if (lineBreak.empty()) return;
    stringEx line;
    stringEx text;
    std::vector<stringEx> items;
    const stringEx bom = stringEx::bom();
    bool onlyCrLf = true;
    for (char c : lineBreak) onlyCrLf = onlyCrLf && (c == '\r' || c == '\n');
    bool writing = false;  // the first walk only checks
    bool atStart = true;   // nothing written yet
    const auto visit = [&](CFakeRegistry& key, REG_NODE& node, const stringEx& path) {
      line.clear();
      if (!path.empty()) {
        atStart = false;
        line += '[';
        line += reg_text::DropTrailingSeparator(path);
        line += ']';
        line += lineBreak;
        CheckLine(line, lineBreak, onlyCrLf);
        line.insert(0, lineBreak);
      }
      if (writing) WriteAll(sink, line.data(), line.size());
      for (REG_NODE::ValueMap::iterator it = node.Values.begin(); it != node.Values.end(); ++it) {
        const char* keyword = reg_text::WrittenKeyword(it->second);
        if (keyword == nullptr) continue;
        const RegValueType type = static_cast<RegValueType>(it->second.Type);
        const stringEx& name = it->first;
        line.clear();
        if (GuardsName(name)) line += '~';
        PutEscaped(line, name, RegIniNameEscapes);
        line += ':';
        Put(line, keyword);
        line += '=';
        bool emptyLastItem = false;
        if (type == T_STRING || type == T_EXP_STR) {
          key.ReadValue(name, text, false);
          PutEscaped(line, text, kTextEscapes);
        } else if (type == T_STRING_SET) {
          key.ReadValue(name, items);
          for (size_t i = 0; i < items.size(); ++i) {
            if (i > 0) line += '|';
            PutEscaped(line, items[i], RegIniItemEscapes);
          }
          emptyLastItem = !items.empty() && items.back().empty();
        } else {
          reg_text::AppendScalarText(key, name, type, line);
        }
        // A lone tilde at the end reads as nothing: it keeps the blanks
        // before it from being trimmed off, and a set's last empty item from
        // being taken for no item.
        if (emptyLastItem || IsBlank(line[line.size() - 1])) line += '~';
        line += lineBreak;
        CheckLine(line, lineBreak, onlyCrLf);
        if (atStart) {
          // The reader drops a byte-order mark at the start of the text: a
          // first line that begins with one gets a second in front.
          atStart = false;
          if (line.starts_with(bom)) {
            stringEx marked(bom);
            marked += line;
            line.swap(marked);
          }
        }
        if (writing) WriteAll(sink, line.data(), line.size());
      }
    };
    const auto join = [&](stringEx& child, const stringEx& parent, const stringEx& name) {
      if (!parent.empty()) {
        child += parent;
        child += '\\';
      }
      name.escape_by_table_append_to(child, '~', kTextEscapes, true);
    };
    const auto loop = [](const stringEx&, const stringEx& childPath, bool) {
      throw reg_internal::CircularReference("ExportIni", childPath);
    };
    // Loops, a tree too deep and (with a line break of other bytes than CR
    // and LF) a line the reader would cut fail before anything is written.
    if (onlyCrLf) {
      walk.Check(recursive, [](CFakeRegistry&, REG_NODE&, const stringEx&) {}, join, loop);
    } else {
      walk.Check(recursive, visit, join, loop);
    }
    writing = true;
    atStart = true;
    walk.Run(recursive, visit, join, loop);
  });
}

void CFakeRegistry::ImportIni(TDataSource& source, bool recursive, bool overwrite,
                              const stringEx& lineBreak) KL_THROWS(regExp) {
  reg_text::TranslatedImport(reg_text::kImportIni, [&] {
    reg_text::ImportLock lock(*this, "ImportIni");
    if (lineBreak.empty()) return;
    BreakFinder finder(lineBreak);
    stringEx raw;
    stringEx path;  // the current section, this key while empty
    stringEx name;
    stringEx keyword;
    stringEx decoded;
    stringEx value;
    std::vector<stringEx> items;
    bool first = true;
    bool tooDeep = false;  // the current section lies too deep
    const stringEx bom = stringEx::bom();

    // One line, without its line break; false ends the import.
    auto takeLine = [&](stringEx whole) -> bool {
      if (first) {
        first = false;
        if (whole.starts_with(bom)) whole = whole.substr_view(bom.size());
      }
      const stringEx line = TrimLine(whole);
      if (line.empty() || line[0] == ';' || line[0] == '#') return true;
      size_t pos;
      if (line[0] == '[' && line[line.size() - 1] == ']') {
        pos = 1;
        RegIniUnescape(decoded, line, '\0', pos);
        if (!decoded.empty()) decoded.resize(decoded.size() - 1);
        reg_text::CopyText(path, decoded);
        if (!recursive && !path.empty()) return false;
        tooDeep = reg_text::PathTooDeep(path);
        if (!tooDeep) GainSubkey(path);
        return true;
      }
      if (tooDeep) return true;  // the lines of a section too deep to make
      pos = 0;
      RegIniUnescape(decoded, line, ':', pos);
      reg_text::CopyText(name, decoded);
      RegIniUnescape(decoded, line, '=', pos);
      const stringEx trimmed = decoded.trim_right_view().trim_left_view();
      keyword.assign(trimmed.data(), trimmed.size());
      reg_text::UpperKeyword(keyword);
      const RegValueType type = keyword.empty() ? T_STRING : KeywordType(keyword);
      if (type == T_NONE) return true;
      if (!overwrite && __HasValueAt(path, name)) return true;
      const stringEx data = line.substr_view(pos);
      const int64_t valueCost = reg_internal::kValueCost + static_cast<int64_t>(name.size());
      size_t at = 0;
      switch (type) {
        case T_STRING:
        case T_EXP_STR:
          RegIniUnescape(decoded, data, '\0', at);
          reg_internal::Charge(valueCost + static_cast<int64_t>(decoded.size()));
          reg_text::CopyText(value, decoded);
          WriteSubkeyValue(path, name, value, type == T_EXP_STR);
          break;
        case T_STRING_SET:
          items.clear();
          // Each item costs its bytes and more: counted as they are made.
          reg_internal::Charge(valueCost + 4);
          while (at < data.size()) {
            RegIniUnescape(decoded, data, '|', at);
            reg_internal::Charge(reg_internal::kItemCost + sizeof(stringEx) +
                                 static_cast<int64_t>(decoded.size()));
            items.emplace_back();
            reg_text::CopyText(items.back(), decoded);
          }
          reg_text::StoreStringSet(*this, path, name, items);
          break;
        default:
          reg_internal::Charge(valueCost + static_cast<int64_t>(data.size()));
          reg_text::StoreScalar(*this, path, name, type, data,
                                data.starts_with_any_of(stringEx(stringEx::ATTACH, "yYtT")));
          break;
      }
      return true;
    };

    // The source is pulled one byte per call until a read brings nothing: a
    // file source answers IsEof from the file's reported size, 0 for a /proc
    // file that holds lines.
    char c;
    while (source.Read(&c, 1) == 1) {
      raw += c;
      // A line is held whole before it is taken: never longer than what the
      // import may still build.
      if ((raw.size() & 4095) == 0) reg_internal::CheckRoom(static_cast<int64_t>(raw.size()));
      if (finder.Feed(c)) {
        raw.resize(raw.size() - lineBreak.size());
        const bool go_on = takeLine(raw);
        raw.clear();
        if (!go_on) return;
      }
    }
    if (!raw.empty()) takeLine(raw);
  });
}

}  // namespace Kelu
