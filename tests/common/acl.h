// Test helpers: POSIX ACLs set and read with setfacl and getfacl (the acl
// package), and extended attributes read back, so that what the library
// carries is checked against the system's own tools.
//
//   if (!kelu_test::SetAcl(path, "u:65534:rw")) GTEST_SKIP() << "no ACLs here";
//   EXPECT_EQ(before, kelu_test::AclOf(path));
#ifndef KELU_TESTS_COMMON_ACL_H_
#define KELU_TESTS_COMMON_ACL_H_

#include <stdio.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <string>

namespace kelu_test {

// Runs a shell command; true when it succeeded. Its output and error
// output go to *output when given.
inline bool RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return status == 0;
}

// The ACL of path as getfacl prints it (numeric ids, no header); empty when
// it cannot be read.
inline std::string AclOf(const std::string& path) {
  std::string text;
  return RunCommand("getfacl -cnp '" + path + "'", &text) ? text : std::string();
}

// Adds the entries ("u:65534:rw", "d:u:65534:r") to path's ACL; false
// where setfacl is missing or the file system has no ACLs.
inline bool SetAcl(const std::string& path, const std::string& entries) {
  return RunCommand("setfacl -m '" + entries + "' '" + path + "'");
}

// The value of the extended attribute name of path, "<none>" without one.
inline std::string XattrOf(const std::string& path, const char* name) {
  char buf[256];
  const ssize_t n = getxattr(path.c_str(), name, buf, sizeof(buf));
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_ACL_H_
