// Loading counts what it builds: an image whose store would take more memory
// than one load may build is refused with regExp, also under an address-space
// limit that the store would otherwise exhaust.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "common/sanitizer.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/regimage.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;

void PutU32(byteEx& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Appends the five-letter name number i (distinct in any letter case) as
// an image text: 10 bytes.
void PutName(byteEx& image, uint32_t i) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  image.push_back(0x0A);
  PutU32(image, 5);
  for (int k = 0; k < 5; ++k, i /= 36) image.push_back(static_cast<unsigned char>(kLetters[i % 36]));
}

// The image of a key with count empty subkeys (11 image bytes each) or, with
// values, count values of type T_NONE (12 bytes each).
byteEx WideImage(uint32_t count, bool values) {
  byteEx image;
  image.reserve(16 + size_t{count} * 12);
  image.push_back(0x46);
  image.push_back(0x52);
  image.push_back(0x84);
  PutU32(image, values ? count : 0);
  image.push_back(0x00);  // time stamp 0
  for (uint32_t i = 0; values && i < count; ++i) {
    PutName(image, i);
    image.push_back(0x8A);  // T_NONE: no payload
    image.push_back(0x00);
  }
  image.push_back(0x84);
  PutU32(image, values ? 0 : count);
  for (uint32_t i = 0; !values && i < count; ++i) {
    PutName(image, i);
    image.push_back(0x00);  // an empty subkey
  }
  return image;
}

// Sets the load limit for a scope.
class ScopedLoadLimit {
 public:
  explicit ScopedLoadLimit(int64_t limit) : saved_(Kelu::RegLoadLimit.exchange(limit)) {}
  ~ScopedLoadLimit() { Kelu::RegLoadLimit.store(saved_); }
  ScopedLoadLimit(const ScopedLoadLimit&) = delete;
  ScopedLoadLimit& operator=(const ScopedLoadLimit&) = delete;

 private:
  int64_t saved_;
};

TEST(RegLoadLimit, AStorePastTheLimitIsRefusedFromMemoryAndFromFiles) {
  EXPECT_EQ(Kelu::REG_DEFAULT_LOAD_LIMIT, Kelu::RegLoadLimit.load());
  // 50,000 keys: about half a megabyte of image, many megabytes of store.
  const byteEx keys = WideImage(50000, false);
  const byteEx values = WideImage(50000, true);
  char path[] = "/tmp/kelu-regload-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(-1, fd);
  ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(fd, keys.data(), keys.size()));
  close(fd);
  {
    ScopedLoadLimit limit(1 << 20);
    for (const byteEx* image : {&keys, &values}) {
      CFakeRegistry store = reg_test::NewStore();
      const reg_test::Failure f = CatchReg([&] { store.Open(*image); });
      EXPECT_EQ(4, f.code);
      EXPECT_EQ(0u, f.message.find("RegParse - io failed when trying parsing fake registry\n@ "))
          << f.message;
      EXPECT_NE(std::string::npos, f.message.find("1048576")) << f.message;
      // Refused before it built much more than the limit allows.
      EXPECT_LT(store.GetSubkeyCount() + store.GetValueCount(), 50000u);
    }
    CFakeRegistry fromFile = reg_test::NewStore();
    EXPECT_EQ(4, CatchReg([&] { fromFile.Open(stringEx(path), 0); }).code);
    // The count starts again at every load.
    CFakeRegistry small = reg_test::NewStore();
    for (int i = 0; i < 3; ++i) small.Open(WideImage(1000, true));
    EXPECT_EQ(1000u, small.GetValueCount());
  }
  // Under the default limit the same images load whole.
  CFakeRegistry store = reg_test::NewStore();
  store.Open(keys);
  EXPECT_EQ(50000u, store.GetSubkeyCount());
  store.Open(stringEx(path), 0);
  EXPECT_EQ(50000u, store.GetSubkeyCount());
  store.Close(false);
  unlink(path);
}

#ifndef KELU_TEST_SANITIZED
// A store that needs about 450 MiB, loaded with 256 MiB of address space
// left: regExp, and the process goes on. (The sanitizers reserve address
// space that no such limit leaves room for.)
TEST(RegLoadLimit, ALoadUnderAnAddressSpaceLimitEndsInRegExp) {
  const byteEx image = WideImage(1u << 20, false);
  const int status = reg_test::RunChild(60, [&image] {
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 2;
    fclose(statm);
    struct rlimit cap;
    cap.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20);
    cap.rlim_max = cap.rlim_cur;
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 3;
    Kelu::RegLoadLimit.store(64 << 20);
    CFakeRegistry store(CFakeRegistry::closed_t{});
    const reg_test::Failure f = CatchReg([&] { store.Open(image); });
    if (f.code != 4) return 4;
    // What was built goes with the store, and there is room again.
    store.Close(false);
    CFakeRegistry again = reg_test::NewStore();
    again.Open(WideImage(1000, false));
    return again.GetSubkeyCount() == 1000 ? 0 : 5;
  });
  EXPECT_EQ(0, status);
}
#endif

}  // namespace
