// Value types and their encodings: display names, key-path splitting, the
// expansion of expandable texts, the raw string-list form and the INI escapes.
#include <string.h>

#include <atomic>

#include "misc/envvar.h"
#include "registry/internal/regcore.h"
#include "registry/registry.h"

namespace Kelu {

const stringEx RegKeySeparator(stringEx::ATTACH, "\\");

// Each pair holds a character and the letter written after a "~" for it; RegIniUnescape turns "~n"
// back into LF, "~r" into CR, and "~" before any other character (":" or "|" here) into that
// character.
const std::pair<stringEx, stringEx> RegIniNameEscapes[4] = {
    {stringEx(stringEx::ATTACH, ":"), stringEx(stringEx::ATTACH, ":")},
    {stringEx(stringEx::ATTACH, "\r"), stringEx(stringEx::ATTACH, "r")},
    {stringEx(stringEx::ATTACH, "\n"), stringEx(stringEx::ATTACH, "n")},
    {stringEx(), stringEx()}};
const std::pair<stringEx, stringEx> RegIniValueEscapes[3] = {
    {stringEx(stringEx::ATTACH, "\r"), stringEx(stringEx::ATTACH, "r")},
    {stringEx(stringEx::ATTACH, "\n"), stringEx(stringEx::ATTACH, "n")},
    {stringEx(), stringEx()}};
const std::pair<stringEx, stringEx> RegIniItemEscapes[4] = {
    {stringEx(stringEx::ATTACH, "\r"), stringEx(stringEx::ATTACH, "r")},
    {stringEx(stringEx::ATTACH, "\n"), stringEx(stringEx::ATTACH, "n")},
    {stringEx(stringEx::ATTACH, "|"), stringEx(stringEx::ATTACH, "|")},
    {stringEx(), stringEx()}};


// A view points at memory the caller owns, so its bytes are copied through SetBytes; an owned
// buffer is shared by assignment.
void REG_VALUE::SetData(const byteEx& data) {
  if (data.is_view()) {
    SetBytes(data.data(), data.size());
  } else {
    Data = data;
  }
}

// Empty data releases the buffer. Up to sizeof Inline bytes go into the value's own inline storage
// and are attached as a view, with no allocation. Larger data gets a buffer of its own.
void REG_VALUE::SetBytes(const void* bytes, size_t size) {
  if (size == 0) {
    Data.release();
  } else if (size <= sizeof Inline) {
    memmove(Inline, bytes, size);  // bytes may lie in Inline already
    Data.attach(Inline, size);
  } else {
    Data.assign(static_cast<const unsigned char*>(bytes), size);
  }
}

// An owned buffer is shared. A view (the inline bytes) is copied into out's storage when out holds
// it alone and has room: 6 bytes into an unshared out of capacity 16 take the memcpy, and out's
// size becomes 6. Otherwise out gets new storage.
void REG_VALUE::CopyTo(byteEx& out) const {
  if (!Data.is_view()) {
    out = Data;
  } else if (out.use_count() == 1 && out.capacity() >= Data.size()) {
    memcpy(&out[0], Data.data(), Data.size());  // out's own storage has room
    out.set_size(Data.size());
  } else {
    out.assign(Data.data(), Data.size());
  }
}

const char* RegValueTypeName(RegValueType type) KL_NOTHROW {
  static const char* const kNames[] = {"none",       "string", "expandable string",
                                       "blob",       "dword",  "qword",
                                       "string set", "float8", "bool"};
  const int32_t t = static_cast<int32_t>(type);
  // Types 0 to 8 index the table, so a type cast from 5 gives "qword"; any other value gives
  // "unknown".
  return t >= 0 && t <= 8 ? kNames[t] : "unknown";
}

// Separators at both ends are skipped. "\a\b\c\" gives p=1, end=6, q=2, so rest is "b\c", path
// becomes "a" and the result is true. A path of only separators, or an empty one, clears both and
// returns false.
bool RegSplitKeyPath(stringEx& path, stringEx& rest) KL_NOTHROW {
  const size_t n = path.size();
  size_t p = 0;
  while (p < n && path[p] == '\\') ++p;
  size_t end = n;
  while (end > p && path[end - 1] == '\\') --end;
  if (p >= end) {
    path.clear();
    rest.clear();
    return false;
  }
  size_t q = p;
  while (q < end && path[q] != '\\') ++q;
  // Both parts share path's storage; the head goes last, as it replaces path.
  rest = q < end ? path.substr_view(q + 1, end - q - 1) : stringEx();
  if (!rest.empty()) rest.make_owned();
  stringEx head = path.substr_view(p, q - p);
  head.make_owned();
  path = head;
  return true;
}

namespace {

// Atomic, so RegSetExpandHook may run on another thread than an expansion.
std::atomic<RegExpandHook> g_expandHook{nullptr};

}  // namespace

void RegSetExpandHook(RegExpandHook hook) KL_NOTHROW { g_expandHook.store(hook); }

// In mode 1 a set hook does the whole expansion. Otherwise environment variables are expanded in
// place, and a failure throws regExp code 22 with the text length and ENV_EXPAND_MAX_GROWTH.
void RegExpandString(stringEx& text) {
  if (RegExpandMode == 1) {
    const RegExpandHook hook = g_expandHook.load();
    if (hook != nullptr) {
      hook(text);
      return;
    }
  }
  if (!ExpandEnvVars(text, text)) {
    throw RegExpandBoundExp("RegExpandString", text.size(), ENV_EXPAND_MAX_GROWTH);
  }
}

regExp RegExpandBoundExp(const char* where, size_t length, size_t growth) {
  return regExp(CErrMsg(where, "expansion grows the text past its bound")
                    .Field("text length", static_cast<uint64_t>(length))
                    .Field("growth bound", static_cast<uint64_t>(growth))
                    .Text(),
                22);
}

// The layout is a 32-bit count, then for each item a 32-bit length and its bytes; {"ab","c"} takes
// 4+6+5 = 15 bytes. An empty list gives an empty buffer.
byteEx RegMakeStringSet(const std::vector<stringEx>& items) {
  byteEx out;
  if (items.empty()) return out;
  size_t total = 4;
  for (const stringEx& item : items) total += 4 + item.size();
  out.reserve(total);
  reg_internal::PutU32(out, static_cast<uint32_t>(items.size()));
  for (const stringEx& item : items) {
    reg_internal::PutU32(out, static_cast<uint32_t>(item.size()));
    out.append(reinterpret_cast<const unsigned char*>(item.data()), item.size());
  }
  return out;
}

void RegParseStringSet(const byteEx& raw, std::vector<stringEx>& items) {
  items.clear();
  // The reservation is capped at raw.size()/4, so a huge count in short or damaged data cannot
  // force a huge allocation.
  if (raw.size() >= 4) items.reserve(std::min<size_t>(reg_internal::GetU32(raw.data()), raw.size() / 4));
  reg_internal::WalkStringSet(raw, [&items](const char* data, size_t len) { items.emplace_back(data, len); });
}

bool RegIsStringSet(const byteEx& raw) KL_NOTHROW {
  // The visitor does nothing; the result is only what WalkStringSet reports for raw.
  return reg_internal::WalkStringSet(raw, [](const char*, size_t) {});
}

// Reads from pos up to the first unescaped stop and leaves pos just past it: "a~:b:c" with stop
// ':' and pos 0 gives "a:b" and pos 5. Without a stop, pos ends at the line's size, and a trailing
// "~" is dropped.
void RegIniUnescape(stringEx& out, const stringEx& line, char stop, size_t& pos) {
  out.clear();
  bool escaping = false;
  const size_t n = line.size();
  for (; pos < n; ++pos) {
    const char c = line[pos];
    if (escaping) {
      out.append(1, c == 'n' ? '\n' : c == 'r' ? '\r' : c);
      escaping = false;
    } else if (c == '~') {
      escaping = true;
    } else if (c == stop) {
      ++pos;
      return;
    } else {
      out.append(1, c);
    }
  }
}

}  // namespace Kelu
