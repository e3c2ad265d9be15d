// What the store's units share: the failures every operation throws, the lock
// frame, the walk of a key path without copying its components, and the guard
// that keeps a recursive walk from entering a node already on its path.
#ifndef KELU_REGISTRY_INTERNAL_REGCORE_H_
#define KELU_REGISTRY_INTERNAL_REGCORE_H_

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>

#include <exception>
#include <functional>
#include <iterator>
#include <vector>

#include "data/byteorder.h"
#include "platform/forkrules.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

inline int Spin() KL_NOTHROW { return static_cast<int>(RegSpinCount); }

// The stores' fork gate. A thread that holds a lock of any store (a handle's
// or a node's) is inside from its first such lock to its last release; a fork
// waits until no other thread is inside, and a thread that would take its
// first store lock while a fork waits waits for that fork to pass. So a fork
// waits for the holders of the moment, once each, and its child finds every
// store's locks free (registry.cpp). Every take and release of a store's
// lock goes through LockFor, TryLockFor and UnlockFor. A thread waits for
// DEFAULT's handle lock as its first outside the gate, and comes in once it
// holds it, or lets it go again (having changed nothing) when a fork has
// closed the gate meanwhile; a fork that found it held by such a thread
// leaves it to the child's reset. A thread inside that holds at most one
// store lock and waits for another whose holder is outside the gate (below)
// is counted out by a fork that waits, and comes back in through the gate
// once it holds it.
//
// Steps the calling thread out of the gate for a scope (when it is in and
// leave is true), for the work on a file that changes nothing in the store
// and may take as long as its file system likes: a fork does not wait for
// it (nor for those counted out while they wait for its locks), and the
// child finds the locks it holds held (DEFAULT's own reset). In() comes back
// for work on the store itself (which may reach other keys' locks) and Out()
// steps out again. Coming back waits for a fork under way.
class GateStepOut {
 public:
  explicit GateStepOut(bool leave) KL_NOTHROW;
  ~GateStepOut() { In(); }
  void In() KL_NOTHROW;
  void Out() KL_NOTHROW;
  GateStepOut(const GateStepOut&) = delete;
  GateStepOut& operator=(const GateStepOut&) = delete;

 private:
  bool leave_;
  bool out_;
};

// A store's lock taken and released through the gate: LockFor waits as long
// as needed, TryLockFor as CFastLock::TryLock (false: not taken). A first
// lock comes into the gate unless the process runs on one thread (no fork
// can be under way, and an operation starts none) and always is false.
[[gnu::noinline]] void LockFor(CFastLock& lock, bool always = false);
[[gnu::noinline]] void UnlockFor(CFastLock& lock);
bool TryLockFor(CFastLock& lock, uint32_t ms, bool always = false);

// True when lock is held by a thread this process does not have: another
// holds it while the process runs on one thread (a forked child, say). Such
// a lock is never let go; a release of a store in this process touches none.
bool HeldByGoneThread(const CFastLock& lock) KL_NOTHROW;

// Holds a store's lock for a scope, through the gate.
class StoreLockGuard {
 public:
  explicit StoreLockGuard(CFastLock& lock) : lock_(&lock) { LockFor(lock); }
  // A failure of the release is dropped while another exception propagates
  // and passes out otherwise.
  ~StoreLockGuard() KL_THROWS(syncExp) {
    try {
      UnlockFor(*lock_);
    } catch (syncExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }
  StoreLockGuard(const StoreLockGuard&) = delete;
  StoreLockGuard& operator=(const StoreLockGuard&) = delete;

 private:
  CFastLock* lock_;
};

// Takes a handle's or a node's lock for one operation; false when it was
// passed without being taken. While the process runs on one thread, a lock
// that is free or already this thread's is not written at all: no other
// thread exists to see it before the operation ends, and the operations that
// lock this way neither start a thread nor run a caller's code meanwhile.
inline bool TakeLock(CFastLock& lock) {
  if (ProcessIsSingleThreaded() &&
      (lock.GetCount() == -1 || lock.GetOwner() == CurrentThreadHandle())) {
    return false;
  }
  LockFor(lock);
  return true;
}

// Holds a lock taken by TakeLock for a scope.
class OpLock {
 public:
  explicit OpLock(CFastLock& lock) : lock_(TakeLock(lock) ? &lock : nullptr) {}
  ~OpLock() {
    if (lock_ != nullptr) UnlockFor(*lock_);
  }
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;

