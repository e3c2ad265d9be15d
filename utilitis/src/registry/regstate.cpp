// The state of a key beyond its single values: comparison, key information,
// value removal, the changed flag, emptiness, working file and quota.
#include <string.h>

#include "registry/internal/regcore.h"
#include "registry/registry.h"

namespace Kelu {

using reg_internal::InvalidObject;
using reg_internal::NodePairLock;
using reg_internal::Spin;
using reg_internal::WalkPath;
using reg_internal::WalkStep;

namespace {

bool SameBytes(const byteEx& a, const byteEx& b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), a.size()) == 0);
}

// Compares the keys of two nodes (both kept alive by the caller, neither
// locked); name is the path below the first key for a report of a circular
// walk on either side. The pair is locked for the values, then once per pair
// of subkey entries, and let go before the comparison goes down into them, as
// a merge does (ImportNode).
bool EqualNodes(REG_NODE* na, REG_NODE* nb, bool recursive, WalkPath& pathA, WalkPath& pathB,
                const stringEx& name) {
  if (na == nb) return true;
  WalkStep stepA(pathA, na, "IsEqual", name);
  WalkStep stepB(pathB, nb, "IsEqual", name);
  reg_internal::SubkeyCursor cursorA;
  reg_internal::SubkeyCursor cursorB;
  bool first = true;
  for (;;) {
    // Each entry's node is held by a private handle for the comparison below.
    CFakeRegistry childA(CFakeRegistry::closed_t{});
    CFakeRegistry childB(CFakeRegistry::closed_t{});
    stringEx childName;
    {
      NodePairLock nodes(na, nb);
      if (first) {
        first = false;
        if (na->Values.size() != nb->Values.size()) return false;
        if (recursive && na->Subkeys.size() != nb->Subkeys.size()) return false;
        for (REG_NODE::ValueMap::const_iterator x = na->Values.begin(), y = nb->Values.begin();
             x != na->Values.end(); ++x, ++y) {
          if (RegNameLess::Compare(x->first, y->first) != 0 || x->second.Type != y->second.Type ||
              !SameBytes(x->second.Data, y->second.Data)) {
            return false;
          }
        }
        if (!recursive) return true;
      }
      const REG_NODE::SubkeyMap::iterator x = cursorA.Next(*na);
      const REG_NODE::SubkeyMap::iterator y = cursorB.Next(*nb);
      const bool endA = x == na->Subkeys.end();
      if (endA || y == nb->Subkeys.end()) return endA && y == nb->Subkeys.end();
      if (RegNameLess::Compare(x->first, y->first) != 0) return false;
      childA.__Adopt(x->second);
      childB.__Adopt(y->second);
      childName = x->first;
    }
    REG_NODE* ka = childA.__GetNode();
    REG_NODE* kb = childB.__GetNode();
    if (ka == nullptr || kb == nullptr) {
      if (ka != kb) return false;
      continue;
    }
    if (!name.empty()) childName = name + RegKeySeparator + childName;
    if (!EqualNodes(ka, kb, true, pathA, pathB, childName)) return false;
  }
}

// Whether key, or with recursive a key below it, holds a change that the tree
// last written whole at savedAt (see REG_NODE::Edit) has yet to write; 0 for
// the tree of key itself.
bool AnyChanged(CFakeRegistry& key, bool recursive, WalkPath& path, const stringEx& name,
                uint64_t savedAt) {
  reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) throw InvalidObject("HasChanged");
  reg_internal::StoreLockGuard nodeGuard(node->Lock);
  if (path.nodes_.empty()) savedAt = node->SavedAt;
  if (node->Changed || node->Edit > savedAt) return true;
  if (!recursive) return false;
  WalkStep step(path, node, "HasChanged", name);
  for (REG_NODE::SubkeyMap::iterator it = node->Subkeys.begin(); it != node->Subkeys.end(); ++it) {
    const stringEx childName = name.empty() ? it->first : name + RegKeySeparator + it->first;
    if (AnyChanged(it->second, true, path, childName, savedAt)) return true;
  }
  return false;
}

