/*
 * A pull reader over an XML text held in memory, for the store's XML import. Each call of Next
 * moves _pos past one piece of markup or text and returns XML_START (with _name and _attributes
 * set), XML_TEXT (_text with references resolved), XML_END or XML_DONE. The names of open elements
 * are stacked on _open, so each end tag must match the innermost one. A self-closing tag reports
 * its start now and its end on the following call, through _pendingEnd. Malformed input throws
 * regExp 18 with a reason and a byte offset.
 */
#include "registry/internal/xmlreader.h"

#include <string.h>

#include <algorithm>

#include "registry/internal/utf8.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"
#include "string/klexp.h"

namespace Kelu {
namespace reg_xml {

namespace {

// Only these four bytes are blanks; any other control byte counts as text or ends a name.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names: ASCII letters, '_' and ':' first, digits, '-' and '.' after them,
// and every byte above 0x7F (the characters outside ASCII that XML allows in
// names are all written with such bytes).
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameByte(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Exact match: same length and every byte equal, so case matters, as it does for XML names.
bool Is(const stringEx& text, const char* word) {
  const size_t n = strlen(word);
  return text.size() == n && memcmp(text.data(), word, n) == 0;
}

bool IsNoCase(const stringEx& text, const char* word) { return AsciiEqualsNoCase(text, word); }

}  // namespace

CXmlReader::CXmlReader(const stringEx& text)
    : _p(text.data()),
      _size(text.size()),
      _pos(0),
      _declarationAt(0),
      _tokenAt(0),
      _rootDone(false),
      _pendingEnd(false) {
  _Start();
}

// at counts bytes from the very start of the text, a skipped byte-order mark included.
void CXmlReader::_Fail(const char* reason, size_t at) const {
  throw regExp(CErrMsg("CFakeRegistry::ImportXml", "failed import from xml data")
                   .Label("  reason = ", stringEx(reason))
                   .Label("  offset = ", static_cast<unsigned long long>(at))
                   .Text(),
               18);
}

// Reports at _tokenAt, the '<' of the last markup Next began, for faults that callers find after
// the event was returned.
void CXmlReader::Fail(const char* reason) const { _Fail(reason, _tokenAt); }

// A UTF-8 byte-order mark is passed over; the marks and the first bytes of
// "<?" in UTF-16 and UTF-32 are refused.
void CXmlReader::_Start() {
  // _declarationAt moves past the mark, so a declaration right after it still counts as the start
  // of the text.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(_p);
  if (_size >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) {
    _pos = _declarationAt = 3;
    return;
  }
  // FE FF and FF FE are the UTF-16 marks, and a zero byte beside '<' is how UTF-16 writes it; 00
  // 00 is how UTF-32 big-endian text begins.
  if (_size >= 2 &&
      ((u[0] == 0xFE && u[1] == 0xFF) || (u[0] == 0xFF && u[1] == 0xFE) ||
       (u[0] == 0 && u[1] == '<') || (u[0] == '<' && u[1] == 0) || (u[0] == 0 && u[1] == 0))) {
    _Fail("the text is not UTF-8 (UTF-16 or UTF-32)", 0);
  }
}

// memchr only looks where a whole marker still fits. With "-->" (n = 3), _size 10 and from 5, it
// searches 10 - 5 - 3 + 1 = 3 bytes, starts 5 to 7, and memcmp checks each hit.
size_t CXmlReader::_Find(const char* marker, size_t from) const {
  const size_t n = strlen(marker);
  while (from + n <= _size) {
    const void* hit = memchr(_p + from, marker[0], _size - from - n + 1);
    if (hit == nullptr) return stringEx::npos;
    from = static_cast<size_t>(static_cast<const char*>(hit) - _p);
    if (memcmp(_p + from, marker, n) == 0) return from;
    ++from;
  }
  return stringEx::npos;
}

// Returns at itself when no name starts there, so callers detect a missing name by comparing the
// end with the start.
size_t CXmlReader::_Name(size_t at) const {
  if (at >= _size || !IsNameStart(static_cast<unsigned char>(_p[at]))) return at;
  ++at;
  while (at < _size && IsNameByte(static_cast<unsigned char>(_p[at]))) ++at;
  return at;
}

bool CXmlReader::IsNamed(const char* name) const { return Is(_name, name); }

// Points into _attributes, which the next tag's _Attributes clears. Duplicates were already
// refused, so the first match is the only one.
const stringEx* CXmlReader::Attribute(const char* name) const {
  for (const auto& a : _attributes) {
    if (Is(a.first, name)) return &a.second;
  }
  return nullptr;
}

// Appends the text of [from, to) with its references turned back: the five
// entities of XML and character references, decimal or hexadecimal, to any
// Unicode scalar value. Anything else after an '&' is refused.
void CXmlReader::_AppendResolved(stringEx& out, size_t from, size_t to) const {
  // Each entity name includes its ';', so a match also checks the terminator.
  static const struct {
    const char* name;
    char ch;
  } kEntities[] = {{"amp;", '&'}, {"apos;", '\''}, {"gt;", '>'}, {"lt;", '<'}, {"quot;", '"'}};
  size_t plain = from;
  for (;;) {
    // Each pass copies the plain run before one '&', resolves that reference and moves plain past
    // it.
    const void* hit = memchr(_p + plain, '&', to - plain);
    if (hit == nullptr) break;
    const size_t amp = static_cast<size_t>(static_cast<const char*>(hit) - _p);
    out.append(_p + plain, amp - plain);
    size_t i = amp + 1;
    if (i < to && _p[i] == '#') {
      ++i;
      // Only a lower-case 'x' marks a hexadecimal reference: "&#X41;" stops at 'X' with no digits
      // and fails as malformed.
      const bool hex = i < to && _p[i] == 'x';
      if (hex) ++i;
      const size_t first = i;
      uint32_t cp = 0;
      for (; i < to; ++i) {
        const char c = _p[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
          digit = static_cast<uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
          break;
        }
        cp = cp * (hex ? 16 : 10) + digit;
        // Checked after every digit, so cp never overflows 32 bits. "&#x110000;" fails at its
        // sixth digit, when 0x11000 becomes 0x110000.
        if (cp > 0x10FFFF) _Fail("a character reference beyond U+10FFFF", amp);
      }
      // At least one digit is needed, and the ';' must follow the digits directly.
      if (i == first || i >= to || _p[i] != ';') _Fail("a malformed character reference", amp);
      if (cp >= 0xD800 && cp <= 0xDFFF) _Fail("a character reference to a surrogate", amp);
      reg_internal::AppendUtf8(out, cp);
      plain = i + 1;
      continue;
    }
    bool known = false;
    for (const auto& e : kEntities) {
      const size_t n = strlen(e.name);
      // to - i >= n keeps the comparison inside [from, to).
      if (to - i >= n && memcmp(_p + i, e.name, n) == 0) {
        out += e.ch;
        plain = i + n;
        known = true;
        break;
      }
    }
    if (!known) _Fail("an '&' that starts no reference this reader knows", amp);
  }
  out.append(_p + plain, to - plain);
}

// The attributes of a start tag up to its ">" or "/>" (which sets
// _pendingEnd), or of the XML declaration up to its "?>".
void CXmlReader::_Attributes(bool declaration) {
  // Cleared for each tag, so Attribute sees only the latest start tag or declaration.
  _attributes.clear();
  for (;;) {
    const size_t blanks = _pos;
    while (_pos < _size && IsBlank(_p[_pos])) ++_pos;
    if (_pos >= _size) _Fail("the text ends inside a tag", _pos);
    const char c = _p[_pos];
    if (declaration) {
      if (c == '?' && _pos + 1 < _size && _p[_pos + 1] == '>') {
        _pos += 2;
        break;
      }
    } else if (c == '>') {
      ++_pos;
      break;
    } else if (c == '/' && _pos + 1 < _size && _p[_pos + 1] == '>') {
      _pos += 2;
      _pendingEnd = true;
      break;
    }
    // A blank must come before every attribute, the first one after the tag name included: in <a
    // b="1"c="2"> the reader fails at c.
    if (_pos == blanks) _Fail("attributes not parted by blanks", _pos);
    const size_t nameAt = _pos;
    _pos = _Name(_pos);
    if (_pos == nameAt) _Fail("a malformed tag", _pos);
    const stringEx name(stringEx::ATTACH, _p + nameAt, _pos - nameAt);
    while (_pos < _size && IsBlank(_p[_pos])) ++_pos;
    if (_pos >= _size || _p[_pos] != '=') _Fail("an attribute without a value", _pos);
    ++_pos;
    while (_pos < _size && IsBlank(_p[_pos])) ++_pos;
    if (_pos >= _size || (_p[_pos] != '"' && _p[_pos] != '\'')) {
      _Fail("an attribute value not quoted", _pos);
    }
    const char quote = _p[_pos];
    const size_t valueAt = _pos + 1;
    // The value ends at the next quote of the same kind, so the other quote may appear inside it.
    const void* close = memchr(_p + valueAt, quote, _size - valueAt);
    if (close == nullptr) _Fail("the text ends inside an attribute value", _pos);
    const size_t valueEnd = static_cast<size_t>(static_cast<const char*>(close) - _p);
    // A raw '<' is refused in a value; a '>' passes.
    if (memchr(_p + valueAt, '<', valueEnd - valueAt) != nullptr) {
      _Fail("a '<' inside an attribute value", valueAt);
    }
    _attributes.emplace_back(name, stringEx());
    _AppendResolved(_attributes.back().second, valueAt, valueEnd);
    _pos = valueEnd + 1;
  }
  // Each name once: pairs compared while few, sorted beyond.
  const size_t n = _attributes.size();
  if (n <= 8) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (_attributes[i].first == _attributes[j].first) _Fail("an attribute given twice", _pos);
      }
    }
    return;
  }
  // With more than eight attributes, sorted copies of the names put any duplicates next to each
  // other, avoiding the quadratic pairwise check.
  std::vector<stringEx> names;
  names.reserve(n);
  for (const auto& a : _attributes) names.push_back(a.first);
  // Orders bytes as memcmp does (unsigned), with a shorter prefix first.
  const auto less = [](const stringEx& a, const stringEx& b) {
    const int c = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 || (c == 0 && a.size() < b.size());
  };
  std::sort(names.begin(), names.end(), less);
  for (size_t i = 1; i < n; ++i) {
    if (names[i] == names[i - 1]) _Fail("an attribute given twice", _pos);
  }
}