 private:
  CFastLock* lock_;
};

// regExp 1 "CFakeRegistry::<op> - invalid object".
regExp InvalidObject(const char* op);
// regExp 19 for a component missing on a key path: head as spelled in the
// path, path as the level of that component was given it.
regExp MissingSubkey(const stringEx& head, const stringEx& path);
// regExp 21 "CFakeRegistry::<op> - circular reference" naming the key reached twice.
regExp CircularReference(const char* op, const stringEx& name);
// regExp 2 for a key path of more than REG_MAX_PATH_DEPTH components (what
// "key path too deep"), or a walk that would go deeper ("key tree too deep").
regExp TooDeep(const char* op, const char* what);

// A name as the map should keep it: owned storage, never a view of the
// caller's text.
inline stringEx OwnedName(const stringEx& name) {
  stringEx owned(name);
  owned.make_owned();
  return owned;
}

// The text read with a default, its expansion left out: out takes the value's
// text (or defaultValue when key has no such value). True when the text is
// still to be expanded: the caller runs RegExpandString on it after letting go
// of the store's locks, since the expansion may read other stores.
bool ReadTextUnexpanded(CFakeRegistry& key, const stringEx& name, stringEx& out,
                        const stringEx& defaultValue, bool defaultExpandable, bool expand);

// Runs use(key) on the key at path below self (made as needed, as GainSubkey
// makes it) while the walk that reaches it still holds every key's locks on
// the way: what use writes lands in the key that stands in the tree, never in
// one a removal took out after it was made.
void OnGainedKey(CFakeRegistry& self, const stringEx& path,
                 const std::function<void(CFakeRegistry&)>& use);

// Copies and compares of the short names the enumeration hands out, inline:
// below 32 bytes, in pieces of 16, 8, 4, 2 and 1 bytes as the bits of the
// length say. A comparison right after a copy of the same bytes (a read by
// the name just handed out) then reads each piece as one write left it, which
// the processor hands over from its store buffer without waiting.
struct Bytes16 {
  char b[16];
  bool operator==(const Bytes16& other) const KL_NOTHROW { return memcmp(b, other.b, 16) == 0; }
};
template <class Piece>
inline void CopyPiece(char*& dst, const char*& src) KL_NOTHROW {
  Piece piece;
  memcpy(&piece, src, sizeof(Piece));
  memcpy(dst, &piece, sizeof(Piece));
  dst += sizeof(Piece);
  src += sizeof(Piece);
}
template <class Piece>
inline bool SamePiece(const char*& a, const char*& b) KL_NOTHROW {
  Piece pa;
  Piece pb;
  memcpy(&pa, a, sizeof(Piece));
  memcpy(&pb, b, sizeof(Piece));
  a += sizeof(Piece);
  b += sizeof(Piece);
  return pa == pb;
}
inline void CopyBytes(char* dst, const char* src, size_t n) KL_NOTHROW {
  if (n >= 32) {
    memcpy(dst, src, n);
    return;
  }
  if (n & 16) CopyPiece<Bytes16>(dst, src);
  if (n & 8) CopyPiece<uint64_t>(dst, src);
  if (n & 4) CopyPiece<uint32_t>(dst, src);
  if (n & 2) CopyPiece<uint16_t>(dst, src);
  if (n & 1) *dst = *src;
}
inline bool EqualBytes(const char* a, const char* b, size_t n) KL_NOTHROW {
  if (n >= 32) return memcmp(a, b, n) == 0;
  if ((n & 16) && !SamePiece<Bytes16>(a, b)) return false;
  if ((n & 8) && !SamePiece<uint64_t>(a, b)) return false;
  if ((n & 4) && !SamePiece<uint32_t>(a, b)) return false;
  if ((n & 2) && !SamePiece<uint16_t>(a, b)) return false;
  return (n & 1) == 0 || *a == *b;
}

// The value and subkey entries this thread's enumerations handed out last,
// with their node and its Erasures stamp then: a lookup of the very name
// handed out finds its entry without a search while the node lost no entry
// since. A stamp is never given twice, so a node made later at the same
// address never matches. (Constant-initialised: no set-up on a thread's
// first use.)
template <class It>
union HintSlot {
  constexpr HintSlot() KL_NOTHROW : none() {}
  char none;
  It it;
};
struct HandedOut {
  constexpr HandedOut() KL_NOTHROW : node(nullptr),
                                     erasures(0),
                                     value(),
                                     subkey(),
                                     hasValue(false),
                                     hasSubkey(false) {}
  const REG_NODE* node;
  uint64_t erasures;
  HintSlot<REG_NODE::ValueMap::iterator> value;
  HintSlot<REG_NODE::SubkeyMap::iterator> subkey;
  bool hasValue;
  bool hasSubkey;
};
extern thread_local HandedOut t_handedOut;

// Remembers an entry of node an enumeration hands out. Requires: the node's
// lock is held.
inline HandedOut& HandedFrom(const REG_NODE& node) KL_NOTHROW {
  HandedOut& handed = t_handedOut;
  if (handed.node != &node || handed.erasures != node.Erasures) {
    handed.node = &node;
    handed.erasures = node.Erasures;
    handed.hasValue = false;
    handed.hasSubkey = false;
  }
  return handed;
}
inline void Handed(const REG_NODE& node, REG_NODE::ValueMap::iterator it) KL_NOTHROW {
  HandedOut& handed = HandedFrom(node);
  handed.value.it = it;
  handed.hasValue = true;
}
inline void Handed(const REG_NODE& node, REG_NODE::SubkeyMap::iterator it) KL_NOTHROW {
  HandedOut& handed = HandedFrom(node);
  handed.subkey.it = it;
  handed.hasSubkey = true;
}

// The entry of name in map, end() when there is none; a name this thread's
// enumeration just handed out (the same bytes) is found without a search.
// Requires: the node's lock is held.
template <class Map>
[[gnu::noinline]] typename Map::iterator FindInMap(Map& map, const stringEx& name) KL_NOTHROW {
  return map.find(name);
}
template <class Map>
[[gnu::always_inline]] inline typename Map::iterator FindHinted(Map& map,
                                                               typename Map::iterator hint,
                                                               bool hintValid,
                                                               const stringEx& name) KL_NOTHROW {
  if (hintValid) {
    const stringEx& last = hint->first;
    const size_t n = name.size();
    if (last.size() == n && EqualBytes(last.data(), name.data(), n)) return hint;
  }
  return FindInMap(map, name);
}
inline bool HandedFromNow(const HandedOut& handed, const REG_NODE& node) KL_NOTHROW {
  return handed.node == &node && handed.erasures == node.Erasures;
}
inline REG_NODE::ValueMap::iterator FindValue(REG_NODE& node, const stringEx& name) KL_NOTHROW {
  const HandedOut& handed = t_handedOut;
  const bool valid = handed.hasValue && HandedFromNow(handed, node);
  return FindHinted(node.Values, valid ? handed.value.it : REG_NODE::ValueMap::iterator(), valid,
                    name);
}
inline REG_NODE::SubkeyMap::iterator FindSubkey(REG_NODE& node, const stringEx& name) KL_NOTHROW {
  const HandedOut& handed = t_handedOut;
  const bool valid = handed.hasSubkey && HandedFromNow(handed, node);
  return FindHinted(node.Subkeys, valid ? handed.subkey.it : REG_NODE::SubkeyMap::iterator(),
                    valid, name);
}

// A number no earlier call gave, in any thread.
uint64_t NewStamp() KL_NOTHROW;
// The store's change clock: NextVersion gives a number above every one it
// gave before, in any thread, and above what CurrentVersion read before it.
uint64_t NextVersion() KL_NOTHROW;
uint64_t CurrentVersion() KL_NOTHROW;
// This process, as no other process that shares its memory image (a forked
// child, its children, and so on) is.
uint64_t ThisProcess() KL_NOTHROW;
// Notes this process in its line (registry/internal/regprocess.cpp), so that
// its descendants can tell whether it ended. Made before a node is bound in
// it, and before it forks once a process of its line bound one.
void NoteThisProcess() KL_NOTHROW;
// Whether this process may save a node bound in boundIn, one of its
// forebears: that one, and every process of the line forked between it and
// this one, has ended (a process whose end cannot be told counts as living).
bool BinderAndHeirsEnded(uint64_t boundIn) KL_NOTHROW;
// A file as status describes it; Known false when status is null.
REG_FILE_SEEN FileSeenOf(const struct stat* status) KL_NOTHROW;
// No file at a name.
inline REG_FILE_SEEN NoFileSeen() KL_NOTHROW {
  REG_FILE_SEEN seen = REG_FILE_SEEN();
  seen.Known = true;
  return seen;
}
// Whether two looks saw the same file as it was (both known).
inline bool SameFileSeen(const REG_FILE_SEEN& a, const REG_FILE_SEEN& b) KL_NOTHROW {
  return a.Known && b.Known && a.Present == b.Present &&
         (!a.Present || (a.Dev == b.Dev && a.Ino == b.Ino && a.Size == b.Size &&
                         a.ModifiedNs == b.ModifiedNs));
}
// Whether a forebear of this process bound a store to a file before the
// fork that made this one (its line holds that forebear's record).
bool ForebearBoundAStore() KL_NOTHROW;
// Keeps in node the image its subtree had when this process's copy of it
// began (nothing kept where no forebear bound a store, or where the image
// cannot be had), and notes the node as changed in this process.
// Requires: the node's lock is held, and no other node's but its ancestors'.
void KeepBeganImage(REG_NODE& node);
// Before a change of node in this process: the first one in a forked child
// keeps the image the key began from there. Requires: as KeepBeganImage.
inline void BeforeChange(REG_NODE& node) {
  if (node.BeganIn != ForksDownTheLine()) KeepBeganImage(node);
}
// BeforeChange for a caller that holds no lock of node yet (and none of
// another node that it would then hold beside node's).
void BeforeChangeUnlocked(REG_NODE& node);
// The image key's tree had when this process's copy of it began into image:
// keys unchanged since as they stand, the others as they were kept. False
// when that is not known (a key was changed or made that kept none).
bool BeganImageOf(CFakeRegistry& key, byteEx& image);
// Notes that the calling thread binds a store to a file: its exit() is told
// to the other threads from the destruction of its thread-local objects on
// (those made before this call), and, from the process's first such note on,
// an exit handler tells when exit() began on any thread.
void WatchExit() KL_NOTHROW;
// Whether the save on release now under way on this thread can reach no
// caller that could catch its failure: DEFAULT's release at exit, the
// release of a handle of static storage (only exit() or the unloading of its
// module destroys one), any release this thread runs inside exit(), and any
// release on another thread once that exit() was seen (WatchExit).
bool ReleaseUncaught() KL_NOTHROW;
// Binds node to its working file file (empty: to none) in this process, seen
// as the file at that name now: this process's release of the node writes it
// there. Requires: the node's lock is held.
inline void BindWorkingFile(REG_NODE& node, const stringEx& file, const REG_FILE_SEEN& seen)
    KL_NOTHROW {
  NoteThisProcess();
  if (!file.empty()) WatchExit();
  node.WorkingFile = file;
  node.BoundIn = ThisProcess();
  node.FileSeen = seen;
}
// Notes an erasure from either map of node: positions and hints taken before
// no longer hold. Requires: the node's lock is held.
inline void NoteErasure(REG_NODE& node) KL_NOTHROW { node.Erasures = NewStamp(); }
// REG_NODE::SavedEdit of a node that a save under way must not mark saved.
constexpr uint64_t kEditedDuringSave = UINT64_MAX;
// Marks node changed now: every tree that holds it has it to write (see
// REG_NODE::Edit). Requires: the node's lock is held.
inline void MarkChanged(REG_NODE& node) KL_NOTHROW {
  node.Changed = true;
  node.Edit = NextVersion();
}
// Marks node changed and stamps it now. Requires: the node's lock is held.
inline void Touch(REG_NODE& node) KL_NOTHROW {
  MarkChanged(node);
  node.TimeStamp = CTime::Now();
}

// The little-endian 32-bit numbers of the raw list form.
inline uint32_t GetU32(const unsigned char* p) KL_NOTHROW { return LoadLittleEndian<uint32_t>(p); }
inline void PutU32(byteEx& out, uint32_t v) {
  unsigned char bytes[4];
  StoreLittleEndian(bytes, v);
  out.append(bytes, 4);
}

// The data of a T_DWORD, T_QWORD or T_FLOAT8 value: the number's bytes,
// least significant first, whatever the host.
template <class V>
struct NumberData {
  explicit NumberData(V value) KL_NOTHROW { StoreLittleEndian(bytes, value); }
  unsigned char bytes[sizeof(V)];
};

// Walks a raw list form; calls take(data, length) per whole item. False when
// the count or a length runs past the end of raw.
template <class Take>
bool WalkStringSet(const byteEx& raw, Take take) {
  const size_t n = raw.size();
  if (n == 0) return true;
  if (n < 4) return false;
  const unsigned char* p = raw.data();
  const uint32_t count = GetU32(p);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (n - pos < 4) return false;
    const uint32_t len = GetU32(p + pos);
    pos += 4;
    if (n - pos < len) return false;
    take(reinterpret_cast<const char*>(p + pos), static_cast<size_t>(len));
    pos += len;
  }
  return pos == n;
}

