/*
 * Builds the process's platform record from uname, sysconf and the processor counts, and turns
 * report codes into names through fixed tables. The constructor trims the system name and tests it
 * against an ordered rule list to choose a product code, then reads the dot-separated numbers of
 * the release and version texts. GetPlatformInfo builds that record once, in a function-local
 * static, and hands out the same object afterwards. The name functions do a linear lookup that
 * gives "<Unknown>" for any code not listed. CountProcessors falls back from the online count to
 * the configured count, then to the hardware count, and finally to 1.
 */
#include "platform/platforminfo.h"

#include <stdint.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/errhnd.h"
#include "platform/forkrules.h"
#include "platform/posix_platform.h"
#include "string/ascii_case.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

struct CodeName {
  int32_t code;
  const char* name;
};

const CodeName kFamilies[] = {
    {1, "MS DOS"},
    {2, "MS Windows"},
    {4, "UNIX like (POSIX)"},
    {8, "IBM OS/2"},
    {16, "Apple Mac OS 9 or earlier"},
    {32, "Plan 9 from Bell Labs"},
};

// Every product code in kProductRules appears here, so GetOSProductName can name it. Code 1, which
// ProductOf returns when no rule matches, is not listed and therefore names as "<Unknown>".
const CodeName kProducts[] = {
    {2, "<NONE>"},
    {0x10000001, "Windows 3.x"},
    {0x10000002, "Win32s on Win3.1"},
    {0x10000004, "Windows 9x/ME"},
    {0x10000008, "Windows NT"},
    {0x10000010, "Windows Emu on un*x/linux"},
    {0x10000020, "Windows CE / Windows Mobile"},
    {0x20000001, "Linux"},
    {0x20000002, "FreeBSD"},
    {0x20000004, "OpenBSD"},
    {0x20000008, "NetBSD"},
    {0x20000010, "Darwin / Mac OS X"},
    {0x20000020, "KYLIN"},
    {0x20000040, "Sun Solaris / OpenSolaris"},
    {0x20000080, "SCO UNIX (SCO OpenServer / UnixWare)"},
    {0x20000100, "BeOS"},
    {0x20000200, "HP-UX"},
    {0x20000400, "SGI IRIX"},
    {0x20000800, "IBM AIX"},
    {0x20001000, "HP OpenVMS"},
    {0x20002000, "GNU/Hurd"},
    {0x20004000, "QNX"},
    {0x20008000, "MINIX"},
    {0x20010000, "eCos"},
    {0x20020000, "DragonFly BSD"},
    {0x20040000, "INTEGRITY"},
    {0x20080000, "LynxOS"},
    {0x20100000, "Cygwin"},
    {0x20200000, "Interix (Microsoft SFU)"},
    {0x20400000, "Google Native Client"},
};

const CodeName kProcessors[] = {
    {1, "x86"}, {2, "ia64"}, {3, "ppc"},   {4, "alpha"},
    {5, "arm"}, {6, "mips"}, {7, "sparc"}, {8, "llvm-ir"},
};

const CodeName kProductTypes[] = {{1, "Server"}, {2, "Station"}};

// N comes from the array type, so only a true array can be passed. The first row with the code
// wins.
template <size_t N>
const char* NameOf(const CodeName (&table)[N], int32_t code) {
  for (const CodeName& row : table) {
    if (row.code == code) return row.name;
  }
  return "<Unknown>";
}

// How a system name is recognised; the first matching row gives the product.
enum Test { kStartsWith, kEndsWith, kContains };

struct ProductRule {
  Test test;
  const char* text;
  int32_t product;
};

// Order matters because the first match wins. A name starting "SunOS" stops at its own row before
// the Solaris row is tried, and both give the same code. The kEndsWith rows match names such as
// "OpenVMS" and "GNU/Hurd".
const ProductRule kProductRules[] = {
    {kStartsWith, "Linux", 0x20000001},     {kStartsWith, "FreeBSD", 0x20000002},
    {kStartsWith, "NetBSD", 0x20000008},    {kStartsWith, "OpenBSD", 0x20000004},
    {kStartsWith, "DragonFly", 0x20020000}, {kStartsWith, "Darwin", 0x20000010},
    {kStartsWith, "KYLIN", 0x20000020},     {kStartsWith, "SunOS", 0x20000040},
    {kContains, "Solaris", 0x20000040},     {kStartsWith, "HP-UX", 0x20000200},
    {kEndsWith, "VMS", 0x20001000},         {kStartsWith, "AIX", 0x20000800},
    {kStartsWith, "IRIX", 0x20000400},      {kStartsWith, "SCO", 0x20000080},
    {kStartsWith, "UnixWare", 0x20000080},  {kStartsWith, "BeOS", 0x20000100},
    {kStartsWith, "MINIX", 0x20008000},     {kStartsWith, "QNX", 0x20004000},
    {kStartsWith, "INTEGRITY", 0x20040000}, {kStartsWith, "Lynx", 0x20080000},
    {kStartsWith, "eCos", 0x20010000},      {kEndsWith, "Hurd", 0x20002000},
    {kStartsWith, "CYGWIN", 0x20100000},    {kStartsWith, "Interix", 0x20200000},
};

