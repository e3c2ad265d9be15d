// Helpers of the tool's tests: a scratch directory removed with everything in
// it (also entries made read-only), and whole-file reads and writes.
#ifndef KELU_TESTS_TOOL_TOOL_TEST_UTIL_H_
#define KELU_TESTS_TOOL_TOOL_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelu_test {

// A fresh directory under TMPDIR (else /tmp); path() ends without "/".
class ScratchTree {
 public:
  ScratchTree() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/kestrum_XXXXXX";
    if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
  }
  ~ScratchTree() {
    if (!path_.empty()) nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static int Remove(const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_DP)
      chmod(p, 0700);
    else if (S_ISREG(st->st_mode))
      chmod(p, 0600);
    ::remove(p);
    return 0;
  }
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// The file's bytes, or "<missing>" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string content;
  char block[65536];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), f)) > 0) content.append(block, n);
  fclose(f);
  return content;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_TOOL_TOOL_TEST_UTIL_H_
