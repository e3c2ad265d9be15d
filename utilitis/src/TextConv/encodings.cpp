// The table of known encodings: names, code pages, descriptions and the
// right-to-left flag, and the lookups of TTextConv over it.
#include <cstddef>
#include <memory>

#include "TextConv/internal/processobject.h"
#include "TextConv/internal/tables.h"
#include "TextConv/internal/textutil.h"
#include "TextConv/textconv.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// One row of the static table below; every pointer is a string literal, so the map built from the
// rows can keep referring to them for the life of the program.
struct EncRow {
  const char* name;
  // The number EncToCP returns for this name; several rows share one, and CPToEnc then answers
  // with just one of them.
  uint32_t codePage;
  const char* description;
  // True only for the eleven Arabic and Hebrew rows.
  bool rightToLeft;
};

// Build order. Some names deliberately share the code page of a neighbouring
// encoding (ASCII is the DOS OEM page 437, ISO-8859-10 carries 28594,
// ISO-8859-14 28591, GB2312 20936, ...); CPToEnc answers with the first name
// of a code page in the table's case-insensitive order.
const EncRow kEncRows[] = {
    {"C", 20127, "English - C Default", false},
    {"ASCII", 437, "English - ASCII (DOS OEM)", false},
    {"US-ASCII", 20127, "English - US-ASCII", false},
    {"ANSI_x3.4-1968", 20127, "English - ASCII (x3.4-1968)", false},
    {"ISO-646", 20127, "English - ASCII (ISO-646)", false},
    {"ISO-8859-1", 28591, "Latin 1 (West European) - ISO-8859-1", false},
    {"ISO-8859-2", 28592, "Latin 2 (Central European) - ISO-8859-2", false},
    {"ISO-8859-3", 28593, "Latin 3 (South European) - ISO-8859-3", false},
    {"ISO-8859-4", 28594, "Latin 4 (North European) - ISO-8859-4", false},
    {"ISO-8859-5", 28595, "Cyrillic - ISO-8859-5", false},
    {"ISO-8859-7", 28597, "Greek - ISO-8859-7", false},
    {"ISO-8859-9", 28599, "Latin 5 (Turkish) - ISO-8859-9", false},
    {"ISO-8859-10", 28594, "Latin 6 (Nordic) - ISO-8859-10", false},
    {"ISO-8859-13", 28603, "Latin 7 (Baltic Rim) - ISO-8859-13", false},
    {"ISO-8859-14", 28591, "Latin 8 (Celtic) - ISO-8859-14", false},
    {"ISO-8859-15", 28605, "Latin 9 (West European) - ISO-8859-15", false},
    {"KOI8", 20866, "Russian - KOI8-R", false},
    {"KOI8-R", 20866, "Russian - KOI8-R", false},
    {"KOI8-U", 21866, "Ukrainian - KOI8-U", false},
    {"ANSI-CentralEuropean", 1250, "Central European - ANSI", false},
    {"ANSI-Cyrillic", 1251, "Cyrillic - ANSI", false},
    {"ANSI-LatinI", 1252, "Latin I - ANSI", false},
    {"ANSI-Greek", 1253, "Greek - ANSI", false},
    {"ANSI-Turkish", 1254, "Turkish - ANSI", false},
    {"ANSI-Baltic", 1257, "Baltic - ANSI", false},
    {"MacRoman", 10000, "Roman - MAC", false},
    {"MacCentralEurope", 10029, "Central European - MAC", false},
    {"MacIceland", 10079, "Icelandic - MAC", false},
    {"MacCroatian", 10082, "Croatian - MAC", false},
    {"MacRomania", 10010, "Romanian - MAC", false},
    {"MacCyrillic", 10007, "Cyrillic - MAC", false},
    {"MacUkraine", 10017, "Ukrainian - MAC", false},
    {"MacGreek", 10006, "Greek - MAC", false},
    {"MacTurkish", 10081, "Turkish - MAC", false},
    {"MacLatinII", 10029, "Latin 2 / Central European - MAC", false},
    {"OEM-MultilingualLatinI", 850, "Multilingual Latin I - OEM", false},
    {"OEM-LatinI", 850, "Latin I - OEM", false},
    {"OEM-MultlingualLatinI+EuroSymbol", 858, "Multlingual Latin I + Euro symbol - OEM", false},
    {"OEM-Russian", 866, "Russian - OEM", false},
    {"OEM-Greek", 737, "Greek (formerly 437G) - OEM", false},
    {"OEM-Baltic", 775, "Baltic - OEM", false},
    {"OEM-LatinII", 852, "Latin II - OEM", false},
    {"OEM-Cyrillic", 855, "Cyrillic - OEM", false},
    {"OEM-Turkish", 857, "Turkish - OEM", false},
    {"OEM-Portuguese", 860, "Portuguese - OEM", false},
    {"OEM-Icelandic", 861, "Icelandic - OEM", false},
    {"OEM-CanadianFrench", 863, "Canadian French - OEM", false},
    {"OEM-Nordic", 865, "Nordic - OEM", false},
    {"OEM-ModernGreek", 869, "Modern Greek - OEM", false},
    {"ARMSCII-8", 1254, "Armenian - ARMSCII-8", false},
    {"IA5", 20105, "Western European - IA5", false},
    {"IA5-German", 20106, "German - IA5", false},
    {"IA5-Swedish", 20107, "Swedish - IA5", false},
    {"IA5-Norwegian", 20108, "Norwegian - IA5", false},
    {"T.61", 20261, "Teletex - T.61", false},
    {"EBCDIC", 37, "US-Canada - EBCDIC", false},
    {"EBCDIC-International", 500, "International - EBCDIC", false},
    {"EBCDIC-LatinII", 870, "Multilingual Latin 2 - EBCDIC", false},
    {"EBCDIC-Greek", 875, "Greek Modern - EBCDIC", false},
    {"EBCDIC-Greek-423", 20423, "Greek (20423) - EBCDIC", false},
    {"EBCDIC-Turkish", 1026, "Turkish (Latin 5) - EBCDIC", false},
    {"EBCDIC-Turkish-905", 20905, "Turkish (20905) - EBCDIC", false},
    {"EBCDIC-LatinI", 1047, "Latin 1 / Open System - EBCDIC", false},
    {"EBCDIC-LatinI-924", 20924, "Latin 1 / Open System (20924) - EBCDIC", false},
    {"EBCDIC-Euro", 1140, "US-Canada-Euro - EBCDIC", false},
    {"EBCDIC-Germany", 1141, "Germany-Euro - EBCDIC", false},
    {"EBCDIC-Denmark-Norway", 1142, "Denmark-Norway-Euro - EBCDIC", false},
    {"EBCDIC-Finland-Sweden", 1143, "Finland-Sweden-Euro - EBCDIC", false},
    {"EBCDIC-Italy", 1144, "Italy-Euro - EBCDIC", false},
    {"EBCDIC-Spain", 1145, "Spain-Euro - EBCDIC", false},
    {"EBCDIC-UK", 1146, "UK-Euro - EBCDIC", false},
    {"EBCDIC-France", 1147, "France-Euro - EBCDIC", false},
    {"EBCDIC-France-297", 20297, "France (20297) - EBCDIC", false},
    {"EBCDIC-International-Euro", 1148, "International-Euro - EBCDIC", false},
    {"EBCDIC-Icelandic", 1149, "Icelandic-Euro - EBCDIC", false},
    {"EBCDIC-Icelandic-871", 20871, "Icelandic (20871) - EBCDIC", false},
    {"EBCDIC-Germany-273", 20273, "Germany (20273) - EBCDIC", false},
    {"EBCDIC-Denmark-Norway-277", 20277, "Denmark-Norway (20277) - EBCDIC", false},
    {"EBCDIC-Finland-Sweden-278", 20278, "Finland-Sweden (20278) - EBCDIC", false},
    {"EBCDIC-Italy-280", 20280, "Italy (20280) - EBCDIC", false},
    {"EBCDIC-Spain-284", 20284, "Latin America-Spain (20284) - EBCDIC", false},
    {"EBCDIC-UK-285", 20285, "United Kingdom (20285) - EBCDIC", false},
    {"EBCDIC-Russian", 20880, "Cyrillic Russian - EBCDIC", false},
    {"EBCDIC-Serbian-Bulgarian", 21025, "Cyrillic Serbian-Bulgarian - EBCDIC", false},
    {"ISO-8859-6", 28596, "Arabic - ISO-8859-6", true},
    {"ISO-8859-8", 28598, "Hebrew (Visual) - ISO-8859-8", true},
    {"ISO-8859-8-i", 38598, "Hebrew (Logical) - ISO-8859-8-i", true},
    {"ANSI-Hebrew", 1255, "Hebrew - ANSI", true},
    {"ANSI-Arabic", 1256, "Arabic - ANSI", true},
    {"OEM-Hebrew", 862, "Hebrew - OEM", true},
    {"OEM-Arabic", 864, "Arabic - OEM", true},
    {"MacHebrew", 10005, "Hebrew - MAC", true},
    {"MacArabic", 10004, "Arabic - MAC", true},
    {"EBCDIC-Arabic", 20420, "Arabic - EBCDIC", true},
    {"EBCDIC-Hebrew", 20424, "Hebrew - EBCDIC", true},
    {"EUC-CN", 51936, "Simplified Chinese - EUC", false},
    {"GBK", 936, "Simplified Chinese - GBK", false},
    {"GB2312", 20936, "Simplified Chinese - GB2312", false},
    {"GB18030", 54936, "Simplified Chinese - GB18030", false},
    {"HZ", 52936, "Simplified Chinese - HZ-GB2312", false},
    {"ISO-2022-CN", 50227, "Simplified Chinese - ISO-2022", false},
    {"ISO-2022-CN-EXT", 50227, "Simplified Chinese Extended - ISO-2022", false},
    {"MacChineseSimp", 10008, "Simplified Chinese - MAC", false},
    {"EBCDIC-ChineseSimp", 50936, "Simplified Chinese - EBCDIC", false},
    {"EBCDIC-ChineseSimp-50935", 50935, "Simplified Chinese (50935) - EBCDIC", false},
    {"EUC-TW", 51950, "Traditional Chinese - EUC", false},
    {"BIG5", 950, "Traditional Chinese - BIG5", false},
    {"BIG5-HKSCS", 950, "Traditional Chinese (Hong Kong) - BIG5-HKSCS", false},
    {"BIG5-HKSCS:1999", 950, "Traditional Chinese (Hong Kong 1999) - BIG5-HKSCS", false},
    {"BIG5-HKSCS:2001", 950, "Traditional Chinese (Hong Kong 2001) - BIG5-HKSCS", false},
    {"BIG5-HKSCS:2004", 950, "Traditional Chinese (Hong Kong 2004) - BIG5-HKSCS", false},
    {"MacChineseTrad", 10002, "Traditional Chinese - MAC", false},
    {"CNS-Taiwan", 20000, "Traditional Chinese - CNS", false},
    {"TCA-Taiwan", 20001, "Traditional Chinese - TCA", false},
    {"Eten-Taiwan", 20002, "Traditional Chinese - Eten", false},
    {"IBM-Taiwan", 20003, "Traditional Chinese - IBM5550", false},
    {"TeleText-Taiwan", 20004, "Traditional Chinese - TeleText", false},
    {"Wang-Taiwan", 20005, "Traditional Chinese - Wang", false},
    {"ISO-2022-TW", 50229, "Traditional Chinese - ISO-2022", false},
    {"EBCDIC-ChineseTrad", 50937, "Traditional Chinese - EBCDIC", false},
    {"EUC-KR", 51949, "Korean - EUC", false},
    {"ISO-2022-KR", 50225, "Korean - ISO-2022", false},
    {"JOHAB", 1361, "Korean - Johab", false},
    {"UHC", 949, "Korean - Unified Hangeul Code", false},
    {"KSC", 949, "Korean - Unified Hangeul Code", false},
    {"MacKorean", 10003, "Korean - MAC", false},
    {"Wansung-Korean", 20949, "Korean - Wansung", false},
    {"EBCDIC-Korean", 20833, "Korean Extended - EBCDIC", false},
    {"EUC-JP", 51932, "Japanese - EUC", false},
    {"EUC-JP-2", 20932, "Japanese (JIS X 0208-1990 & 0212-1990) - EUC", false},
    {"SHIFT_JIS", 932, "Japanese - SHIFT-JIS", false},
    {"ISO-2022-JP", 50220, "Japanese (JIS) - ISO-2022", false},
    {"ISO-2022-JP-1", 50221, "Japanese (JIS, 1-byte Kana) - ISO-2022", false},
    {"ISO-2022-JP-2", 50222, "Japanese (JIS, 1-byte Kana SO/SI) - ISO-2022", false},
    {"MacJapanese", 10001, "Japanese - MAC", false},
    {"EBCDIC-Japanese", 20290, "Japanese Katakana Extended - EBCDIC", false},
    {"EBCDIC-Japanese-50930", 50930, "Japanese Katakana (50930) - EBCDIC", false},
    {"EBCDIC-Japanese-50931", 50931, "Japanese Latin (50931) - EBCDIC", false},
    {"EBCDIC-Japanese-50939", 50939, "Japanese Latin-Kanji (50939) - EBCDIC", false},
    {"VISCII", 1258, "Vietnamese - VISCII", false},
    {"TCVN", 1258, "Vietnamese - TCVN", false},
    {"TIS-620", 874, "Thai - TIS-620", false},
    {"ANSI-Thai", 874, "Thai - ANSI", false},
    {"ISO-8859-11", 874, "Thai - ISO-8859-11", false},
    {"MacThai", 10021, "Thai - MAC", false},
    {"EBCDIC-Thai", 20838, "Thai - EBCDIC", false},
    {"ISCII-DE", 57002, "Devanagari - ISCII", false},
    {"ISCII-BE", 57003, "Bengali - ISCII", false},
    {"ISCII-TA", 57004, "Tamil - ISCII", false},
    {"ISCII-TE", 57005, "Telugu - ISCII", false},
    {"ISCII-AS", 57006, "Assamese - ISCII", false},
    {"ISCII-OR", 57007, "Oriya - ISCII", false},
    {"ISCII-KA", 57008, "Kannada - ISCII", false},
    {"ISCII-MA", 57009, "Malayalam - ISCII", false},
    {"ISCII-GU", 57010, "Gujarati - ISCII", false},
    {"ISCII-PA", 57011, "Punjabi - ISCII", false},
    {"UTF-7", 65000, "Unicode - UTF-7", false},
    {"UTF-8", 65001, "Unicode - UTF-8", false},
    {"UTF-16LE", 1200, "Unicode - UTF-16 Little-Endian", false},
    {"UTF-16BE", 1201, "Unicode - UTF-16 Big-Endian", false},
    {"UCS-2LE", 1200, "Unicode - UCS-2 Little-Endian (BMP of ISO 10646)", false},
    {"UCS-2BE", 1201, "Unicode - UCS-2 Big-Endian (BMP of ISO 10646)", false},
    {"UTF-32LE", 12000, "Unicode - UTF-32 Little-Endian", false},
    {"UTF-32BE", 12001, "Unicode - UTF-32 Big-Endian", false},
    {"UCS-4LE", 12000, "Unicode - UCS-4 Little-Endian", false},
    {"UCS-4BE", 12001, "Unicode - UCS-4 Big-Endian", false},
    {"UTF-16", 1200, "Unicode - UTF-16", false},
    {"UCS-2", 1200, "Unicode - UCS-2 (BMP of ISO 10646)", false},
    {"UTF-32", 12000, "Unicode - UTF-32", false},
    {"UCS-4", 12000, "Unicode - UCS-4", false},
};

}  // namespace

