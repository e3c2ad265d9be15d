// The self-contained memory data objects.
#include "data/memobj.h"

namespace Kelu {

// The base cursor takes the member's address before the member is built; it
// is used only afterwards.
CMemSource::CMemSource(const byteEx& bytes) KL_NOTHROW
    : CGenericSeekableSource<CByteIO>(CByteIO(&_bytes)),
      _bytes(bytes) {}

bool CMemSource::GetBuffer(byteEx& out) {
  out = _bytes;
  return true;
}

CMemSink::CMemSink(size_t capacity) : CGenericSeekableSink<CByteIO>(CByteIO(&_bytes)) {
  if (capacity != 0) _bytes.reserve(capacity);
}

bool CMemSink::GetBuffer(byteEx& out) {
  out = _bytes;
  return true;
}

}  // namespace Kelu
