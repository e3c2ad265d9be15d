// The binary image of a key: writing it (RegCompile and its two sections),
// reading it (RegParse and its two sections), and the image form of lists.
#include "registry/regimage.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/byteorder.h"
#include "isxf/isxfreader.h"
#include "isxf/isxfwriter.h"
#include "registry/internal/regbudget.h"
#include "registry/internal/regcore.h"
#include "registry/internal/regnames.h"
#include "string/errmsg.h"
#include "string/numbers.h"

namespace Kelu {

std::atomic<int64_t> RegLoadLimit(REG_DEFAULT_LOAD_LIMIT);

namespace {

// ---------------------------------------------------------------------------
// Text in the image: the bytes the store holds, never converted, so what is
// written and read never depends on the process's locale.
// ---------------------------------------------------------------------------

// out becomes an owned copy of text read from the image.
void TextFromImage(stringEx& out, const stringEx& text) {
  if (text.is_view()) {
    out.assign(text.data(), text.size());
  } else {
    out = text;
  }
}

// The state of the image this thread is reading: whether a read is under
// way, and its cache, made at its first name.
thread_local bool t_reading = false;
thread_local reg_internal::NameCache* t_names = nullptr;

// Marks the outermost image read on this thread and drops its cache (with its
// references to the names) when that read ends.
class NameCacheScope {
 public:
  NameCacheScope() KL_NOTHROW : _outer(!t_reading) { t_reading = true; }
  ~NameCacheScope() {
    if (!_outer) return;
    delete t_names;
    t_names = nullptr;
    t_reading = false;
  }
  NameCacheScope(const NameCacheScope&) = delete;
  NameCacheScope& operator=(const NameCacheScope&) = delete;

 private:
  bool _outer;
};

// A name read from the image: through the cache while an image is read;
// position is a value record's number in its key (see NameCache::Get).
void NameFromImage(stringEx& name, const stringEx& raw, size_t position = SIZE_MAX) {
  if (t_reading) {
    if (t_names == nullptr) t_names = new reg_internal::NameCache();
    t_names->Get(name, raw.data(), raw.size(), position);
  } else {
    TextFromImage(name, raw);
  }
}

// A text element: over memory a view of the bytes in place, over a stream an
// owned copy; gate(length) runs before either is made.
template <class Gate>
inline void GetImageText(CISXFReader<CByteIO>& reader, stringEx& raw, Gate gate) {
  reader.GetStringView(raw, gate);
}
template <class Source, class Gate>
inline void GetImageText(CISXFReader<Source>& reader, stringEx& raw, Gate gate) {
  reader.GetString(raw, gate);
}

// The number a value's data holds, least significant byte first. Data
// shorter than the number (only a raw write can store it) is taken as its
// low-order bytes, the rest 0.
template <class V>
V FixedValue(const byteEx& data) KL_NOTHROW {
  if (data.size() >= sizeof(V)) return LoadLittleEndian<V>(data.data());
  unsigned char bytes[sizeof(V)] = {};
  if (!data.empty()) memcpy(bytes, data.data(), data.size());
  return LoadLittleEndian<V>(bytes);
}

// Holds a number in a value's data.
template <class V>
void SetNumber(REG_VALUE& value, V number) {
  const reg_internal::NumberData<V> data(number);
  value.SetBytes(data.bytes, sizeof data.bytes);
}

// ---------------------------------------------------------------------------
// Raw bytes (the tag) to and from each back end.
// ---------------------------------------------------------------------------

inline void PutRaw(TDataSink& sink, const void* data, size_t length) {
  isxf_internal::Put(&sink, data, length);
}
inline void PutRaw(CBufferedSeekableSink<CSysFile>& sink, const void* data, size_t length) {
  isxf_internal::Put(&sink, data, length);
}
inline void PutRaw(CByteIO& io, const void* data, size_t length) { io.Write(data, length); }

// Up to length bytes; fewer only when the source has no more.
template <class Source>
size_t GetRaw(Source& source, unsigned char* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    const size_t more = isxf_internal::ReadSome(&source, buffer + got, length - got);
    if (more == 0) break;
    got += more;
  }
  return got;
}

// ---------------------------------------------------------------------------
// Failures and the nesting limit
// ---------------------------------------------------------------------------

regExp InvalidTag() { return regExp(CErrMsg("RegParse", "invalid tag").OneLine(), 3); }

regExp ParseFailure(const stringEx& inner) {
  return regExp(
      CErrMsg("RegParse", "io failed when trying parsing fake registry").Inner(inner).Text(), 4);
}

regExp CompileFailure(const stringEx& inner) {
  // The Part's text joins the two without a line feed.
  return regExp(
      CErrMsg("RegCompile", "io failed when trying compile fake registry").OneLine() + "@ " + inner,
      5);
}

stringEx TooDeep(const char* where) {
  return CErrMsg(where, "images nested too deep").Field("depth limit", REG_MAX_IMAGE_DEPTH).Text();
}

// The images being written, respectively read, by this thread, one inside
// the other.
thread_local int t_compileDepth = 0;
thread_local int t_parseDepth = 0;

class DepthStep {
 public:
  explicit DepthStep(int& depth) KL_NOTHROW : _depth(depth) { ++_depth; }
  ~DepthStep() { --_depth; }
  DepthStep(const DepthStep&) = delete;
  DepthStep& operator=(const DepthStep&) = delete;
  bool TooDeep() const KL_NOTHROW { return _depth > REG_MAX_IMAGE_DEPTH; }

