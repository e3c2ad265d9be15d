// Reading one value: the typed reads with their type and length checks, the
// raw read, the type query and the reads with a default.
#include <string.h>

#include "registry/internal/regcore.h"
#include "registry/registry.h"
#include "string/errmsg.h"

namespace Kelu {

using reg_internal::InvalidObject;
using reg_internal::OpLock;

namespace {

regExp NotFound(const char* where, const stringEx& name, int32_t code) {
  return regExp(
      CErrMsg(where, "failed found specified value").Label("  value name = ", name).Text(), code);
}

regExp Mismatch(const char* where, const stringEx& name, const char* expected, int32_t stored) {
  // The stored type is shown as its number followed by RegValueTypeName's name for it in
  // parentheses. Every mismatch carries code 11, whichever read raised it.
  stringEx typeText = CErrMsg::Number(stored);
  typeText += " (";
  typeText += RegValueTypeName(static_cast<RegValueType>(stored));
  typeText += ")";
  return regExp(CErrMsg(where, "value type missmatch")
                    .Label("  value name   = ", name)
                    .Line(stringEx("  expect type  = ") + expected)
                    .Label("  value's type = ", typeText)
                    .Text(),
                11);
}

// The function name a mismatch message reports: the float and bool reads report ReadValueEx, the
// rest ReadValue.
const char kReadValue[] = "CFakeRegistry::ReadValue";
const char kReadValueEx[] = "CFakeRegistry::ReadValueEx";

// The fixed width of a numeric type's data.
struct Fixed {
  // The type the stored value must have, the bytes a read of it needs, and the texts its mismatch
  // message uses.
  RegValueType type;
  size_t width;
  const char* where;
  const char* expected;
};
// The widths are in bytes: a dword takes 4, a qword and a float8 take 8, and a bool takes 1.
const Fixed kDword = {T_DWORD, 4, kReadValue, "T_DWORD"};
const Fixed kQword = {T_QWORD, 8, kReadValue, "T_QWORD"};
const Fixed kFloat8 = {T_FLOAT8, 8, kReadValueEx, "T_FLOAT8"};
const Fixed kBool = {T_BOOL, 1, kReadValueEx, "T_BOOL"};

}  // namespace

// Finds name under both locks and hands its record to use, or throws the
// typed reads' failures.
template <class Use>
void CFakeRegistry::__ReadInternalValue(const stringEx& name, Use use) {
  // Node is tested only under the handle lock, and the node's lock is taken after it. use runs
  // with both held, so a conversion failure leaves the scope through the guards.
  OpLock handleLock(HandleLock);
  if (Node == nullptr) throw InvalidObject("ReadValue");
  OpLock nodeLock(Node->Lock);
  REG_NODE::ValueMap::const_iterator it = reg_internal::FindValue(*Node, name);
  if (it == Node->Values.end()) throw NotFound("CFakeRegistry::__ReadInternalValue", name, 11);
  use(it->second);
}

namespace {

// Reads a fixed-width value, held least significant byte first, into out
// (unchanged on failure). Data shorter than the type's width counts as a
// mismatch: nothing is read past the bytes.
template <class T>
void ReadFixed(const REG_VALUE& value, const stringEx& name, const Fixed& f, T& out) {
  // Data longer than the width is accepted and only its first width bytes are read. For example, a
  // T_DWORD with 3 bytes of data fails as a mismatch, but one with 6 bytes reads its first 4.
  if (value.Type != f.type || value.Data.size() < f.width) {
    throw Mismatch(f.where, name, f.expected, value.Type);
  }
  // For example, the bytes 01 00 00 00 of a T_DWORD give out the value 1.
  out = LoadLittleEndian<T>(value.Data.data());
}

// The conversion of a stored value into each output type.
void Convert(const REG_VALUE& value, const stringEx& name, uint32_t& out) {
  ReadFixed(value, name, kDword, out);
}
void Convert(const REG_VALUE& value, const stringEx& name, uint64_t& out) {
  ReadFixed(value, name, kQword, out);
}
void Convert(const REG_VALUE& value, const stringEx& name, double& out) {
  ReadFixed(value, name, kFloat8, out);
}
void Convert(const REG_VALUE& value, const stringEx& name, bool& out) {
  // The byte is read into a local, so a mismatch leaves out untouched. Any nonzero stored byte
  // reads as true.
  unsigned char byte = 0;
  ReadFixed(value, name, kBool, byte);
  out = byte != 0;
}
void Convert(const REG_VALUE& value, const stringEx& name, std::vector<stringEx>& out) {
  // Cleared first, so a mismatch leaves out empty. The data's layout is checked by RegIsStringSet
  // before it is parsed.
  out.clear();
  if (value.Type != T_STRING_SET || !RegIsStringSet(value.Data)) {
    throw Mismatch(kReadValue, name, "T_STRING_SET", value.Type);
  }
  RegParseStringSet(value.Data, out);
}
void Convert(const REG_VALUE& value, const stringEx& name, byteEx& out) {
  // On a type mismatch out is emptied rather than keeping what it held.
  if (value.Type != T_BLOB) {
    out.clear();
    throw Mismatch(kReadValue, name, "T_BLOB", value.Type);
  }
  value.CopyTo(out);
}
// The text read: out takes the bytes before the type is checked. True when
// the text is expandable and the caller asked for expansion, which it does
// once the store's locks are let go.
bool ConvertText(const REG_VALUE& value, const stringEx& name, stringEx& out, bool expand) {
  out.assign(reinterpret_cast<const char*>(value.Data.data()), value.Data.size());
  if (value.Type != T_STRING && value.Type != T_EXP_STR) {
    throw Mismatch(kReadValue, name, "T_STRING or T_EXP_STR", value.Type);
  }
  // Only a T_EXP_STR read with expand asks for expansion; a T_STRING never does, whatever expand
  // says.
  return value.Type == T_EXP_STR && expand;
}

}  // namespace

void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, bool expand) KL_THROWS(regExp) {
  bool expandable = false;
  __ReadInternalValue(
      name, [&](const REG_VALUE& value) { expandable = ConvertText(value, name, out, expand); });
  // Runs after __ReadInternalValue has returned, so the expansion happens with neither lock held.
  if (expandable) RegExpandString(out);
}

