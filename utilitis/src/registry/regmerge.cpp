// Taking parts out of a store (RemoveSubkey, DetachSubkey, ClearValues) and
// merging one store into another (Import).
#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/nocancel.h"
#include "registry/internal/regcore.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

using reg_internal::CircularReference;
using reg_internal::InvalidObject;
using reg_internal::NodePairLock;
using reg_internal::Spin;
using reg_internal::Touch;
using reg_internal::WalkPath;
using reg_internal::WalkStep;

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

namespace {

regExp NotEmpty(const stringEx& path) {
  return regExp(CErrMsg("CFakeRegistry::RemoveSubkey",
                        "failed remove subkey, trying to removing a not empty subkey with out "
                        "recursive")
                    .Label("  subkey name = ", path)
                    .Text(),
                8);
}

// The path of a key's parent and the key's own name, as views into path:
// the path without its leading and trailing separators, cut at its last
// separator. Both are empty for a path without component.
void SplitLast(const stringEx& path, stringEx& parent, stringEx& name) {
  size_t begin = 0;
  size_t end = path.size();
  while (begin < end && path[begin] == '\\') ++begin;
  while (end > begin && path[end - 1] == '\\') --end;
  size_t cut = end;
  while (cut > begin && path[cut - 1] != '\\') --cut;
  name = path.substr_view(cut, end - cut);
  parent = path.substr_view(begin, cut > begin ? cut - begin : 0);
}

// Takes the entry name out of the key at parent (both found, never made)
// under that key's locks, marking it; out takes the entry's node. Without
// recursive, the entry's key must be empty: it is checked under its own lock,
// which is held until the entry is gone, so nothing written into it can be
// removed with it. False when there is no such entry; regExp 8 (naming path)
// for a key that is not empty.
bool TakeSubkey(CFakeRegistry& self, const stringEx& parent, const stringEx& name, bool recursive,
                const stringEx& path, CFakeRegistry& out) {
  bool taken = false;
  self.__WalkTo(parent, false, "RemoveSubkey", [&](CFakeRegistry& key) {
    REG_NODE* node = key.__GetNode();
    reg_internal::OpLock nodeLock(node->Lock);
    REG_NODE::SubkeyMap::iterator it = reg_internal::FindSubkey(*node, name);
    if (it == node->Subkeys.end()) return;
    // The entry's node is taken out first, so its save on last release (when
    // it is the last reference) runs after the map is whole again and outside
    // these locks.
    out.__Adopt(it->second);
    REG_NODE* child = out.__GetNode();
    const auto erase = [&] {
      reg_internal::BeforeChange(*node);
      node->Subkeys.erase(it);
      reg_internal::NoteErasure(*node);
      Touch(*node);
      taken = true;
    };
    if (recursive || child == nullptr) {
      erase();
      return;
    }
    reg_internal::OpLock childLock(child->Lock);
    if (!child->Values.empty() || !child->Subkeys.empty()) throw NotEmpty(path);
    erase();
  });
  return taken;
}

}  // namespace

void CFakeRegistry::RemoveSubkey(const stringEx& path, bool recursive) KL_THROWS(regExp) {
  // A request held off by an earlier release (a save, a check of the binding
  // process) acts here, before this operation changes anything.
  TakeUpCancellation();
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("RemoveSubkey");
  stringEx parent;
  stringEx name;
  SplitLast(path, parent, name);
  if (!name.empty()) {
    // A key missing anywhere on the path, also one another thread removes
    // meanwhile, is no failure.
    CFakeRegistry held(closed_t{});
    TakeSubkey(*this, parent, name, recursive, path, held);
    return;  // held goes here
  }
  // No component: this store itself. A node that only this handle reaches
  // is filled only through it, so the check holds while its lock is kept; a
  // shared one stays, whatever it holds, with its other handles.
  if (!recursive) {
    reg_internal::StoreLockGuard nodeGuard(Node->Lock);
    if (!Node->Values.empty() || !Node->Subkeys.empty()) throw NotEmpty(path);
  }
  if (RefCount != nullptr && RefCount->load() == 1) {
    Clear();
    return;
  }
  // This handle starts on a new empty node. The former one stays with its
  // other handles; should they all have gone meanwhile, it goes as any last
  // reference does, saved first when it has a working file and a change.
  CFakeRegistry former(closed_t{});
  former.Reset();
  __Exchange(former);
  regExp failure(stringEx(), 0);
  if (former.__Release(failure)) throw failure;
}

CFakeRegistry CFakeRegistry::DetachSubkey(const stringEx& path) KL_THROWS(regExp) {
  // A missing key gives a new empty store that shares its node with nobody
  // (not a copy of DEFAULT, which holds what was written into it).
  stringEx parent;
  stringEx name;
  SplitLast(path, parent, name);
  CFakeRegistry key(closed_t{});
  if (!name.empty()) {
    // Found and taken out in one walk, which makes nothing on the way.
    if (!TakeSubkey(*this, parent, name, true, path, key)) key.Reset();
    return key;
  }
  // No component: the whole former store; this handle starts on a new one.
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) {
    key.Reset();
    return key;
  }
  key.__Adopt(*this);
  Reset();
  return key;
}

void CFakeRegistry::ClearValues() KL_THROWS(regExp) {
  __WithNode("ClearValues", [](REG_NODE& node) {
    if (node.Values.empty()) return;
    reg_internal::BeforeChange(node);
    node.Values.clear();
    reg_internal::NoteErasure(node);
    Touch(node);
  });
}

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

