// The escape engines and the markup and JSON escaping built on them:
// - XML, HTML and JSON escaping then restoring gives the text back, narrow and
//   wide, with surrogate pairs, lone surrogates and units past U+10FFFF in
//   the wide text; restoring any text and then escaping and restoring the
//   result gives that result again;
// - table escaping (in place, buffered and append forms) then restoring gives
//   the text back, for tables whose texts are distinct single elements other
//   than the escape character and whose codes are single elements that are
//   neither a text nor the escape character (the forms differ by design on
//   other tables: rows compete by position in the append form, row by row in
//   the others), and the three forms agree there;
// - the escape-character and open/close marker engines give the same text in
//   the append and in-place forms, narrow and wide, for a command whose
//   answers depend only on the text it is offered.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "string/stringex.h"

namespace {

using Kelu::IStrMatchCmd;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_fuzz::Input;

// Bytes 0xF0 to 0xFF stand for wide units beyond Latin-1.
const wchar_t kWideUnits[16] = {0xD83D, 0xDE00, 0x1F600, 0xD800, 0xDFFF, 0x10FFFF, 0x110000,
                                0xFFFE, 0x2028, 0x85,   0x7FFFFFFF,
                                static_cast<wchar_t>(0x80000000u), static_cast<wchar_t>(-1),
                                0x26,   0x3B,   0x5C};

std::wstring WideUnits(const std::string& s) {
  std::wstring w;
  for (unsigned char ch : s) w.push_back(ch >= 0xF0 ? kWideUnits[ch - 0xF0] : wchar_t(ch));
  return w;
}

template <class S>
using Member = void (S::*)(S&) const;

template <class S>
void CheckMarkup(const S& text) {
  const Member<S> escape[] = {&S::xml_escape_append_to, &S::html_escape_append_to,
                              &S::json_escape_append_to};
  const Member<S> restore[] = {&S::xml_restore_append_to, &S::html_restore_append_to,
                               &S::json_restore_append_to};
  for (int f = 0; f < 3; ++f) {
    S escaped, back;
    (text.*escape[f])(escaped);
    (escaped.*restore[f])(back);
    KELU_FUZZ_CHECK(back == text);
    // Restoring any text gives one that survives a round trip; out keeps its
    // content in front.
    S restored(1, typename S::value_type('x'));
    (text.*restore[f])(restored);
    S again, back2;
    const S tail(restored.data() + 1, restored.size() - 1);
    (tail.*escape[f])(again);
    (again.*restore[f])(back2);
    KELU_FUZZ_CHECK(back2 == tail);
  }
}

// A command whose answers depend only on the offered text.
template <class S>
class Scripted : public IStrMatchCmd<S> {
 public:
  using T = typename S::value_type;
  explicit Scripted(T esc) : esc_(esc) {}
  int Match(const S& text, S& replacement) override {
    if (text.empty()) {
      replacement = S();
      replacement.push_back(T('E'));
      return 1;
    }
    const unsigned c = static_cast<unsigned>(text[0]) & 0xFF;
    length_ = c % 5;  // may pass the end of the text
    switch (c % 8) {
      case 0: case 1: case 2: return 0;
      case 7: return c > 0xF0 ? -1 : 2;
      case 3:  // leaves the replacement as the previous answer set it
        return 1;
      case 4:
        replacement = S();
        return 1;
      case 5:  // a replacement holding escape characters is not scanned again
        replacement = S();
        replacement.push_back(esc_);
        replacement.push_back(esc_);
        replacement.push_back(T('r'));
        return 1;
      default:
        replacement = S();
        replacement.push_back(T('<'));
        replacement.append(text.data(), text.size() < c % 4 ? text.size() : c % 4);
        replacement.push_back(T('>'));
        return 1;
    }
  }
  size_t GetMatchLength() override { return length_; }