void SetChanged(CFakeRegistry& key, bool value, bool recursive, WalkPath& path,
                const stringEx& name) {
  reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) throw InvalidObject("ResetChangeFlag");
  reg_internal::StoreLockGuard nodeGuard(node->Lock);
  // Cleared, the node holds nothing for any tree to write; set, it holds a
  // change for every tree. Either way a save under way leaves it as set here.
  node->Changed = value;
  node->Edit = value ? reg_internal::NextVersion() : 0;
  node->SavedEdit = reg_internal::kEditedDuringSave;
  if (!recursive) return;
  WalkStep step(path, node, "ResetChangeFlag", name);
  for (REG_NODE::SubkeyMap::iterator it = node->Subkeys.begin(); it != node->Subkeys.end(); ++it) {
    const stringEx childName = name.empty() ? it->first : name + RegKeySeparator + it->first;
    SetChanged(it->second, value, true, path, childName);
  }
}

}  // namespace

bool CFakeRegistry::IsEqual(const CFakeRegistry& other, bool recursive) {
  // Both handles are read through private copies, each under its own lock
  // alone, which also keep the nodes alive for the comparison.
  CFakeRegistry self(*this);
  CFakeRegistry peer(other);
  if (self.Node == nullptr || peer.Node == nullptr) return self.Node == peer.Node;
  WalkPath pathA;
  WalkPath pathB;
  return EqualNodes(self.Node, peer.Node, recursive, pathA, pathB, stringEx());
}

void CFakeRegistry::GetKeyInfo(REG_KEY_INFO& info) KL_THROWS(regExp) {
  __WithNode("IsValueExist", [&](REG_NODE& node) {
    info.SubkeyCount = static_cast<uint32_t>(node.Subkeys.size());
    info.ValueCount = static_cast<uint32_t>(node.Values.size());
    info.MaxSubkeyNameLen = 0;
    info.MaxValueNameLen = 0;
    info.MaxValueDataLen = 0;
    info.TimeStamp = node.TimeStamp;
    for (REG_NODE::SubkeyMap::const_iterator it = node.Subkeys.begin(); it != node.Subkeys.end();
         ++it) {
      const uint32_t len = static_cast<uint32_t>(it->first.size());
      if (len > info.MaxSubkeyNameLen) info.MaxSubkeyNameLen = len;
    }
    for (REG_NODE::ValueMap::const_iterator it = node.Values.begin(); it != node.Values.end();
         ++it) {
      const uint32_t nameLen = static_cast<uint32_t>(it->first.size());
      const uint32_t dataLen = static_cast<uint32_t>(it->second.Data.size());
      if (nameLen > info.MaxValueNameLen) info.MaxValueNameLen = nameLen;
      if (dataLen > info.MaxValueDataLen) info.MaxValueDataLen = dataLen;
    }
  });
}

void CFakeRegistry::RemoveValue(const stringEx& name) KL_THROWS(regExp) {
  __WithNode("RemoveValue", [&](REG_NODE& node) {
    const REG_NODE::ValueMap::iterator it = reg_internal::FindValue(node, name);
    if (it == node.Values.end()) return;
    reg_internal::BeforeChange(node);
    node.Values.erase(it);
    reg_internal::NoteErasure(node);
    reg_internal::Touch(node);
  });
}

void CFakeRegistry::ResetChangeFlag(bool value, bool recursive) KL_THROWS(regExp) {
  WalkPath path;
  SetChanged(*this, value, recursive, path, stringEx());
}

bool CFakeRegistry::HasChanged(bool recursive) KL_THROWS(regExp) {
  WalkPath path;
  return AnyChanged(*this, recursive, path, stringEx(), 0);
}

bool CFakeRegistry::IsEmpty() KL_NOTHROW {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) return false;
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  return Node->Values.empty() && Node->Subkeys.empty();
}

stringEx CFakeRegistry::GetWorkingFile() KL_THROWS(regExp) {
  return __WithNode("GetWorkingFile", [&](REG_NODE& node) { return node.WorkingFile; });
}

bool CFakeRegistry::HasWorkingFile() {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) return false;
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  return !Node->WorkingFile.empty();
}

int64_t CFakeRegistry::GetQuota() KL_THROWS(regExp) {
  return __WithNode("GetQuota", [&](REG_NODE& node) { return node.Quota; });
}

}  // namespace Kelu
