// Key paths: reaching, creating and describing the keys below a key, the
// value forms through a path, and hanging another store into the tree.
#include "registry/internal/regbudget.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regnames.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

using reg_internal::InvalidObject;
using reg_internal::KeyPathWalk;
using reg_internal::LockChain;
using reg_internal::Touch;

// out (closed on entry) shares the key at path; see __WalkTo.
bool CFakeRegistry::__FindKey(const stringEx& path, CFakeRegistry& out, bool throwMissing,
                              const char* op) {
  return __WalkTo(path, throwMissing, op, [&out](CFakeRegistry& key) { out.__Adopt(key); });
}

CFakeRegistry CFakeRegistry::ObtainSubkey(const stringEx& path) KL_THROWS(regExp) {
  CFakeRegistry key(closed_t{});
  __FindKey(path, key, true, "ObtainSubkey");
  return key;
}

namespace {

// Walks path down from self holding each key's locks, makes every missing key
// on the way (marking its parent) and runs use(key) on the key reached under
// the walk's locks. So what use writes lands in the key that stands in the
// tree at that moment, never in one that a removal takes out meanwhile.
template <class Use>
void GainWalkLocked(CFakeRegistry& self, const stringEx& path, Use use) {
  LockChain chain;
  chain.Lock(self.__GetHandleLock());
  if (self.__GetNode() == nullptr) throw InvalidObject("GainSubkey");
  KeyPathWalk walk(path);
  if (walk.TooDeep()) throw reg_internal::TooDeep("GainSubkey", "key path too deep");
  stringEx head;
  CFakeRegistry* key = &self;
  if (walk.HasMore()) self.__Materialise();
  while (walk.Next(head)) {
    REG_NODE* node = key->__GetNode();
    chain.Lock(node->Lock);
    REG_NODE::SubkeyMap::iterator it = reg_internal::FindSubkey(*node, head);
    if (it == node->Subkeys.end()) {
      // A load counts each key it makes, once, however many paths name it.
      reg_internal::Charge(reg_internal::kSubkeyCost + static_cast<int64_t>(head.size()));
      reg_internal::BeforeChange(*node);
      it = node->Subkeys
               .emplace(reg_internal::WrittenName(head),
                        CFakeRegistry(CFakeRegistry::closed_t{}))
               .first;
      it->second.Reset();
      Touch(*node);
    }
    key = &it->second;
    chain.Lock(key->__GetHandleLock());
    if (key->__GetNode() == nullptr) {
      reg_internal::BeforeChange(*node);
      key->Reset();
    }
  }
  use(*key);
}

// GainWalkLocked, in which memory that runs out during a load (a text
// import) fails the load.
template <class Use>
void GainWalk(CFakeRegistry& self, const stringEx& path, Use use) {
  try {
    GainWalkLocked(self, path, use);
  } catch (std::bad_alloc&) {
    reg_internal::RethrowOutOfMemory();
  }
}

}  // namespace

void reg_internal::OnGainedKey(CFakeRegistry& self, const stringEx& path,
                               const std::function<void(CFakeRegistry&)>& use) {
  GainWalk(self, path, use);
}

CFakeRegistry CFakeRegistry::GainSubkey(const stringEx& path) KL_THROWS(regExp) {
  CFakeRegistry result(closed_t{});
  GainWalk(*this, path, [&result](CFakeRegistry& key) { result.__Adopt(key); });
  return result;
}

bool CFakeRegistry::IsSubkeyExist(const stringEx& path) {
  return __WalkTo(path, false, "IsSubkeyExist", [](CFakeRegistry&) {});
}

void CFakeRegistry::GetSubkeyInfo(const stringEx& path, REG_KEY_INFO& info) KL_THROWS(regExp) {
  CFakeRegistry key(closed_t{});
  if (!__FindKey(path, key, false, "GetSubkeyInfo")) {
    throw regExp(CErrMsg("CFakeRegistry::GetSubkeyInfo", "specified subkey doesn't exist")
                     .Label("  subkey = ", path)
                     .Text(),
                 13);
  }
  key.GetKeyInfo(info);
}

bool CFakeRegistry::IsSubkeyEqual(const stringEx& path, const CFakeRegistry& other,
                                  bool recursive) {
  if (path.empty()) return IsEqual(other, recursive);
  bool found = false;
  const bool otherOpen = other.IsOpen();
  try {
    CFakeRegistry key(closed_t{});
    found = __FindKey(path, key, false, "IsSubkeyEqual");
    if (found && otherOpen) return key.IsEqual(other, recursive);
  } catch (...) {
    return false;
  }
  return found == otherOpen;
}

bool CFakeRegistry::IsSubkeyValueExist(const stringEx& path, const stringEx& name) KL_NOTHROW {
  try {
    return __HasValueAt(path, name);
  } catch (...) {
    return false;
  }
}