void CFakeRegistry::ReadValue(const stringEx& name, uint32_t& out) KL_THROWS(regExp) {
  __ReadInternalValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); });
}

void CFakeRegistry::ReadValue(const stringEx& name, uint64_t& out) KL_THROWS(regExp) {
  __ReadInternalValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); });
}

void CFakeRegistry::ReadValue(const stringEx& name, double& out) KL_THROWS(regExp) {
  __ReadInternalValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); });
}

void CFakeRegistry::ReadValue(const stringEx& name, bool& out) KL_THROWS(regExp) {
  __ReadInternalValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); });
}

void CFakeRegistry::ReadValue(const stringEx& name, std::vector<stringEx>& out) KL_THROWS(regExp) {
  // Cleared before the lookup too, so a missing value or a handle without node also leaves out
  // empty.
  out.clear();
  __ReadInternalValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); });
}

void CFakeRegistry::ReadValue(const stringEx& name, byteEx& out) KL_THROWS(regExp) {
  // Goes through the raw read, so a missing value fails as ReadRawValue's not-found. The type is
  // checked only after the bytes are copied, and out is emptied on a mismatch.
  RegValueType type = T_NONE;
  ReadRawValue(name, out, type);
  if (type != T_BLOB) {
    out.clear();
    throw Mismatch(kReadValue, name, "T_BLOB", type);
  }
}

// Copies the data and reports the type whatever the type is, with no type or length check.
void CFakeRegistry::ReadRawValue(const stringEx& name, byteEx& data, RegValueType& type)
    KL_THROWS(regExp) {
  OpLock handleLock(HandleLock);
  if (Node == nullptr) throw InvalidObject("ReadRawValue");
  OpLock nodeLock(Node->Lock);
  REG_NODE::ValueMap::const_iterator it = reg_internal::FindValue(*Node, name);
  if (it == Node->Values.end()) throw NotFound("CFakeRegistry::ReadRawValue", name, 11);
  it->second.CopyTo(data);
  type = static_cast<RegValueType>(it->second.Type);
}