namespace textconv {

// Rows go in, in table order, through operator[], which finds or creates the entry; a name the map
// compares equal to an earlier one would overwrite that entry's fields instead of adding a second.
void BuildEncInfoMap(EncInfoMap& map) {
  for (const EncRow& row : kEncRows) {
    // The key is made over the row's literal with ATTACH, relying on the literal outliving the
    // map; the description below is taken the same way.
    EncInfo& info = map[stringEx(stringEx::ATTACH, row.name)];
    info.codePage = row.codePage;
    info.description.attach(row.description);
    info.rightToLeft = row.rightToLeft;
  }
}

// Builds the map on the first call and returns the same pointer afterwards; nothing in the shown
// code changes the map after that, which lets FindEncInfo and EnumEncInfo hand out pointers and
// iterators into it.
const EncInfoMap* GetEncInfoMap() {
  static CLastingObject<EncInfoMap> owner;
  return owner.Get([] {
    // The unique_ptr deletes a half-built map if BuildEncInfoMap throws; release passes it to the
    // owner only after every row went in.
    std::unique_ptr<EncInfoMap> built(new EncInfoMap);
    BuildEncInfoMap(*built);
    return built.release();
  });
}

// Returns a pointer into the shared map, not a copy, and null rather than an exception for an
// absent name, so each caller raises its own error.
const EncInfo* FindEncInfo(const stringEx& name) {
  const EncInfoMap* map = GetEncInfoMap();
  const EncInfoMap::const_iterator it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace textconv

// Names with the code-page prefix are parsed without the table, so an unlisted code page still
// yields a number; any other name must be in the table, as "UTF-8" is with 65001, or tconvExp code
// 1 is thrown.
uint32_t TTextConv::EncToCP(const stringEx& name) KL_THROWS(tconvExp) {
  if (textconv::HasCodePagePrefix(name)) return textconv::CodePageOfCPName(name);
  const EncInfo* info = textconv::FindEncInfo(name);
  if (info != nullptr) return info->codePage;
  throw tconvExp(CErrMsg("TTextConv::EncToCP", "can't convert the encoding to codepage")
                     .Line("  corresponding mapping doesn't exist")
                     .Field("encoding name", name)
                     .Text(),
                 1);
}

stringEx TTextConv::CPToEnc(uint32_t codePage) {
  // A linear scan in map order, up to the whole table per call; the first row with the code page
  // wins, so under a lexicographic order 28594 answers "ISO-8859-10" rather than "ISO-8859-4",
  // since '1' sorts before '4'.
  for (const auto& entry : *textconv::GetEncInfoMap()) {
    if (entry.second.codePage == codePage) return entry.first;
  }
  // No row has the code page: the generated code-page name is returned instead, so CPToEnc throws
  // for no number.
  return textconv::CPName(codePage);
}

// name is taken by value so a code-page name can be replaced: it is parsed, and CPToEnc supplies
// the first table name for that page, whose entry is returned.
const EncInfo& TTextConv::GetEncInfo(stringEx name) KL_THROWS(tconvExp) {
  if (textconv::HasCodePagePrefix(name)) name = CPToEnc(textconv::CodePageOfCPName(name));
  // For an unlisted page CPToEnc fell back on the generated name, which is not in the table, so
  // code 2 is thrown with that rewritten name in the message.
  const EncInfo* info = textconv::FindEncInfo(name);
  if (info != nullptr) return *info;
  throw tconvExp(CErrMsg("TTextConv::GetEncInfo", "can't retrieve the encoding's infomation")
                     .Line("  encoding doesn't exist")
                     .Field("encoding name", name)
                     .Text(),
                 2);
}

// Walks the map one entry per call, with the position kept on the heap in cursor; an empty cursor
// starts at the beginning, so a fresh or released cursor always restarts.
bool TTextConv::EnumEncInfo(EncInfoCursor& cursor, stringEx& name, EncInfo& info) {
  const EncInfoMap* map = textconv::GetEncInfoMap();
  if (cursor.IsEmpty()) cursor.Reset(new EncInfoMap::const_iterator(map->begin()));
  EncInfoMap::const_iterator& pos = *cursor;
  if (pos == map->end()) {
    // Releasing the cursor at the end makes the next call with it start again from the first
    // entry.
    cursor.Release();
    // name and info are reset so the final false call leaves no values from the last entry behind.
    name = stringEx::EMPTY;
    info = EncInfo();
    return false;
  }
  name = pos->first;
  info = pos->second;
  // Advanced after copying, so the next call returns the following entry.
  ++pos;
  return true;
}

}  // namespace Kelu
