// CTextLibIcu: the converter back end over the ICU common library, loaded at
// run time. The first converter of the process opens icuuc.so.<version>, else
// libicuuc.so.<version> (or the configured file + ".so"), and finds ucnv_open,
// ucnv_toUChars, ucnv_fromUChars, ucnv_close and u_errorName under ICU's
// versioned names; all converters share that library, which stays loaded while
// any of them lives. The version comes from KELU_LIBICU_VER (default "38");
// the symbol suffix is "_" + the version for a plain number of 49 or more
// ("72" gives ucnv_open_72), else "_" before each of its characters ("38"
// gives ucnv_open_3_8). Characters above U+FFFF pass through ICU as surrogate
// pairs and come back as one wide character; a wide unit that is no character
// (a surrogate, one past U+10FFFF) goes in as U+FFFD, so two surrogate units
// never pair into one character.
//
// Each conversion is a whole text, from the encoding's initial state. A
// BOCU-1 text appended to other text starts with BOCU-1's reset byte 0xFF, so
// texts appended one by one read back as one. Kept as ICU writes them, and
// so not to be joined byte-wise: SCSU, whose next text starts in the initial
// state while a reader of the joined bytes is still in the state where the
// text before left it (convert the joined text in one call instead), and the
// encodings that begin every text with a byte-order mark (UTF-16, UTF-32),
// whose mark reads as U+FEFF in the middle of joined texts.
//
// Thread-safety: each converter serialises its own conversions with a lock of
// its own; different converters (the per-thread clones) convert in parallel.
#ifndef KELU_TEXTCONV_LIBICU_H_
#define KELU_TEXTCONV_LIBICU_H_

#include <cstdint>

#include "TextConv/textconv.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

class CTextLibIcu : public TTextConv {
 public:
  // Opens a converter for the encoding name; when ICU does not know it, for
  // "windows-" + its code page (TTextConv::EncToCP). Throws libicuExp code 3
  // (library not loadable, encoding unknown) or the tconvExp of EncToCP.
  explicit CTextLibIcu(const stringEx& encodingName) KL_THROWS(tconvExp);
  // Opens "windows-" + codePage, else the table's name of the code page.
  // Throws libicuExp code 3.
  explicit CTextLibIcu(uint32_t codePage) KL_THROWS(tconvExp);
  ~CTextLibIcu() KL_THROWS(libicuExp) override;

  TTextConv* CreateByCodePage(uint32_t codePage) KL_THROWS(tconvExp) override;
  TTextConv* CreateByName(const stringEx& encodingName) KL_THROWS(tconvExp) override;
  // A new converter opened under this one's encoding name.
  TTextConv* Clone() KL_THROWS(tconvExp) override;
  // Throws libicuExp code 4 when ICU rejects the text (out keeps its length).
  void AppendMBtoWC(wstringEx& out, const stringEx& in) KL_THROWS(libicuExp) override;
  // Throws libicuExp code 4 when ICU rejects the text (out keeps its length).
  void AppendWCtoMB(stringEx& out, const wstringEx& in) KL_THROWS(libicuExp) override;

  // The name the converter was opened under.
  const stringEx& GetEncodingName() const KL_NOTHROW { return encodingName_; }

  // Loads the library when needed and takes one reference. Throws libicuExp
  // code 3.
  static void __AddRef() KL_THROWS(libicuExp);
  // Gives back one reference.
  static void __Release() KL_THROWS(syncExp);
  // Sets the library file (opened as path + ".so") for the next load, and
  // allows one more load after a failed one.
  static void SetLibPath(const stringEx& path) KL_THROWS(syncExp);
  // Sets the library version for the next load (empty: KELU_LIBICU_VER or
  // "38" again), and allows one more load after a failed one.
  static void SetLibVersion(const stringEx& version) KL_THROWS(syncExp);
  // True when the library is loaded or can be opened now; loads nothing.
  static bool IsLibAvailable() KL_NOTHROW;

 private:
  // A failed constructor's clean-up: no converter, the reference given back.
  void __Undo() KL_NOTHROW;

  // ICU's UConverter.
  void* converter_;
  stringEx encodingName_;
  // BOCU-1: a text appended to others starts with the reset byte.
  bool resetBetweenTexts_;
  // Held for the whole of each conversion.
  CFastLock lock_;
};

}  // namespace Kelu

#endif  // KELU_TEXTCONV_LIBICU_H_
