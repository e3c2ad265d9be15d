// The image a key's tree had when this process's copy of it began (its
// fork): kept by each key at its first change in a forked child, and put
// together at the child's release (registry/internal/regsaved.h).
#include <memory>
#include <new>

#include "data/byteio.h"
#include "platform/forkrules.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regsaved.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

bool CompiledKeys::BeganOf(const REG_NODE& node, byteEx& image) const KL_THROWS(regExp) {
  if (!began_ || node.BeganIn != ForksDownTheLine()) return false;
  if (node.Began == nullptr) {
    // Made in this process, or changed here without keeping its image: the
    // tree's image at the fork cannot be told.
    throw regExp(CErrMsg("CFakeRegistry::Save", "no image of the key as it began").OneLine(), 5);
  }
  image = *node.Began;
  return true;
}

void KeepBeganImage(REG_NODE& node) {
  // Only a store bound in a forebear has a release here that may compare its
  // file with the image; a process whose line bound none keeps nothing.
  std::unique_ptr<byteEx> image;
  if (ForebearBoundAStore()) image.reset(new (std::nothrow) byteEx());
  if (image != nullptr) {
    try {
      // The node is as it began here (this is its first change); its
      // subkeys give theirs through the compile.
      CompiledKeys began((CompiledKeys::began_t()));
      CByteIO io(image.get());
      byteEx work;
      RegCompile(io, node.Values, node.Subkeys, node.TimeStamp, node.Quota, work, began);
    } catch (regExp&) {
      // A quota, a circular tree, memory: no image, and no save of a
      // parent's state will be taken for this one's.
      image.reset();
    }
  }
  delete node.Began;
  node.Began = image.release();
  node.BeganIn = ForksDownTheLine();
}

void BeforeChangeUnlocked(REG_NODE& node) {
  OpLock lock(node.Lock);
  BeforeChange(node);
}

bool BeganImageOf(CFakeRegistry& key, byteEx& image) {
  try {
    CompiledKeys began((CompiledKeys::began_t()));
    key.__CompileImage(image, began);
    return true;
  } catch (regExp&) {
    return false;
  }
}

}  // namespace reg_internal
}  // namespace Kelu
