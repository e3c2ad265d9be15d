/*
 * Checks the text GetPlatformReport builds: eighteen lines describing the OS, processor and build.
 * Each line is compared with a value the test works out from uname, sysconf and the compiler
 * macros. The uptime line changes between calls, so it is matched by a pattern, and blanked when
 * two reports are compared. GetBuildOptions and GetCompilerInfo are checked on their own as the
 * pieces the report embeds.
 */
#include "platform/platformreport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "common/text.h"

namespace {

using kelu_test::Str;

// Splits on line feeds and keeps empty pieces, so "a\nb" gives two lines and "a\n" gives "a" and
// an empty line; the count of eighteen depends on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find('\n', start);
    // When no line feed is left, end is npos and the length end - start takes the rest of the
    // text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The first n dot-separated numbers of text, as the report reads them.
std::vector<unsigned long> Numbers(const char* text, int n) {
  std::vector<unsigned long> numbers;
  const char* p = text;
  for (int i = 0; i < n; ++i) {
    // After the last dot, every remaining number is 0, and strtoul stops at the first non-digit:
    // Numbers("6.1.0-18", 3) gives 6, 1, 0, and Numbers("6.1", 3) gives 6, 1, 0.
    numbers.push_back(p == nullptr ? 0 : strtoul(p, nullptr, 10));
    if (p != nullptr) {
      p = strchr(p, '.');
      if (p != nullptr) ++p;
    }
  }
  return numbers;
}

TEST(PlatformReport, EighteenLinesDescribeThisMachineAndBuild) {
  struct utsname name;
  ASSERT_EQ(0, uname(&name));
  const std::vector<unsigned long> release = Numbers(name.release, 3);
  const std::vector<unsigned long> version = Numbers(name.version, 2);
  // Two spaces and forty dashes, as the report's separator lines use.
  const std::string separator = "  " + std::string(40, '-');
  const std::string compiler = "GCC[" + std::to_string(__GNUC__) + "." +
                               std::to_string(__GNUC_MINOR__) + "." +
                               std::to_string(__GNUC_PATCHLEVEL__) + "]; GCCSTL; ";

  const std::string report = Str(Kelu::GetPlatformReport());
  const std::vector<std::string> lines = Lines(report);
  // Asserted rather than expected, so the indexing of lines below stays in range.
  ASSERT_EQ(18u, lines.size()) << report;
  const std::string expected[18] = {
      "Platform information:",
      separator,
      "  Type of OS = UNIX like (POSIX)",
      "  OS product = Linux",
      "  OS version = " + std::to_string(release[0]) + "." + std::to_string(release[1]) + "." +
          std::to_string(release[2]),
      "  SP version = " + std::to_string(version[0]) + "." + std::to_string(version[1]) + " (" +
          name.version + ")",
      "  Page size  = " + std::to_string(sysconf(_SC_PAGESIZE)) + "bytes",
      "",  // the uptime, checked by its pattern below
      separator,
      "  Processor type    = x86",
      "  System width      = 64bits",
      "  Target width      = 64bits",
      "  Actual byte-order = LE",
      std::string("  Multi-processor   = ") + (sysconf(_SC_NPROCESSORS_CONF) > 1 ? "Yes" : "No"),
      separator,
      "  Compiler info = " + compiler,
      "  Build options = REL; MBCS; REGEX; LPKIDX; BYTESZ=8; WCHAR; WCHARSZ=32; TRD; PROC; AIO; "
      "LE; TIT; TPS; TEI; TPS; VRD; NLL; ATM-ASM; ATM32-GCC; ATM64-GCC; ",
      separator,
  };
  for (int i = 0; i < 18; ++i) {
    // Index 7 is the uptime line, checked by its pattern below.
    if (i == 7) continue;
    EXPECT_EQ(expected[i], lines[i]) << "line " << i + 1;
  }
  EXPECT_TRUE(std::regex_match(lines[7],
                               std::regex("  Uptime     = [0-9]+ Days [0-9]{2}:[0-9]{2}:"
                                          "[0-9]{2}\\.[0-9]{3}")))
      << lines[7];
  // A final line feed would make Lines return a nineteenth, empty line.
  EXPECT_NE('\n', report.back());
}

TEST(PlatformReport, TwoReportsDifferOnlyInTheUptime) {
  std::vector<std::string> first = Lines(Str(Kelu::GetPlatformReport()));
  std::vector<std::string> second = Lines(Str(Kelu::GetPlatformReport()));
  ASSERT_EQ(first.size(), second.size());
  // Blanks the uptime line, the only one allowed to change between the two calls.
  first[7].clear();
  second[7].clear();
  EXPECT_EQ(first, second);
}

TEST(PlatformReport, PartsStandAlone) {
  EXPECT_EQ(std::string("REL; MBCS; REGEX; LPKIDX; BYTESZ=8; WCHAR; WCHARSZ=32; TRD; PROC; AIO; LE; "
                        "TIT; TPS; TEI; TPS; VRD; NLL; ATM-ASM; ATM32-GCC; ATM64-GCC; "),
            Str(Kelu::GetBuildOptions()));
  EXPECT_TRUE(std::regex_match(Str(Kelu::GetCompilerInfo()),
                               std::regex("GCC\\[[0-9]+\\.[0-9]+\\.[0-9]+\\]; GCCSTL; ")));
}

}  // namespace
