// The process-wide tables of the text-conversion component and its locale
// converter, shared by its source files.
#ifndef KELU_TEXTCONV_INTERNAL_TABLES_H_
#define KELU_TEXTCONV_INTERNAL_TABLES_H_

#include <locale.h>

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

// A new locale converter (the C library's mbrtowc/wcrtomb in the system
// locale below).
TTextConv* NewLocaleConv();

// The locale the environment names (LC_ALL, LC_CTYPE, LANG), whose character
// set is the system encoding; when the C library does not know it, a copy of
// the process's locale at the first call. Made once, never installed as the
// process's locale; null only when not even the copy could be made.
locale_t GetSysLocale();

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_TABLES_H_
