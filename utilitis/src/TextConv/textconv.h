// TTextConv: the converter between narrow text in one multibyte encoding (a
// stringEx) and wide text (a wstringEx of Unicode code points), and the
// library's tables of known encodings and charset groups.
//
// TTextConv itself is the plain byte converter: each byte widens to one unit
// (sign-extended), each unit narrows to its low byte. The back ends (the locale
// converter, CTextLibIConv, CTextLibIcu) derive from it. Converters are heap
// objects, destroyed through the virtual destructor; they are usually reached
// through the per-thread getters and the conversion functions
// (TextConv/sysconv.h, TextConv/convfuncs.h).
//
// Thread-safety: TTextConv and the locale converter keep no state; the back
// ends with state guard each object with a lock of their own. The tables are
// built once under the process-wide lock and read without a lock afterwards.
#ifndef KELU_TEXTCONV_TEXTCONV_H_
#define KELU_TEXTCONV_TEXTCONV_H_

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Orders encoding names without regard to case: both folded as the C
// locale's tolower folds them (ASCII letters only, in every locale), compared
// as signed chars, then the shorter first.
struct EncNameLess {
  bool operator()(const stringEx& a, const stringEx& b) const KL_NOTHROW;
};

// What the table knows about one encoding.
struct EncInfo {
  // Windows code page identifier (1252, 65001, ...).
  uint32_t codePage = 0;
  // "<language, script or region> - <family>", e.g. "Cyrillic - ANSI".
  stringEx description;
  // True for the Arabic and Hebrew encodings.
  bool rightToLeft = false;
};

// The table of known encodings: name -> EncInfo, case-insensitive.
typedef std::map<stringEx, EncInfo, EncNameLess> EncInfoMap;
// A position in a walk of the encoding table (TTextConv::EnumEncInfo).
typedef CSharedHandle<EncInfoMap::const_iterator> EncInfoCursor;

// One named group of encodings between which text may pass.
struct CharsetGroup {
  // The group's encodings; for a one-way group the admitted sources (empty:
  // any source).
  std::set<stringEx, EncNameLess> members;
  // One-way groups: the admitted targets (empty: any target).
  std::set<stringEx, EncNameLess> targets;
  // True: both encodings must be members; false: one way, members to targets.
  bool symmetric = false;
  stringEx name;
};

// The charset groups in the order in which queries test them.
typedef std::vector<CharsetGroup> CharsetGroupTable;
// A position in a walk of the group table (TTextConv::EnumCharsetGroup).
typedef CSharedHandle<CharsetGroupTable::const_iterator> CharsetGroupCursor;

class TTextConv {
 public:
  TTextConv() KL_NOTHROW {}
  // Back ends that close library resources may throw their tconvExp subclass.
  virtual ~TTextConv() KL_THROWS(tconvExp);

  TTextConv(const TTextConv&) = delete;
  TTextConv& operator=(const TTextConv&) = delete;

  // A new converter (owned by the caller) of this back end for the encoding
  // of codePage. The plain converter ignores the code page and returns a new
  // plain converter. A back end that cannot set the encoding up throws a
  // tconvExp-family exception.
  virtual TTextConv* CreateByCodePage(uint32_t codePage);
  // The same for an encoding name.
  virtual TTextConv* CreateByName(const stringEx& name);
  // A new converter of this back end and encoding, with no conversion state.
  virtual TTextConv* Clone();
  // Converts all of in (embedded NULs included) and appends the wide result
  // to out, keeping what out held. Unconvertible input is replaced or dropped
  // as the back end does it; a back end may throw a tconvExp-family exception.
  virtual void AppendMBtoWC(wstringEx& out, const stringEx& in);
  // The opposite direction, on the same terms.
  virtual void AppendWCtoMB(stringEx& out, const wstringEx& in);

  // ---------------------------------------------------------------------------
  // Table of known encodings. A name "CP" + number (any letter case) stands
  // for that code page everywhere.
  // ---------------------------------------------------------------------------

  // The code page of an encoding name: "CP" + number gives the number (no
  // digits: 0) without consulting the table. Throws tconvExp code 1 for an
  // unknown name.
  //   EncToCP("utf-8") -> 65001; EncToCP("CP 1252") -> 1252
  static uint32_t EncToCP(const stringEx& name) KL_THROWS(tconvExp);
  // The first name of the code page in the table's case-insensitive order, or
  // "CP" + number when no entry has it.
  //   CPToEnc(1252) -> "ANSI-LatinI"; CPToEnc(7) -> "CP7"
  static stringEx CPToEnc(uint32_t codePage);
  // The table's record of an encoding ("CP" names are first turned into the
  // table's name of their code page). Throws tconvExp code 2 for an unknown
  // name.
  static const EncInfo& GetEncInfo(stringEx name) KL_THROWS(tconvExp);
  // Delivers the next entry in the table's order; start with an empty cursor
  // and call until false (then name and info are reset and the cursor empty).
  static bool EnumEncInfo(EncInfoCursor& cursor, stringEx& name, EncInfo& info);

  // ---------------------------------------------------------------------------
  // Charset groups.
  // ---------------------------------------------------------------------------

  // True when a group admits text passing from the encoding from to the
  // encoding to; the first such group's name goes to *groupName unless it is
  // null. "CP" names are first turned into the table's name of their code
  // page. Memory exhaustion ends the process.
  //   IsCharsetCompatible("ISO-8859-1", "ANSI-LatinI", &g) -> true, g = "West European"
  static bool IsCharsetCompatible(const stringEx& from, const stringEx& to,
                                  stringEx* groupName) KL_NOTHROW;
  // The same by code pages (each turned into its first table name).
  static bool IsCharsetCompatible(uint32_t fromCodePage, uint32_t toCodePage,
                                  stringEx* groupName) KL_NOTHROW;
  // Delivers the next group in table order; start with an empty cursor and
  // call until false (then group is reset and the cursor empty).
  static bool EnumCharsetGroup(CharsetGroupCursor& cursor, CharsetGroup& group);
};

}  // namespace Kelu

#endif  // KELU_TEXTCONV_TEXTCONV_H_
