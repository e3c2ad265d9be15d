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
// changed meanwhile by another handle keeps its flag for the next save. Every
// key the image holds takes the change clock's reading at the start of the
// save as its SavedAt: what changed since, in any tree, is this tree's to
// write again, and what changed before is written, whatever another tree
// holding one of its keys (Insert) saved meanwhile.
#ifndef KELU_REGISTRY_INTERNAL_REGSAVED_H_
#define KELU_REGISTRY_INTERNAL_REGSAVED_H_

#include <stdint.h>

#include "registry/internal/regcore.h"
#include "registry/registry.h"
#include "string/throws.h"

namespace Kelu {
namespace reg_internal {

// One save: its stamp, which each node it puts into the image keeps with its
// edit stamp then (REG_NODE::SavedBy, SavedEdit), so that nothing is held
// per key beside the tree.
class CompiledKeys {
 public:
  CompiledKeys() KL_NOTHROW : save_(NewStamp()), version_(CurrentVersion()) {}
  CompiledKeys(const CompiledKeys&) = delete;
  CompiledKeys& operator=(const CompiledKeys&) = delete;

  // Notes that node went into the image as it is now. A node the tree holds
  // in two places (Insert) that changed between its two images is left to
  // stay marked. Requires: the node's lock is held.
  void Add(REG_NODE& node) KL_NOTHROW {
    if (node.SavedBy == save_) {
      if (node.SavedEdit != node.Edit) node.SavedEdit = kEditedDuringSave;
      return;
    }
    node.SavedBy = save_;
    node.SavedEdit = node.Edit;
  }

  // Once the whole save has succeeded: clears the changed flag and the
  // working file of every key noted that the tree of top (the key the save
  // was called on) still holds with its stamp unchanged, and notes in each
  // key noted that its tree was written as the save began. Takes each key's
  // locks below the caller's, parent before subkey.
  void MarkSaved(CFakeRegistry& top) KL_THROWS(regExp) { Mark(top, 0); }

 private:
  void Mark(CFakeRegistry& key, size_t depth) KL_THROWS(regExp);

  uint64_t save_;
  uint64_t version_;  // the change clock as the save began
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGSAVED_H_
