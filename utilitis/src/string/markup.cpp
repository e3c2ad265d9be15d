// XML, HTML and JSON escaping and restoring of the text classes.
#include <cstdint>
#include <type_traits>

#include "string/internal/escape_core.h"
#include "string/stringex.h"

namespace Kelu {

namespace {

// The text an escaping member writes for one ASCII character (none: length 0).
struct EscapeCode {
  char text[7];
  unsigned char length;
};

// Codes of the ASCII characters for one format; the rest is written unchanged.
// The tables are built by the compiler: constant data, with no guard of a
// local static that a forked child could find taken by a thread it lacks.
struct EscapeTable {
  EscapeCode code[128];

  constexpr void Set(unsigned ch, const char* text) {
    EscapeCode& c = code[ch];
    for (c.length = 0; text[c.length] != '\0'; ++c.length) c.text[c.length] = text[c.length];
  }
};

constexpr EscapeTable MakeXmlTable() {
  EscapeTable t = {};
  t.Set('"', "&quot;");
  t.Set('&', "&amp;");
  t.Set('\'', "&apos;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  return t;
}

constexpr EscapeTable MakeHtmlTable() {
  EscapeTable t = {};
  t.Set('&', "&amp;");
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  t.Set('"', "&quot;");
  return t;
}

constexpr EscapeTable MakeJsonTable() {
  EscapeTable t = {};
  const char hex[] = "0123456789abcdef";
  for (unsigned ch = 0; ch < 0x20; ++ch) {
    const char code[] = {'\\', 'u', '0', '0', hex[ch >> 4], hex[ch & 15], '\0'};
    t.Set(ch, code);
  }
  t.Set('\r', "\\r");
  t.Set('\n', "\\n");
  t.Set('\t', "\\t");
  t.Set('\b', "\\b");
  t.Set('\f', "\\f");
  t.Set('"', "\\\"");
  t.Set('\\', "\\\\");
  return t;
}

constexpr EscapeTable kXmlTable = MakeXmlTable();
constexpr EscapeTable kHtmlTable = MakeHtmlTable();
constexpr EscapeTable kJsonTable = MakeJsonTable();

const EscapeTable& XmlTable() { return kXmlTable; }
const EscapeTable& HtmlTable() { return kHtmlTable; }
const EscapeTable& JsonTable() { return kJsonTable; }

// Appends s to out with each character that has a code in table replaced by
// it; the text between such characters is appended as one run.
template <class D>
void EscapeAppend(const D& s, D& out, const EscapeTable& table, size_t headroom) {
  using T = typename D::value_type;
  using U = typename std::make_unsigned<T>::type;
  const T* const data = s.data();
  const size_t size = s.size();
  out.reserve(out.size() + size + headroom + 1);
  size_t done = 0;
  for (size_t i = 0; i < size; ++i) {
    const U u = static_cast<U>(data[i]);
    if (u >= 128 || table.code[u].length == 0) continue;
    out.append(data + done, i - done);
    const EscapeCode& code = table.code[u];
    T wide[sizeof code.text];
    for (size_t k = 0; k < code.length; ++k) wide[k] = static_cast<T>(code.text[k]);
    out.append(wide, code.length);
    done = i + 1;
  }
  out.append(data + done, size - done);
}

template <class D>
bool EqualsAscii(const D& text, const char* name) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i == text.size() || text.data()[i] != static_cast<typename D::value_type>(name[i])) {
      return false;
    }
  }
  return i == text.size();
}

// The one-character texts the restorers put in place, as views of static text.
template <class T>
struct Chars {
  static const T kText[11];
};
template <class T>
const T Chars<T>::kText[11] = {'&', '\'', '>', '<', '"', '\r', '\t', '\n', '/', '\b', '\f'};

enum CharIndex { kAmp, kApos, kGt, kLt, kQuot, kCr, kTab, kLf, kSolidus, kBackspace, kFormFeed };

template <class D>
D CharView(CharIndex i) {
  return D(D::ATTACH, &Chars<typename D::value_type>::kText[i], 1);
}

// The entity name of the XML and HTML restorers; &apos; only with apos.
template <class D>
int MatchEntity(const D& text, D& replacement, bool apos) {
  if (text.empty()) return 0;
  CharIndex found;
  switch (text.data()[0]) {
    case 'a':
      if (EqualsAscii(text, "amp")) {
        found = kAmp;
      } else if (apos && EqualsAscii(text, "apos")) {
        found = kApos;
      } else {
        return 0;
      }
      break;
    case 'g':
      if (!EqualsAscii(text, "gt")) return 0;
      found = kGt;
      break;
    case 'l':
      if (!EqualsAscii(text, "lt")) return 0;
      found = kLt;
      break;
    case 'q':
      if (!EqualsAscii(text, "quot")) return 0;
      found = kQuot;
      break;
    default:
      return 0;
  }
  replacement = CharView<D>(found);
  return 1;
}