namespace {

// True when target is a node of source's subtree (source itself included);
// the walk takes each subkey's locks below the caller's hold of source. A
// subtree that contains itself throws regExp 21.
bool ContainsNode(REG_NODE& source, const REG_NODE* target, WalkPath& path, stringEx& where) {
  if (&source == target) return true;
  WalkStep step(path, &source, "Import", where);
  for (REG_NODE::SubkeyMap::value_type& entry : source.Subkeys) {
    reg_internal::StoreLockGuard handleGuard(entry.second.__GetHandleLock());
    REG_NODE* node = entry.second.__GetNode();
    if (node == nullptr) continue;
    reg_internal::StoreLockGuard nodeGuard(node->Lock);
    const size_t length = where.size();
    if (!where.empty()) where.append(RegKeySeparator);
    where.append(entry.first);
    if (ContainsNode(*node, target, path, where)) return true;
    where.erase(length);
  }
  return false;
}

// Merges source's values into target's; true when target changed.
bool MergeValues(REG_NODE& target, const REG_NODE& source, bool overwrite) {
  bool changed = false;
  REG_NODE::ValueMap& values = target.Values;
  for (const REG_NODE::ValueMap::value_type& entry : source.Values) {
    REG_NODE::ValueMap::iterator at = values.lower_bound(entry.first);
    if (at != values.end() && !values.key_comp()(entry.first, at->first)) {
      if (!overwrite) continue;
      at->second = entry.second;  // type and data shared; this spelling kept
    } else {
      values.emplace_hint(at, entry.first, entry.second);
    }
    changed = true;
  }
  return changed;
}

// Merges source into target (both kept alive by the caller, neither locked).
// The pair is locked for the values, then once per subkey entry, and let go
// before the merge goes down into that entry: no thread holds one pair while
// it waits for another, so merges and comparisons of pairs whose trees cross
// cannot wait for each other.
// targets: the target nodes from the top of the merge down to this one.
void ImportNode(REG_NODE& target, REG_NODE& source, bool recursive, bool overwrite,
                std::vector<const REG_NODE*>& targets) {
  // Before the pair is locked: keeping the image takes the locks below.
  reg_internal::BeforeChangeUnlocked(target);
  reg_internal::SubkeyCursor cursor;
  bool first = true;
  for (;;) {
    // Private handles of both entries keep their nodes alive for the merge
    // below once the pair is let go.
    CFakeRegistry into(CFakeRegistry::closed_t{});
    CFakeRegistry from(CFakeRegistry::closed_t{});
    stringEx name;
    {
      NodePairLock nodes(&target, &source);
      if (first) {
        first = false;
        if (MergeValues(target, source, overwrite)) Touch(target);
        if (!recursive) return;
      }
      REG_NODE::SubkeyMap::iterator entry = cursor.Next(source);
      if (entry == source.Subkeys.end()) return;
      if (targets.size() > REG_MAX_PATH_DEPTH) {
        throw reg_internal::TooDeep("Import", "key tree too deep");
      }
      REG_NODE::SubkeyMap::iterator at = target.Subkeys.lower_bound(entry->first);
      if (at == target.Subkeys.end() || target.Subkeys.key_comp()(entry->first, at->first)) {
        // A new, empty subkey: the key that holds it has changed.
        at = target.Subkeys.emplace_hint(at, std::piecewise_construct,
                                         std::forward_as_tuple(entry->first),
                                         std::forward_as_tuple(CFakeRegistry::closed_t{}));
        at->second.Reset();
        Touch(target);
      }
      at->second.__Materialise();
      into.__Adopt(at->second);
      from.__Adopt(entry->second);
      name = entry->first;
    }
    REG_NODE* intoNode = into.__GetNode();
    REG_NODE* fromNode = from.__GetNode();
    if (intoNode == fromNode) continue;
    if (intoNode == nullptr) throw InvalidObject("Import");
    if (fromNode == nullptr) {
      throw regExp(CErrMsg("CFakeRegistry::Import", "invalid argument").OneLine(), 2);
    }
    // A source key that is one of the keys being filled would grow under
    // the merge without end (stores shared through Insert).
    if (std::find(targets.begin(), targets.end(), fromNode) != targets.end()) {
      throw CircularReference("Import", name);
    }
    targets.push_back(intoNode);
    ImportNode(*intoNode, *fromNode, true, overwrite, targets);
    targets.pop_back();
  }
}

}  // namespace

void CFakeRegistry::Import(const CFakeRegistry& other, bool recursive, bool overwrite)
    KL_THROWS(regExp) {
  // A private copy of other first: only one handle lock is taken at a time,
  // and the two nodes are locked as a pair that never waits holding one of
  // them, so neither two merges in opposite directions nor a merge with a
  // key's own ancestor beside a walker can wait for each other.
  CFakeRegistry source(other);
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == source.Node) return;
  if (Node == nullptr) throw InvalidObject("Import");
  if (source.Node == nullptr) {
    throw regExp(CErrMsg("CFakeRegistry::Import", "invalid argument").OneLine(), 2);
  }
  if (source.IsEmpty()) return;
  __Materialise();
  if (recursive) {
    // Refused before anything changes: a merge of other into a key of its own
    // subtree would copy every key it creates once more. The walk goes down
    // other's tree from its top, before this node is locked.
    reg_internal::StoreLockGuard sourceGuard(source.Node->Lock);
    WalkPath path;
    stringEx where;
    if (ContainsNode(*source.Node, Node, path, where)) throw CircularReference("Import", where);
  }
  std::vector<const REG_NODE*> targets(1, Node);
  ImportNode(*Node, *source.Node, recursive, overwrite, targets);
}

}  // namespace Kelu
