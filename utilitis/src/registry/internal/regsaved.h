// What one save put into its image, and the marking of those keys as saved
// once the whole save has succeeded.
//
// A save builds the image key by key, each subkey under its own locks, and
// only then writes it (into a new file, forced and renamed into place, or
// into a sink or memory). Until all of that has succeeded, nothing of any key
// changes: a save that fails at any step leaves every key's changed flag and
// working file as they were, so its next save or release writes everything.
// Afterwards a key is marked saved (unchanged, bound to no file) only while
// it still has the edit stamp it had when it was put into the image: a key
// changed meanwhile by another handle keeps its flag for the next save.
#ifndef KELU_REGISTRY_INTERNAL_REGSAVED_H_
#define KELU_REGISTRY_INTERNAL_REGSAVED_H_

#include <stdint.h>

#include <vector>

#include "registry/registry.h"
#include "string/throws.h"

namespace Kelu {
namespace reg_internal {

class CompiledKeys {
 public:
  CompiledKeys() KL_NOTHROW {}
  CompiledKeys(const CompiledKeys&) = delete;
  CompiledKeys& operator=(const CompiledKeys&) = delete;

  // Notes that node went into the image as it is now. Requires: the node's
  // lock is held.
  void Add(const REG_NODE& node) { keys_.push_back(Key{&node, node.Edit, false}); }

  // Once the whole save has succeeded: clears the changed flag and the
  // working file of every key noted that the tree of top (the key the save
  // was called on) still holds with its stamp unchanged. Takes each key's
  // locks below the caller's, parent before subkey.
  void MarkSaved(CFakeRegistry& top) KL_THROWS(regExp);

 private:
  struct Key {
    const REG_NODE* node;
    uint64_t edit;  // 0 (never a stamp): noted twice with two stamps
    bool marked;
  };
  // The key noted for node, or null.
  Key* Find(const REG_NODE* node) KL_NOTHROW;
  void Mark(CFakeRegistry& key, size_t depth) KL_THROWS(regExp);

  std::vector<Key> keys_;
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGSAVED_H_
