// The XML form of a key: one flat document, "<CConfig>", one key element per
// key (its path relative to the exported key, its values), "</CConfig>".
// The reader is a marker search, not an XML parser: every start marker is
// matched with the next end marker, pairs never overlap, and each text is
// looked at a bounded number of times, so any input is read in linear time.
// Only the start tags are read as what they are, attribute by attribute.
#include <string.h>

#include <vector>

#include "data/dataobject.h"
#include "registry/internal/regtext.h"
#include "registry/registry.h"

namespace Kelu {

namespace {

using reg_text::KeywordType;

void Put(stringEx& out, const char* text) { out.append(text, strlen(text)); }

// Appends text (its bytes as stored) with the markup characters as the five
// entities. The control characters XML forbids in a document (all below 0x20
// but TAB, LF and CR) are written as hexadecimal character references, so no
// raw one ever reaches the text; the reader turns them back.
void EscapeXml(stringEx& out, const stringEx& text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t plain = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const char* entity = nullptr;
    switch (c) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&apos;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default:
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') continue;
        break;
    }
    out.append(p + plain, i - plain);
    plain = i + 1;
    if (entity != nullptr) {
      Put(out, entity);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      Put(out, "&#x");
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 15];
      out += ';';
    }
  }
  out.append(p + plain, n - plain);
}

void AppendUtf8(stringEx& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the reference at p (up to n bytes, p[0] == '&') with the
// text it stands for in out; 0 for anything else, which stays as written.
// Knows the five entities and decimal or hexadecimal character references
// of Unicode scalar values (U+0000 included: the writer uses it for NUL).
size_t ReadReference(const char* p, size_t n, stringEx& out) {
  static const struct {
    const char* name;
    char ch;
  } kEntities[] = {{"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'}, {"&lt;", '<'}, {"&quot;", '"'}};
  for (const auto& e : kEntities) {
    const size_t len = strlen(e.name);
    if (n >= len && memcmp(p, e.name, len) == 0) {
      out += e.ch;
      return len;
    }
  }
  if (n < 4 || p[1] != '#') return 0;
  const bool hex = p[2] == 'x' || p[2] == 'X';
  size_t i = hex ? 3 : 2;
  const size_t first = i;
  uint32_t cp = 0;
  for (; i < n && i - first < 8; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
  }
  if (i == first || i >= n || p[i] != ';') return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  AppendUtf8(out, cp);
  return i + 1;
}

// Appends text with its references turned back (see ReadReference).
void RestoreXml(stringEx& out, const stringEx& text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t plain = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != '&') continue;
    out.append(p + plain, i - plain);
    const size_t used = ReadReference(p + i, n - i, out);
    if (used == 0) {
      out += '&';
      plain = i + 1;
    } else {
      plain = i + used;
      i += used - 1;
    }
  }
  out.append(p + plain, n - plain);
}

// Calls f with each text between an open marker and the next close marker
// after it; the next open marker is sought after that close marker.
template <class F>
void EachEnclosed(const stringEx& text, const char* open, const char* close, F f) {
  const size_t openLen = strlen(open);
  const size_t closeLen = strlen(close);
  size_t pos = 0;
  for (;;) {
    const size_t o = text.find(open, pos, openLen);
    if (o == stringEx::npos) return;
    const size_t start = o + openLen;
    const size_t c = text.find(close, start, closeLen);
    if (c == stringEx::npos) return;
    if (!f(text.substr_view(start, c - start))) return;
    pos = c + closeLen;
  }
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One attribute sought in a start tag: its value as written (a view into the
// chunk), empty when the tag has none.
struct Attribute {
  const char* name;
  stringEx value;
};

// Reads the start tag at the front of chunk (the text after "<key " or
// "<value ") as a run of attributes: a name, "=", and a value in quotation
// marks (apostrophes delimit a value too, but such a value is not taken).
// Each attribute sought gets the value of its first occurrence. Returns the
// offset just past the ">" that ends the tag outside every value, or the
// chunk's size when none does.
template <size_t N>
size_t ReadStartTag(const stringEx& chunk, Attribute (&attrs)[N]) {
  const char* p = chunk.data();
  const size_t n = chunk.size();
  bool found[N] = {};
  size_t i = 0;
  while (i < n) {
    while (i < n && IsXmlSpace(p[i])) ++i;
    if (i == n) break;
    if (p[i] == '>') return i + 1;
    const size_t nameStart = i;
    while (i < n && !IsXmlSpace(p[i]) && p[i] != '=' && p[i] != '>') ++i;
    const size_t nameLen = i - nameStart;
    while (i < n && IsXmlSpace(p[i])) ++i;
    if (i == n || p[i] != '=') {
      if (nameLen == 0) ++i;  // a stray '=' or the like: step over it
      continue;
    }
    ++i;
    while (i < n && IsXmlSpace(p[i])) ++i;
    if (i == n) break;
    const char quote = p[i];
    if (quote != '"' && quote != '\'') continue;  // an unquoted value: its bytes are read as names
    const char* close = static_cast<const char*>(memchr(p + i + 1, quote, n - i - 1));
    if (close == nullptr) break;  // the tag never ends
    const size_t valueStart = i + 1;
    i = static_cast<size_t>(close - p) + 1;
    if (quote != '"') continue;
    for (size_t a = 0; a < N; ++a) {
      if (found[a] || strlen(attrs[a].name) != nameLen ||
          memcmp(attrs[a].name, p + nameStart, nameLen) != 0) {
        continue;
      }
      found[a] = true;
      attrs[a].value = chunk.substr_view(valueStart, static_cast<size_t>(close - p) - valueStart);
    }
  }
  return n;
}

// out becomes an attribute's text restored.
void AttributeText(const stringEx& raw, stringEx& out) {
  out.clear();
  RestoreXml(out, raw);
}

}  // namespace

void CFakeRegistry::ExportXml(TDataSink& sink, bool recursive) KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ExportXml", "failed export to xml data", 17, [&] {
    reg_text::TreeWalk walk(*this, "ExportXml");
    stringEx line;
    stringEx text;
    std::vector<stringEx> items;
    const auto join = [](stringEx& child, const stringEx& parent, const stringEx& name) {
      if (!parent.empty()) {
        child += parent;
        child += '\\';
      }
      child += name;
    };
    const auto loop = [](const stringEx&, const stringEx& childPath, bool) {
      throw reg_internal::CircularReference("ExportXml", childPath);
    };
    // Loops and a tree too deep fail before anything is written.
    walk.Check(recursive, [](CFakeRegistry&, REG_NODE&, const stringEx&) {}, join, loop);
    sink.Write("<CConfig>", 9);
    walk.Run(
        recursive,
        [&](CFakeRegistry& key, REG_NODE& node, const stringEx& path) {
          line.clear();
          Put(line, "<key path=\"");
          EscapeXml(line, reg_text::DropTrailingSeparator(path));
          Put(line, "\">");
          sink.Write(line.data(), line.size());
          for (REG_NODE::ValueMap::iterator it = node.Values.begin(); it != node.Values.end();
               ++it) {
            const char* keyword = reg_text::WrittenKeyword(it->second);
            if (keyword == nullptr) continue;
            const RegValueType type = static_cast<RegValueType>(it->second.Type);
            const stringEx& name = it->first;
            line.clear();
            Put(line, "<value name=\"");
            EscapeXml(line, name);
            Put(line, "\" type=\"");
            Put(line, keyword);
            Put(line, "\">");
            if (type == T_STRING || type == T_EXP_STR) {
              key.ReadValue(name, text, false);
              EscapeXml(line, text);
            } else if (type == T_STRING_SET) {
              key.ReadValue(name, items);
              for (const stringEx& item : items) {
                Put(line, "<string>");
                EscapeXml(line, item);
                Put(line, "</string>");
              }
            } else {
              reg_text::AppendScalarText(key, name, type, line);
            }
            Put(line, "</value>");
            sink.Write(line.data(), line.size());
          }
          sink.Write("</key>", 6);
        },
        join, loop);
    sink.Write("</CConfig>", 10);
  });
}

