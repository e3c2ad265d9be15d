// Names shown on the console and in the log: control characters of both the
// C0 and the C1 set are escaped, in their UTF-8 form and as raw bytes that
// are not part of a valid UTF-8 sequence; other text passes unchanged.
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.text), c.shown) << c.text;
  }
}

}  // namespace
