// The process-wide tables of the text-conversion component and its locale
// converter, shared by its source files.
#ifndef KELU_TEXTCONV_INTERNAL_TABLES_H_
#define KELU_TEXTCONV_INTERNAL_TABLES_H_

#include "TextConv/textconv.h"

namespace Kelu {
namespace textconv {

// The table of known encodings, built on the first call.
const EncInfoMap* GetEncInfoMap();
// Fills map with the 170 known encodings.
void BuildEncInfoMap(EncInfoMap& map);
// The entry of a name (case-insensitive), or null.
const EncInfo* FindEncInfo(const stringEx& name);

// The charset groups, built on the first call.
const CharsetGroupTable* GetCharsetGroupTable();
// Appends the 19 charset groups.
void BuildCharsetGroupTable(CharsetGroupTable& table);

// A new locale converter (the C library's mbrtowc/wcrtomb in the current
// LC_CTYPE locale).
TTextConv* NewLocaleConv();

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_TABLES_H_
