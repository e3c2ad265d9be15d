// Changing a store: value writes, emptying a key, the quota and the working
// file, and the tree edits Export and Replace.
#include <cxxabi.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "platform/nocancel.h"
#include "registry/internal/regbudget.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regnames.h"
#include "registry/registry.h"

namespace Kelu {

using reg_internal::InvalidObject;
using reg_internal::OwnedName;
using reg_internal::Spin;
using reg_internal::Touch;
using reg_internal::WalkPath;
using reg_internal::WalkStep;

namespace {

// Empties a subkey map. Each entry's node is taken out before the entry
// goes, so the map stays whole whatever a subkey's save on last release does;
// the first failed save is rethrown once all are released.
void ReleaseSubkeys(REG_NODE::SubkeyMap& subkeys) KL_THROWS(regExp) {
  bool failed = false;
  regExp first(stringEx(), 0);
  std::vector<CFakeRegistry> held;
  held.reserve(subkeys.size());
  for (REG_NODE::SubkeyMap::iterator it = subkeys.begin(); it != subkeys.end(); ++it) {
    held.emplace_back(it->second);
  }
  subkeys.clear();
  for (CFakeRegistry& h : held) {
    regExp failure(stringEx(), 0);
    if (h.__Release(failure) && !failed) {
      first = failure;
      failed = true;
    }
  }
  if (failed) throw first;
}

// Stores value under name in key's node (materialised first); an existing
// value keeps its spelling and takes value's type and data.
void StoreValueLocked(CFakeRegistry& key, const stringEx& name, const REG_VALUE& value) {
  reg_internal::OpLock handleLock(key.__GetHandleLock());
  if (key.__GetNode() == nullptr) throw InvalidObject("WriteRawValue");
  if (key.__GetRefCount() == nullptr) key.__Materialise();
  REG_NODE* node = key.__GetNode();
  reg_internal::OpLock nodeLock(node->Lock);
  reg_internal::BeforeChange(*node);
  // One descent: the entry at or after name, and the place of a new one.
  REG_NODE::ValueMap& values = node->Values;
  REG_NODE::ValueMap::iterator it = values.lower_bound(name);
  if (it == values.end() || RegNameLess::Compare(name, it->first) != 0) {
    values.emplace_hint(it, reg_internal::WrittenName(name), value);
  } else {
    it->second = value;
  }
  Touch(*node);
}

// StoreValueLocked, in which memory that runs out during a load (a text
// import) fails the load.
void StoreValue(CFakeRegistry& key, const stringEx& name, const REG_VALUE& value) {
  try {
    StoreValueLocked(key, name, value);
  } catch (std::bad_alloc&) {
    reg_internal::RethrowOutOfMemory();
  }
}

}  // namespace

void CFakeRegistry::WriteRawValue(const stringEx& name, const byteEx& data, RegValueType type)
    KL_THROWS(regExp) {
  // The caller's buffer is shared; a view of the caller's memory is copied.
  REG_VALUE value;
  value.Type = type;
  value.SetData(data);
  StoreValue(*this, name, value);
}

void CFakeRegistry::WriteRawValue(const stringEx& name, const void* data, uint64_t size,
                                  RegValueType type) KL_THROWS(regExp) {
  REG_VALUE value;
  value.Type = type;
  value.SetBytes(data, static_cast<size_t>(size));
  StoreValue(*this, name, value);
}

void CFakeRegistry::WriteValue(const stringEx& name, bool value) KL_THROWS(regExp) {
  const unsigned char byte = value ? 1 : 0;
  WriteRawValue(name, &byte, 1, T_BOOL);
}
void CFakeRegistry::WriteValue(const stringEx& name, double value) KL_THROWS(regExp) {
  const reg_internal::NumberData<double> data(value);
  WriteRawValue(name, data.bytes, sizeof data.bytes, T_FLOAT8);
}
void CFakeRegistry::WriteValue(const stringEx& name, uint64_t value) KL_THROWS(regExp) {
  const reg_internal::NumberData<uint64_t> data(value);
  WriteRawValue(name, data.bytes, sizeof data.bytes, T_QWORD);
}
void CFakeRegistry::WriteValue(const stringEx& name, uint32_t value) KL_THROWS(regExp) {
  const reg_internal::NumberData<uint32_t> data(value);
  WriteRawValue(name, data.bytes, sizeof data.bytes, T_DWORD);
}
void CFakeRegistry::WriteValue(const stringEx& name, const std::vector<stringEx>& items)
    KL_THROWS(regExp) {
  byteEx raw;
  try {
    raw = RegMakeStringSet(items);
  } catch (std::bad_alloc&) {
    reg_internal::RethrowOutOfMemory();
  }
  WriteRawValue(name, raw, T_STRING_SET);
}
void CFakeRegistry::WriteValue(const stringEx& name, const byteEx& data) KL_THROWS(regExp) {
  WriteRawValue(name, data, T_BLOB);
}
void CFakeRegistry::WriteValue(const stringEx& name, const stringEx& text, bool expandable)
    KL_THROWS(regExp) {
  WriteRawValue(name, text.as_bytes(), expandable ? T_EXP_STR : T_STRING);
}

void CFakeRegistry::Clear() KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Clear");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  if (Node->Values.empty() && Node->Subkeys.empty()) return;
  reg_internal::BeforeChange(*Node);
  Node->Values.clear();
  reg_internal::NoteErasure(*Node);
  Touch(*Node);
  ReleaseSubkeys(Node->Subkeys);
}

