// The charset groups: named sets of encodings between which text may pass,
// and the queries of TTextConv over them.
#include <cstddef>

#include "TextConv/internal/processobject.h"
#include "TextConv/internal/tables.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/textconv.h"

namespace Kelu {

namespace {

// Members and targets of each group in build order, each list ended by null.
const char* const kUnicodeCharsetMembers[] = {nullptr};
const char* const kUnicodeCharsetTargets[] = {"UTF-7", "UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE", "UCS-2", "UCS-2LE", "UCS-2BE", "UTF-32", "UTF-32LE", "UTF-32BE", "UCS-4", "UCS-4LE", "UCS-4BE", "GB18030", nullptr};
const char* const kStandardEnglishMembers[] = {"C", "ASCII", "US-ASCII", "ISO-646", "ANSI_x3.4-1968", "EBCDIC", "EBCDIC-International", "EBCDIC-UK", "EBCDIC-UK-285", nullptr};
const char* const kStandardEnglishTargets[] = {nullptr};
const char* const kWestEuropeanMembers[] = {"ISO-8859-1", "ISO-8859-9", "ISO-8859-14", "ISO-8859-15", "ANSI-LatinI", "IA5", "T.61", "MacRoman", "OEM-LatinI", "OEM-MultilingualLatinI", "OEM-MultlingualLatinI+EuroSymbol", "OEM-CanadianFrench", "EBCDIC-LatinI", "EBCDIC-Euro", "EBCDIC-France", "EBCDIC-International-Euro", "EBCDIC-France-297", "EBCDIC-LatinI-924", nullptr};
const char* const kWestEuropeanTargets[] = {nullptr};
const char* const kCentralAndEastEuropeanMembers[] = {"ISO-8859-2", "ANSI-CentralEuropean", "IA5-German", "MacCentralEurope", "MacRomania", "MacLatinII", "OEM-LatinII", "EBCDIC-LatinII", "EBCDIC-Germany", "EBCDIC-Germany-273", nullptr};
const char* const kCentralAndEastEuropeanTargets[] = {nullptr};
const char* const kSouthEuropeanMembers[] = {"ISO-8859-3", "ISO-8859-9", "ANSI-Turkish", "MacTurkish", "MacCroatian", "OEM-Turkish", "OEM-Portuguese", "ARMSCII-8", "EBCDIC-Turkish", "EBCDIC-Italy", "EBCDIC-Spain", "EBCDIC-Italy-280", "EBCDIC-Spain-284", "EBCDIC-Turkish-905", nullptr};
const char* const kSouthEuropeanTargets[] = {nullptr};
const char* const kNorthEuropeanMembers[] = {"ISO-8859-4", "ISO-8859-10", "ISO-8859-13", "ANSI-Baltic", "OEM-Baltic", "OEM-Nordic", "OEM-Icelandic", "IA5-Swedish", "IA5-Norwegian", "MacIceland", "EBCDIC-Denmark-Norway", "EBCDIC-Finland-Sweden", "EBCDIC-Icelandic", "EBCDIC-Denmark-Norway-277", "EBCDIC-Finland-Sweden-278", "EBCDIC-Icelandic-871", nullptr};
const char* const kNorthEuropeanTargets[] = {nullptr};
const char* const kCyrillicMembers[] = {"ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine", "OEM-Russian", "OEM-Cyrillic", "EBCDIC-Russian", "EBCDIC-Serbian-Bulgarian", nullptr};
const char* const kCyrillicTargets[] = {nullptr};
const char* const kGreekMembers[] = {"ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek", "EBCDIC-Greek", "EBCDIC-Greek-423", nullptr};
const char* const kGreekTargets[] = {nullptr};
const char* const kArabicMembers[] = {"ISO-8859-6", "ANSI-Arabic", "OEM-Arabic", "MacArabic", "EBCDIC-Arabic", nullptr};
const char* const kArabicTargets[] = {nullptr};
const char* const kHebrewMembers[] = {"ISO-8859-8", "ANSI-Hebrew", "OEM-Hebrew", "MacHebrew", "EBCDIC-Hebrew", nullptr};
const char* const kHebrewTargets[] = {nullptr};
const char* const kSimplifiedChineseMembers[] = {"EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp", nullptr};
const char* const kSimplifiedChineseTargets[] = {nullptr};
const char* const kTraditionalChineseMembers[] = {"BIG5", "BIG5-HKSCS", "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "MacChineseTrad", "CNS-Taiwan", "TCA-Taiwan", "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW", "EBCDIC-ChineseTrad", nullptr};
const char* const kTraditionalChineseTargets[] = {nullptr};
const char* const kKoreanMembers[] = {"EUC-KR", "ISO-2022-KR", "JOHAB", "KSC", "UHC", "MacKorean", "Wansung-Korean", "EBCDIC-Korean", nullptr};
const char* const kKoreanTargets[] = {nullptr};
const char* const kJapaneseMembers[] = {"EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese", "EBCDIC-Japanese", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939", nullptr};
const char* const kJapaneseTargets[] = {nullptr};
const char* const kThaiMembers[] = {"ANSI-Thai", "TIS-620", "MacThai", "EBCDIC-Thai", nullptr};
const char* const kThaiTargets[] = {nullptr};
const char* const kVietnameseMembers[] = {"VISCII", "TCVN", nullptr};
const char* const kVietnameseTargets[] = {nullptr};
const char* const kIndianMembers[] = {"ISCII-DE", "ISCII-BE", "ISCII-TA", "ISCII-TE", "ISCII-AS", "ISCII-OR", "ISCII-KA", "ISCII-MA", "ISCII-GU", "ISCII-PA", nullptr};
const char* const kIndianTargets[] = {nullptr};
const char* const kGbSpecialMembers[] = {"GB2312", "ISO-8859-1", "ISO-8859-5", "KOI8", "KOI8-R", "KOI8-U", "MacCyrillic", "MacUkraine", "OEM-Russian", "OEM-Cyrillic", "ISO-8859-7", "ANSI-Greek", "MacGreek", "OEM-Greek", "OEM-ModernGreek", "EUC-CN", "EUC-JP", "EUC-JP-2", "SHIFT_JIS", "ISO-2022-JP", "ISO-2022-JP-1", "ISO-2022-JP-2", "MacJapanese", "MacChineseSimp", "EBCDIC-Greek", "EBCDIC-Greek-423", "EBCDIC-Japanese", "EBCDIC-Japanese-50930", "EBCDIC-Japanese-50931", "EBCDIC-Japanese-50939", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp", nullptr};
const char* const kGbSpecialTargets[] = {"GB2312", "GBK", "GB18030", nullptr};
const char* const kCjkCharsetMembers[] = {"EUC-CN", "GBK", "GB2312", "GB18030", "HZ", "ISO-2022-CN", "ISO-2022-CN-EXT", "BIG5", "BIG5-HKSCS", "BIG5-HKSCS:1999", "BIG5-HKSCS:2001", "BIG5-HKSCS:2004", "EUC-TW", "CNS-Taiwan", "TCA-Taiwan", "Eten-Taiwan", "IBM-Taiwan", "TeleText-Taiwan", "Wang-Taiwan", "ISO-2022-TW", "EUC-KR", "ISO-2022-KR", "JOHAB", "KSC", "Wansung-Korean", "UHC", "MacChineseTrad", "MacKorean", "MacChineseSimp", "EBCDIC-Korean", "EBCDIC-ChineseSimp-50935", "EBCDIC-ChineseSimp", "EBCDIC-ChineseTrad", nullptr};
const char* const kCjkCharsetTargets[] = {"GBK", "GB18030", nullptr};

struct GroupRow {
  const char* name;
  bool symmetric;
  const char* const* members;
  const char* const* targets;
};

// Table order decides which group a query names when several admit a pair.
const GroupRow kGroupRows[] = {
    {"Unicode Charset", false, kUnicodeCharsetMembers, kUnicodeCharsetTargets},
    {"Standard English", false, kStandardEnglishMembers, kStandardEnglishTargets},
    {"West European", true, kWestEuropeanMembers, kWestEuropeanTargets},
    {"Central and East European", true, kCentralAndEastEuropeanMembers, kCentralAndEastEuropeanTargets},
    {"South European", true, kSouthEuropeanMembers, kSouthEuropeanTargets},
    {"North European", true, kNorthEuropeanMembers, kNorthEuropeanTargets},
    {"Cyrillic", true, kCyrillicMembers, kCyrillicTargets},
    {"Greek", true, kGreekMembers, kGreekTargets},
    {"Arabic", true, kArabicMembers, kArabicTargets},
    {"Hebrew", true, kHebrewMembers, kHebrewTargets},
    {"Simplified Chinese", true, kSimplifiedChineseMembers, kSimplifiedChineseTargets},
    {"Traditional Chinese", true, kTraditionalChineseMembers, kTraditionalChineseTargets},
    {"Korean", true, kKoreanMembers, kKoreanTargets},
    {"Japanese", true, kJapaneseMembers, kJapaneseTargets},
    {"Thai", true, kThaiMembers, kThaiTargets},
    {"Vietnamese", true, kVietnameseMembers, kVietnameseTargets},
    {"Indian", true, kIndianMembers, kIndianTargets},
    {"GB Special", false, kGbSpecialMembers, kGbSpecialTargets},
    {"CJK Charset", false, kCjkCharsetMembers, kCjkCharsetTargets},
};

void InsertNames(std::set<stringEx, EncNameLess>& set, const char* const* names) {
  for (; *names != nullptr; ++names) set.insert(stringEx(stringEx::ATTACH, *names));
}

// The working name of a query: a "CP" name becomes the table's first name of
// its code page.
stringEx NormalisedName(const stringEx& name) {
  if (!textconv::HasCodePagePrefix(name)) return name;
  return TTextConv::CPToEnc(TTextConv::EncToCP(name));
}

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
    table.push_back(group);
  }
}

const CharsetGroupTable* GetCharsetGroupTable() {
  static CProcessObject<CharsetGroupTable> owner;
  return owner.Get([] {
    CharsetGroupTable* table = new CharsetGroupTable;
    try {
      BuildCharsetGroupTable(*table);
    } catch (...) {
      delete table;
      throw;
    }
    return table;
  });
}

}  // namespace textconv

bool TTextConv::IsCharsetCompatible(const stringEx& from, const stringEx& to,
                                    stringEx* groupName) KL_NOTHROW {
  stringEx a;
  stringEx b;
  try {
    a = NormalisedName(from);
    b = NormalisedName(to);
  } catch (...) {
    return false;
  }
  for (const CharsetGroup& group : *textconv::GetCharsetGroupTable()) {
    if (!Admits(group, a, b)) continue;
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
    from = CPToEnc(fromCodePage);
    to = CPToEnc(toCodePage);
  } catch (...) {
    return false;
  }
  return IsCharsetCompatible(from, to, groupName);
}

bool TTextConv::EnumCharsetGroup(CharsetGroupCursor& cursor, CharsetGroup& group) {
  const CharsetGroupTable* table = textconv::GetCharsetGroupTable();
  if (cursor.IsEmpty()) cursor.Reset(new CharsetGroupTable::const_iterator(table->begin()));
  CharsetGroupTable::const_iterator& pos = *cursor;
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