 private:
  int& _depth;
};

using reg_internal::Charge;
using reg_internal::CheckRoom;
using reg_internal::kSubkeyCost;
using reg_internal::kValueCost;

// The gates of the elements a load reads: each counts what is about to be
// made of the element before it is made.
struct ValueNameGate {
  void operator()(uint32_t length) const { Charge(kValueCost + length); }
};
struct DataGate {
  void operator()(uint32_t length) const { Charge(length); }
};
struct SubkeyNameGate {
  void operator()(uint32_t length) const { Charge(kSubkeyCost + length); }
};
// A nested image read from a stream is a buffer of its own while it is
// parsed; what it holds is counted as it is made, and takes no fewer bytes
// than the image, so an image larger than what is left is refused at once.
struct NestedImageGate {
  void operator()(uint32_t length) const { CheckRoom(length); }
};

// Stores one value record: a new name is added (at the end after one
// comparison when the records come in the map's order, as written); an
// existing one takes the record's type and data and keeps its spelling.
void StoreValue(REG_NODE::ValueMap& values, stringEx& name, const REG_VALUE& value) {
  const size_t before = values.size();
  REG_NODE::ValueMap::iterator at = values.emplace_hint(values.end(), std::move(name), value);
  if (values.size() == before) at->second = value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

// Both conversions work straight from one form to the other: no list of
// strings in between, whose 32 bytes per item would dwarf the empty items a
// hostile image can pack one per byte.

byteEx RegStringSetToImage(const byteEx& raw) {
  byteEx image;
  // Each item gives up its 4-byte length and gains one 0x00.
  image.reserve(raw.size() > 4 ? raw.size() - 4 : 0);
  reg_internal::WalkStringSet(raw, [&](const char* data, size_t length) {
    image.append(reinterpret_cast<const unsigned char*>(data), length);
    image.push_back(0);
  });
  return image;
}

namespace {

// RegStringSetFromImage, with admit(size) called with the raw form's size
// before it is made.
template <class Admit>
byteEx StringSetFromImage(const byteEx& image, Admit admit) {
  byteEx raw;
  if (image.empty()) return raw;
  const unsigned char* p = image.data();
  const unsigned char* const end = p + image.size();
  // One item per 0x00, and one more for a last piece without it: never more
  // items than bytes.
  const size_t zeros = static_cast<size_t>(std::count(p, end, 0));
  const size_t items = zeros + (end[-1] != 0 ? 1 : 0);
  // (Only a buffer of 4 GiB or more, which no image blob is, can hold more.)
  if (items > UINT32_MAX) {
    throw ParseFailure(CErrMsg("RegStringSetFromImage", "too many list items")
                           .Field("items", static_cast<unsigned long long>(items))
                           .Text());
  }
  // The items' bytes as they stand: the raw form's exact size is known.
  const size_t size = 4 + 4 * items + (image.size() - zeros);
  admit(size);
  raw.set_length(size);
  unsigned char* out = &raw[0];
  const auto put = [&out](uint32_t v) {
    StoreLittleEndian(out, v);  // the raw form's order, whatever the host's
    out += 4;
  };
  put(static_cast<uint32_t>(items));
  while (p < end) {
    const unsigned char* zero =
        static_cast<const unsigned char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    const size_t length = static_cast<size_t>((zero != nullptr ? zero : end) - p);
    put(static_cast<uint32_t>(length));
    if (length != 0) memcpy(out, p, length);
    out += length;
    // The piece after a final 0x00 is empty and dropped.
    p = zero != nullptr ? zero + 1 : end;
  }
  return raw;
}

}  // namespace

byteEx RegStringSetFromImage(const byteEx& image) {
  return StringSetFromImage(image, [](size_t) {});
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

template <class Sink>
int64_t RegCompileValues(Sink& sink, const REG_NODE::ValueMap& values, const CTime& timeStamp,
                         int64_t bound) KL_THROWS(regExp, ioExp, std::bad_alloc) {
  CISXFWriter<Sink> writer(sink, bound);
  if (values.size() > UINT32_MAX) {
    isxf_internal::ThrowTooLong("RegCompileValues", values.size());
  }
  writer.PutSize(static_cast<uint32_t>(values.size()));
  writer.PutUInt64(static_cast<uint64_t>(timeStamp.GetValue()));
  stringEx text;
  for (const REG_NODE::ValueMap::value_type& entry : values) {
    const int32_t type = entry.second.Type;
    writer.PutString(entry.first);
    if (type < T_NONE || type > T_BOOL) {
      throw regExp(CErrMsg("RegCompileValues", (stringEx("invalid type : ") +
                                                CErrMsg::Number(static_cast<long long>(type))))
                       .OneLine(),
                   3);
    }
    writer.PutSmallEnum(static_cast<uint8_t>(type));
    const byteEx& data = entry.second.Data;
    switch (type) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR:
        text.attach(reinterpret_cast<const char*>(data.data()), data.size());
        writer.PutString(text);
        break;
      case T_BLOB:
        writer.PutBlob(data);
        break;
      case T_DWORD:
        writer.PutUInt32(FixedValue<uint32_t>(data));
        break;
      case T_QWORD:
        writer.PutUInt64(FixedValue<uint64_t>(data));
        break;
      case T_STRING_SET:
        writer.PutBlob(RegStringSetToImage(data));
        break;
      case T_FLOAT8:
        writer.PutDoubleBits(FixedValue<double>(data));  // -0.0 and NaNs with their bits
        break;
      case T_BOOL:
        writer.PutBool(!data.empty() && data[0] != 0);
        break;
    }
  }
  return writer.GetBound();
}

template <class Sink>
int64_t RegCompileSubkeys(Sink& sink, REG_NODE::SubkeyMap& subkeys, int64_t bound, byteEx& work,
                          reg_internal::CompiledKeys& compiled)
    KL_THROWS(regExp, ioExp, std::bad_alloc) {
  CISXFWriter<Sink> writer(sink, bound);
  if (subkeys.size() > UINT32_MAX) {
    isxf_internal::ThrowTooLong("RegCompileSubkeys", subkeys.size());
  }
  writer.PutSize(static_cast<uint32_t>(subkeys.size()));
  for (REG_NODE::SubkeyMap::value_type& entry : subkeys) {
    writer.PutString(entry.first);
    // The subkey's own image: its locks, its quota; its flags stay.
    entry.second.__CompileImage(work, compiled);
    writer.PutBlob(work);
  }
  return writer.GetBound();
}

template <class Sink>
void RegCompile(Sink& sink, const REG_NODE::ValueMap& values, REG_NODE::SubkeyMap& subkeys,
                const CTime& timeStamp, int64_t bound, byteEx& work,
                reg_internal::CompiledKeys& compiled) KL_THROWS(regExp) {
  DepthStep depth(t_compileDepth);
  // A store inserted into its own subtree ends here too, instead of
  // recursing until the stack runs out.
  if (depth.TooDeep()) throw CompileFailure(TooDeep("RegCompile"));
  try {
    static const unsigned char kTag[2] = {0x46, 0x52};
    PutRaw(sink, kTag, 2);
    bound = RegCompileValues(sink, values, timeStamp, bound);
    RegCompileSubkeys(sink, subkeys, bound, work, compiled);
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    throw CompileFailure(e.message);
  } catch (std::bad_alloc&) {
    throw CompileFailure(CErrMsg("RegCompile", "not enough memory for the image").OneLine());
  }
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

template <class Source>
int64_t RegParseValues(Source& source, int64_t bound, REG_NODE::ValueMap& values, CTime& timeStamp)
    KL_THROWS(regExp, ioExp, std::bad_alloc) {
  CISXFReader<Source> reader(source, bound);
  const uint32_t count = reader.GetSize();
  timeStamp = CTime(static_cast<int64_t>(reader.GetUInt64()));
  stringEx raw;
  for (uint32_t i = 0; i < count; ++i) {
    stringEx name;
    GetImageText(reader, raw, ValueNameGate());
    NameFromImage(name, raw, i);
    const uint8_t type = reader.GetSmallEnum();
    if (type > T_BOOL) {
      throw regExp(CErrMsg("RegParseValues", (stringEx("invalid type : ") +
                                              CErrMsg::Number(static_cast<unsigned>(type))))
                       .OneLine(),
                   3);
    }
    REG_VALUE value;
    value.Type = type;
    switch (type) {
      case T_NONE:
        break;
      case T_STRING:
      case T_EXP_STR: {
        stringEx text;
        GetImageText(reader, raw, DataGate());
        TextFromImage(text, raw);
        value.SetData(byteEx::from_string(text));
        break;
      }
      case T_BLOB: {
        byteEx data;
        reader.GetBlob(data, DataGate());
        value.SetData(data);  // a copy of a view over memory
        break;
      }
      case T_DWORD:
        SetNumber(value, reader.GetUInt32());
        break;
      case T_QWORD:
        SetNumber(value, reader.GetUInt64());
        break;
      case T_STRING_SET: {
        byteEx image;
        reader.GetBlob(image, DataGate());  // a view over memory: converted at once
        // Counted at the size of its raw form, which is larger.
        value.SetData(StringSetFromImage(
            image, [&image](size_t size) { Charge(static_cast<int64_t>(size - image.size())); }));
        break;
      }
      case T_FLOAT8:
        SetNumber(value, reader.GetDouble());
        break;
      case T_BOOL: {
        const unsigned char v = reader.GetBool() ? 1 : 0;
        value.SetBytes(&v, 1);
        break;
      }
    }
    StoreValue(values, name, value);
  }
  return reader.GetBound();
}

template <class Source>
int64_t RegParseSubkeys(Source& source, int64_t bound, REG_NODE::SubkeyMap& subkeys)
    KL_THROWS(regExp, ioExp, std::bad_alloc) {
  CISXFReader<Source> reader(source, bound);
  const uint32_t count = reader.GetSize();
  stringEx raw;
  byteEx blob;
  for (uint32_t i = 0; i < count; ++i) {
    stringEx name;
    GetImageText(reader, raw, SubkeyNameGate());
    NameFromImage(name, raw);
    // Over memory a view into the enclosing image; over a stream a copy, in
    // which everything nested is then read in place.
    reader.GetBlob(blob, NestedImageGate());
    REG_NODE::SubkeyMap::iterator at = subkeys.end();
    bool fresh = true;
    if (!subkeys.empty() && !subkeys.key_comp()(std::prev(subkeys.end())->first, name)) {
      at = subkeys.lower_bound(name);
      fresh = at == subkeys.end() || subkeys.key_comp()(name, at->first);
    }
    if (fresh) {
      // Read straight into the new entry; one that fails is taken out again.
      REG_NODE::SubkeyMap::iterator entry =
          subkeys.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                               std::forward_as_tuple(CFakeRegistry::closed_t{}));
      try {
        entry->second.Open(blob);
      } catch (...) {
        subkeys.erase(entry);
        throw;
      }
    } else {
      // A later subkey of a name already present is read, then dropped.
      CFakeRegistry dropped(CFakeRegistry::closed_t{});
      dropped.Open(blob);
    }
  }
  return reader.GetBound();
}

namespace reg_internal {

regExp ImageLoadFailure(const stringEx& inner) { return ParseFailure(inner); }

const stringEx kImageLoadOutOfMemory =
    ParseFailure(CErrMsg("RegParse", "not enough memory for the load").OneLine()).message;

}  // namespace reg_internal

template <class Source>
int64_t RegParse(Source& source, int64_t bound, REG_NODE::ValueMap& values,
                 REG_NODE::SubkeyMap& subkeys, CTime& timeStamp) KL_THROWS(regExp) {
  DepthStep depth(t_parseDepth);
  NameCacheScope names;
  reg_internal::LoadBudget budget("RegParse", ParseFailure, reg_internal::kImageLoadOutOfMemory);
  // Every failure is made in here: memory that runs out while one is made
  // fails the load as any other memory that runs out in it does.
  try {
    if (bound != MIN_INT64 && bound < 2) throw InvalidTag();
    if (depth.TooDeep()) throw ParseFailure(TooDeep("RegParse"));
    unsigned char tag[2];
    if (GetRaw(source, tag, 2) != 2 || tag[0] != 0x46 || tag[1] != 0x52) throw InvalidTag();
    bound = RegParseValues(source, bound == MIN_INT64 ? MIN_INT64 : bound - 2, values, timeStamp);
    return RegParseSubkeys(source, bound, subkeys);
  } catch (regExp&) {
    throw;
  } catch (ioExp& e) {
    reg_internal::ThrowBuilt([&e] { return ParseFailure(e.message); });
  } catch (std::bad_alloc&) {
    reg_internal::ThrowLoadMemory();
  }
}

KELU_REG_IMAGE_INSTANCES()

}  // namespace Kelu