bool CFakeRegistry::__HasValueAt(const stringEx& path, const stringEx& name) {
  if (path.empty()) return IsValueExist(name);
  CFakeRegistry key(closed_t{});
  return __FindKey(path, key, false, "IsSubkeyValueExist") && key.IsValueExist(name);
}

namespace {

// The read with a default at (path, name): the key itself for an empty path
// text, the default for a missing key.
template <class T, class D>
void ReadAt(CFakeRegistry& self, const stringEx& path, const stringEx& name, T& value,
            const D& defaultValue) {
  if (path.empty()) {
    self.ReadValue(name, value, defaultValue);
    return;
  }
  // The value is read under the locks of the walk: no copy of the key's handle.
  if (!self.__WalkTo(path, false, "ReadSubkeyValue",
                     [&](CFakeRegistry& key) { key.ReadValue(name, value, defaultValue); })) {
    value = defaultValue;
  }
}

}  // namespace

void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, bool& value,
                                    const bool& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}
void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, double& value,
                                    const double& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}
void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name,
                                    std::vector<stringEx>& value,
                                    const std::vector<stringEx>& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}
void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, uint64_t& value,
                                    const uint64_t& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}
void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, uint32_t& value,
                                    const uint32_t& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}
void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, byteEx& value,
                                    const byteEx& defaultValue) KL_THROWS(regExp) {
  ReadAt(*this, path, name, value, defaultValue);
}

void CFakeRegistry::ReadSubkeyValue(const stringEx& path, const stringEx& name, stringEx& value,
                                    const stringEx& defaultValue, bool defaultExpandable,
                                    bool expand) KL_THROWS(regExp) {
  if (path.empty()) {
    ReadValue(name, value, defaultValue, defaultExpandable, expand);
    return;
  }
  // The walk's locks are let go before the text is expanded.
  bool expandable = defaultExpandable && expand;
  if (!__WalkTo(path, false, "ReadSubkeyValue", [&](CFakeRegistry& key) {
        expandable = reg_internal::ReadTextUnexpanded(key, name, value, defaultValue,
                                                      defaultExpandable, expand);
      })) {
    value = defaultValue;
  }
  if (expandable) RegExpandString(value);
}

void CFakeRegistry::WriteSubkeyValue(const stringEx& path, const stringEx& name,
                                     const stringEx& text, bool expandable) KL_THROWS(regExp) {
  if (path.empty()) {
    WriteValue(name, text, expandable);
    return;
  }
  GainWalk(*this, path, [&](CFakeRegistry& key) { key.WriteValue(name, text, expandable); });
}

void CFakeRegistry::Insert(const stringEx& path, const CFakeRegistry& other) KL_THROWS(regExp) {
  // other is shared through a private copy taken first: only one store's
  // locks are ever held at a time, so inserting two stores into each other
  // on two threads cannot deadlock. What source holds at the end goes after
  // the locks below are let go.
  CFakeRegistry source(other);
  LockChain chain;
  chain.Lock(HandleLock);
  if (Node == nullptr) throw InvalidObject("Insert");
  KeyPathWalk walk(path);
  if (walk.TooDeep()) throw reg_internal::TooDeep("Insert", "key path too deep");
  stringEx head;
  if (!walk.Next(head)) {
    // This handle itself denotes other's store: its own node goes without
    // a save, as by assignment; a key below it may save itself.
    if (Node != source.Node) {
      __Exchange(source);
      regExp failure(stringEx(), 0);
      if (source.__Drop(failure)) throw failure;
    }
    return;
  }
  __Materialise();
  CFakeRegistry* key = this;
  for (;;) {
    REG_NODE* node = key->Node;
    chain.Lock(node->Lock);
    REG_NODE::SubkeyMap::iterator it = reg_internal::FindSubkey(*node, head);
    const bool created = it == node->Subkeys.end();
    if (created) {
      reg_internal::BeforeChange(*node);
      it = node->Subkeys.emplace(reg_internal::WrittenName(head), CFakeRegistry(closed_t{})).first;
      Touch(*node);
    }
    CFakeRegistry& entry = it->second;
    if (!walk.Next(head)) {
      // The entry is given another node: the key holding it has changed (a
      // save under way has yet to write it). A closed handle, or one still on
      // the empty default store, gives it a new empty node.
      if (!created && (source.RefCount == nullptr || entry.Node != source.Node)) {
        reg_internal::BeforeChange(*node);
        Touch(*node);
      }
      if (source.RefCount == nullptr) source.Reset();
      // The entry's former node ends in source, which lets it go as a removed
      // key's goes, once the tree's locks are let go: saved when that was its
      // last reference and it has a working file and a change (a key below
      // it likewise), a failed save thrown then, the insertion done.
      if (entry.Node != source.Node) entry.__Exchange(source);
      return;
    }
    if (created || entry.Node == nullptr) {
      reg_internal::BeforeChange(*node);
      entry.Reset();
    }
    chain.Lock(entry.HandleLock);
    key = &entry;
  }
}

}  // namespace Kelu