// The XML declaration: only its encoding matters, which must be one whose
// bytes are UTF-8's.
void CXmlReader::_Declaration(size_t at) {
  // at is the '<' of "<?xml", and it must be byte 0, or byte 3 after a byte-order mark.
  if (at != _declarationAt) _Fail("an XML declaration after the start of the text", at);
  _Attributes(true);
  const stringEx* encoding = Attribute("encoding");
  // No encoding attribute means UTF-8; the names are compared without regard to case.
  if (encoding == nullptr || IsNoCase(*encoding, "utf-8") || IsNoCase(*encoding, "utf8")) return;
  if (IsNoCase(*encoding, "us-ascii") || IsNoCase(*encoding, "ascii")) {
    // US-ASCII is accepted only when no byte of the whole text is 0x80 or above.
    for (size_t i = 0; i < _size; ++i) {
      if (static_cast<unsigned char>(_p[i]) >= 0x80) {
        _Fail("a byte outside ASCII in a text declared US-ASCII", i);
      }
    }
    return;
  }
  throw regExp(CErrMsg("CFakeRegistry::ImportXml", "failed import from xml data")
                   .Label("  reason = ", stringEx("the text's encoding is not UTF-8"))
                   .Label("  encoding = ", *encoding)
                   .Text(),
               18);
}

