// Path conversion and splitting: CDir::ConvToFullPath and the splitting
// functions against std::filesystem::path operations on the same inputs.
// Both sides take a text and produce a new one; the splitting functions of
// CDir also ask the file system whether the path names a directory (one stat
// per call), which the std::filesystem operations do not.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dir/dir.h"
#include "path_peer.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;

// Each input set is a function-local static, so the vector is built on first use and the
// benchmarks share it afterwards; these four paths mix doubled slashes, "." and ".." so that
// normalizing has work to do.
const std::vector<std::string>& Messy() {
  static const std::vector<std::string> paths = {
      "/usr//local/./lib/../bin/tool",
      "/var/log/../tmp/./a/b/../c.txt",
      "/a/b/c/d/e/f/g/h/../../../../x",
      "//srv///data//./projects/kelu/src/dir/dir.cpp",
  };
  return paths;
}

// The same kind of paths with nothing to remove; lexically_normal turns
// /var/log/../tmp/./a/b/../c.txt from Messy into /var/tmp/a/c.txt, the second path here.
const std::vector<std::string>& Normal() {
  static const std::vector<std::string> paths = {
      "/usr/local/bin/tool",
      "/var/tmp/a/c.txt",
      "/a/b/c/d/x",
      "/srv/data/projects/kelu/src/dir/dir.cpp",
  };
  return paths;
}

// No leading slash, so FsAbsoluteNormal prefixes the working directory, and its results vary with
// where the benchmark is started.
const std::vector<std::string>& Relative() {
  static const std::vector<std::string> paths = {
      "a/b/../c.txt",
      "src/./dir/dir.cpp",
      "../x/y",
      "notes.txt",
  };
  return paths;
}

// Files that do not exist, so that every split takes the text path.
const std::vector<std::string>& Files() {
  static const std::vector<std::string> paths = {
      "/nonexistent/kelu/archive.tar.gz",
      "/nonexistent/kelu/src/dir/dir.cpp",
      "relative/name.txt",
      "/nonexistent/.bashrc",
  };
  return paths;
}

template <void (*Op)(stringEx&)>
void Ours(benchmark::State& state, const std::vector<std::string>& inputs) {
  // The stringEx copies of the inputs are made once, before timing starts.
  std::vector<stringEx> texts;
  for (const std::string& s : inputs) texts.emplace_back(s.c_str());
  for (auto _ : state) {
    for (const stringEx& t : texts) {
      // Op rewrites its argument in place, so each call works on a fresh copy of the original
      // text; that copy is timed as part of our side.
      stringEx p(t);
      Op(p);
      benchmark::DoNotOptimize(p.data());
    }
  }
  // One item is one call: with four inputs, each iteration counts four items, so items per second
  // compares single operations across rows.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}

template <std::string (*Op)(const std::string&)>
void Peer(benchmark::State& state, const std::vector<std::string>& inputs) {
  for (auto _ : state) {
    for (const std::string& s : inputs) {
      // The peer returns a new string instead, so no copy of the input is needed; building and
      // freeing the result is inside the timing.
      std::string r = Op(s);
      benchmark::DoNotOptimize(r.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs.size()));
}

// Wrappers that give the static CDir calls the void(stringEx&) shape the Ours template parameter
// takes.
void Conv(stringEx& p) { CDir::ConvToFullPath(p); }
void Dir(stringEx& p) { CDir::GetPathDir(p); }
void Filename(stringEx& p) { CDir::GetPathFilename(p); }
void Stem(stringEx& p) { CDir::GetPathStem(p); }
void Ext(stringEx& p) { CDir::GetPathExt(p); }

// Each of our rows is followed by the std::filesystem row that runs on the same inputs.
void BM_ConvToFullPath_Messy(benchmark::State& s) { Ours<Conv>(s, Messy()); }
void BM_FsLexicallyNormal_Messy(benchmark::State& s) { Peer<kelu_bench::FsNormal>(s, Messy()); }
void BM_ConvToFullPath_Normal(benchmark::State& s) { Ours<Conv>(s, Normal()); }
void BM_FsLexicallyNormal_Normal(benchmark::State& s) { Peer<kelu_bench::FsNormal>(s, Normal()); }
void BM_ConvToFullPath_Relative(benchmark::State& s) { Ours<Conv>(s, Relative()); }
void BM_FsAbsoluteNormal_Relative(benchmark::State& s) {
  Peer<kelu_bench::FsAbsoluteNormal>(s, Relative());
}
void BM_GetPathDir(benchmark::State& s) { Ours<Dir>(s, Files()); }
void BM_FsParentPath(benchmark::State& s) { Peer<kelu_bench::FsParent>(s, Files()); }
void BM_GetPathFilename(benchmark::State& s) { Ours<Filename>(s, Files()); }
void BM_FsFilename(benchmark::State& s) { Peer<kelu_bench::FsFilename>(s, Files()); }
void BM_GetPathStem(benchmark::State& s) { Ours<Stem>(s, Files()); }
void BM_FsStem(benchmark::State& s) { Peer<kelu_bench::FsStem>(s, Files()); }
void BM_GetPathExt(benchmark::State& s) { Ours<Ext>(s, Files()); }
void BM_FsExtension(benchmark::State& s) { Peer<kelu_bench::FsExtension>(s, Files()); }

// Registration order sets report order, so each pair of rows prints side by side.
BENCHMARK(BM_ConvToFullPath_Messy);
BENCHMARK(BM_FsLexicallyNormal_Messy);
BENCHMARK(BM_ConvToFullPath_Normal);
BENCHMARK(BM_FsLexicallyNormal_Normal);
BENCHMARK(BM_ConvToFullPath_Relative);
BENCHMARK(BM_FsAbsoluteNormal_Relative);
BENCHMARK(BM_GetPathDir);
BENCHMARK(BM_FsParentPath);
BENCHMARK(BM_GetPathFilename);
BENCHMARK(BM_FsFilename);
BENCHMARK(BM_GetPathStem);
BENCHMARK(BM_FsStem);
BENCHMARK(BM_GetPathExt);
BENCHMARK(BM_FsExtension);

}  // namespace
