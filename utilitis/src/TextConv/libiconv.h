// CTextLibIConv: the converter back end over libiconv, loaded at run time. The
// first converter of the process opens iconv.so, else libiconv.so, else the
// program's global symbol scope (where the C library's iconv lives), and finds
// libiconv_open/libiconv/libiconv_close or iconv_open/iconv/iconv_close; all
// converters share that library, which stays loaded while any of them lives.
// Characters that cannot be converted are dropped by libiconv ("//IGNORE") or
// become "?" where a call produces nothing. libiconv writes straight into the
// output string, so a text takes one call or a few, however long it is.
//
// Thread-safety: each converter serialises its own conversions with a lock of
// its own; different converters (the per-thread clones) convert in parallel.
//
//   TTextConv* conv = new CTextLibIConv(stringEx("ISO-2022-JP"));
#ifndef KELU_TEXTCONV_LIBICONV_H_
#define KELU_TEXTCONV_LIBICONV_H_

#include <cstdint>

#include "TextConv/textconv.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

class CTextLibIConv : public TTextConv {
 public:
  // Opens both directions for the encoding name; when libiconv does not know
  // it, for "CP" + its code page (TTextConv::EncToCP). Throws libiconvExp code
  // 3 (library not loadable, encoding unknown) or the tconvExp of EncToCP.
  explicit CTextLibIConv(const stringEx& encodingName) KL_THROWS(tconvExp);
  // Opens both directions for "CP" + codePage, else the table's name of the
  // code page (TTextConv::CPToEnc). Throws libiconvExp code 3.
  explicit CTextLibIConv(uint32_t codePage) KL_THROWS(tconvExp);
  // Closes both directions. Throws libiconvExp code 5 when a close fails,
  // unless another exception propagates.
  ~CTextLibIConv() KL_THROWS(libiconvExp) override;

  TTextConv* CreateByCodePage(uint32_t codePage) KL_THROWS(tconvExp) override;
  TTextConv* CreateByName(const stringEx& encodingName) KL_THROWS(tconvExp) override;
  // A new converter opened under this one's encoding name (the fallback name
  // when one was used).
  TTextConv* Clone() KL_THROWS(tconvExp) override;
  void AppendMBtoWC(wstringEx& out, const stringEx& in) KL_NOTHROW override;
  // Ends the text in the encoding's initial shift state (stateful encodings
  // such as ISO-2022-JP get their return sequence).
  void AppendWCtoMB(stringEx& out, const wstringEx& in) KL_NOTHROW override;

  // The name both directions were opened under.
  const stringEx& GetEncodingName() const KL_NOTHROW { return encodingName_; }

  // Loads the library when this is the first reference and takes one. Throws
  // libiconvExp code 3.
  static void __AddRef() KL_THROWS(libiconvExp);
  // Gives back one reference.
  static void __Release() KL_THROWS(syncExp);
  // Sets the library file tried first at the next load, and allows one more
  // load after a failed one. A loaded library stays loaded.
  static void SetLibPath(const stringEx& fileName) KL_THROWS(syncExp);
  // True when the library is loaded or can be opened now (it is closed again).
  static bool IsLibAvailable() KL_NOTHROW;

 private:
  // Opens the to-wide descriptor for name; false when libiconv refuses.
  bool __OpenToWide(const stringEx& name) KL_NOTHROW;
  // Opens the from-wide descriptor for encodingName_; false when refused.
  bool __OpenFromWide() KL_NOTHROW;
  // Closes the open descriptors; false when a close failed.
  bool __CloseAll() KL_NOTHROW;
  // A failed constructor's clean-up: no descriptors, the reference given back.
  void __Undo() KL_NOTHROW;

  void* toWide_;
  void* fromWide_;
  stringEx encodingName_;
  // Held for the whole of each conversion.
  CFastLock lock_;
};

}  // namespace Kelu

#endif  // KELU_TEXTCONV_LIBICONV_H_
