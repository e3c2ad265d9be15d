// Escape units for the bytes that the system encoding cannot decode.
#include "TextConv/internal/byteescape.h"

namespace Kelu {
namespace textconv {

namespace {

// The longest character of the locales' encodings (UTF-8, GB18030, EUC-TW).
const size_t kLongestChar = 4;

// Whether units are all characters that conv writes as bytes (scratch holds
// what it wrote).
bool WritesBack(TTextConv* conv, const wstringEx& units, const stringEx& bytes,
                stringEx& scratch) {
  for (size_t i = 0; i < units.size(); ++i) {
    if (!IsCharacter(units[i])) return false;
  }
  scratch.clear();
  conv->AppendWCtoMB(scratch, units);
  return scratch == bytes;
}

}  // namespace

void AppendDecodedKeepingBytes(TTextConv* conv, wstringEx& out, const stringEx& in) {
  if (in.empty()) return;
  const size_t start = out.size();
  stringEx back;
  // Nearly every text reads and writes back whole.
  conv->AppendMBtoWC(out, in);
  if (WritesBack(conv, out.substr_view(start), in, back)) return;
  out.erase(start);
  // Otherwise character by character: at each position the shortest run of
  // bytes that reads as characters written back as that run, else one byte
  // kept as its escape unit.
  wstringEx chars;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t length = 0;
    for (size_t k = 1; k <= kLongestChar && pos + k <= in.size(); ++k) {
      const stringEx run = in.substr_view(pos, k);
      chars.clear();
      conv->AppendMBtoWC(chars, run);
      if (!chars.empty() && WritesBack(conv, chars, run, back)) {
        length = k;
        break;
      }
    }
    if (length != 0) {
      out.append(chars);
      pos += length;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(in[pos++]);
    out.push_back(byte >= 0x80 ? static_cast<wchar_t>(0xDC00 + byte) : static_cast<wchar_t>(byte));
  }
}

void AppendEncodedKeepingBytes(TTextConv* conv, stringEx& out, const wstringEx& in) {
  size_t run = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (!IsByteEscape(in[i])) continue;
    if (i > run) conv->AppendWCtoMB(out, in.substr_view(run, i - run));
    out.push_back(EscapedByte(in[i]));
    run = i + 1;
  }
  if (run == 0) {
    conv->AppendWCtoMB(out, in);
  } else if (run < in.size()) {
    conv->AppendWCtoMB(out, in.substr_view(run));
  }
}

}  // namespace textconv
}  // namespace Kelu
