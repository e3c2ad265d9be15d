// The suffix of ICU's versioned symbol names for a library version text.
#ifndef KELU_TEXTCONV_INTERNAL_ICUSUFFIX_H_
#define KELU_TEXTCONV_INTERNAL_ICUSUFFIX_H_

#include "string/stringex.h"

namespace Kelu {
namespace textconv {

// "_" followed by the version when it is made of two or more digits whose
// value is 49 or more (the releases since 4.9 name their symbols after the
// major version: "72" -> "_72"); otherwise "_" before each character of the
// version ("38" -> "_3_8", "4.2" -> "_4_._2").
stringEx IcuSymbolSuffix(const stringEx& version);

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_ICUSUFFIX_H_
