// std::filesystem path operations; built as C++17 (see the top CMakeLists).
#include "path_peer.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace kelu_bench {

// Each function builds a path from the text and copies the result back out with string(), so every
// call pays for both conversions.
std::string FsNormal(const std::string& p) { return fs::path(p).lexically_normal().string(); }
std::string FsAbsoluteNormal(const std::string& p) {
  // fs::absolute asks for the current directory on every call.
  return fs::absolute(p).lexically_normal().string();
}
std::string FsParent(const std::string& p) { return fs::path(p).parent_path().string(); }
std::string FsFilename(const std::string& p) { return fs::path(p).filename().string(); }
std::string FsStem(const std::string& p) { return fs::path(p).stem().string(); }
std::string FsExtension(const std::string& p) { return fs::path(p).extension().string(); }

}  // namespace kelu_bench
