/*
 * Assembles the platform report text from the cached platform record, the uptime and fixed build
 * facts. Each function fills a fresh stringEx and keeps no state between calls. GetPlatformReport
 * reads GetPlatformInfo once, names its codes through the platforminfo lookups, formats GetUptime,
 * and ends with GetCompilerInfo and GetBuildOptions. Sections are split by kSeparator lines.
 */
#include "platform/platformreport.h"

#include <limits.h>
#include <stdint.h>

#include "platform/errhnd.h"
#include "platform/platforminfo.h"
#include "platform/tickcount.h"
#include "string/numbers.h"
#include "time/time.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CTimeInit timeInit;

const char kSeparator[] = "  ----------------------------------------";

// The processor type this library is built for (the report's code 1, "x86").
const int32_t kBuildProcessor = 1;

}  // namespace

stringEx GetBuildOptions() {
  stringEx text;
  // Only an initial size; append grows the text past it.
  text.reserve(129);
  text.append("REL; MBCS; REGEX; LPKIDX; BYTESZ=");
  // Widths are written in bits: sizeof(wchar_t) times CHAR_BIT, so 4 bytes give 32.
  text.append_integer(static_cast<long>(CHAR_BIT));
  text.append("; WCHAR; WCHARSZ=");
  text.append_integer(static_cast<long>(sizeof(wchar_t) * CHAR_BIT));
  text.append(
      "; TRD; PROC; AIO; LE; TIT; TPS; TEI; TPS; VRD; NLL; ATM-ASM; ATM32-GCC; ATM64-GCC; ");
  return text;
}

stringEx GetCompilerInfo() {
  stringEx text;
  text.reserve(129);
  text.append("GCC[");
  // These are the compiler's own macros, fixed when the library is built and not read at run time.
  text.append_integer(static_cast<long>(__GNUC__));
  text.append(".");
  text.append_integer(static_cast<long>(__GNUC_MINOR__));
  text.append(".");
  text.append_integer(static_cast<long>(__GNUC_PATCHLEVEL__));
  text.append("]; GCCSTL; ");
  return text;
}

stringEx GetPlatformReport() {
  const PLATFORM_INFO& info = GetPlatformInfo();
  stringEx report;
  report.reserve(129);
  report.append("Platform information:\n");
  report.append(kSeparator).append("\n");

  report.append("  Type of OS = ").append(GetOSFamilyName(info.osFamily)).append("\n");
  report.append("  OS product = ").append(GetOSProductName(info.osProduct));
  // The constructor always leaves productType at 0, so this parenthesised part is skipped.
  if (info.productType != 0) {
    report.append(" (").append(GetProductTypeName(info.productType)).append(")");
  }
  report.append("\n");
  report.append("  OS version = ");
  // The casts to uint32_t print every field unsigned.
  report.append_integer(static_cast<uint32_t>(info.majorVersion));
  report.append(".");
  report.append_integer(static_cast<uint32_t>(info.minorVersion));
  report.append(".");
  report.append_integer(static_cast<uint32_t>(info.buildNumber));
  report.append("\n");
  report.append("  SP version = ");
  report.append_integer(static_cast<uint32_t>(info.spMajorVersion));
  report.append(".");
  report.append_integer(static_cast<uint32_t>(info.spMinorVersion));
  // The text is empty when uname failed, and then the parentheses are left out.
  if (!info.versionText.empty()) report.append(" (").append(info.versionText).append(")");
  report.append("\n");
  report.append("  Page size  = ");
  report.append_integer(static_cast<uint64_t>(info.pageSize));
  report.append("bytes\n");
  stringEx uptime;
  // The uptime goes through CTimeSpan::Format with the pattern given here, into a separate string
  // that is then appended.
  CTimeSpan(GetUptime()).Format(uptime, stringEx("%TD Days %PH:%PM:%PS.%Pms"));
  report.append("  Uptime     = ").append(uptime).append("\n");
  report.append(kSeparator).append("\n");

  // Always the fixed build code, not a value read from the machine.
  report.append("  Processor type    = ").append(GetProcessorTypeName(kBuildProcessor)).append("\n");
  report.append("  System width      = ");
  report.append_integer(static_cast<long>(GetSystemWidth()));
  report.append("bits\n");
  report.append("  Target width      = ");
  report.append_integer(static_cast<long>(GetTargetWidth()));
  report.append("bits\n");
  report.append("  Actual byte-order = LE\n");
  report.append("  Multi-processor   = ").append(info.multiProcessor ? "Yes" : "No").append("\n");
  report.append(kSeparator).append("\n");

  report.append("  Compiler info = ").append(GetCompilerInfo()).append("\n");
  report.append("  Build options = ").append(GetBuildOptions()).append("\n");
  // The last separator has no line feed, so the report ends without one.
  report.append(kSeparator);
  return report;
}

}  // namespace Kelu