// Walks the components of a key path one by one as views into it, as
// RegSplitKeyPath splits them: empty components are skipped and trailing
// separators cut off. Remainder() is the text that RegSplitKeyPath would hand
// to the next level as its path (the whole path before the first component).
class KeyPathWalk {
 public:
  explicit KeyPathWalk(const stringEx& path) KL_NOTHROW : path_(path), pos_(0), rest_(0) {
    end_ = path.size();
    while (end_ > 0 && path[end_ - 1] == '\\') --end_;
  }
  // The next component as a view; false when none is left.
  bool Next(stringEx& head) KL_NOTHROW {
    rest_ = pos_;
    size_t p = pos_;
    while (p < end_ && path_[p] == '\\') ++p;
    if (p >= end_) return false;
    size_t q = p;
    while (q < end_ && path_[q] != '\\') ++q;
    head = path_.substr_view(p, q - p);
    pos_ = q < end_ ? q + 1 : end_;
    return true;
  }
  // True when the path has more than REG_MAX_PATH_DEPTH components; the walk
  // is left where it was.
  bool TooDeep() const KL_NOTHROW {
    // Each component but the last takes a separator too.
    if (end_ - pos_ < 2 * REG_MAX_PATH_DEPTH + 1) return false;
    size_t depth = 0;
    for (size_t p = pos_; p < end_;) {
      while (p < end_ && path_[p] == '\\') ++p;
      if (p >= end_) break;
      if (++depth > REG_MAX_PATH_DEPTH) return true;
      while (p < end_ && path_[p] != '\\') ++p;
    }
    return false;
  }
  // True when a component follows the last one returned.
  bool HasMore() const KL_NOTHROW {
    for (size_t p = pos_; p < end_; ++p) {
      if (path_[p] != '\\') return true;
    }
    return false;
  }
  // The path as the level of the last component was given it.
  stringEx Remainder() const KL_NOTHROW {
    return rest_ == 0 ? path_ : path_.substr_view(rest_, end_ - rest_);
  }

