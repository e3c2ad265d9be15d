// What the store's text forms share: the walk of a key's subtree for an
// export, the type keywords, the texts of values and their reading back, and
// the translation of failures into the forms' own.
#ifndef KELU_REGISTRY_INTERNAL_REGTEXT_H_
#define KELU_REGISTRY_INTERNAL_REGTEXT_H_

#include <stddef.h>

#include <new>
#include <unordered_set>
#include <vector>

#include "registry/internal/regbudget.h"
#include "registry/internal/regcore.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_text {

// The keyword of a type that the text forms carry; nullptr for T_NONE and
// any type outside 1 to 8 (such values are not written).
const char* TypeKeyword(int32_t type) KL_NOTHROW;
// The keyword of a value the forms write: that of its type, when its bytes
// fit the type as the typed reads take them (a DWORD of at least 4 bytes, a
// complete string set, ...). nullptr for a value whose bytes do not (the
// reads refuse it as a value of its type) and for a type without keyword:
// such a value is passed over, and the rest of the key is written.
const char* WrittenKeyword(const REG_VALUE& value) KL_NOTHROW;
// The most bytes the text of value takes in a row whose nested texts (of
// string sets) grow each byte of an item to at most growth bytes.
size_t TextBound(const REG_VALUE& value, size_t growth) KL_NOTHROW;
// The type of a keyword, compared exactly in the forms' order (STRING,
// STRING_EXP, BLOB, DWORD, QWORD, FLOAT, BOOL, STRING_SET); T_NONE when it
// names none.
RegValueType KeywordType(const stringEx& keyword) KL_NOTHROW;

// keyword with its ASCII letters in upper case, as in the C locale: a keyword
// read from a text means the same under every locale (in a Turkish one, "i"
// does not go up to "I").
void UpperKeyword(stringEx& keyword);

// Appends the text of a BLOB, DWORD, QWORD, FLOAT or BOOL value read from key:
// upper-case hex pairs separated by one space, unsigned decimal, "%g" as the
// C locale writes it (whatever the process's locale), "yes"/"no". Mistyped
// or short data throws the typed read's regExp 11.
void AppendScalarText(CFakeRegistry& key, const stringEx& name, RegValueType type, stringEx& out);

// The readers of scalar texts: DWORD keeps the low 32 bits of the number
// (radix from its prefix), QWORD the 64-bit number, FLOAT the decimal value
// with a '.' before its fraction. None depends on the locale.
uint32_t DwordOfText(const stringEx& text) KL_NOTHROW;
uint64_t QwordOfText(const stringEx& text) KL_NOTHROW;
double FloatOfText(const stringEx& text) KL_NOTHROW;

// Stores a BLOB, DWORD, QWORD, FLOAT or BOOL value at (path, name) below key
// (key itself for an empty path, keys created as needed). The number types
// read data with the readers above, BLOB with byteEx::from_hex and " "; BOOL
// is the flag given.
void StoreScalar(CFakeRegistry& key, const stringEx& path, const stringEx& name, RegValueType type,
                 const stringEx& data, bool flag);
// Stores a string set at (path, name) as above.
void StoreStringSet(CFakeRegistry& key, const stringEx& path, const stringEx& name,
                    const std::vector<stringEx>& items);
// The size of the raw form of items (RegMakeStringSet).
int64_t StringSetSize(const std::vector<stringEx>& items) KL_NOTHROW;

// The deepest key an import creates, in key-path components below the key
// imported into: no deeper store could be saved as an image, and a store's
// teardown goes down one call per level. Imports skip what lies deeper.
constexpr size_t REG_MAX_IMPORT_DEPTH = REG_MAX_IMAGE_DEPTH;
// True when path has more than REG_MAX_IMPORT_DEPTH components.
bool PathTooDeep(const stringEx& path) KL_NOTHROW;

// Runs write(target) with the key at path below key, created as needed: key
// itself for an empty path. (Not a copy of it: a copy of a handle that was
// never changed would get a node of its own on its first write, and take the
// value away with it.) A key below runs it under the locks of the walk that
// reaches it, so a removal of the key while it is still empty cannot take
// the write away with it.
template <class Write>
void OnTargetKey(CFakeRegistry& key, const stringEx& path, Write write) {
  if (path.empty()) return write(key);
  reg_internal::OnGainedKey(key, path, write);
}

// Runs body. A regExp of the codes the forms report as they are passes
// unchanged: 1 (a handle without node), 2 (a tree too deep), 4 (an import
// past its load limit, or out of memory), 21 (a tree that contains itself)
// and code itself; any other library failure, a regExp of another code too,
// and memory that runs out, becomes a regExp with code and the text
// "<where> - <what>\n@ <its message>" (within an import, memory that runs
// out while that text is made fails the import with regExp 4).
template <class Body>
void Translated(const char* where, const char* what, int32_t code, Body body) {
  try {
    body();
  } catch (regExp& e) {
    if (e.code == 1 || e.code == 2 || e.code == 4 || e.code == 21 || e.code == code) throw;
    reg_internal::ThrowBuilt([&] { return regExp(CErrMsg(where, what).Inner(e).Text(), code); });
  } catch (klExp& e) {
    reg_internal::ThrowBuilt([&] { return regExp(CErrMsg(where, what).Inner(e).Text(), code); });
  } catch (std::bad_alloc&) {
    reg_internal::ThrowBuilt([&] {
      return regExp(CErrMsg(where, what).Inner(stringEx("not enough memory")).Text(), code);
    });
  }
}

