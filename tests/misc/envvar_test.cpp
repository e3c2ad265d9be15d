// Reading environment variables.
#include "misc/envvar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using Kelu::GetEnvVar;
using Kelu::stringEx;

std::string Text(const stringEx& s) { return std::string(s.c_str(), s.size()); }

TEST(EnvVar, ValueOrEmptyForUnsetAndEmpty) {
  setenv("KELU_ENVVAR_TEST", "some value", 1);
  EXPECT_EQ("some value", Text(GetEnvVar(stringEx("KELU_ENVVAR_TEST"))));
  setenv("KELU_ENVVAR_TEST", "", 1);
  EXPECT_TRUE(GetEnvVar(stringEx("KELU_ENVVAR_TEST")).empty());
  unsetenv("KELU_ENVVAR_TEST");
  EXPECT_TRUE(GetEnvVar(stringEx("KELU_ENVVAR_TEST")).empty());
  EXPECT_TRUE(GetEnvVar(stringEx()).empty());
}

TEST(EnvVar, NameThatIsAViewOfLongerText) {
  setenv("KELU_ENVVAR", "short", 1);
  setenv("KELU_ENVVAR_LONG", "long", 1);
  const stringEx text("KELU_ENVVAR_LONG");
  EXPECT_EQ("short", Text(GetEnvVar(text.substr_view(0, 11))));
  unsetenv("KELU_ENVVAR");
  unsetenv("KELU_ENVVAR_LONG");
}

TEST(EnvVar, ValueIsACopy) {
  setenv("KELU_ENVVAR_TEST", "before", 1);
  const stringEx value = GetEnvVar(stringEx("KELU_ENVVAR_TEST"));
  setenv("KELU_ENVVAR_TEST", "after!", 1);
  EXPECT_EQ("before", Text(value));
  unsetenv("KELU_ENVVAR_TEST");
}

}  // namespace
