// Path conversion: ConvToFullPath gives an absolute path without "//", "."
// or ".." components, with a backslash only in a part that names something
// (there it is part of a name), and converting it again changes nothing; a
// path made relative to a directory and then full below that directory names
// the same place (with or without a final "/"); a directory named with a NUL
// is refused.
//
// HOME is fixed at start-up; relative paths resolve below the working
// directory of the run.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "dir/dir.h"
#include "fuzz_util.h"
#include "string/stringex.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_fuzz::Input;

// A backslash stays only in a part of the path that names something.
bool BackslashesNameSomething(const std::string& p) {
  const size_t last = p.rfind('\\');
  if (last == std::string::npos) return true;
  struct stat st;
  return lstat(p.substr(0, p.find('/', last)).c_str(), &st) == 0;
}

bool Normal(const std::string& p) {
  if (p.empty() || p[0] != '/') return false;
  if (!BackslashesNameSomething(p) || p.find("//") != std::string::npos) return false;
  // Every component between two "/" (or after the last) is neither "." nor "..".
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string c = p.substr(start, end - start);
    if (c == "." || c == "..") return false;
    start = end + 1;
  }
  return true;
}

// The place a full path names: a final "/" only says it is a directory.
std::string Place(const std::string& full) {
  return full.size() > 1 && full[full.size() - 1] == '/' ? full.substr(0, full.size() - 1) : full;
}

std::string Full(const std::string& path) {
  stringEx p(path.data(), path.size());
  CDir::ConvToFullPath(p);
  return kelu_fuzz::Str(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", "/home//user/./", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const std::string base = in.Until('\x01');
  const std::string path = in.Rest();
  if (path.empty()) {
    try {
      Full(path);
      KELU_FUZZ_CHECK(!"an empty path converts");
    } catch (const Kelu::dirExp& e) {
      KELU_FUZZ_CHECK(e.code == 2);
    }
    return 0;
  }
  const std::string full = Full(path);
  KELU_FUZZ_CHECK(Normal(full));
  KELU_FUZZ_CHECK(Full(full) == full);

  // Relative to a directory, then full below it again.
  if (base.empty()) return 0;
  CDir dir;
  if (base.find('\0') != std::string::npos) {
    // A directory named with a NUL names none: it is refused.
    try {
      dir.Open(stringEx(base.data(), base.size()), false, true);
      KELU_FUZZ_CHECK(!"a directory named with a NUL opens");
    } catch (const Kelu::dirExp& e) {
      KELU_FUZZ_CHECK(e.code == 3);
    }
    return 0;
  }
  dir.Open(stringEx(base.data(), base.size()), false, true);
  const std::string held = kelu_fuzz::Str(dir.GetPath());
  KELU_FUZZ_CHECK(Normal(held) && held[held.size() - 1] == '/');
  stringEx rel(full.data(), full.size());
  dir.MakeRelativePath(rel);
  if (rel.empty()) {
    KELU_FUZZ_CHECK(Place(full) == Place(held));
    return 0;
  }
  KELU_FUZZ_CHECK(rel[0] != '/');
  dir.MakeFullPath(rel);
  KELU_FUZZ_CHECK(Place(kelu_fuzz::Str(rel)) == Place(full));
  return 0;
}
