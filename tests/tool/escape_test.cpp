// Names shown on the console and in the log: control characters of both the
// C0 and the C1 set are escaped, in their UTF-8 form and as raw bytes that
// are not part of a valid UTF-8 sequence, and so are the backslash, the
// bidirectional controls and the line and paragraph separators; other text
// passes unchanged.
#include <gtest/gtest.h>

#include <string>

#include "walk.h"

namespace {

std::string Escaped(const std::string& text) {
  const Kelu::stringEx shown = Kelu::EscapeControls(Kelu::stringEx(text.data(), text.size()));
  return std::string(shown.data(), shown.size());
}

TEST(EscapeControls, ControlsOfBothSetsInEveryFormAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"a\nb\tc", "a\\nb\\tc"},
      {std::string("\x1b[2J\x7f\x01", 6), "\\033[2J\\177\\001"},
      {std::string("\0z", 2), "\\000z"},
      // C1 controls as UTF-8: U+0080, U+009B (CSI), U+009F.
      {"\xc2\x80|\xc2\x9b" "31m|\xc2\x9f", "\\302\\200|\\302\\23331m|\\302\\237"},
      // C1 controls as raw bytes outside any UTF-8 sequence.
      {"\x9b" "2J|\x80|\x9f", "\\2332J|\\200|\\237"},
      // Valid UTF-8 whose continuation bytes lie in 0x80-0x9F stays as it is.
      {"\xe2\x80\x9c" "q\xe2\x80\x9d \xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\xe2\x80\x9c" "q\xe2\x80\x9d \xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      // A cut or malformed sequence: its bytes in 0x80-0x9F are escaped, the
      // others pass as they are.
      {"\xe2\x80x", "\xe2\\200x"},
      {"\xc2", "\xc2"},
      {"\xc0\x80 \xe0\x80\x80 \xed\xa0\x80 \xf4\x90\x80\x80",
       "\xc0\\200 \xe0\\200\\200 \xed\xa0\\200 \xf4\\220\\200\\200"},
      {"\xff\xfe\xa0", "\xff\xfe\xa0"},
      // The backslash that begins every escape is escaped too: a name holding
      // a line feed and one holding "\" and "n" are told apart.
      {"a\\nb", "a\\\\nb"},
      {"a\\b\nc", "a\\\\b\\nc"},
      {"\\033[2J", "\\\\033[2J"},
      // Bidirectional controls: U+202A-U+202E (the right-to-left override
      // among them), U+2066-U+2069, U+200E, U+200F, U+061C.
      {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "b",
       "a\\342\\200\\252\\342\\200\\253\\342\\200\\254\\342\\200\\255\\342\\200\\256b"},
      {"\xe2\x81\xa6|\xe2\x81\xa7|\xe2\x81\xa8|\xe2\x81\xa9",
       "\\342\\201\\246|\\342\\201\\247|\\342\\201\\250|\\342\\201\\251"},
      {"\xe2\x80\x8e|\xe2\x80\x8f|\xd8\x9c", "\\342\\200\\216|\\342\\200\\217|\\330\\234"},
      // The line and paragraph separators U+2028, U+2029.
      {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\342\\200\\250y\\342\\200\\251z"},
      // Their neighbours are text: U+200D (joining emoji), U+202F, U+2065,
      // U+206A, U+061B, U+2027.
      {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b \xe2\x80\xa7",
       "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b \xe2\x80\xa7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.shown) << c.text;
  }
}

}  // namespace
