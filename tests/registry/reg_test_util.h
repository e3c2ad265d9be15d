// Helpers of the store's tests: catching a store failure as a value, and
// reading or setting a key's time stamp through its node.
#ifndef KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_
#define KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_

#include <gtest/gtest.h>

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

// A handle of a new empty store of its own.
inline Kelu::CFakeRegistry NewStore() {
  Kelu::CFakeRegistry store;
  store.Reset();
  return store;
}

// A path no file can be made at, even by root, in a folder that exists: a
// save to it fails when it opens the file.
inline Kelu::stringEx UnwritablePath() { return Kelu::stringEx("/proc/kelu-no-store.bin"); }

}  // namespace reg_test

#endif  // KELU_TESTS_REGISTRY_REG_TEST_UTIL_H_
