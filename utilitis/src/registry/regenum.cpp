// Enumerating and searching the subkeys and values of a key: counts, cursors,
// indexes and the collecting searches by name, wildcard and type.
#include <string.h>

#include <iterator>
#include <utility>

#include "platform/clocale.h"
#include "registry/internal/regcore.h"
#include "registry/registry.h"
#include "regex/strregex.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"

namespace Kelu {

namespace reg_internal {
thread_local HandedOut t_handedOut;
}  // namespace reg_internal

using reg_internal::Handed;
using reg_internal::InvalidObject;
using reg_internal::Spin;
using reg_internal::WalkPath;
using reg_internal::WalkStep;

namespace {

// out := the bytes of a stored name. Copied rather than shared: the copy
// reuses out's own storage and leaves the name's count (a separate block)
// alone, which a walk over many values would otherwise touch for each.
[[gnu::noinline]] void AssignName(stringEx& out, const stringEx& name) {
  if (name.empty()) {
    out.clear();
  } else {
    out.assign(name.data(), name.size());
  }
}
inline void CopyName(stringEx& out, const stringEx& name) {
  const size_t n = name.size();
  if (out.capacity() > n && out.use_count() == 1) {
    // out's own storage, held by out alone, with room for the terminator
    reg_internal::CopyBytes(const_cast<char*>(out.data()), name.data(), n);
    out.terminate_at(n);
  } else {
    AssignName(out, name);
  }
}

// The name of the entry a cursor returns next.
inline void SetNext(REG_ENUM_POS& pos, const stringEx& name) {
  const size_t n = name.size();
  if (n <= sizeof pos.nextShort) {
    reg_internal::CopyBytes(pos.nextShort, name.data(), n);
    pos.nextLength = static_cast<uint32_t>(n);
  } else {
    CopyName(pos.nextLong, name);
    pos.nextLength = UINT32_MAX;
  }
}
inline stringEx NextName(const REG_ENUM_POS& pos) KL_NOTHROW {
  if (pos.nextLength == UINT32_MAX) return pos.nextLong;
  return stringEx(stringEx::ATTACH, pos.nextShort, pos.nextLength);
}

// Asks for what the walk of a subkey map reads after the next step, while
// the walk of the subkey handed out now leaves time for it to arrive: next's
// node (the maps, lock and count the walk of that subkey starts with), and
// the tree links the step after next starts from (next's right child, or
// else its parent). A value map needs none: its entries are few and read
// one right after another.
inline void PrefetchLines(const void* at, size_t bytes) KL_NOTHROW {
  const char* p = static_cast<const char*>(at);
  for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
}
inline void PrefetchAhead(REG_NODE::ValueMap&, REG_NODE::ValueMap::iterator) KL_NOTHROW {}
inline void PrefetchAhead(REG_NODE::SubkeyMap&, REG_NODE::SubkeyMap::iterator next) KL_NOTHROW {
  // The count follows the node in the same block.
  const REG_NODE* node = next->second.__PeekNode();
  if (node != nullptr) PrefetchLines(node, sizeof *node + sizeof(int64_t));
#ifdef __GLIBCXX__
  const std::_Rb_tree_node_base* at = next._M_node;
  __builtin_prefetch(at->_M_right != nullptr ? at->_M_right : at->_M_parent);
#endif
}

// Moves it to the next entry. With libstdc++ the step runs here, on the
// tree's own links, instead of through a call into the shared library: a walk
// takes it once per entry.
template <class Iterator>
inline void StepOn(Iterator& it) KL_NOTHROW {
#ifdef __GLIBCXX__
  std::_Rb_tree_node_base* x = it._M_node;
  if (x->_M_right != nullptr) {
    x = x->_M_right;
    while (x->_M_left != nullptr) x = x->_M_left;
  } else {
    std::_Rb_tree_node_base* up = x->_M_parent;
    while (x == up->_M_right) {
      x = up;
      up = up->_M_parent;
    }
    // From the last entry the climb passes the root into the header; when
    // the root is itself the last entry it goes on to the root. The header's
    // right link (the last entry) tells that case apart: end() is x then.
    if (x->_M_right != up) x = up;
  }
  it._M_node = x;
#else
  ++it;
#endif
}

template <class Map>
typename Map::iterator& PosOf(REG_ENUM_POS& pos, Map&);
template <>
REG_NODE::SubkeyMap::iterator& PosOf(REG_ENUM_POS& pos, REG_NODE::SubkeyMap&) {
  return pos.subkey;
}
template <>
REG_NODE::ValueMap::iterator& PosOf(REG_ENUM_POS& pos, REG_NODE::ValueMap&) {
  return pos.value;
}

// The position of the cursor this thread ended last, kept with its count for
// the next cursor: a walk over many keys starts and ends two per key. Once
// the thread's objects are being destroyed, cursors come and go as usual.
struct SpareCursor {
  CFakeRegistry::EnumCursor cursor;
  ~SpareCursor();
};
thread_local SpareCursor t_spare;
thread_local bool t_spareGone = false;
SpareCursor::~SpareCursor() { t_spareGone = true; }

// A new position at the first entry of map, put in the cursor.
template <class Map>
[[gnu::noinline]] REG_ENUM_POS* StartCursor(REG_NODE& node, Map& map,
                                            CFakeRegistry::EnumCursor& cursor) {
  if (t_spareGone || t_spare.cursor.IsEmpty()) {
    cursor.Reset(new REG_ENUM_POS);
  } else {
    cursor = std::move(t_spare.cursor);
  }
  REG_ENUM_POS* fresh = cursor.Get();
  fresh->erasures = node.Erasures;
  PosOf(*fresh, map) = map.begin();
  fresh->atEnd = map.empty();
  if (!fresh->atEnd) SetNext(*fresh, map.begin()->first);
  return fresh;
}

// Empties an ended cursor. A position no other copy of the cursor shares is
// kept for this thread's next cursor.
[[gnu::noinline]] void EndCursor(CFakeRegistry::EnumCursor& cursor) KL_NOTHROW {
  if (!t_spareGone && cursor.GetRefCount() == 1 && t_spare.cursor.IsEmpty()) {
    t_spare.cursor = std::move(cursor);
  } else {
    cursor.Release();
  }
}

// Finds a position again by the name of the entry it stood before, once its
// iterator may be stale (another node, or entries erased since).
template <class Map>
[[gnu::noinline]] void Refind(REG_NODE& node, Map& map, REG_ENUM_POS& pos) {
  PosOf(pos, map) = pos.atEnd ? map.end() : map.lower_bound(NextName(pos));
  pos.erasures = node.Erasures;
}

// One step of a cursor over map; skipEmpty passes over entries with an empty
// name. Requires: the node's lock is held.
template <class Map>
bool CursorStep(REG_NODE& node, Map& map, CFakeRegistry::EnumCursor& cursor, stringEx& name,
                bool skipEmpty) {
  REG_ENUM_POS* pos = cursor.Get();
  if (pos == nullptr) {
    if (map.empty()) {
      name.clear();
      return false;
    }
    pos = StartCursor(node, map, cursor);
  }
  if (pos->erasures != node.Erasures) Refind(node, map, *pos);
  typename Map::iterator& it = PosOf(*pos, map);
  for (;;) {
    if (it == map.end()) {
      EndCursor(cursor);
      name.clear();
      return false;
    }
    const typename Map::iterator at = it;
    StepOn(it);
    pos->atEnd = it == map.end();
    if (!pos->atEnd) {
      PrefetchAhead(map, it);
      SetNext(*pos, it->first);
    }
    if (!skipEmpty || !at->first.empty()) {
      CopyName(name, at->first);
      Handed(node, at);
      return true;
    }
  }
}

template <class Map>
void NameAt(const Map& map, uint32_t index, stringEx& name, const char* where) {
  if (static_cast<uint64_t>(index) >= map.size()) {
    throw regExp(CErrMsg(where, "out of index")
                     .Label("  max index       = ", static_cast<uint32_t>(map.size() - 1))
                     .Label("  specified index = ", index)
                     .Text(),
                 2);
  }
  name = std::next(map.begin(), index)->first;
}

// prefix + name (+ separator), built once with its length reserved.
stringEx Joined(const stringEx& prefix, const stringEx& name, bool separator) {
  stringEx path;
  path.reserve(prefix.size() + name.size() + (separator ? 1 : 0) + 1);
  path.append(prefix);
  path.append(name);
  if (separator) path.append(RegKeySeparator);
  return path;
}

// The collecting walk over subkeys: reports prefix + name of each entry that
// matches, then descends when recursive. allSubkeys leaves out an entry with
// an empty name together with its subtree.
template <class Match>
void CollectSubkeys(CFakeRegistry& key, std::vector<stringEx>& out, bool recursive,
                    const stringEx& prefix, const Match& match, bool allSubkeys, const char* op,
                    WalkPath& path) {
  reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) throw InvalidObject(op);
  reg_internal::StoreLockGuard nodeGuard(node->Lock);
  WalkStep step(path, node, op, prefix);
  for (REG_NODE::SubkeyMap::iterator it = node->Subkeys.begin(); it != node->Subkeys.end(); ++it) {
    const stringEx& name = it->first;
    if (allSubkeys && name.empty()) continue;
    if (match(name)) out.push_back(Joined(prefix, name, false));
    if (recursive) {
      CollectSubkeys(it->second, out, true, Joined(prefix, name, true), match, allSubkeys, op,
                     path);
    }
  }
}

// The collecting walk over values: the key's matching values, then each
// subkey's subtree when recursive.
template <class Match>
void CollectValues(CFakeRegistry& key, CFakeRegistry::ValueList& out, bool recursive,
                   const stringEx& prefix, int32_t typeFilter, const Match& match, const char* op,
                   WalkPath& path) {
  reg_internal::StoreLockGuard handleGuard(key.__GetHandleLock());
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) throw InvalidObject(op);
  reg_internal::StoreLockGuard nodeGuard(node->Lock);
  WalkStep step(path, node, op, prefix);
  for (REG_NODE::ValueMap::iterator it = node->Values.begin(); it != node->Values.end(); ++it) {
    if (typeFilter != -1 && it->second.Type != typeFilter) continue;
    if (match(it->first)) out.emplace_back(prefix, it->first);
  }
  if (!recursive) return;
  for (REG_NODE::SubkeyMap::iterator it = node->Subkeys.begin(); it != node->Subkeys.end(); ++it) {
    CollectValues(it->second, out, true, Joined(prefix, it->first, true), typeFilter, match, op,
                  path);
  }
}

