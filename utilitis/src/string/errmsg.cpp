// The error-message builder shared by every component.
#include "string/errmsg.h"

#include <cstdio>
#include <cstring>

namespace Kelu {

namespace {

// glibc's GNU strerror_r returns the text; the POSIX form fills the buffer.
// Only the overload for the host's strerror_r is called.
__attribute__((unused)) inline const char* PickText(int r, const char* buf) {
  // POSIX strerror_r returns 0 on success. Any other result yields an empty text rather than buf,
  // so SystemText then returns an empty description.
  return r == 0 ? buf : "";
}
// GNU strerror_r returns the text itself, which need not lie in buf, so the buffer argument is
// ignored.
__attribute__((unused)) inline const char* PickText(const char* r, const char*) { return r; }

}  // namespace

CErrMsg::CErrMsg(const char* where, const char* what) {
  // Every constructor ends head_ with a line feed, and OneLine relies on that when it drops the
  // last character.
  head_.append(where).append(" - ").append(what).append(1, '\n');
}

CErrMsg::CErrMsg(const char* headline) { head_.append(headline).append(1, '\n'); }

CErrMsg::CErrMsg(const stringEx& where, const stringEx& what) {
  head_.append(where).append(" - ").append(what).append(1, '\n');
}

CErrMsg& CErrMsg::Field(const char* name, const stringEx& value) {
  // Entries are kept in call order, and Text writes them in that order.
  lines_.push_back(Entry{Kind::kField, stringEx(name), value});
  return *this;
}

CErrMsg& CErrMsg::Field(const char* name, const char* value) {
  return Field(name, stringEx(value));
}

CErrMsg& CErrMsg::Field(const char* name, const void* value) {
  char buf[32];
  // The text form of a pointer is whatever the C library prints for "%p", truncated to fit the
  // 32-byte buffer.
  std::snprintf(buf, sizeof(buf), "%p", value);
  return Field(name, stringEx(buf));
}

CErrMsg& CErrMsg::Label(const char* label, const stringEx& value) {
  lines_.push_back(Entry{Kind::kLabel, stringEx(label), value});
  return *this;
}

CErrMsg& CErrMsg::Line(const stringEx& text) {
  lines_.push_back(Entry{Kind::kLine, stringEx(), text});
  return *this;
}

CErrMsg& CErrMsg::SysError(int err, const ErrPhrase* table, size_t n, const char* code_name,
                           const char* desc_name) {
  // err goes through the integral Field template, so the code appears in decimal before its
  // description.
  Field(code_name, err);
  return Field(desc_name, Describe(err, table, n));
}

CErrMsg& CErrMsg::SysError(int err, const char* phrase) {
  Field("error code", err);
  return Field("error desc", phrase);
}

CErrMsg& CErrMsg::Inner(const klExp& inner) { return Inner(inner.message); }

CErrMsg& CErrMsg::Inner(const stringEx& text) {
  // A later Inner call replaces the earlier text, so at most one "@ " line is written.
  inner_ = text;
  has_inner_ = true;
  return *this;
}

stringEx CErrMsg::Text() const {
  // Padding width comes from kField names only. With "error code" (10) and "pid" (3), width is 10
  // and "pid" gets 7 blanks before " = ".
  size_t width = 0;
  for (const Entry& e : lines_)
    if (e.kind == Kind::kField && e.name.size() > width) width = e.name.size();

  stringEx text(head_);
  bool first = true;
  for (const Entry& e : lines_) {
    // The separator goes before each entry but the first, so the text never ends in a line feed.
    // head_ already supplies the one after the first line.
    if (!first) text.append(1, '\n');
    first = false;
    switch (e.kind) {
      case Kind::kField:
        text.append("  ").append(e.name).append(width - e.name.size(), ' ').append(" = ");
        break;
      case Kind::kLabel:
        text.append(e.name);
        break;
      case Kind::kLine:
        break;
    }
    text.append(e.value);
  }
  if (has_inner_) {
    // Without entries, the inner line follows head_'s line feed directly.
    if (!lines_.empty()) text.append(1, '\n');
    text.append("@ ").append(inner_);
  }
  return text;
}

// Drops head_'s final line feed: "CSem::P - failed\n" becomes "CSem::P - failed".
stringEx CErrMsg::OneLine() const { return stringEx(head_.data(), head_.size() - 1); }

const char* CErrMsg::FindPhrase(int err, const ErrPhrase* table, size_t n) {
  // The scan is linear, and the first row with a matching err wins.
  for (size_t i = 0; i < n; ++i)
    if (table[i].err == err) return table[i].phrase;
  return nullptr;
}

stringEx CErrMsg::Describe(int err, const ErrPhrase* table, size_t n) {
  const char* phrase = FindPhrase(err, table, n);
  if (phrase != nullptr) return stringEx(phrase);
  stringEx text("unexpect system error: ");
  return text.append(SystemText(err));
}

stringEx CErrMsg::SystemText(int err) {
  char buf[256];
  // buf is made an empty string before the call, so it holds a valid string even if strerror_r
  // leaves it unfilled.
  buf[0] = '\0';
  const char* text = PickText(strerror_r(err, buf, sizeof(buf)), buf);
  size_t n = std::strlen(text);
  // The LF is stripped first and then a CR, so "text\r\n" loses both characters.
  if (n != 0 && text[n - 1] == '\n') --n;
  if (n != 0 && text[n - 1] == '\r') --n;
  return stringEx(text, n);
}

stringEx CErrMsg::Number(long long value) {
  char buf[24];
  // 24 bytes hold the longest long long, 19 digits plus a sign and the terminator. n is the number
  // of characters written.
  const int n = std::snprintf(buf, sizeof(buf), "%lld", value);
  return stringEx(buf, static_cast<size_t>(n));
}

stringEx CErrMsg::Number(unsigned long long value) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof(buf), "%llu", value);
  return stringEx(buf, static_cast<size_t>(n));
}

}  // namespace Kelu
