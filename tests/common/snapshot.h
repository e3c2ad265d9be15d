// Test helper: everything under a directory as one text (each entry's
// relative path, kind, permission bits and the bytes of a file or a link's
// target, sorted), so a test can show that a call left a tree exactly as it
// found it.
#ifndef KELU_TESTS_COMMON_SNAPSHOT_H_
#define KELU_TESTS_COMMON_SNAPSHOT_H_

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelu_test {

namespace snapshot_internal {

inline void Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  DIR* dir = opendir((root + rel).c_str());
  if (dir == nullptr) {
    out.push_back(rel + " <unreadable>");
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    char mode[16];
    snprintf(mode, sizeof mode, " %04o ", static_cast<unsigned>(st.st_mode & 07777));
    std::string line = path + mode;
    if (S_ISDIR(st.st_mode)) {
      out.push_back(line + "dir");
      Walk(root, path, out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink((root + path).c_str(), target, sizeof target);
      out.push_back(line + "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    } else if (S_ISREG(st.st_mode)) {
      std::string content;
      if (FILE* f = fopen((root + path).c_str(), "rb")) {
        char block[4096];
        size_t got;
        while ((got = fread(block, 1, sizeof block, f)) > 0) content.append(block, got);
        fclose(f);
      }
      out.push_back(line + "file " + content);
    } else {
      out.push_back(line + "other");
    }
  }
}

}  // namespace snapshot_internal

// The listing of dir, one line per entry below it, sorted; the same text
// before and after a call means the call changed nothing there.
inline std::string TreeSnapshot(const std::string& dir) {
  std::vector<std::string> lines;
  snapshot_internal::Walk(dir, "", lines);
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SNAPSHOT_H_