// The name tests shared by the subkey and value searches. Case-blind tests
// fold as the names' order does (RegNameLess): the ASCII letters only,
// whatever the locale, so a search finds a name under every spelling the
// lookup takes for it, and never one the lookup keeps apart.

// out := text folded.
void Folded(stringEx& out, const stringEx& text) {
  out.assign(text.data(), text.size());
  if (out.empty()) return;
  for (char& c : out) c = AsciiToLower(c);
}

struct MatchAll {
  bool operator()(const stringEx&) const { return true; }
};

struct MatchName {
  MatchName(const stringEx& p, bool n, bool w) : pattern(p), nocase(n), wholeName(w) {
    if (nocase && !wholeName) Folded(folded, pattern);
  }
  bool operator()(const stringEx& name) const {
    if (wholeName) {
      return nocase ? RegNameLess::Compare(name, pattern) == 0
                    : name.size() == pattern.size() && name.compare(pattern) == 0;
    }
    if (nocase) {
      if (name.empty()) return false;
      Folded(scratch, name);
      return scratch.find(folded, 0) != stringEx::npos;
    }
    return pattern.empty() || name.find(pattern, 0) != stringEx::npos;
  }
  const stringEx& pattern;
  const bool nocase;
  const bool wholeName;
  stringEx folded;  // the pattern folded, for a case-blind substring
  mutable stringEx scratch;
};

