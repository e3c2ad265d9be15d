// Helpers shared by the text-conversion tests.
#include "TextConv/conv_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "TextConv/libiconv.h"
#include "TextConv/libicu.h"

extern char** environ;

namespace kelu_test {

namespace {
const char kTag[] = "@@fact ";
}

std::string BackEnd(Kelu::TTextConv* conv) {
  if (dynamic_cast<Kelu::CTextLibIConv*>(conv) != nullptr) return "iconv";
  if (dynamic_cast<Kelu::CTextLibIcu*>(conv) != nullptr) return "icu";
  if (typeid(*conv) == typeid(Kelu::TTextConv)) return "plain";
  return "locale";
}

std::string Hex(const Kelu::stringEx& s) {
  std::string hex;
  char buf[8];
  for (size_t i = 0; i < s.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%s%02X", i == 0 ? "" : " ", static_cast<unsigned char>(s[i]));
    hex += buf;
  }
  return hex;
}

std::string Hex(const Kelu::wstringEx& s) {
  std::string hex;
  char buf[16];
  for (size_t i = 0; i < s.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%s%X", i == 0 ? "" : " ", static_cast<unsigned>(s[i]));
    hex += buf;
  }
  return hex;
}

void Report(const std::string& key, const std::string& value) {
  std::printf("%s%s=%s\n", kTag, key.c_str(), value.c_str());
  std::fflush(stdout);
}

std::map<std::string, std::string> RunChild(
    const std::string& test, const std::vector<std::pair<std::string, std::string>>& set) {
  // The child's environment and arguments are built before the fork.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& kv : set) {
      const std::string prefix = kv.first + "=";
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const auto& kv : set) {
    if (!kv.second.empty()) env.push_back(kv.first + "=" + kv.second);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, &filter[0], &disabled[0], nullptr};

  int fds[2];
  if (pipe(fds) != 0) std::abort();
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed check or a sanitizer report in the child fails the caller.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test << " ended with status " << status << ":\n"
      << output;

  std::map<std::string, std::string> facts;
  size_t pos = 0;
  while ((pos = output.find(kTag, pos)) != std::string::npos) {
    pos += sizeof(kTag) - 1;
    const size_t end = output.find('\n', pos);
    const std::string line = output.substr(pos, end - pos);
    const size_t eq = line.find('=');
    facts[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end;
  }
  return facts;
}

}  // namespace kelu_test
