// The check for a tree that contains itself: a key inserted somewhere below
// itself.
#include "registry/internal/regtext.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

void CFakeRegistry::CheckCircularReferernce() KL_THROWS(regExp) {
  reg_text::TreeWalk walk(*this, "CheckCircularReferernce");
  // A subkey that is this key again is what the check is for; a subkey that
  // is one of its own ancestors below this key is reported the same way, as
  // the walk could not end there either. Both name the entry as its parent's
  // map holds it.
  walk.Run(
      true, [](CFakeRegistry&, REG_NODE&, const stringEx&) {},
      [](stringEx&, const stringEx&, const stringEx&) {},
      [](const stringEx& name, const stringEx&, bool) {
        throw regExp(CErrMsg("CFakeRegistry::CheckCircularReferernce", "circular reference detected")
                         .Label("  subkey = ", name)
                         .Text(),
                     21);
      });
}

}  // namespace Kelu