// Appends s to out with every "&name;" answered by restorer.
template <class D>
void RestoreEntities(const D& s, D& out, IStrMatchCmd<D>& restorer) {
  using T = typename D::value_type;
  static const T kMarkers[] = {'&', ';'};
  s.substitute_enclosed_append_to(out, D(D::ATTACH, kMarkers, 1), D(D::ATTACH, kMarkers + 1, 1),
                                  restorer, true);
}

// The value of the four hexadecimal digits at p, or -1.
template <class T>
int32_t Hex4(const T* p) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const T c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The code point as the elements of the class: one wide unit, or UTF-8.
inline size_t EncodeCodePoint(uint32_t cp, wchar_t* out) {
  out[0] = static_cast<wchar_t>(cp);
  return 1;
}

inline size_t EncodeCodePoint(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The character of a \uXXXX escape whose "u" starts text (a high surrogate
// must be followed by \u and a low one; a lone surrogate is not decoded);
// *length receives the elements consumed after the backslash, 0 if none.
template <class D>
void DecodeUnicodeEscape(const D& text, D& replacement, size_t* length) {
  using T = typename D::value_type;
  const T* p = text.data();
  *length = 0;
  if (text.size() < 5) return;
  int32_t cp = Hex4(p + 1);
  if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return;
  size_t consumed = 5;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text.size() < 11 || p[5] != '\\' || p[6] != 'u') return;
    const int32_t low = Hex4(p + 7);
    if (low < 0xDC00 || low > 0xDFFF) return;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    consumed = 11;
  }
  T units[4];
  replacement.assign(units, EncodeCodePoint(static_cast<uint32_t>(cp), units));
  *length = consumed;
}

}  // namespace

template <class T, class D>
void basic_text<T, D>::xml_escape_append_to(D& out) const {
  EscapeAppend(this->_self(), out, XmlTable(), 0);
}

template <class T, class D>
void basic_text<T, D>::html_escape_append_to(D& out) const {
  EscapeAppend(this->_self(), out, HtmlTable(), 0);
}

template <class T, class D>
void basic_text<T, D>::json_escape_append_to(D& out) const {
  EscapeAppend(this->_self(), out, JsonTable(), this->size() / 8);
}

template <class T, class D>
void basic_text<T, D>::xml_restore_append_to(D& out) const {
  class CXmlRestorer : public IStrMatchCmd<D> {
   public:
    int Match(const D& text, D& replacement) override {
      return MatchEntity(text, replacement, true);
    }
  } restorer;
  RestoreEntities(this->_self(), out, restorer);
}

template <class T, class D>
void basic_text<T, D>::html_restore_append_to(D& out) const {
  class CHtmlRestorer : public IStrMatchCmd<D> {
   public:
    int Match(const D& text, D& replacement) override {
      return MatchEntity(text, replacement, false);
    }
  } restorer;
  RestoreEntities(this->_self(), out, restorer);
}

template <class T, class D>
void basic_text<T, D>::json_restore_append_to(D& out) const {
  class CJsonRestorer : public IStrMatchCmd<D> {
   public:
    int Match(const D& text, D& replacement) override {
      length_ = 1;
      switch (text.data()[0]) {
        case '"':
          replacement = CharView<D>(kQuot);
          return 1;
        case '/':
          replacement = CharView<D>(kSolidus);
          return 1;
        case 'n':
          replacement = CharView<D>(kLf);
          return 1;
        case 'r':
          replacement = CharView<D>(kCr);
          return 1;
        case 't':
          replacement = CharView<D>(kTab);
          return 1;
        case 'b':
          replacement = CharView<D>(kBackspace);
          return 1;
        case 'f':
          replacement = CharView<D>(kFormFeed);
          return 1;
        case 'u':
          DecodeUnicodeEscape(text, replacement, &length_);
          return length_ == 0 ? 0 : 1;
        default:
          return 0;
      }
    }
    size_t GetMatchLength() override { return length_; }

   private:
    size_t length_ = 1;
  } restorer;
  this->substitute_escapes_append_to(out, static_cast<T>('\\'), restorer, false, false);
}

#define KELU_MARKUP_MEMBERS(T, D)                                   \
  template void basic_text<T, D>::xml_escape_append_to(D&) const;   \
  template void basic_text<T, D>::html_escape_append_to(D&) const;  \
  template void basic_text<T, D>::json_escape_append_to(D&) const;  \
  template void basic_text<T, D>::xml_restore_append_to(D&) const;  \
  template void basic_text<T, D>::html_restore_append_to(D&) const; \
  template void basic_text<T, D>::json_restore_append_to(D&) const;
KELU_INSTANTIATE_TEXT_FAMILY(KELU_MARKUP_MEMBERS)

}  // namespace Kelu