struct MatchWildCard {
  MatchWildCard(const stringEx& p, bool n) : pattern(p), nocase(n) {
    if (nocase) Folded(folded, pattern);
  }
  bool operator()(const stringEx& name) const {
    if (name.empty() || pattern.empty()) return false;
    if (!nocase) return name.wildcard_match(pattern, 0, '?', '*', false);
    Folded(scratch, name);
    return scratch.wildcard_match(folded, 0, '?', '*', false);
  }
  const stringEx& pattern;
  const bool nocase;
  stringEx folded;
  mutable stringEx scratch;
};

// A match anywhere in the name, the pattern compiled through the thread's
// cache (one compilation for the whole walk while pattern and flags stay).
// Each entry gets a fresh copy: an expansion rewrites the copy it is given.
// The engine folds case and sorts bytes into classes by the thread's locale:
// the walk holds a NameRegExScope, so both are the C locale's.
struct MatchRegEx {
  const stringEx& pattern;
  bool nocase;
  uint8_t cflags;
  bool expand;
  bool operator()(const stringEx& name) const {
    if (name.empty() || pattern.empty()) return false;
    stringEx copy(pattern);
    RangeList ranges;
    return name.regex_find(ranges, copy, 0, 0, nocase, true, cflags, 0, false, expand, true);
  }
};

// The C locale for the regular-expression matches of a walk, so that they fold
// case as the names do (in a Turkish locale "I" is not "i" upper-cased) and
// take the same bytes for letters in every locale. The thread's cached
// pattern is dropped before and after: no program compiled under another
// locale serves the walk, nor one compiled here a later caller.
class NameRegExScope {
 public:
  NameRegExScope() { stringEx::regex_cache_clear(); }
  ~NameRegExScope() {
    try {
      stringEx::regex_cache_clear();
    } catch (...) {
      // Only the first use in the process can fail, and that was the one above.
    }
  }
  NameRegExScope(const NameRegExScope&) = delete;
  NameRegExScope& operator=(const NameRegExScope&) = delete;