CXmlReader::Event CXmlReader::Next() {
  if (_pendingEnd) {
    _pendingEnd = false;
    // The self-closing tag's name becomes the current name again for its end event.
    _name = _open.back();
    _open.pop_back();
    // Set when the outermost element closes, so a later start tag is taken as a second root.
    _rootDone = _open.empty();
    return XML_END;
  }
  for (;;) {
    if (_pos >= _size) {
      if (!_open.empty()) _Fail("the text ends inside an element", _pos);
      return XML_DONE;
    }
    if (_p[_pos] != '<') {
      // Text runs to the next '<' or to the end. Outside the root only blanks may appear and they
      // are skipped; inside, the text is returned with references resolved.
      const void* lt = memchr(_p + _pos, '<', _size - _pos);
      const size_t end =
          lt == nullptr ? _size : static_cast<size_t>(static_cast<const char*>(lt) - _p);
      if (_open.empty()) {
        for (; _pos < end; ++_pos) {
          if (!IsBlank(_p[_pos])) _Fail("text outside the root element", _pos);
        }
        continue;
      }
      _text.clear();
      _AppendResolved(_text, _pos, end);
      _pos = end;
      return XML_TEXT;
    }
    const size_t at = _pos;
    _tokenAt = at;
    const size_t rest = _size - _pos;
    // Comments are skipped anywhere, before and after the root as well.
    if (rest >= 4 && memcmp(_p + _pos, "<!--", 4) == 0) {
      const size_t end = _Find("-->", _pos + 4);
      if (end == stringEx::npos) _Fail("a comment that is not closed", _pos);
      _pos = end + 3;
      continue;
    }
    if (rest >= 2 && _p[_pos + 1] == '?') {
      const size_t nameEnd = _Name(_pos + 2);
      if (nameEnd == _pos + 2) _Fail("a malformed processing instruction", _pos);
      const stringEx target(stringEx::ATTACH, _p + _pos + 2, nameEnd - _pos - 2);
      // A target of "xml" in any case goes to _Declaration, which refuses it away from the start;
      // other processing instructions are skipped up to "?>".
      if (IsNoCase(target, "xml")) {
        _pos = nameEnd;
        _Declaration(at);
        continue;
      }
      const size_t end = _Find("?>", nameEnd);
      if (end == stringEx::npos) _Fail("a processing instruction that is not closed", _pos);
      _pos = end + 2;
      continue;
    }
    if (rest >= 9 && memcmp(_p + _pos, "<![CDATA[", 9) == 0) {
      if (_open.empty()) _Fail("a CDATA section outside the root element", _pos);
      const size_t end = _Find("]]>", _pos + 9);
      if (end == stringEx::npos) _Fail("a CDATA section that is not closed", _pos);
      // CDATA content is taken byte for byte, without resolving references.
      _text.assign(_p + _pos + 9, end - _pos - 9);
      _pos = end + 3;
      return XML_TEXT;
    }
    // Any other "<!" markup, a document type declaration among them, is refused.
    if (rest >= 2 && _p[_pos + 1] == '!') _Fail("a document type declaration is not taken", _pos);
    if (rest >= 2 && _p[_pos + 1] == '/') {
      const size_t nameEnd = _Name(_pos + 2);
      _name = stringEx(stringEx::ATTACH, _p + _pos + 2, nameEnd - _pos - 2);
      _pos = nameEnd;
      while (_pos < _size && IsBlank(_p[_pos])) ++_pos;
      if (_pos >= _size || _p[_pos] != '>') _Fail("a malformed end tag", _pos);
      ++_pos;
      // An empty end-tag name never matches, because start tags need a name.
      if (_open.empty() || _open.back() != _name)
        _Fail("an end tag that closes no open element", at);
      _open.pop_back();
      _rootDone = _open.empty();
      return XML_END;
    }
    // Runs only for start tags, since comments, processing instructions and end tags have already
    // returned or continued above.
    if (_open.empty() && _rootDone) _Fail("a second root element", _pos);
    const size_t nameEnd = _Name(_pos + 1);
    if (nameEnd == _pos + 1) _Fail("a '<' that starts no markup", _pos);
    _name = stringEx(stringEx::ATTACH, _p + _pos + 1, nameEnd - _pos - 1);
    _pos = nameEnd;
    _Attributes(false);
    // Pushed only after its attributes were read; for a self-closing tag the next Next pops it
    // again.
    _open.push_back(_name);
    return XML_START;
  }
}

}  // namespace reg_xml
}  // namespace Kelu