 private:
  T esc_;
  size_t length_ = 0;
};

template <class S>
S Engines(const S& text, typename S::value_type esc, const S& open, const S& close,
          bool drop_trailing, bool keep_doubled) {
  S appended(S(1, esc));
  Scripted<S> c1(esc), c2(esc);
  text.substitute_escapes_append_to(appended, esc, c1, drop_trailing, keep_doubled);
  S in_place(text);
  in_place.substitute_escapes(esc, c2, drop_trailing, keep_doubled);
  KELU_FUZZ_CHECK(S(appended.data() + 1, appended.size() - 1) == in_place);

  S enclosed;
  Scripted<S> c3(esc), c4(esc);
  in_place.substitute_enclosed_append_to(enclosed, open, close, c3, keep_doubled);
  S enclosed_in_place(in_place);
  enclosed_in_place.substitute_enclosed(open, close, c4, keep_doubled);
  KELU_FUZZ_CHECK(enclosed == enclosed_in_place);
  return enclosed;
}

template <class S>
void CheckTables(const S& text, typename S::value_type esc,
                 const std::vector<std::pair<S, S>>& table) {
  S in_place(text);
  in_place.escape_by_table(esc, table.data(), true);
  S buffered(text), scratch;
  buffered.escape_by_table_buffered(esc, table.data(), scratch, true);
  S appended;
  text.escape_by_table_append_to(appended, esc, table.data(), true);
  KELU_FUZZ_CHECK(in_place == buffered);
  KELU_FUZZ_CHECK(in_place == appended);
  in_place.restore_by_table(esc, table.data(), false, false);
  KELU_FUZZ_CHECK(in_place == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const char esc = static_cast<char>(in.Byte());
  const bool drop_trailing = in.Bool(), keep_doubled = in.Bool();
  const std::string open = in.Take(in.Pick(3));
  const std::string close = in.Take(in.Pick(3));
  // Table rows: distinct texts and codes, none the escape character, no code
  // a text.
  std::string texts, codes;
  const unsigned rows = in.Pick(6);
  for (unsigned r = 0; r < rows; ++r) {
    const char t = static_cast<char>(in.Byte()), c = static_cast<char>(in.Byte());
    if (t == esc || c == esc || t == c || texts.find(t) != std::string::npos ||
        texts.find(c) != std::string::npos || codes.find(t) != std::string::npos ||
        codes.find(c) != std::string::npos)
      continue;
    texts += t;
    codes += c;
  }
  const std::string text = in.Rest();

  const stringEx n(text.data(), text.size());
  const std::wstring wide_text = WideUnits(text);
  const wstringEx w(wide_text.data(), wide_text.size());
  CheckMarkup(n);
  CheckMarkup(w);
  CheckMarkup(wstringEx(kelu_fuzz::Widen(text).c_str(), text.size()));

  std::vector<std::pair<stringEx, stringEx>> table;
  std::vector<std::pair<wstringEx, wstringEx>> wtable;
  const auto widen = [](char ch) { return static_cast<wchar_t>(static_cast<unsigned char>(ch)); };
  for (size_t r = 0; r < texts.size(); ++r) {
    table.emplace_back(stringEx(1, texts[r]), stringEx(1, codes[r]));
    wtable.emplace_back(wstringEx(1, widen(texts[r])), wstringEx(1, widen(codes[r])));
  }
  table.emplace_back();
  wtable.emplace_back();
  CheckTables(n, esc, table);
  CheckTables(wstringEx(kelu_fuzz::Widen(text).c_str(), text.size()), widen(esc), wtable);

  const stringEx r = Engines(n, esc, kelu_fuzz::S(open), kelu_fuzz::S(close), drop_trailing,
                             keep_doubled);
  const wstringEx wr =
      Engines(wstringEx(kelu_fuzz::Widen(text).c_str(), text.size()), widen(esc),
              kelu_fuzz::W(kelu_fuzz::Widen(open)), kelu_fuzz::W(kelu_fuzz::Widen(close)),
              drop_trailing, keep_doubled);
  KELU_FUZZ_CHECK(kelu_fuzz::WStr(wr) == kelu_fuzz::Widen(kelu_fuzz::Str(r)));
  return 0;
}
