// Variable names, values and commands holding a NUL never reach the system:
// the system would take the part before the NUL, another variable, value or
// command. Reads answer empty, writes false and commands -1, with errno
// EINVAL; the variable and the file named before the NUL stay as they were.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/text.h"
#include "misc/envvar.h"
#include "misc/sysutil.h"

namespace {

using kelu_test::S;
using kelu_test::Str;

const char kVar[] = "KELU_NULNAME_VAR";

std::string Env() {
  const char* value = getenv(kVar);
  return value != nullptr ? value : "<unset>";
}

std::string WithNul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

TEST(EnvNames, HoldingANulNameNoVariable) {
  setenv(kVar, "keep", 1);
  const std::string name = WithNul(kVar, "x");
  EXPECT_EQ("", Str(Kelu::GetEnvVar(S(name))));
  EXPECT_EQ(WithNul("${" + std::string(kVar), "x}"),
            Str(Kelu::ExpandEnvVars(S(WithNul("${" + std::string(kVar), "x}")))));

  struct Case {
    const char* what;
    bool (*call)(const std::string& name);
  };
  const Case kCases[] = {
      {"SetEnvVar of the name",
       [](const std::string& name) { return Kelu::SetEnvVar(S(name), S("new"), true); }},
      {"SetEnvVar of the value",
       [](const std::string&) { return Kelu::SetEnvVar(S(kVar), S(WithNul("new", "x")), true); }},
      // Cut, the assignment would be a bare name: putenv would remove it.
      {"PutEnvVar of the name",
       [](const std::string& name) { return Kelu::PutEnvVar(S(name + "=new")); }},
      {"PutEnvVar of the value",
       [](const std::string&) { return Kelu::PutEnvVar(S(std::string(kVar) + WithNul("=new", ""))); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_FALSE(c.call(name));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("keep", Env());
  }
  unsetenv(kVar);
}

TEST(SysCmd, HoldingANulDoesNotRun) {
  char dir[] = "/tmp/kelu_nulcmdXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string caf = std::string(dir) + "/caf";
  std::ofstream(caf) << "keep";
  // Cut at the NUL, the command would empty caf.
  errno = 0;
  EXPECT_EQ(-1, Kelu::ExecSysCmd(S(WithNul(": > " + caf, "x"))));
  EXPECT_EQ(EINVAL, errno);
  std::ifstream in(caf);
  EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), {}));
  unlink(caf.c_str());
  rmdir(dir);
}

}  // namespace