// The library's whitespace: NUL, TAB, LF, VT, CR and space.
bool IsSpace(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

// The ASCII letters match in either case, in every locale.
bool Matches(const ProductRule& rule, const char* name, size_t length) {
  const size_t n = strlen(rule.text);
  switch (rule.test) {
    case kStartsWith:
      return n <= length && AsciiCompareNoCase(name, n, rule.text, n) == 0;
    case kEndsWith:
      return n <= length && AsciiCompareNoCase(name + length - n, n, rule.text, n) == 0;
    case kContains:
      // Tries each start from 0 to length − n. For example, "Solaris" (7 letters) in a 12-letter
      // name is tried at 0 through 5. A name shorter than the text tries none and returns false.
      for (size_t at = 0; at + n <= length; ++at) {
        if (AsciiCompareNoCase(name + at, n, rule.text, n) == 0) return true;
      }
      return false;
  }
  return false;
}

// Trims the right end first, so an all-blank name reaches length 0 and the left trim does nothing.
// For example, " Linux\n" becomes "Linux" (length 5), the first rule matches, and the result is
// 0x20000001.
int32_t ProductOf(const char* sysname) {
  size_t length = strlen(sysname);
  while (length > 0 && IsSpace(sysname[length - 1])) --length;
  while (length > 0 && IsSpace(*sysname)) {
    ++sysname;
    --length;
  }
  for (const ProductRule& rule : kProductRules) {
    if (Matches(rule, sysname, length)) return rule.product;
  }
  return 1;
}

// Field n (from 0) of text split at '.', read as an unsigned decimal number
// (leading whitespace skipped, digits up to the first other character; a
// missing or non-numeric field gives 0) and cut to 32 bits.
int32_t NumberField(const char* text, int n) {
  for (; n > 0; --n) {
    text = strchr(text, '.');
    if (text == nullptr) return 0;
    ++text;
  }
  while (*text != '\0' && IsSpace(*text)) ++text;
  // The skip above tests for NUL before calling IsSpace, because IsSpace counts NUL as whitespace
  // and would otherwise run past the end. For "6.1.0-18-amd64", field 1 reads "1" and field 2
  // reads "0", stopping at the '-'.
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Saturates at UINT64_MAX instead of wrapping; only the low 32 bits are kept below.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

// These defaults stand when the system gives nothing: family 4, product 1, page size 4096.
// productType is never changed from 0.
PLATFORM_INFO::PLATFORM_INFO()
    : osFamily(4),
      osProduct(1),
      productType(0),
      majorVersion(0),
      minorVersion(0),
      spMajorVersion(0),
      spMinorVersion(0),
      buildNumber(0),
      pageSize(4096),
      multiProcessor(false) {
  struct utsname name;
  // The zero fill is what makes a failed uname, whose result is not checked, give empty texts.
  // Those in turn give product 1 and all version numbers 0.
  memset(&name, 0, sizeof name);
  PosixUname(&name);
  osProduct = ProductOf(name.sysname);
  majorVersion = NumberField(name.release, 0);
  minorVersion = NumberField(name.release, 1);
  buildNumber = NumberField(name.release, 2);
  spMajorVersion = NumberField(name.version, 0);
  spMinorVersion = NumberField(name.version, 1);
  versionText = stringEx(name.version);
  const long pageBytes = PosixSysconf(_SC_PAGESIZE);
  // sysconf reports failure as −1, which leaves the 4096 default in place.
  if (pageBytes != -1) pageSize = pageBytes;
  // false asks for the configured count, not the online one.
  multiProcessor = CountProcessors(false) > 1;
}

namespace {

// Stores sysconf(name), cut to 32 bits, when the system gives a count.
bool SysconfCount(int name, uint32_t* count) {
  const long n = PosixSysconf(name);
  // Rejects −1 (failure) and 0 alike, so the caller moves to its next source.
  if (n < 1) return false;
  *count = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

uint32_t CountProcessors(bool online) KL_NOTHROW {
  uint32_t count = 0;
  // The online count is tried only when asked for. A failure or a zero falls through to the
  // configured count, then to the hardware hook, and then to 1.
  if (online && SysconfCount(_SC_NPROCESSORS_ONLN, &count)) return count;
  if (SysconfCount(_SC_NPROCESSORS_CONF, &count)) return count;
  return PosixHwCpuCount(&count) == 0 && count > 0 ? count : 1;
}

namespace {

// The guard of the local static below needs no fork rule: the first
// CProcInit builds the information while the static initialisers run, on
// one thread, before any thread can fork.
const CForkRule infoRule("platform information", ForkRule::kNone, fork_rank::kNone,
                         {nullptr, nullptr, nullptr, nullptr}, {nullptr, nullptr});

}  // namespace

const PLATFORM_INFO& GetPlatformInfo() {
  // The language makes this initialisation happen once, even when several threads make the first
  // call together.
  static const PLATFORM_INFO info;  // fork rule: platform information
  return info;
}

const char* GetOSFamilyName(int32_t family) KL_NOTHROW { return NameOf(kFamilies, family); }

const char* GetOSProductName(int32_t product) KL_NOTHROW { return NameOf(kProducts, product); }

const char* GetProcessorTypeName(int32_t processor) KL_NOTHROW {
  return NameOf(kProcessors, processor);
}

const char* GetProductTypeName(int32_t productType) KL_NOTHROW {
  return NameOf(kProductTypes, productType);
}

// Pointer size in bits, for example 8 bytes giving 64.
int32_t GetTargetWidth() KL_NOTHROW { return static_cast<int32_t>(sizeof(void*) * 8); }

// Reports the build's width; the running system is not queried.
int32_t GetSystemWidth() KL_NOTHROW { return GetTargetWidth(); }

}  // namespace Kelu
