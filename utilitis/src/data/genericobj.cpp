// The generic data objects over system files.
#include "data/genericobj.h"

namespace Kelu {

namespace data_internal {

bool BackEndIsEof(const CSysFile& file) KL_THROWS(sysfileExp) {
  const int64_t size = file.GetSize();
  return file.GetCurrentPos() >= size;
}

}  // namespace data_internal

template class CGenericSeekableSource<CSysFile>;
template class CGenericSeekableSink<CSysFile>;
template class CGenericSeekableSynth<CSysFile>;

}  // namespace Kelu