 private:
  const stringEx& path_;
  size_t pos_;
  size_t rest_;
  size_t end_;
};

}  // namespace reg_internal

template <class Use>
auto CFakeRegistry::__WithNode(const char* op, Use use)
    -> decltype(use(*static_cast<REG_NODE*>(nullptr))) {
  reg_internal::OpLock handleLock(HandleLock);
  REG_NODE* node = Node;
  if (node == nullptr) throw reg_internal::InvalidObject(op);
  reg_internal::OpLock nodeLock(node->Lock);
  return use(*node);
}

namespace reg_internal {

// Locks taken one after another down a key path, released in reverse order
// when the chain goes.
class LockChain {
 public:
  LockChain() KL_NOTHROW : count_(0) {}
  ~LockChain() {
    while (count_ > 0) {
      --count_;
      UnlockFor(*(count_ < kInline ? inline_[count_] : more_[count_ - kInline]));
    }
  }
  LockChain(const LockChain&) = delete;
  LockChain& operator=(const LockChain&) = delete;

  void Lock(CFastLock& lock) {
    // Room first, so that nothing can fail once the lock is held; the room
    // grows by doubling, so a long path costs linear time.
    if (count_ >= kInline && more_.size() == more_.capacity()) {
      more_.reserve(more_.capacity() < kInline ? kInline : 2 * more_.capacity());
    }
    if (!TakeLock(lock)) return;
    if (count_ < kInline) {
      inline_[count_] = &lock;
    } else {
      more_.push_back(&lock);
    }
    ++count_;
  }