// How an import tells its failures: "<where> - <what>\n@ ..." (code 18), and
// outOfMemory, "<where> - not enough memory for the import" (code 4), built
// at start-up so that it is there whole before any import needs it.
struct ImportFailures {
  const char* where;
  const char* what;
  const stringEx& outOfMemory;
};
extern const ImportFailures kImportCsv;
extern const ImportFailures kImportJson;
extern const ImportFailures kImportXml;
extern const ImportFailures kImportIni;

// Runs an import's body as Translated does (code 18), as one load: what it
// builds counts against RegLoadLimit (reg_internal::Charge), and a store past
// the limit, or memory that runs out, fails with regExp 4.
template <class Body>
void TranslatedImport(const ImportFailures& failures, Body body) {
  reg_internal::LoadBudget budget(failures.where, nullptr, failures.outOfMemory);
  Translated(failures.where, failures.what, 18, [&] {
    try {
      body();
    } catch (std::bad_alloc&) {
      reg_internal::ThrowLoadMemory();
    }
  });
}

// Holds the import's key: its handle lock, then its node's lock, for the
// whole operation. A handle without node throws regExp 1 with op.
class ImportLock {
 public:
  ImportLock(CFakeRegistry& key, const char* op);
  ~ImportLock();
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;

 private:
  CFastLock* handle_;
  CFastLock* node_;
};

// The pre-order walk of an export. Each key on the current path stays locked
// (its handle's lock, then its node's) from the moment it is entered until
// its subtree is done, so no other thread changes it meanwhile; the locks
// are left innermost first, also when the walk is left by an exception.
// Subkeys with an empty name (and entries without node) are not walked. A
// subkey whose node is already on the current path is a loop: loop(name,
// childPath, isStart) is called and must throw.
class TreeWalk {
 public:
  // Enters root; a handle without node throws regExp 1 with op. A subkey
  // entry whose handle has no node is passed over.
  TreeWalk(CFakeRegistry& root, const char* op);
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // visit(key, node, path) for root (path empty) and, when recursive, every
  // key below it in pre-order, each level in name order. join(childPath,
  // parentPath, name) makes a child's path from its parent's (after one
  // trailing backslash of it was dropped).
  template <class Visit, class Join, class Loop>
  void Run(bool recursive, Visit visit, Join join, Loop loop);
  // Runs the same walk over the tree once before Run, with the root still
  // entered, so that a loop, a tree too deep or a limit that visit checks
  // fails the export before it has written anything.
  template <class Visit, class Join, class Loop>
  void Check(bool recursive, Visit visit, Join join, Loop loop) {
    TreeWalk first(*frames_.front().key, op_);
    first.Run(recursive, visit, join, loop);
  }

 private:
  struct Frame {
    CFakeRegistry* key;
    REG_NODE* node;
    REG_NODE::SubkeyMap::iterator next;
    stringEx path;
  };
  // Locks key and pushes its frame. False, holding nothing, for a handle
  // without node, and for one whose node is already on the current path
  // (looped then names that node). A key more than REG_MAX_PATH_DEPTH levels
  // below the root throws regExp 2.
  bool Enter(CFakeRegistry* key, const stringEx& path, const REG_NODE*& looped);
  void Leave() KL_NOTHROW;

  std::vector<Frame> frames_;
  std::unordered_set<const REG_NODE*> onPath_;
  const char* op_;
};

// out becomes an owned copy of text (a view too): names and texts go between
// the store and its text forms byte for byte, whatever the locale.
inline void CopyText(stringEx& out, const stringEx& text) { out.assign(text.data(), text.size()); }

// path without one trailing backslash.
inline stringEx DropTrailingSeparator(const stringEx& path) KL_NOTHROW {
  if (!path.empty() && path[path.size() - 1] == '\\') return path.substr_view(0, path.size() - 1);
  return path;
}

template <class Visit, class Join, class Loop>
void TreeWalk::Run(bool recursive, Visit visit, Join join, Loop loop) {
  {
    Frame& root = frames_.back();
    visit(*root.key, *root.node, root.path);
    if (!recursive) return;
  }
  stringEx childPath;
  while (frames_.size() > 0) {
    Frame& top = frames_.back();
    REG_NODE::SubkeyMap::iterator it = top.next;
    while (it != top.node->Subkeys.end() && it->first.empty()) ++it;
    if (it == top.node->Subkeys.end()) {
      if (frames_.size() == 1) return;  // the root stays entered until the walk goes
      Leave();
      continue;
    }
    top.next = it;
    ++top.next;
    const stringEx parent = DropTrailingSeparator(top.path);
    childPath.clear();
    join(childPath, parent, it->first);
    const REG_NODE* looped = nullptr;
    if (!Enter(&it->second, childPath, looped)) {
      if (looped != nullptr) loop(it->first, childPath, looped == frames_.front().node);
      continue;  // without node, or a loop the caller let pass: not walked
    }
    Frame& entered = frames_.back();
    visit(*entered.key, *entered.node, entered.path);
  }
}

}  // namespace reg_text
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGTEXT_H_
