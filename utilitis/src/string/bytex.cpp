// Static objects of the byte class.
#include "string/bytex.h"

namespace Kelu {

const byteEx byteEx::EMPTY;

}  // namespace Kelu