 private:
  static constexpr size_t kInline = 16;
  CFastLock* inline_[kInline];
  std::vector<CFastLock*> more_;
  size_t count_;
};

}  // namespace reg_internal

template <class Use>
bool CFakeRegistry::__WalkTo(const stringEx& path, bool throwMissing, const char* op, Use use) {
  // A path of one name, as when a walk descends by the names an enumeration
  // hands out: the same steps without the chain.
  if (!path.empty() && memchr(path.data(), '\\', path.size()) == nullptr) {
    reg_internal::OpLock handleLock(HandleLock);
    REG_NODE* node = Node;
    if (node == nullptr) {
      if (throwMissing) throw reg_internal::InvalidObject(op);
      return false;
    }
    reg_internal::OpLock nodeLock(node->Lock);
    REG_NODE::SubkeyMap::iterator it = reg_internal::FindSubkey(*node, path);
    if (it == node->Subkeys.end() || it->second.Node == nullptr) {
      if (throwMissing) throw reg_internal::MissingSubkey(path, path);
      return false;
    }
    reg_internal::OpLock keyLock(it->second.HandleLock);
    use(it->second);
    return true;
  }
  reg_internal::LockChain chain;
  chain.Lock(HandleLock);
  if (Node == nullptr) {
    if (throwMissing) throw reg_internal::InvalidObject(op);
    return false;
  }
  reg_internal::KeyPathWalk walk(path);
  // A failing walk names what it refuses: a path too deep before any
  // component it lacks.
  if (throwMissing && walk.TooDeep()) throw reg_internal::TooDeep(op, "key path too deep");
  stringEx head;
  CFakeRegistry* key = this;
  size_t depth = 0;
  while (walk.Next(head)) {
    if (++depth > REG_MAX_PATH_DEPTH) return false;
    chain.Lock(key->Node->Lock);
    REG_NODE::SubkeyMap::iterator it = reg_internal::FindSubkey(*key->Node, head);
    if (it == key->Node->Subkeys.end() || it->second.Node == nullptr) {
      if (throwMissing) throw reg_internal::MissingSubkey(head, walk.Remainder());
      return false;
    }
    key = &it->second;
    chain.Lock(key->HandleLock);
  }
  use(*key);
  return true;
}

