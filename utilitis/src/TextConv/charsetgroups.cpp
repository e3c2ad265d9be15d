// The charset groups: named sets of encodings between which text may pass,
// and the queries of TTextConv over them.
#include <cstddef>
#include <memory>

#include "TextConv/internal/processobject.h"
#include "TextConv/internal/tables.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/textconv.h"

namespace Kelu {

namespace {

// One row of kGroupRows. When symmetric, a pair is admitted only if both names are members.
// Otherwise members limits the source and targets the destination, and an empty list admits any
// name on its side.
struct GroupRow {
  const char* name;
  bool symmetric;
  // Blank-separated encoding names in build order.
  const char* members;
  // Blank-separated destination names, read only when symmetric is false.
  const char* targets;
};

// Table order decides which group a query names when several admit a pair.
const GroupRow kGroupRows[] = {
    {"Unicode Charset", false, "",
     "UTF-7 UTF-8 UTF-16 UTF-16LE UTF-16BE UCS-2 UCS-2LE UCS-2BE UTF-32 UTF-32LE UTF-32BE UCS-4 "
     "UCS-4LE UCS-4BE GB18030"},
    {"Standard English", false,
     "C ASCII US-ASCII ISO-646 ANSI_x3.4-1968 EBCDIC EBCDIC-International EBCDIC-UK EBCDIC-UK-285",
     ""},
    {"West European", true,
     "ISO-8859-1 ISO-8859-9 ISO-8859-14 ISO-8859-15 ANSI-LatinI IA5 T.61 MacRoman OEM-LatinI "
     "OEM-MultilingualLatinI OEM-MultlingualLatinI+EuroSymbol OEM-CanadianFrench EBCDIC-LatinI "
     "EBCDIC-Euro EBCDIC-France EBCDIC-International-Euro EBCDIC-France-297 EBCDIC-LatinI-924",
     ""},
    {"Central and East European", true,
     "ISO-8859-2 ANSI-CentralEuropean IA5-German MacCentralEurope MacRomania MacLatinII "
     "OEM-LatinII EBCDIC-LatinII EBCDIC-Germany EBCDIC-Germany-273",
     ""},
    {"South European", true,
     "ISO-8859-3 ISO-8859-9 ANSI-Turkish MacTurkish MacCroatian OEM-Turkish OEM-Portuguese "
     "ARMSCII-8 EBCDIC-Turkish EBCDIC-Italy EBCDIC-Spain EBCDIC-Italy-280 EBCDIC-Spain-284 "
     "EBCDIC-Turkish-905",
     ""},
    {"North European", true,
     "ISO-8859-4 ISO-8859-10 ISO-8859-13 ANSI-Baltic OEM-Baltic OEM-Nordic OEM-Icelandic "
     "IA5-Swedish IA5-Norwegian MacIceland EBCDIC-Denmark-Norway EBCDIC-Finland-Sweden "
     "EBCDIC-Icelandic EBCDIC-Denmark-Norway-277 EBCDIC-Finland-Sweden-278 EBCDIC-Icelandic-871",
     ""},
    {"Cyrillic", true,
     "ISO-8859-5 KOI8 KOI8-R KOI8-U MacCyrillic MacUkraine OEM-Russian OEM-Cyrillic EBCDIC-Russian "
     "EBCDIC-Serbian-Bulgarian",
     ""},
    {"Greek", true,
     "ISO-8859-7 ANSI-Greek MacGreek OEM-Greek OEM-ModernGreek EBCDIC-Greek EBCDIC-Greek-423", ""},
    {"Arabic", true, "ISO-8859-6 ANSI-Arabic OEM-Arabic MacArabic EBCDIC-Arabic", ""},
    {"Hebrew", true, "ISO-8859-8 ANSI-Hebrew OEM-Hebrew MacHebrew EBCDIC-Hebrew", ""},
    {"Simplified Chinese", true,
     "EUC-CN GBK GB2312 GB18030 HZ ISO-2022-CN ISO-2022-CN-EXT EBCDIC-ChineseSimp-50935 "
     "EBCDIC-ChineseSimp",
     ""},
    {"Traditional Chinese", true,
     "BIG5 BIG5-HKSCS BIG5-HKSCS:1999 BIG5-HKSCS:2001 BIG5-HKSCS:2004 EUC-TW MacChineseTrad "
     "CNS-Taiwan TCA-Taiwan Eten-Taiwan IBM-Taiwan TeleText-Taiwan Wang-Taiwan ISO-2022-TW "
     "EBCDIC-ChineseTrad",
     ""},
    {"Korean", true, "EUC-KR ISO-2022-KR JOHAB KSC UHC MacKorean Wansung-Korean EBCDIC-Korean", ""},
    {"Japanese", true,
     "EUC-JP EUC-JP-2 SHIFT_JIS ISO-2022-JP ISO-2022-JP-1 ISO-2022-JP-2 MacJapanese "
     "EBCDIC-Japanese EBCDIC-Japanese-50930 EBCDIC-Japanese-50931 EBCDIC-Japanese-50939",
     ""},
    {"Thai", true, "ANSI-Thai TIS-620 MacThai EBCDIC-Thai", ""},
    {"Vietnamese", true, "VISCII TCVN", ""},
    {"Indian", true,
     "ISCII-DE ISCII-BE ISCII-TA ISCII-TE ISCII-AS ISCII-OR ISCII-KA ISCII-MA ISCII-GU ISCII-PA",
     ""},
    {"GB Special", false,
     "GB2312 ISO-8859-1 ISO-8859-5 KOI8 KOI8-R KOI8-U MacCyrillic MacUkraine OEM-Russian "
     "OEM-Cyrillic ISO-8859-7 ANSI-Greek MacGreek OEM-Greek OEM-ModernGreek EUC-CN EUC-JP EUC-JP-2 "
     "SHIFT_JIS ISO-2022-JP ISO-2022-JP-1 ISO-2022-JP-2 MacJapanese MacChineseSimp EBCDIC-Greek "
     "EBCDIC-Greek-423 EBCDIC-Japanese EBCDIC-Japanese-50930 EBCDIC-Japanese-50931 "
     "EBCDIC-Japanese-50939 EBCDIC-ChineseSimp-50935 EBCDIC-ChineseSimp",
     "GB2312 GBK GB18030"},
    {"CJK Charset", false,
     "EUC-CN GBK GB2312 GB18030 HZ ISO-2022-CN ISO-2022-CN-EXT BIG5 BIG5-HKSCS BIG5-HKSCS:1999 "
     "BIG5-HKSCS:2001 BIG5-HKSCS:2004 EUC-TW CNS-Taiwan TCA-Taiwan Eten-Taiwan IBM-Taiwan "
     "TeleText-Taiwan Wang-Taiwan ISO-2022-TW EUC-KR ISO-2022-KR JOHAB KSC Wansung-Korean UHC "
     "MacChineseTrad MacKorean MacChineseSimp EBCDIC-Korean EBCDIC-ChineseSimp-50935 "
     "EBCDIC-ChineseSimp EBCDIC-ChineseTrad",
     "GBK GB18030"},
};

// Inserts the names of a blank-separated list. Each set entry shares the
// encoding table's text of the name (a terminated view, no copy).
void InsertNames(std::set<stringEx, EncNameLess>& set, const char* names) {
  // Each name is looked up here so that a known name can reuse the table's own key text.
  const EncInfoMap& table = *textconv::GetEncInfoMap();
  const char* p = names;
  // An empty list inserts nothing. That leaves the set empty, which Admits treats as "any name"
  // for a non-symmetric group.
  while (*p != '\0') {
    const char* end = p;
    while (*end != ' ' && *end != '\0') ++end;
    // A view over the name's bytes inside the row's longer string, used only for the lookup.
    const stringEx name(stringEx::ATTACH, p, static_cast<size_t>(end - p));
    const EncInfoMap::const_iterator known = table.find(name);
    // A name missing from the encoding table still goes in, through textconv::Owned, so a row may
    // list names the table lacks.
    set.insert(known != table.end() ? known->first : textconv::Owned(name));
    // Exactly one blank is skipped, so the lists must hold single blanks with no leading or
    // trailing blank. A doubled blank would insert an empty name.
    p = *end == ' ' ? end + 1 : end;
  }
}

// The working name of a query: a "CP" name becomes the table's first name of
// its code page.
stringEx NormalisedName(const stringEx& name) {
  // A name without the code-page prefix is used as given.
  if (!textconv::HasCodePagePrefix(name)) return name;
  // Round trip through the code page, so "CP" spellings compare equal to the table's name for that
  // page. This may throw; both callers catch it.
  return TTextConv::CPToEnc(TTextConv::EncToCP(name));
}

// Example: "ISO-8859-1" to "UTF-8" is admitted by "Unicode Charset", since its members list is
// empty and UTF-8 is among its targets.
bool Admits(const CharsetGroup& group, const stringEx& from, const stringEx& to) {
  if (group.symmetric) return group.members.count(from) != 0 && group.members.count(to) != 0;
  return (group.members.empty() || group.members.count(from) != 0) &&
         (group.targets.empty() || group.targets.count(to) != 0);
}

}  // namespace

namespace textconv {

void BuildCharsetGroupTable(CharsetGroupTable& table) {
  table.reserve(sizeof(kGroupRows) / sizeof(kGroupRows[0]) - 1);
  for (const GroupRow& row : kGroupRows) {
    CharsetGroup group;
    group.name.attach(row.name);
    group.symmetric = row.symmetric;
    InsertNames(group.members, row.members);
    InsertNames(group.targets, row.targets);
    // The group is copied into the table; the local is rebuilt on each pass of the loop.
    table.push_back(group);
  }
}

const CharsetGroupTable* GetCharsetGroupTable() {
  static CLastingObject<CharsetGroupTable> owner;
  // The builder gives up ownership only after BuildCharsetGroupTable returns. If building throws,
  // the unique_ptr frees the partial table.
  return owner.Get([] {
    std::unique_ptr<CharsetGroupTable> built(new CharsetGroupTable);
    BuildCharsetGroupTable(*built);
    return built.release();
  });
}

}  // namespace textconv

bool TTextConv::IsCharsetCompatible(const stringEx& from, const stringEx& to,
                                    stringEx* groupName) KL_NOTHROW {
  stringEx a;
  stringEx b;
  // Any exception from normalising turns into false, which keeps the KL_NOTHROW promise.
  try {
    a = NormalisedName(from);
    b = NormalisedName(to);
  } catch (...) {
    return false;
  }
  // The first group in table order that admits the pair wins. Example: "ISO-8859-1" to
  // "ISO-8859-15" fails "Unicode Charset" (no such target) and "Standard English" (no such
  // member), then matches "West European", where both are members.
  for (const CharsetGroup& group : *textconv::GetCharsetGroupTable()) {
    if (!Admits(group, a, b)) continue;
    // The group name is copied into the caller's string rather than shared.
    if (groupName != nullptr) groupName->assign(group.name.data(), group.name.size());
    return true;
  }
  return false;
}

bool TTextConv::IsCharsetCompatible(uint32_t fromCodePage, uint32_t toCodePage,
                                    stringEx* groupName) KL_NOTHROW {
  stringEx from;
  stringEx to;
  try {
    // An unknown code page makes CPToEnc throw, and the query then answers false.
    from = CPToEnc(fromCodePage);
    to = CPToEnc(toCodePage);
  } catch (...) {
    return false;
  }
  // The string overload normalises these names again before matching.
  return IsCharsetCompatible(from, to, groupName);
}

// The cursor holds a table iterator across calls. An empty cursor starts at the first group, and
// each call copies one group and advances.
bool TTextConv::EnumCharsetGroup(CharsetGroupCursor& cursor, CharsetGroup& group) {
  const CharsetGroupTable* table = textconv::GetCharsetGroupTable();
  if (cursor.IsEmpty()) cursor.Reset(new CharsetGroupTable::const_iterator(table->begin()));
  CharsetGroupTable::const_iterator& pos = *cursor;
  // At the end the cursor is released and group is reset to a blank, non-symmetric one before
  // returning false.
  if (pos == table->end()) {
    cursor.Release();
    group.symmetric = false;
    group.name = stringEx::EMPTY;
    group.members.clear();
    group.targets.clear();
    return false;
  }
  group = *pos;
  ++pos;
  return true;
}

}  // namespace Kelu