RegValueType CFakeRegistry::GetValueType(const stringEx& name) KL_THROWS(regExp) {
  OpLock handleLock(HandleLock);
  if (Node == nullptr) throw InvalidObject("GetValueType");
  OpLock nodeLock(Node->Lock);
  REG_NODE::ValueMap::const_iterator it = reg_internal::FindValue(*Node, name);
  if (it == Node->Values.end()) throw NotFound("CFakeRegistry::GetValueType", name, 19);
  return static_cast<RegValueType>(it->second.Type);
}

// A handle without node answers false rather than throwing.
bool CFakeRegistry::IsValueExist(const stringEx& name) {
  OpLock handleLock(HandleLock);
  if (Node == nullptr) return false;
  OpLock nodeLock(Node->Lock);
  return reg_internal::FindValue(*Node, name) != Node->Values.end();
}

// ---------------------------------------------------------------------------
// Reads with a default: the existence test and the read are two steps.
// ---------------------------------------------------------------------------

// The reads with a default look the value up once, under one hold of the
// locks: the value cannot vanish between the test and the read.
template <class Use>
bool CFakeRegistry::__FindValue(const stringEx& name, Use use) {
  OpLock handleLock(HandleLock);
  // A handle without node also yields false, so the reads with a default give the default for it
  // instead of throwing.
  if (Node == nullptr) return false;
  OpLock nodeLock(Node->Lock);
  REG_NODE::ValueMap::const_iterator it = reg_internal::FindValue(*Node, name);
  if (it == Node->Values.end()) return false;
  // A value that exists but fails conversion throws out of here, so the caller never gets to apply
  // its default.
  use(it->second);
  return true;
}

namespace {

// Only a missing value (or a handle without node) gives the default. A present value of the wrong
// type throws its mismatch instead.
template <class T>
void ReadOrDefault(CFakeRegistry& key, const stringEx& name, T& out, const T& defaultValue) {
  if (!key.__FindValue(name, [&](const REG_VALUE& value) { Convert(value, name, out); })) {
    out = defaultValue;
  }
}

}  // namespace

void CFakeRegistry::ReadValue(const stringEx& name, std::vector<stringEx>& out,
                              const std::vector<stringEx>& defaultValue) KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}
void CFakeRegistry::ReadValue(const stringEx& name, bool& out, const bool& defaultValue)
    KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}
void CFakeRegistry::ReadValue(const stringEx& name, double& out, const double& defaultValue)
    KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}
void CFakeRegistry::ReadValue(const stringEx& name, uint64_t& out, const uint64_t& defaultValue)
    KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}
void CFakeRegistry::ReadValue(const stringEx& name, uint32_t& out, uint32_t defaultValue)
    KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}
void CFakeRegistry::ReadValue(const stringEx& name, byteEx& out, const byteEx& defaultValue)
    KL_THROWS(regExp) {
  ReadOrDefault(*this, name, out, defaultValue);
}

bool reg_internal::ReadTextUnexpanded(CFakeRegistry& key, const stringEx& name, stringEx& out,
                                      const stringEx& defaultValue, bool defaultExpandable,
                                      bool expand) {
  // Returns whether the caller should expand out. For the default, that is so only when both
  // defaultExpandable and expand are true.
  bool expandable = false;
  if (key.__FindValue(name, [&](const REG_VALUE& value) {
        expandable = ConvertText(value, name, out, expand);
      })) {
    return expandable;
  }
  out = defaultValue;
  return defaultExpandable && expand;
}

void CFakeRegistry::ReadValue(const stringEx& name, stringEx& out, const stringEx& defaultValue,
                              bool defaultExpandable, bool expand) KL_THROWS(regExp) {
  // The expansion happens here, after the lookup has let the locks go, as in the plain text read.
  if (reg_internal::ReadTextUnexpanded(*this, name, out, defaultValue, defaultExpandable, expand)) {
    RegExpandString(out);
  }
}

}  // namespace Kelu
