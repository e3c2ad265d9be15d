// PLATFORM_INFO: what the library knows about the operating system it runs
// on (family, product, version numbers and text, page size, whether there is
// more than one processor), built once per process and then only read; and
// the code-to-name tables of the platform report.
// Thread-safety: GetPlatformInfo may be called first from several threads at
// once (the record is built once); the record is read-only afterwards.
#ifndef KELU_PLATFORM_PLATFORMINFO_H_
#define KELU_PLATFORM_PLATFORMINFO_H_

#include <stdint.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

struct PLATFORM_INFO {
  // Reads the system: uname, the page size and the processor count. Nothing
  // fails: a failed page-size query gives 4096, a failed uname empty texts.
  PLATFORM_INFO();

  int32_t osFamily;      // always 4, "UNIX like (POSIX)"
  int32_t osProduct;     // from the system name; 1 ("<Unknown>") when none matches
  int32_t productType;   // always 0
  int32_t majorVersion;  // numbers 0 and 1 of the release text ("6.1.0-18-amd64": 6, 1)
  int32_t minorVersion;
  int32_t spMajorVersion;  // numbers 0 and 1 of the version text
  int32_t spMinorVersion;
  stringEx versionText;  // the system's whole version text
  int32_t buildNumber;   // number 2 of the release text
  int64_t pageSize;      // bytes
  bool multiProcessor;   // more than one configured processor
};

// The process's record, built on the first call; every call returns the same object.
const PLATFORM_INFO& GetPlatformInfo();

// The number of processors, at least 1: those online when online is true and
// the system can say, else those configured, else the hardware's count.
uint32_t CountProcessors(bool online) KL_NOTHROW;

// Names of the codes of the platform report; "<Unknown>" for any code not listed.
const char* GetOSFamilyName(int32_t family) KL_NOTHROW;
const char* GetOSProductName(int32_t product) KL_NOTHROW;
const char* GetProcessorTypeName(int32_t processor) KL_NOTHROW;
const char* GetProductTypeName(int32_t productType) KL_NOTHROW;

// The width of the build's machine word in bits (64).
int32_t GetTargetWidth() KL_NOTHROW;
// The width of the running system in bits: that of the build.
int32_t GetSystemWidth() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_PLATFORMINFO_H_
