// The std::filesystem side of the path benchmark, compiled as C++17 in
// path_peer.cpp: each function takes and gives plain std::string so that the
// gnu++14 benchmark can call it.
#ifndef KELU_BENCH_DIR_PATH_PEER_H_
#define KELU_BENCH_DIR_PATH_PEER_H_

#include <string>

namespace kelu_bench {

// path(p).lexically_normal()
std::string FsNormal(const std::string& p);
// absolute(p).lexically_normal(): relative paths against the working directory.
std::string FsAbsoluteNormal(const std::string& p);
// path(p).parent_path(), filename(), stem(), extension()
std::string FsParent(const std::string& p);
std::string FsFilename(const std::string& p);
std::string FsStem(const std::string& p);
std::string FsExtension(const std::string& p);

}  // namespace kelu_bench

#endif  // KELU_BENCH_DIR_PATH_PEER_H_
