// The pieces every text form of the store uses: type keywords, the texts of
// scalar values and their reading back, the import's lock and the export's
// walk over a subtree.
#include "registry/internal/regtext.h"

#include <string.h>

#include <cmath>
#include <limits>

#include "platform/clocale.h"
#include "string/ascii_case.h"
#include "string/errmsg.h"
#include "string/numbers.h"

namespace Kelu {
namespace reg_text {

using reg_internal::InvalidObject;
using reg_internal::Spin;

namespace {

// Indexed by type code; the order of KeywordType's comparisons is that of
// kKeywordOrder.
const char* const kKeywords[] = {nullptr, "STRING", "STRING_EXP", "BLOB",  "DWORD",
                                 "QWORD", "STRING_SET", "FLOAT",  "BOOL"};
// Every entry must name a type whose kKeywords slot is non-null, since KeywordType passes that
// slot straight to strlen.
const RegValueType kKeywordOrder[] = {T_STRING, T_EXP_STR, T_BLOB,  T_DWORD,
                                      T_QWORD,  T_FLOAT8,  T_BOOL, T_STRING_SET};

}  // namespace

// Codes outside T_STRING..T_BOOL give nullptr rather than indexing past kKeywords.
const char* TypeKeyword(int32_t type) KL_NOTHROW {
  return type >= T_STRING && type <= T_BOOL ? kKeywords[type] : nullptr;
}

// Gives the keyword only when the data is long enough for the typed read of its type. For example,
// a T_DWORD value holding 3 bytes gives nullptr, while one holding 4 or more gives "DWORD".
const char* WrittenKeyword(const REG_VALUE& value) KL_NOTHROW {
  const char* keyword = TypeKeyword(value.Type);
  if (keyword == nullptr) return nullptr;
  size_t least = 0;  // the bytes the typed read of the type takes
  switch (value.Type) {
    case T_DWORD:
      least = 4;
      break;
    case T_QWORD:
    case T_FLOAT8:
      least = 8;
      break;
    case T_BOOL:
      least = 1;
      break;
    case T_STRING_SET:
      // A string set is judged by its layout, through RegIsStringSet, not by a byte count.
      return RegIsStringSet(value.Data) ? keyword : nullptr;
    default:
      break;
  }
  // Strings and blobs keep least at 0, so data of any length, including empty, passes.
  return value.Data.size() >= least ? keyword : nullptr;
}

// Upper bound on the text length of a value; growth is the most bytes one item byte can turn into.
// For example, a 5-byte blob gives 15, and a 10-byte string set with growth 2 gives 32.
size_t TextBound(const REG_VALUE& value, size_t growth) KL_NOTHROW {
  const size_t n = value.Data.size();
  switch (value.Type) {
    case T_STRING:
    case T_EXP_STR:
      return n;
    case T_BLOB:
      return 3 * n;  // "XX " per byte
    case T_STRING_SET:
      // Each item grows to at most growth bytes per byte and a few more,
      // all fewer than its four bytes of length in the raw form.
      return (growth + 1) * n + 2;
    default:
      return 24;  // a number, or yes and no
  }
}

// Matching is exact and case-sensitive: "dword" gives T_NONE unless it was first passed through
// UpperKeyword, and any unknown word gives T_NONE.
RegValueType KeywordType(const stringEx& keyword) KL_NOTHROW {
  for (RegValueType type : kKeywordOrder) {
    const char* word = kKeywords[type];
    const size_t n = strlen(word);
    if (keyword.size() == n && memcmp(keyword.data(), word, n) == 0) return type;
  }
  return T_NONE;
}

// Only ASCII letters change; the text is rewritten in place.
void UpperKeyword(stringEx& keyword) {
  if (keyword.empty()) return;
  for (char& c : keyword) {
    c = AsciiToUpper(c);
  }
}

// Reads the value through the typed ReadValue of its type and appends its text to out. String
// types, string sets and unknown types append nothing.
void AppendScalarText(CFakeRegistry& key, const stringEx& name, RegValueType type, stringEx& out) {
  switch (type) {
    case T_BLOB: {
      byteEx data;
      key.ReadValue(name, data);
      // Blob bytes are written as hex with a single space between them, the same separator
      // StoreScalar's from_hex reads back.
      data.hex_append_to(out, stringEx(stringEx::ATTACH, " "), true);
      break;
    }
    case T_DWORD: {
      uint32_t v = 0;
      key.ReadValue(name, v);
      out.append_integer(static_cast<unsigned long>(v));
      break;
    }
    case T_QWORD: {
      uint64_t v = 0;
      key.ReadValue(name, v);
      out.append_integer(static_cast<unsigned long>(v));
      break;
    }
    case T_FLOAT8: {
      double v = 0;
      key.ReadValue(name, v);
      // "2.5" in every locale, as the reader takes it (never "2,5").
      const CCLocaleScope cLocale;
      out.append_format(24, "%g", v);
      break;
    }
    case T_BOOL: {
      bool v = false;
      key.ReadValue(name, v);
      out.append(v ? "yes" : "no");
      break;
    }
    default:
      break;
  }
}

uint32_t DwordOfText(const stringEx& text) KL_NOTHROW {
  return static_cast<uint32_t>(text.to_ulong(0, stringEx::npos, -1));
}

uint64_t QwordOfText(const stringEx& text) KL_NOTHROW {
  uint64_t value = 0;
  StringToNumber(value, text, -1, nullptr);
  return value;
}

namespace {

// Space plus the control characters '\t' (9) through '\r' (13), which include newline, vertical
// tab and form feed.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when [p, end) is word, letters compared without regard to case.
bool IsWord(const char* p, const char* end, const char* word) {
  const size_t n = strlen(word);
  if (static_cast<size_t>(end - p) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // OR-ing with 0x20 lowercases an ASCII capital, so word must be given in lowercase. For
    // example, "INF" matches "inf".
    if ((p[i] | 0x20) != word[i]) return false;
  }
  return true;
}

}  // namespace

// Trace: " -Inf " is trimmed to "-Inf", the sign sets negative, "Inf" matches, and the result is
// negative infinity. "-nan" likewise gives a NaN with its sign bit set.
double FloatOfText(const stringEx& text) KL_NOTHROW {
  // "%g" writes an infinity as "inf" and a NaN as "nan", each with its sign;
  // the number reader knows neither, so the words (and "infinity") are taken
  // here, whole, between optional blanks.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && IsBlank(*p)) ++p;
  while (end > p && IsBlank(end[-1])) --end;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  double special;
  if (IsWord(p, end, "inf") || IsWord(p, end, "infinity")) {
    special = std::numeric_limits<double>::infinity();
  } else if (IsWord(p, end, "nan")) {
    special = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Ordinary numbers are read from the whole untrimmed text, so to_double sees the sign itself.
    return text.to_double();
  }
  return std::copysign(special, negative ? -1.0 : 1.0);
}

namespace {

stringEx ImportOutOfMemory(const char* where) {
  return CErrMsg(where, "not enough memory for the import").OneLine();
}

// Each message is built once, at static initialisation, so the import's out-of-memory path has no
// message text left to build.
const stringEx kCsvOutOfMemory = ImportOutOfMemory("CFakeRegistry::ImportCsv");
const stringEx kJsonOutOfMemory = ImportOutOfMemory("CFakeRegistry::ImportJson");
const stringEx kXmlOutOfMemory = ImportOutOfMemory("CFakeRegistry::ImportXml");
const stringEx kIniOutOfMemory = ImportOutOfMemory("CFakeRegistry::ImportIni");

}  // namespace

// Each entry holds the operation name, the failure text and the prebuilt out-of-memory message for
// one text form.
const ImportFailures kImportCsv = {"CFakeRegistry::ImportCsv", "failed import from csv",
                                   kCsvOutOfMemory};
const ImportFailures kImportJson = {"CFakeRegistry::ImportJson", "failed import from json array",
                                    kJsonOutOfMemory};
const ImportFailures kImportXml = {"CFakeRegistry::ImportXml", "failed import from xml data",
                                   kXmlOutOfMemory};
const ImportFailures kImportIni = {"CFakeRegistry::ImportIni", "failed import from ini",
                                   kIniOutOfMemory};

// Counts the path's components one at a time and stops at the first one past REG_MAX_IMPORT_DEPTH.
// An empty path gives false.
bool PathTooDeep(const stringEx& path) KL_NOTHROW {
  reg_internal::KeyPathWalk walk(path);
  stringEx head;
  size_t depth = 0;
  while (walk.Next(head)) {
    if (++depth > REG_MAX_IMPORT_DEPTH) return true;
  }
  return false;
}

// Turns the text into the raw bytes of the type, then writes them on the key at path through
// OnTargetKey. A bool takes flag and ignores data. Any other type returns without writing.
void StoreScalar(CFakeRegistry& key, const stringEx& path, const stringEx& name, RegValueType type,
                 const stringEx& data, bool flag) {
  byteEx bytes;
  switch (type) {
    case T_BLOB:
      bytes.from_hex(data, stringEx(stringEx::ATTACH, " "));
      break;
    case T_DWORD: {
      const reg_internal::NumberData<uint32_t> number(DwordOfText(data));
      bytes.assign(number.bytes, sizeof number.bytes);
      break;
    }
    case T_QWORD: {
      const reg_internal::NumberData<uint64_t> number(QwordOfText(data));
      bytes.assign(number.bytes, sizeof number.bytes);
      break;
    }
    case T_FLOAT8: {
      const reg_internal::NumberData<double> number(FloatOfText(data));
      bytes.assign(number.bytes, sizeof number.bytes);
      break;
    }
    case T_BOOL: {
      const unsigned char v = flag ? 1 : 0;
      bytes.assign(&v, 1);
      break;
    }
    default:
      return;
  }
  OnTargetKey(key, path, [&](CFakeRegistry& target) { target.WriteRawValue(name, bytes, type); });
}

void StoreStringSet(CFakeRegistry& key, const stringEx& path, const stringEx& name,
                    const std::vector<stringEx>& items) {
  OnTargetKey(key, path, [&](CFakeRegistry& target) { target.WriteValue(name, items); });
}

// Raw size of a string set: 4 bytes, plus kItemCost and the text length for each item. For
// example, {"ab", "c"} gives 4 + 2*kItemCost + 3, and an empty set gives 4.
int64_t StringSetSize(const std::vector<stringEx>& items) KL_NOTHROW {
  int64_t size = 4;
  for (const stringEx& item : items) {
    size += reg_internal::kItemCost + static_cast<int64_t>(item.size());
  }
  return size;
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

ImportLock::ImportLock(CFakeRegistry& key, const char* op)
    : handle_(&key.__GetHandleLock()), node_(nullptr) {
  // The handle lock is taken before the node lock, and the destructor releases them in the
  // opposite order.
  reg_internal::LockFor(*handle_);
  REG_NODE* node = key.__GetNode();
  if (node == nullptr) {
    reg_internal::UnlockFor(*handle_);
    throw InvalidObject(op);
  }
  try {
    reg_internal::LockFor(node->Lock);
  } catch (...) {
    reg_internal::UnlockFor(*handle_);
    throw;
  }
  // node_ is set only once both locks are held. If the constructor throws, the destructor does not
  // run, so the handle lock is released by hand above.
  node_ = &node->Lock;
}

ImportLock::~ImportLock() {
  reg_internal::UnlockFor(*node_);
  reg_internal::UnlockFor(*handle_);
}

TreeWalk::TreeWalk(CFakeRegistry& root, const char* op) : op_(op) {
  CFastLock& handle = root.__GetHandleLock();
  reg_internal::LockFor(handle);
  if (root.__GetNode() == nullptr) {
    reg_internal::UnlockFor(handle);
    throw InvalidObject(op);
  }
  // The root is only checked for validity here; Enter takes and keeps its locks.
  reg_internal::UnlockFor(handle);  // Enter takes it again (the lock is recursive, this is cheap)
  const REG_NODE* looped = nullptr;
  // Enter can still refuse the root if its node was cleared between the two lockings.
  if (!Enter(&root, stringEx(), looped)) throw InvalidObject(op);
}

// Frames are left from the top down, so each node's locks are released in reverse of the order
// they were taken.
TreeWalk::~TreeWalk() {
  while (!frames_.empty()) Leave();
}

// On true, both the handle lock and the node lock stay held until Leave. On false, looped is
// nullptr for a closed handle, or the node that is already open on the current path, which marks a
// circular walk.
bool TreeWalk::Enter(CFakeRegistry* key, const stringEx& path, const REG_NODE*& looped) {
  looped = nullptr;
  // No deeper key could be saved as an image, and each frame holds its path.
  if (frames_.size() > REG_MAX_PATH_DEPTH) throw reg_internal::TooDeep(op_, "key tree too deep");
  CFastLock& handle = key->__GetHandleLock();
  reg_internal::LockFor(handle);
  REG_NODE* node = key->__GetNode();
  // onPath_ holds exactly the nodes of the open frames, so a node met again below itself is caught
  // here instead of being locked a second time.
  if (node == nullptr || onPath_.count(node) != 0) {
    looped = node;
    reg_internal::UnlockFor(handle);
    return false;
  }
  try {
    // Reserving first ensures the push_back below cannot throw once the node lock is held.
    frames_.reserve(frames_.size() + 1);
    onPath_.insert(node);
  } catch (...) {
    reg_internal::UnlockFor(handle);
    throw;
  }
  try {
    reg_internal::LockFor(node->Lock);
  } catch (...) {
    onPath_.erase(node);
    reg_internal::UnlockFor(handle);
    throw;
  }
  // The subkey iterator starts at the beginning and is taken while the node lock is held.
  frames_.push_back(Frame{key, node, node->Subkeys.begin(), path});
  return true;
}

// frames_ must not be empty. Leave undoes the top Enter in reverse: it drops the node from
// onPath_, unlocks the node, then unlocks the handle.
void TreeWalk::Leave() KL_NOTHROW {
  Frame& top = frames_.back();
  onPath_.erase(top.node);
  reg_internal::UnlockFor(top.node->Lock);
  reg_internal::UnlockFor(top.key->__GetHandleLock());
  frames_.pop_back();
}

}  // namespace reg_text
}  // namespace Kelu
