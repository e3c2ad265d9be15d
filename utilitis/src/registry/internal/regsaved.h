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
//
// The same compile builds the image a key's tree had when this process's
// copy of it began (its fork): a key changed since gives the image it kept
// before its first change here (REG_NODE::Began), the others their content
// as it stands. A forked child's release compares a save it finds in its
// file with that image, to tell its parent's save of the state it began from
// (kept then, and overwritten by the child's) from a newer one. Each key
// keeps its image at its first change, not the fork: a fork does no work for
// it, and a child that changes nothing keeps nothing.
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
  CompiledKeys() KL_NOTHROW : save_(NewStamp()), version_(CurrentVersion()), began_(false) {}
  // Not a save: the compile of the image the tree began from in this
  // process, which notes nothing.
  struct began_t {};
  explicit CompiledKeys(began_t) KL_NOTHROW : save_(0), version_(0), began_(true) {}
  CompiledKeys(const CompiledKeys&) = delete;
  CompiledKeys& operator=(const CompiledKeys&) = delete;

  // Whether this compile is of the image a tree began from.
  bool Began() const KL_NOTHROW { return began_; }
  // For the image a tree began from: true, with image holding what node
  // kept, when node was changed (or made) in this process; false when its
  // content as it stands is that image (a plain save: always). Throws regExp
  // when node kept none. Requires: the node's lock is held.
  bool BeganOf(const REG_NODE& node, byteEx& image) const KL_THROWS(regExp);

  // Notes that node went into the image as it is now. A node the tree holds
  // in two places (Insert) that changed between its two images is left to
  // stay marked. Requires: the node's lock is held.
  void Add(REG_NODE& node) KL_NOTHROW {
    if (began_) return;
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
  bool began_;
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGSAVED_H_