 private:
  const CCLocaleScope cLocale_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Subkeys
// ---------------------------------------------------------------------------

bool CFakeRegistry::GetAllSubkeys(std::vector<stringEx>& out, bool recursive,
                                  const stringEx& prefix) KL_THROWS(regExp) {
  WalkPath path;
  CollectSubkeys(*this, out, recursive, prefix, MatchAll(), true, "GetAllSubkeys", path);
  return true;
}

bool CFakeRegistry::FindSubkeys(std::vector<stringEx>& out, const stringEx& pattern, bool recursive,
                                bool nocase, bool wholeName, const stringEx& prefix)
    KL_THROWS(regExp) {
  WalkPath path;
  CollectSubkeys(*this, out, recursive, prefix, MatchName(pattern, nocase, wholeName), false,
                 "FindSubkeys", path);
  return true;
}

bool CFakeRegistry::FindSubkeysWildCard(std::vector<stringEx>& out, const stringEx& pattern,
                                        bool recursive, bool nocase, const stringEx& prefix)
    KL_THROWS(regExp) {
  WalkPath path;
  CollectSubkeys(*this, out, recursive, prefix, MatchWildCard(pattern, nocase), false,
                 "FindSubkeysWildCard", path);
  return true;
}

bool CFakeRegistry::FindSubkeysRegEx(std::vector<stringEx>& out, const stringEx& pattern,
                                     bool recursive, bool nocase, uint8_t cflags, bool expand,
                                     const stringEx& prefix) KL_THROWS(regExp) {
  WalkPath path;
  const NameRegExScope scope;
  CollectSubkeys(*this, out, recursive, prefix, MatchRegEx{pattern, nocase, cflags, expand}, false,
                 "FindSubkeysRegEx", path);
  return true;
}

bool CFakeRegistry::EnumSubkey(EnumCursor& cursor, stringEx& name) KL_THROWS(regExp) {
  return __WithNode("EnumSubkey", [&](REG_NODE& node) {
    return CursorStep(node, node.Subkeys, cursor, name, true);
  });
}

void CFakeRegistry::EnumSubkey(uint32_t index, stringEx& name) KL_THROWS(regExp) {
  __WithNode("EnumSubkey", [&](REG_NODE& node) {
    NameAt(node.Subkeys, index, name, "CFakeRegistry::EnumSubkey");
  });
}

uint32_t CFakeRegistry::GetSubkeyCount() KL_THROWS(regExp) {
  return __WithNode("GetSubkeyCount",
                    [&](REG_NODE& node) { return static_cast<uint32_t>(node.Subkeys.size()); });
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

bool CFakeRegistry::GetAllValues(ValueList& out, bool recursive, const stringEx& prefix)
    KL_THROWS(regExp) {
  WalkPath path;
  CollectValues(*this, out, recursive, prefix, -1, MatchAll(), "GetAllValues", path);
  return true;
}

bool CFakeRegistry::FindValues(ValueList& out, const stringEx& pattern, int32_t typeFilter,
                               bool recursive, bool nocase, bool wholeName, const stringEx& prefix)
    KL_THROWS(regExp) {
  WalkPath path;
  CollectValues(*this, out, recursive, prefix, typeFilter, MatchName(pattern, nocase, wholeName),
                "FindValues", path);
  return true;
}

bool CFakeRegistry::FindValuesWildCard(ValueList& out, const stringEx& pattern, int32_t typeFilter,
                                       bool recursive, bool nocase, const stringEx& prefix)
    KL_THROWS(regExp) {
  WalkPath path;
  CollectValues(*this, out, recursive, prefix, typeFilter, MatchWildCard(pattern, nocase),
                "FindValuesWildCard", path);
  return true;
}

bool CFakeRegistry::FindValuesRegEx(ValueList& out, const stringEx& pattern, int32_t typeFilter,
                                    bool recursive, bool nocase, uint8_t cflags, bool expand,
                                    const stringEx& prefix) KL_THROWS(regExp) {
  WalkPath path;
  const NameRegExScope scope;
  CollectValues(*this, out, recursive, prefix, typeFilter,
                MatchRegEx{pattern, nocase, cflags, expand}, "FindValuesRegEx", path);
  return true;
}

bool CFakeRegistry::EnumValue(EnumCursor& cursor, stringEx& name) KL_THROWS(regExp) {
  return __WithNode("EnumValue", [&](REG_NODE& node) {
    return CursorStep(node, node.Values, cursor, name, false);
  });
}

void CFakeRegistry::stValueName(uint32_t index, stringEx& name) KL_THROWS(regExp) {
  __WithNode("stValueName", [&](REG_NODE& node) {
    NameAt(node.Values, index, name, "CFakeRegistry::stValueName");
  });
}

uint32_t CFakeRegistry::GetValueCount() KL_THROWS(regExp) {
  return __WithNode("GetValueCount",
                    [&](REG_NODE& node) { return static_cast<uint32_t>(node.Values.size()); });
}

}  // namespace Kelu
