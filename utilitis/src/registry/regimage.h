// The binary image of a store key: the form in which a store lives in files,
// in memory and inside other stores. The tag "FR" (two raw bytes), then ISXF
// elements (isxf/isxfbasic.h):
//   value section   SIZE count, UINT64 time stamp (void for 0), per value
//                   STRING name, SMALLENUM type, payload by type
//   subkey section  SIZE count, per subkey STRING name and BLOB holding the
//                   subkey's own complete image (void for an empty subkey)
// Names, texts and list items are UTF-8 in the image: the store holds them in
// UTF-8 and they go in and out byte for byte, never converted, so what is
// written and read is the same whatever the process's locale (bytes that are
// not UTF-8 pass unchanged too); values and subkeys are written in the maps'
// order.
// Payloads: T_NONE nothing; T_STRING, T_EXP_STR STRING; T_BLOB BLOB; T_DWORD
// UINT32; T_QWORD UINT64; T_STRING_SET BLOB of the items, each followed by
// one 0x00; T_FLOAT8 DOUBLE; T_BOOL BOOL. Zeros, false and empty are void (a
// float only when all its bits are zero: -0.0 and NaNs keep their bits).
// An image is the same bytes on every host: its numbers are little-endian
// (the elements' order), whatever order the host keeps its numbers in.
//
//   empty key, time stamp 0:  46 52 84 00 00 00 00 00 84 00 00 00 00
//
// Writing is bounded by the key's quota (everything after the tag counts;
// each subkey image by its own key's quota, and once more in its parent's),
// reading by the bytes the caller says the image may take. A reader never
// allocates for a length before the bound and RegLoadLimit allow it, nesting
// is limited to REG_MAX_IMAGE_DEPTH images, and one load builds at most
// RegLoadLimit bytes of store, so a hostile image fails with regExp instead
// of exhausting memory or the stack.
//
// The templates have instances over the three ISXF back ends: a TDataSink or
// TDataSource (virtual calls), the buffered file sink or source over CSysFile,
// and the memory cursor CByteIO (read in place: nested images are parsed
// where they lie, without a copy).
//
// Failures (regExp): 3 bad tag ("RegParse - invalid tag") or bad value type
// ("RegCompileValues - invalid type : N", "RegParseValues - invalid type :
// N"); 4 a malformed, truncated or too deeply nested image, a failing source,
// an image whose store would pass RegLoadLimit, or memory that runs out
// ("RegParse - io failed when trying parsing fake registry\n@ ..."); 5 a
// failing sink, the quota, the nesting limit or memory that runs out while
// writing ("RegCompile - io failed when trying compile fake registry@ ...").
//
// Thread-safety: the functions take no locks; callers hold the locks of the
// key they pass in. Writing a subkey's image takes that subkey's own locks.
#ifndef KELU_REGISTRY_REGIMAGE_H_
#define KELU_REGISTRY_REGIMAGE_H_

#include <stdint.h>

#include <atomic>
#include <new>

#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "registry/registry.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/throws.h"
#include "time/time.h"

