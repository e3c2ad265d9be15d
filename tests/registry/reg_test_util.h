// Helpers of the store's tests: catching a store failure as a value, reading
// or setting a key's time stamp through its node, and files in a folder of
// their own.
#ifndef KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_
#define KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace reg_test {

struct Failure {
  bool thrown = false;
  int32_t code = 0;
  std::string message;
};

// Runs f and reports the regExp it threw, if any.
template <class F>
Failure CatchReg(F f) {
  Failure out;
  try {
    f();
  } catch (Kelu::regExp& e) {
    out.thrown = true;
    out.code = e.code;
    out.message.assign(e.message.data(), e.message.size());
  }
  return out;
}

inline std::string Str(const Kelu::stringEx& s) { return std::string(s.data(), s.size()); }

inline int64_t Stamp(Kelu::CFakeRegistry& key) { return key.__GetNode()->TimeStamp.GetValue(); }
inline void SetStamp(Kelu::CFakeRegistry& key, int64_t value) {
  key.__GetNode()->TimeStamp = Kelu::CTime(value);
}

// The time stamps of key and every key below it, in a walk of the tree.
inline void CollectStamps(Kelu::CFakeRegistry& key, std::vector<int64_t>& out) {
  out.push_back(Stamp(key));
  std::vector<Kelu::stringEx> names;
  key.GetAllSubkeys(names, false);
  for (const Kelu::stringEx& name : names) {
    Kelu::CFakeRegistry sub = key.ObtainSubkey(name);
    CollectStamps(sub, out);
  }
}

// Sets the time stamp of key and of every key below it: a store built twice
// then has the same image.
inline void FixStamps(Kelu::CFakeRegistry& key, int64_t value) {
  std::vector<Kelu::stringEx> paths;
  key.GetAllSubkeys(paths, true);
  for (const Kelu::stringEx& path : paths) {
    Kelu::CFakeRegistry sub = key.ObtainSubkey(path);
    SetStamp(sub, value);
  }
  SetStamp(key, value);
}

// A handle of a new empty store of its own.
inline Kelu::CFakeRegistry NewStore() {
  Kelu::CFakeRegistry store;
  store.Reset();
  return store;
}

// The value "tag" of the store saved at file, loaded by a handle of its own.
inline std::string TagOf(const std::string& file) {
  Kelu::CFakeRegistry loaded = NewStore();
  loaded.Open(Kelu::stringEx(file.c_str()), 0);
  Kelu::stringEx tag;
  loaded.ReadValue("tag", tag, false);
  loaded.SetWorkingFile(Kelu::stringEx());
  return Str(tag);
}

// A path no file can be made at, even by root, in a folder that exists: a
// save to it fails when it opens the file.
inline Kelu::stringEx UnwritablePath() { return Kelu::stringEx("/proc/kelu-no-store.bin"); }

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kelu-registry-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

  // The names in it, "." and ".." aside.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    DIR* d = opendir(path_.c_str());
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
  }
  // Removes every file in it but keep.
  void RemoveAllBut(const std::string& keep) const {
    for (const std::string& name : Names()) {
      if (name != keep) unlink((path_ + "/" + name).c_str());
    }
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace reg_test

#endif  // KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_
