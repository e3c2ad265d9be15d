// Static objects of the text classes.
#include "string/stringex.h"

namespace Kelu {

const stringEx stringEx::EMPTY;
const wstringEx wstringEx::EMPTY;

}  // namespace Kelu
