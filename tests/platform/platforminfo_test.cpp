/*
 * Tests how PLATFORM_INFO fills its fields from uname and sysconf, with the fixture swapping the
 * library's POSIX call entries for doubles through ScopedSeam. Each test sets the fake identity
 * and configuration values, then constructs a fresh PLATFORM_INFO so that its constructor reads
 * them. The seams put the real calls back when the fixture is destroyed. The tests without the
 * fixture read the real machine and the shared instance from GetPlatformInfo, and check the name
 * lookups for codes.
 */
#include "platform/platforminfo.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/locales.h"
#include "common/seam.h"
#include "platform/posix_platform.h"

namespace {

using Kelu::GetPlatformPosixCalls;
using Kelu::PLATFORM_INFO;
using kelu_test::ScopedSeam;

// The system identity the uname double reports.
struct utsname fakeName;
int FakeUname(struct utsname* name) {
  *name = fakeName;
  return 0;
}
// Zeroes the whole struct, then copies at most size minus one bytes per field, so each field stays
// terminated even when a test name is longer than the field.
void SetFakeName(const char* sysname, const char* release, const char* version) {
  memset(&fakeName, 0, sizeof fakeName);
  strncpy(fakeName.sysname, sysname, sizeof fakeName.sysname - 1);
  strncpy(fakeName.release, release, sizeof fakeName.release - 1);
  strncpy(fakeName.version, version, sizeof fakeName.version - 1);
}

// Configuration values the sysconf double reports; -1 fails.
long fakePageSize = -1;
long fakeCpus = -1;
// Both processor-count names return the same value, so the tests hold whichever one the
// constructor asks for; any other name fails.
long FakeSysconf(int name) {
  if (name == _SC_PAGESIZE) return fakePageSize;
  if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) return fakeCpus;
  return -1;
}
// Failing the hardware count leaves fakeCpus as the only source behind the multiProcessor results
// the tests expect.
int NoHwCpuCount(uint32_t*) { return -1; }

class PlatformInfoTest : public ::testing::Test {
 protected:
  // The seams are installed as the fixture is built and undone when it is destroyed, so every
  // TEST_F runs against the doubles only.
  ScopedSeam<int (*)(struct utsname*)> uname_{GetPlatformPosixCalls().uname, FakeUname};
  ScopedSeam<long (*)(int)> sysconf_{GetPlatformPosixCalls().sysconf, FakeSysconf};
  ScopedSeam<int (*)(uint32_t*)> hwCpus_{GetPlatformPosixCalls().hw_ncpu, NoHwCpuCount};
};

TEST_F(PlatformInfoTest, ProductFollowsTheSystemName) {
  struct Case {
    const char* sysname;
    int32_t product;
  };
  // The expectations show case and surrounding blanks being ignored, a name matching when it
  // contains a known word (my-solaris-box), and 1 for unrecognised or empty names.
  const Case kCases[] = {
      {"FreeBSD", 0x20000002},
      {"  linux \t", 0x20000001},
      {"Linux", 0x20000001},
      {"NetBSD", 0x20000008},
      {"OpenBSD", 0x20000004},
      {"DragonFly", 0x20020000},
      {"Darwin", 0x20000010},
      {"SunOS", 0x20000040},
      {"my-solaris-box", 0x20000040},
      {"OpenVMS", 0x20001000},
      {"GNU/Hurd", 0x20002000},
      {"UnixWare", 0x20000080},
      {"SCO_SV", 0x20000080},
      {"CYGWIN_NT-10.0", 0x20100000},
      {"Haiku", 1},
      {"", 1},
  };
  // A valid page size and CPU count keep the fallbacks out of play while only the system name
  // varies.
  fakePageSize = 4096;
  fakeCpus = 2;
  for (const Case& c : kCases) {
    SetFakeName(c.sysname, "1.2.3", "v");
    const PLATFORM_INFO info;
    EXPECT_EQ(c.product, info.osProduct) << '"' << c.sysname << '"';
    EXPECT_EQ(4, info.osFamily);
    EXPECT_EQ(0, info.productType);
  }
}

// System names are compared as English words, alike in every locale: also
// where tolower('I') is not 'i', or 0xDD (a capital I with a dot) folds to "i".
TEST_F(PlatformInfoTest, ProductReadsAlikeInEveryLocale) {
  fakePageSize = 4096;
  fakeCpus = 2;
  // The lambda returns 0 when every case matches, else 10 plus the index of the first mismatching
  // case; RunInLocales returns the locales it could not build.
  const std::string missing = kelu_test::RunInLocales(kelu_test::kKeywordLocales, [] {
    const struct {
      const char* sysname;
      int32_t product;
    } kCases[] = {
        {"LINUX", 0x20000001}, {"linux", 0x20000001}, {"MINIX", 0x20008000},
        {"irix64", 0x20000400}, {"\xDDR\xDDX", 1},    {"my-SOLARIS-box", 0x20000040},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
      SetFakeName(kCases[i].sysname, "1.2.3", "v");
      if (PLATFORM_INFO().osProduct != kCases[i].product) return 10 + static_cast<int>(i);
    }
    return 0;
  });
  // A skip rather than a failure when a locale could not be built, since the check then did not
  // run there.
  if (!missing.empty()) GTEST_SKIP() << "localedef could not build " << missing;
}