void CFakeRegistry::ImportXml(const stringEx& text, bool recursive, bool overwrite)
    KL_THROWS(regExp) {
  reg_text::Translated("CFakeRegistry::ImportXml", "failed import from xml data", 18, [&] {
    reg_text::ImportLock lock(*this, "ImportXml");
    const stringEx body = text.get_enclosed_view(stringEx(stringEx::ATTACH, "<CConfig>"),
                                                 stringEx(stringEx::ATTACH, "</CConfig>"), 0);
    if (body.empty()) return;
    stringEx path;
    stringEx name;
    stringEx value;
    std::vector<stringEx> items;
    EachEnclosed(body, "<key ", "</key>", [&](const stringEx& keyChunk) -> bool {
      Attribute keyAttrs[] = {{"path", stringEx()}};
      const size_t keyTagEnd = ReadStartTag(keyChunk, keyAttrs);
      AttributeText(keyAttrs[0].value, path);
      if (!path.empty()) {
        if (!recursive) return false;
        if (reg_text::PathTooDeep(path)) return true;
        GainSubkey(path);
      }
      const stringEx values = keyChunk.substr_view(keyTagEnd);
      EachEnclosed(values, "<value ", "</value>", [&](const stringEx& chunk) -> bool {
        Attribute attrs[] = {{"name", stringEx()}, {"type", stringEx()}};
        const size_t tagEnd = ReadStartTag(chunk, attrs);
        const RegValueType type = KeywordType(attrs[1].value);
        if (type == T_NONE) return true;
        AttributeText(attrs[0].value, name);
        if (!overwrite && IsSubkeyValueExist(path, name)) return true;
        const stringEx data = chunk.substr_view(tagEnd);
        switch (type) {
          case T_STRING:
          case T_EXP_STR:
            value.clear();
            RestoreXml(value, data);
            WriteSubkeyValue(path, name, value, type == T_EXP_STR);
            break;
          case T_STRING_SET:
            items.clear();
            EachEnclosed(data, "<string>", "</string>", [&](const stringEx& item) -> bool {
              items.emplace_back();
              RestoreXml(items.back(), item);
              return true;
            });
            reg_text::StoreStringSet(*this, path, name, items);
            break;
          default:
            reg_text::StoreScalar(*this, path, name, type, data,
                                  data.starts_with_any_of(stringEx(stringEx::ATTACH, "yYtT")));
            break;
        }
        return true;
      });
      return true;
    });
  });
}

}  // namespace Kelu