namespace reg_internal {

// Holds the node locks of two stores for an operation on both (comparison,
// merge, replacement). It never waits for one of the two while it holds the
// other: when the second is busy, the first is let go and the wait goes to
// the busy one, then the other is tried, and so on. So a pair can be part of
// no cycle of waits, whatever other pairs and walks down a tree hold. The
// same node twice is locked once. Both nodes must stay alive (their callers
// hold handles of them). A thread that holds one of the two already (through
// exclusive access) keeps it while it waits for the other.
class NodePairLock {
 public:
  NodePairLock(REG_NODE* a, REG_NODE* b);
  ~NodePairLock();
  NodePairLock(const NodePairLock&) = delete;
  NodePairLock& operator=(const NodePairLock&) = delete;

 private:
  REG_NODE* first_;
  REG_NODE* second_;  // null for one node
};

// Goes through a node's subkeys one entry at a time across several holds of
// the node's lock, so that a walk can let the lock go while it works below an
// entry. While the node lost no entry in between (its Erasures unchanged) the
// next entry follows the last one's iterator; otherwise it is looked up by
// the last one's name. Entries added meanwhile after that name are met too.
class SubkeyCursor {
 public:
  SubkeyCursor() KL_NOTHROW : started_(false), erasures_(0) {}
  // The entry after the last one returned (the first at the start); end()
  // when none is left. Requires: the node's lock is held, and it is the same
  // node at every call.
  REG_NODE::SubkeyMap::iterator Next(REG_NODE& node) {
    REG_NODE::SubkeyMap::iterator it;
    if (!started_) {
      it = node.Subkeys.begin();
    } else if (erasures_ == node.Erasures) {
      it = std::next(last_);
    } else {
      it = node.Subkeys.upper_bound(name_);
    }
    started_ = true;
    if (it != node.Subkeys.end()) {
      last_ = it;
      name_ = it->first;
      erasures_ = node.Erasures;
    }
    return it;
  }

 private:
  bool started_;
  uint64_t erasures_;
  REG_NODE::SubkeyMap::iterator last_;
  stringEx name_;
};

// The nodes on a recursive walk's current path; entering one already on it
// throws regExp 21 instead of recursing without end.
class WalkPath {
 public:
  bool Contains(const REG_NODE* node) const KL_NOTHROW {
    for (const REG_NODE* n : nodes_) {
      if (n == node) return true;
    }
    return false;
  }
  std::vector<const REG_NODE*> nodes_;
};

class WalkStep {
 public:
  // Throws regExp 21 for a node already on the path, regExp 2 for a step
  // more than REG_MAX_PATH_DEPTH levels below the walk's first key.
  WalkStep(WalkPath& path, const REG_NODE* node, const char* op, const stringEx& name)
      : path_(path) {
    if (path.Contains(node)) throw CircularReference(op, name);
    if (path.nodes_.size() > REG_MAX_PATH_DEPTH) throw TooDeep(op, "key tree too deep");
    path.nodes_.push_back(node);
  }
  ~WalkStep() { path_.nodes_.pop_back(); }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;

 private:
  WalkPath& path_;
};

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_REGCORE_H_