TEST_F(PlatformInfoTest, VersionNumbersComeFromTheReleaseAndVersionTexts) {
  struct Case {
    const char* release;
    const char* version;
    int32_t major, minor, build, spMajor, spMinor;
  };
  // Release gives major, minor and build, and version gives the two sp numbers; a number ends at
  // the first non-digit, and leading blanks are skipped, so " 4. 19.x" gives 4, 19, 0. The last
  // case pins the overflow: 99999999999 mod 2^32 is 1215752191.
  const Case kCases[] = {
      {"7.0-RELEASE", "FreeBSD 7.0-RELEASE #0", 7, 0, 0, 0, 0},
      {"6.1.0-18-amd64", "#1 SMP Debian", 6, 1, 0, 0, 0},
      {"5.10.216", "12", 5, 10, 216, 12, 0},
      {" 4. 19.x", " 3.14", 4, 19, 0, 3, 14},
      {"", "", 0, 0, 0, 0, 0},
      {"99999999999.99999999999999999999", "1.2.3", 1215752191, -1, 0, 1, 2},
  };
  fakePageSize = 4096;
  fakeCpus = 2;
  for (const Case& c : kCases) {
    SetFakeName("Linux", c.release, c.version);
    const PLATFORM_INFO info;
    EXPECT_EQ(c.major, info.majorVersion) << c.release;
    EXPECT_EQ(c.minor, info.minorVersion) << c.release;
    EXPECT_EQ(c.build, info.buildNumber) << c.release;
    EXPECT_EQ(c.spMajor, info.spMajorVersion) << c.version;
    EXPECT_EQ(c.spMinor, info.spMinorVersion) << c.version;
    EXPECT_STREQ(c.version, info.versionText.c_str());
  }
}

// A -1 from either query falls back to 4096 bytes and a single processor; a count of 1 is also not
// multiprocessor.
TEST_F(PlatformInfoTest, PageSizeAndProcessorsFallBackWhenQueriesFail) {
  SetFakeName("Linux", "6.1", "#1");
  fakePageSize = -1;
  fakeCpus = -1;
  const PLATFORM_INFO failed;
  EXPECT_EQ(4096, failed.pageSize);
  EXPECT_FALSE(failed.multiProcessor);

  fakePageSize = 16384;
  fakeCpus = 1;
  const PLATFORM_INFO single;
  EXPECT_EQ(16384, single.pageSize);
  EXPECT_FALSE(single.multiProcessor);

  fakeCpus = 8;
  EXPECT_TRUE(PLATFORM_INFO().multiProcessor);
}

// Runs against the real calls and expects a 64-bit Linux host; the same address from two calls
// shows one shared instance.
TEST(PlatformInfo, DescribesThisMachineOnce) {
  const PLATFORM_INFO& info = Kelu::GetPlatformInfo();
  EXPECT_EQ(&info, &Kelu::GetPlatformInfo());
  EXPECT_EQ(4, info.osFamily);
  EXPECT_EQ(0x20000001, info.osProduct);
  EXPECT_STREQ("Linux", Kelu::GetOSProductName(info.osProduct));
  EXPECT_EQ(sysconf(_SC_PAGESIZE), info.pageSize);
  // Compares with the configured processor count, not the online one.
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF) > 1, info.multiProcessor);
  struct utsname name;
  uname(&name);
  EXPECT_STREQ(name.version, info.versionText.c_str());
}

// Codes outside the known sets name as "<Unknown>", while product code 2 names as "<NONE>".
TEST(PlatformInfo, NamesOfCodes) {
  struct Case {
    const char* (*name)(int32_t);
    int32_t code;
    const char* expected;
  };
  const Case kCases[] = {
      {Kelu::GetOSFamilyName, 4, "UNIX like (POSIX)"},
      {Kelu::GetOSFamilyName, 32, "Plan 9 from Bell Labs"},
      {Kelu::GetOSFamilyName, 3, "<Unknown>"},
      {Kelu::GetOSProductName, 0x20000002, "FreeBSD"},
      {Kelu::GetOSProductName, 0x20400000, "Google Native Client"},
      {Kelu::GetOSProductName, 2, "<NONE>"},
      {Kelu::GetOSProductName, 1, "<Unknown>"},
      {Kelu::GetProcessorTypeName, 1, "x86"},
      {Kelu::GetProcessorTypeName, 8, "llvm-ir"},
      {Kelu::GetProcessorTypeName, 0, "<Unknown>"},
      {Kelu::GetProcessorTypeName, 9, "<Unknown>"},
      {Kelu::GetProductTypeName, 2, "Station"},
      {Kelu::GetProductTypeName, 0, "<Unknown>"},
  };
  for (const Case& c : kCases) EXPECT_STREQ(c.expected, c.name(c.code)) << c.code;
  EXPECT_EQ(64, Kelu::GetTargetWidth());
  EXPECT_EQ(64, Kelu::GetSystemWidth());
}

}  // namespace