namespace Kelu {

// The tag as a little-endian 16-bit number: the bytes 0x46 0x52 ("FR").
constexpr uint16_t RegImageTag = 0x5246;
// The most images nested in one another (the outer image counts as 1) that
// are written or read.
constexpr int REG_MAX_IMAGE_DEPTH = 256;

// The most memory, in bytes, that one load (the outermost RegParse, with every
// image nested in it, or one text import: CSV, JSON, XML, INI) may build: its
// keys, values, names and data, each counted with the map entry, node and
// heap block that hold it, and a string set at the size of its raw form,
// before they are made. A load whose store would take more fails with regExp
// 4, the store keeping what was read before, as after any failure; so does
// one whose memory runs out, wherever it runs out (the store's block pool,
// the heap, operator new): on the thread running a load, the library's new
// handler (which ends the process, platform/errhnd.h) fails the load instead,
// through the thread's out-of-memory hook; outside loads, and on other
// threads, memory that runs out ends the process as before. The failure's
// text is made before any load begins, so that it needs no memory. A key holding
// one small value takes about 530 bytes (measured on x86-64: 100,000
// subkeys of one key, each with a 32-bit value, take 51 MB built or loaded;
// an empty key about 420 bytes, a value about 190), and the load counts a
// little more (about 660 bytes), so the default of 1 GiB (the size of the
// largest image a key's default quota lets it be saved as) holds about 1.6
// million such keys; a program that loads larger stores raises it, one that
// must stay within less memory lowers it. Read once at the start of each
// load.
constexpr int64_t REG_DEFAULT_LOAD_LIMIT = 0x40000000;
extern std::atomic<int64_t> RegLoadLimit;

namespace reg_internal {
class CompiledKeys;
}

// Writes the whole image of one key at the sink's position: the tag, then
// the sections within bound (MIN_INT64: unbounded). Each subkey's image is
// built in work first, under the subkey's own locks and bounded by its own
// quota, and every key put into the image below this one is noted in
// compiled; no key is marked saved here (the caller does that once its whole
// save has succeeded, registry/internal/regsaved.h). A failure (memory that
// runs out too) leaves what was written in the sink.
template <class Sink>
void RegCompile(Sink& sink, const REG_NODE::ValueMap& values, REG_NODE::SubkeyMap& subkeys,
                const CTime& timeStamp, int64_t bound, byteEx& work,
                reg_internal::CompiledKeys& compiled) KL_THROWS(regExp);
// The value section; returns the bound left. Throws regExp 3 for a type
// outside 0 to 8 (what came before stays written), and the element writer's
// and sink's failures as they are.
template <class Sink>
int64_t RegCompileValues(Sink& sink, const REG_NODE::ValueMap& values, const CTime& timeStamp,
                         int64_t bound) KL_THROWS(regExp, ioExp, std::bad_alloc);
// The subkey section; returns the bound left.
template <class Sink>
int64_t RegCompileSubkeys(Sink& sink, REG_NODE::SubkeyMap& subkeys, int64_t bound, byteEx& work,
                          reg_internal::CompiledKeys& compiled)
    KL_THROWS(regExp, ioExp, std::bad_alloc);

// Reads one image of at most bound bytes (MIN_INT64: unlimited) from the
// source's position into the maps (not emptied first; a later value of an
// existing name replaces its type and data, a later subkey of an existing
// name is dropped) and the time stamp; returns the bound left. The memory
// form leaves the cursor after the image. On failure the maps keep what was
// read completely before it.
template <class Source>
int64_t RegParse(Source& source, int64_t bound, REG_NODE::ValueMap& values,
                 REG_NODE::SubkeyMap& subkeys, CTime& timeStamp) KL_THROWS(regExp);
// The value section (the count, the time stamp, the records); returns the
// bound left. The element reader's failures pass as they are.
template <class Source>
int64_t RegParseValues(Source& source, int64_t bound, REG_NODE::ValueMap& values, CTime& timeStamp)
    KL_THROWS(regExp, ioExp, std::bad_alloc);
// The subkey section; each nested image is read into a new node through
// CFakeRegistry::Open (const byteEx&).
template <class Source>
int64_t RegParseSubkeys(Source& source, int64_t bound, REG_NODE::SubkeyMap& subkeys)
    KL_THROWS(regExp, ioExp, std::bad_alloc);

// The image form of a raw T_STRING_SET value: each item in UTF-8 followed by
// one 0x00 byte.
byteEx RegStringSetToImage(const byteEx& raw);
// The raw form of a list in image form: split at every 0x00 byte, the empty
// piece after a final 0x00 dropped (an item holding 0x00 comes back as two).
byteEx RegStringSetFromImage(const byteEx& image);

// Every function has its instances for the three back ends in regimage.cpp.
#define KELU_REG_IMAGE_SINK(EXTERN, S)                                                             \
  EXTERN template void RegCompile<S>(S&, const REG_NODE::ValueMap&, REG_NODE::SubkeyMap&,          \
                                     const CTime&, int64_t, byteEx&, reg_internal::CompiledKeys&); \
  EXTERN template int64_t RegCompileValues<S>(S&, const REG_NODE::ValueMap&, const CTime&,         \
                                              int64_t);                                            \
  EXTERN template int64_t RegCompileSubkeys<S>(S&, REG_NODE::SubkeyMap&, int64_t, byteEx&,         \
                                               reg_internal::CompiledKeys&);
#define KELU_REG_IMAGE_SOURCE(EXTERN, S)                                                      \
  EXTERN template int64_t RegParse<S>(S&, int64_t, REG_NODE::ValueMap&, REG_NODE::SubkeyMap&, \
                                      CTime&);                                                \
  EXTERN template int64_t RegParseValues<S>(S&, int64_t, REG_NODE::ValueMap&, CTime&);        \
  EXTERN template int64_t RegParseSubkeys<S>(S&, int64_t, REG_NODE::SubkeyMap&);
#define KELU_REG_IMAGE_INSTANCES(EXTERN)                           \
  KELU_REG_IMAGE_SINK(EXTERN, TDataSink)                           \
  KELU_REG_IMAGE_SINK(EXTERN, CBufferedSeekableSink<CSysFile>)     \
  KELU_REG_IMAGE_SINK(EXTERN, CByteIO)                             \
  KELU_REG_IMAGE_SOURCE(EXTERN, TDataSource)                       \
  KELU_REG_IMAGE_SOURCE(EXTERN, CBufferedSeekableSource<CSysFile>) \
  KELU_REG_IMAGE_SOURCE(EXTERN, CByteIO)

KELU_REG_IMAGE_INSTANCES(extern)

}  // namespace Kelu

#endif  // KELU_REGISTRY_REGIMAGE_H_
