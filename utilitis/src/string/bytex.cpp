// Static objects of the byte class, its sharing with the text classes and its
// raw appends.
#include "string/bytex.h"

#include <cstring>
#include <cwchar>

#include "platform/errhnd.h"
#include "string/numbers.h"

namespace Kelu {

namespace {

// Start-up objects of this unit, in the library's order. byteEx::EMPTY needs
// no construction (four zero words from program load), so other units may copy
// it before these run.
const CErrHndInit g_err_hnd_init;
const CNumLimitsInit g_num_limits_init;

const unsigned char* AsBytes(const void* p) { return static_cast<const unsigned char*>(p); }

}  // namespace

const byteEx byteEx::EMPTY;

byteEx byteEx::from_string(const stringEx& text) KL_NOTHROW { return text.as_bytes(); }

wstringEx byteEx::as_wstring() const KL_NOTHROW {
  wstringEx result;
  result.__share_converted(*this);
  return result;
}

// The appends go through basic_buffer::append, which copes with a source in
// this byte string's own content (it clamps the count to the content and reads
// the source where it lies after any growth).
byteEx& byteEx::append(const char* s) { return append(AsBytes(s), std::strlen(s)); }

byteEx& byteEx::append(const wchar_t* s) {
  return append(AsBytes(s), std::wcslen(s) * sizeof(wchar_t));
}

byteEx& byteEx::append(const stringEx& text) { return append(AsBytes(text.data()), text.size()); }

byteEx& byteEx::append(const wstringEx& text) {
  return append(AsBytes(text.data()), text.size() * sizeof(wchar_t));
}

}  // namespace Kelu