void CFakeRegistry::ClearSubkeys() KL_THROWS(regExp) {
  // A request held off by an earlier release (a save, a check of the binding
  // process) acts here, before this operation changes anything.
  TakeUpCancellation();
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("ClearSubkeys");
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  if (Node->Subkeys.empty()) return;
  reg_internal::BeforeChange(*Node);
  reg_internal::NoteErasure(*Node);
  Touch(*Node);
  ReleaseSubkeys(Node->Subkeys);
}

void CFakeRegistry::SetQuota(const int64_t& quota) KL_THROWS(regExp) {
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("SetQuota");
  __Materialise();
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  if (quota >= 0) Node->Quota = quota;
}

KL_CATCHES_FORCED_UNWIND void CFakeRegistry::SetWorkingFile(const stringEx& path)
    KL_THROWS(regExp) {
  // A request held off by an earlier release (a save, a check of the binding
  // process) acts here, before this operation changes anything.
  TakeUpCancellation();
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("SetWorkingFile");
  __Materialise();
  stringEx full = OwnedName(path);
  try {
    stringEx converted = full;
    CDir::ConvToFullPath(converted);
    full = converted;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Kept as given (an empty path unbinds the node).
  }
  // The file at the name as it stands (links followed, as a save follows
  // them): what a descendant's release may replace.
  struct stat status;
  REG_FILE_SEEN seen = reg_internal::FileSeenOf(nullptr);
  if (!full.empty() && memchr(full.data(), '\0', full.size()) == nullptr) {
    int err = 0;
    while ((err = GetDirPosixCalls().stat(full.c_str(), &status) == 0 ? 0 : errno) == EINTR) {
    }
    if (err == 0) {
      seen = reg_internal::FileSeenOf(&status);
    } else if (err == ENOENT) {
      seen = reg_internal::NoFileSeen();
    }
  }
  reg_internal::StoreLockGuard nodeGuard(Node->Lock);
  reg_internal::BindWorkingFile(*Node, full, seen);
  // A save under way that wrote the node already must not unbind it.
  Node->SavedEdit = reg_internal::kEditedDuringSave;
}

namespace {

// A detached copy of key's node; its subkeys copied the same way when
// recursive. name is the key's path for a circular-reference report.
CFakeRegistry ExportKey(CFakeRegistry& key, bool recursive, WalkPath& path, const stringEx& name) {
  reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) throw InvalidObject("Export");
  reg_internal::StoreLockGuard nodeGuard(node->Lock);
  WalkStep step(path, node, "Export", name);
  CFakeRegistry copy(CFakeRegistry::closed_t{});
  copy.Reset();
  REG_NODE* target = copy.__GetNode();
  reg_internal::MarkChanged(*target);
  target->Values = node->Values;
  target->TimeStamp = node->TimeStamp;
  target->Quota = node->Quota;
  if (recursive) {
    for (REG_NODE::SubkeyMap::iterator it = node->Subkeys.begin(); it != node->Subkeys.end();
         ++it) {
      const stringEx childName = name.empty() ? it->first : name + RegKeySeparator + it->first;
      target->Subkeys.emplace(it->first, ExportKey(it->second, true, path, childName));
    }
  }
  return copy;
}

}  // namespace

CFakeRegistry CFakeRegistry::Export(bool recursive) KL_THROWS(regExp) {
  WalkPath path;
  return ExportKey(*this, recursive, path, stringEx());
}

void CFakeRegistry::Replace(const CFakeRegistry& other, bool withSubkeys) KL_THROWS(regExp) {
  // other is read through a private copy, so at most this handle's lock is
  // held among the two handles; the two nodes are then locked as a pair
  // (an ancestor first, else in address order).
  // A request held off by an earlier release (a save, a check of the binding
  // process) acts here, before this operation changes anything.
  TakeUpCancellation();
  CFakeRegistry source(other);
  reg_internal::StoreLockGuard handleGuard(HandleLock);
  if (Node == nullptr) throw InvalidObject("Replace");
  if (Node == source.Node) return;
  if (source.Node == nullptr) {
    throw regExp(CErrMsg("CFakeRegistry::Replace", "invalid argument").OneLine(), 2);
  }
  __Materialise();
  // Before the pair is locked: keeping the image takes the locks below.
  reg_internal::BeforeChangeUnlocked(*Node);
  reg_internal::NodePairLock nodes(Node, source.Node);
  Node->Values = source.Node->Values;
  reg_internal::NoteErasure(*Node);
  Node->Quota = source.Node->Quota;
  Touch(*Node);
  if (withSubkeys) {
    REG_NODE::SubkeyMap copied(source.Node->Subkeys);
    Node->Subkeys.swap(copied);
    ReleaseSubkeys(copied);
  }
}

}  // namespace Kelu
