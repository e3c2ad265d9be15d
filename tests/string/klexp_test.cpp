// The exception hierarchy: bases, fields and message lifetime.
#include "string/klexp.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "string_test_util.h"

namespace {

using namespace Kelu;  // NOLINT
using kelu_test::Str;

// The helper throws Thrown with a two-line message and code 7, and returns true only when a Caught
// handler receives it with both values intact; any other exception gives false.
template <class Thrown, class Caught>
bool CaughtAs() {
  try {
    throw Thrown(stringEx("X::Y - failed\n  a = 1"), 7);
  } catch (const Caught& e) {
    return Str(e.message) == "X::Y - failed\n  a = 1" && e.code == 7;
  } catch (...) {
    return false;
  }
}

// The extra parentheses stop the comma inside the template arguments from splitting the gtest
// macro's arguments.
#define EXPECT_CAUGHT(thrown, caught) \
  EXPECT_TRUE((CaughtAs<thrown, caught>())) << #thrown " as " #caught
#define EXPECT_NOT_CAUGHT(thrown, caught) \
  EXPECT_FALSE((CaughtAs<thrown, caught>())) << #thrown " as " #caught

// Each check covers one base edge; some skip levels, such as semExp as klExp and sysfileExp up to
// klExp.
TEST(KlExp, EveryClassIsCaughtByEachOfItsBases) {
  EXPECT_CAUGHT(utilExp, klExp);
  EXPECT_CAUGHT(syssrvExp, utilExp);
  EXPECT_CAUGHT(ioExp, utilExp);
  EXPECT_CAUGHT(auxExp, utilExp);
  EXPECT_CAUGHT(syncExp, utilExp);
  EXPECT_CAUGHT(eventExp, syncExp);
  EXPECT_CAUGHT(mutexExp, syncExp);
  EXPECT_CAUGHT(semExp, syncExp);
  EXPECT_CAUGHT(semExp, klExp);
  EXPECT_CAUGHT(timeExp, syssrvExp);
  EXPECT_CAUGHT(threadExp, syssrvExp);
  EXPECT_CAUGHT(tlsExp, syssrvExp);
  EXPECT_CAUGHT(tconvExp, syssrvExp);
  EXPECT_CAUGHT(libiconvExp, tconvExp);
  EXPECT_CAUGHT(libicuExp, tconvExp);
  EXPECT_CAUGHT(libicuExp, utilExp);
  EXPECT_CAUGHT(dlllExp, syssrvExp);
  EXPECT_CAUGHT(procExp, syssrvExp);
  EXPECT_CAUGHT(regExp, syssrvExp);
  EXPECT_CAUGHT(fileExp, ioExp);
  EXPECT_CAUGHT(sysfileExp, fileExp);
  EXPECT_CAUGHT(sysfileExp, ioExp);
  EXPECT_CAUGHT(sysfileExp, utilExp);
  EXPECT_CAUGHT(sysfileExp, klExp);
  EXPECT_CAUGHT(pipeExp, sysfileExp);
  EXPECT_CAUGHT(fmppExp, fileExp);
  EXPECT_CAUGHT(cfileExp, fileExp);
  EXPECT_CAUGHT(dirExp, ioExp);
  EXPECT_CAUGHT(isxfExp, ioExp);
  EXPECT_CAUGHT(shmemExp, ioExp);
  EXPECT_CAUGHT(logExp, auxExp);
  EXPECT_CAUGHT(csvExp, auxExp);
  EXPECT_CAUGHT(Crypto::cryptoExp, klExp);
  EXPECT_CAUGHT(Crypto::crrndgenExp, Crypto::cryptoExp);
  EXPECT_CAUGHT(Crypto::crrndgenExp, klExp);
}

// The Crypto classes derive from klExp but sit outside the utilExp branch, and siblings do not
// catch one another.
TEST(KlExp, SiblingsAndCryptoAreNotCaughtByOtherBranches) {
  EXPECT_NOT_CAUGHT(Crypto::crrndgenExp, utilExp);
  EXPECT_NOT_CAUGHT(Crypto::cryptoExp, utilExp);
  EXPECT_NOT_CAUGHT(dirExp, fileExp);
  EXPECT_NOT_CAUGHT(semExp, syssrvExp);
  EXPECT_NOT_CAUGHT(regExp, ioExp);
}

TEST(KlExp, ClassesAddNoFieldsAndNeverThrowOnCopy) {
  // Equal sizes show that the derived classes add no data members.
  static_assert(sizeof(sysfileExp) == sizeof(klExp), "no fields");
  static_assert(sizeof(Crypto::crrndgenExp) == sizeof(klExp), "no fields");
  static_assert(std::is_nothrow_copy_constructible<dirExp>::value, "copy never throws");
  static_assert(std::has_virtual_destructor<klExp>::value, "virtual destructor");
  // Because klExp is not a std::exception, a handler for std::exception does not catch these
  // classes.
  static_assert(!std::is_base_of<std::exception, klExp>::value, "separate hierarchy");
}

// The exception keeps the message buffer of the throw site's string, so the message stays readable
// after that string is gone.
TEST(KlExp, MessageOutlivesTheThrowSitesString) {
  klExp* kept = nullptr;
  {
    stringEx text("F - failed\n  x = 1");
    text.append(" more");
    kept = new dirExp(text, 3);
    EXPECT_EQ(text.data(), kept->message.data());  // shared, not copied
  }
  EXPECT_EQ("F - failed\n  x = 1 more", Str(kept->message));
  // Once the local string is destroyed, the exception holds the only reference.
  EXPECT_EQ(1, kept->message.use_count());
  EXPECT_EQ(3, kept->code);
  delete kept;
}

TEST(KlExp, SameCodeDifferentClasses) {
  int hits = 0;
  try {
    // Handlers are tried in order: semExp is not a dirExp, so the syncExp handler takes it and
    // adds its code 4.
    throw semExp(stringEx("a"), 4);
  } catch (const dirExp&) {
  } catch (const syncExp& e) {
    hits += e.code;
  }
  EXPECT_EQ(4, hits);
}

}  // namespace
