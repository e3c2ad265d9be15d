/*
 * Checks KL_THROWS: a declared exception propagates normally, while an undeclared one reaches the
 * unexpected handler.
 */
#include "string/throws.h"

#include <cstdlib>
#include <exception>

#include <gtest/gtest.h>

namespace {

struct Declared {};
struct Undeclared {};

void ThrowsUndeclared() KL_THROWS(Declared) { throw Undeclared(); }
void ThrowsDeclared() KL_THROWS(Declared) { throw Declared(); }

void ExitOnUnexpected() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Exiting with 42 lets the death test tell this path apart from any other termination.
  std::set_unexpected([] { std::_Exit(42); });
#pragma GCC diagnostic pop
}

TEST(Throws, DeclaredExceptionPasses) {
  EXPECT_THROW(ThrowsDeclared(), Declared);
}

TEST(Throws, UndeclaredExceptionEndsTheProcessThroughUnexpected) {
  EXPECT_EXIT(
      {
        ExitOnUnexpected();
        try {
          ThrowsUndeclared();
        } catch (...) {
        }
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
