// Wide names of the named between-process objects reach the system exactly or
// not at all, under the C, Latin-1 and UTF-8 locales, each in a fresh process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "TextConv/sysconv.h"
#include "common/locales.h"
#include "common/text.h"
#include "sync/named_util.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/shmem.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using Kelu::CShMem;
using Kelu::klExp;
using kelu_test::Str;

// Runs open; "" when it succeeded, else the failure's message.
std::string Failure(const std::function<void()>& open) {
  // Only a klExp is caught and turned into its message; any other exception leaves the call and
  // fails the test.
  try {
    open();
  } catch (const klExp& e) {
    return Str(e.message);
  }
  return "";
}

TEST(WideSyncNamesChild, DISABLED_OpenOnlyTheirOwnObject) {
  // The parent test passes this variable to the child process that runs this test.
  const std::string locale = getenv("KELU_TEST_LOCALE");
  // "Utf8" and "Latin1" expect their codesets as the system default encoding; any other value,
  // such as "C", expects ANSI_X3.4-1968.
  ASSERT_EQ(locale == "Utf8"     ? "UTF-8"
            : locale == "Latin1" ? "ISO-8859-1"
                                 : "ANSI_X3.4-1968",
            Str(Kelu::GetSysDefaultEncName()));
  // U+00E9 has a byte under UTF-8 and Latin-1 but none under the C locale, where every wide name
  // with it must be refused.
  const bool exact = locale != "C";
  // The pid keeps names apart between concurrent child processes.
  const std::string base = "kelu-" + std::to_string(getpid()) + "-wide-";
  // The bytes of U+00E9 in this locale's encoding: two under UTF-8, one under Latin-1; under C
  // they go unused.
  const std::string accent = locale == "Utf8" ? "\xC3\xA9" : "\xE9";
  // Objects under the names that dropping the accent would give.
  CShMem lostShm(("/" + base + "shm").c_str(), 64, Kelu::SHMEM_READ_WRITE, nullptr);
  CProcSem lostSem(0, 1, ("/" + base + "sem").c_str());
  CProcMutex lostMutex(false, ("/" + base + "mtx").c_str());
  CProcEvent lostEvent(false, ("/" + base + "evt").c_str());
  // Had the accent been dropped, the wide-name creates below would meet these objects instead of
  // making their own, and the opens would succeed where they must fail.
  ASSERT_TRUE(lostShm.IsCreator() && lostSem.IsCreator());

  // Widening char by char is exact only because base is ASCII.
  const std::wstring wideBase = L"/" + std::wstring(base.begin(), base.end());
  const std::wstring shm = wideBase + L"shm\u00e9";
  const std::wstring sem = wideBase + L"sem\u00e9";
  const std::wstring mtx = wideBase + L"mtx\u00e9";
  const std::wstring evt = wideBase + L"evt\u00e9";
  const struct {
    const char* what;
    std::string object;  // its file in /dev/shm when the name is exact
    std::function<void()> create;
    std::function<void()> open;
  } kObjects[] = {
      {"shared memory", base + "shm" + accent,
       [&] {
         CShMem made(shm.c_str(), 64, Kelu::SHMEM_READ_WRITE, nullptr);
         EXPECT_TRUE(made.IsCreator());
         // The file under the locale's exact bytes proves the wide name reached the system
         // unchanged.
         EXPECT_TRUE(kelu_test::ShmExists(base + "shm" + accent));
         CShMem opened(shm.c_str(), Kelu::SHMEM_READ_WRITE, nullptr);
       },
       [&] { CShMem opened(shm.c_str(), Kelu::SHMEM_READ_WRITE, nullptr); }},
      {"semaphore", "sem." + base + "sem" + accent,
       [&] {
         CProcSem made(0, 1, sem.c_str());
         EXPECT_TRUE(made.IsCreator());
         // POSIX semaphores show in /dev/shm under a "sem." prefix, which the table's object field
         // repeats.
         EXPECT_TRUE(kelu_test::SemExists(base + "sem" + accent));
         CProcSem opened(sem.c_str());
       },
       [&] { CProcSem opened(sem.c_str()); }},
      {"mutex", base + "mtx" + accent,
       [&] {
         CProcMutex made(false, mtx.c_str());
         EXPECT_TRUE(kelu_test::ShmExists(base + "mtx" + accent));
         CProcMutex opened(mtx.c_str());
       },
       [&] { CProcMutex opened(mtx.c_str()); }},
      {"event", base + "evt" + accent,
       [&] {
         CProcEvent made(false, evt.c_str());
         EXPECT_TRUE(kelu_test::ShmExists(base + "evt" + accent));
         CProcEvent opened(evt.c_str());
       },
       [&] { CProcEvent opened(evt.c_str()); }},
  };
  for (const auto& o : kObjects) {
    SCOPED_TRACE(o.what);
    // create has destroyed its objects before open runs, so open finds no object under the name.
    const std::string created = Failure(o.create);
    const std::string opened = Failure(o.open);
    if (exact) {
      EXPECT_EQ("", created);
      // Opening after the creator removed the name fails as for any missing
      // object.
      EXPECT_NE("", opened);
      // The open must fail as a missing object, not as a conversion.
      EXPECT_EQ(std::string::npos, opened.find("failed convert the")) << opened;
    } else {
      // Both calls fail at conversion, naming the code point and its position.
      for (const std::string& failure : {created, opened}) {
        EXPECT_NE(std::string::npos, failure.find("failed convert the")) << failure;
        EXPECT_NE(std::string::npos, failure.find("U+00E9 at ")) << failure;
      }
    }
    // Either the creator removed the file or none was ever made.
    EXPECT_FALSE(kelu_test::ShmExists(o.object));
  }
}

class WideSyncNames : public ::testing::TestWithParam<const char*> {};

// Runs the disabled child test in a fresh process under the locale; skipped where the system lacks
// it.
TEST_P(WideSyncNames, OpenOnlyTheirOwnObjectOrAreRefused) {
  kelu_test::TestLocale locale(GetParam());
  if (!locale.available) GTEST_SKIP() << locale.why;
  std::string output;
  EXPECT_EQ(0, kelu_test::RunUnderLocale("WideSyncNamesChild.DISABLED_OpenOnlyTheirOwnObject",
                                         locale, &output, {{"KELU_TEST_LOCALE", locale.name}}))
      << output;
}

INSTANTIATE_TEST_SUITE_P(Locales, WideSyncNames, ::testing::ValuesIn(kelu_test::kTestLocales),
                         kelu_test::TestLocaleName);

}  // namespace
