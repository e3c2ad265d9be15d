// The self-contained memory data objects: CMemSource reads a byte string it
// shares (no copy), CMemSink collects written bytes in a byte string of its
// own. Both work through their inherited CByteIO cursor (data/byteio.h) and
// hand their bytes out through GetBuffer, shared rather than copied. Type code
// 6; the type names are those of the generic objects.
//
// Because GetBuffer shares storage, take a sink's bytes after its last write:
// a later write that fits the capacity changes the shared bytes in place.
//
// Thread-safety: one object is used by one thread at a time.
//
//   CMemSink sink(64);
//   sink.Write("abc", 3);
//   byteEx bytes;
//   sink.GetBuffer(bytes);   // "abc", no copy
#ifndef KELU_DATA_MEMOBJ_H_
#define KELU_DATA_MEMOBJ_H_

#include <stddef.h>

#include "data/byteio.h"
#include "data/dataobject.h"
#include "data/genericobj.h"
#include "string/bytex.h"
#include "string/throws.h"

namespace Kelu {

class CMemSource : public CGenericSeekableSource<CByteIO> {
 public:
  // Shares bytes' storage (a view stays a view: the viewed memory must
  // outlive the source); the cursor starts at 0.
  explicit CMemSource(const byteEx& bytes) KL_NOTHROW;
  CMemSource(const CMemSource&) = delete;
  CMemSource& operator=(const CMemSource&) = delete;

  int GetTypeCode() override { return DATA_TYPE_MEMORY; }
  // out shares the whole byte string; true.
  bool GetBuffer(byteEx& out) override;

 private:
  byteEx _bytes;
};

class CMemSink : public CGenericSeekableSink<CByteIO> {
 public:
  // An empty byte string with exactly capacity bytes reserved (0 reserves
  // nothing). Throws std::bad_alloc.
  explicit CMemSink(size_t capacity = 0);
  CMemSink(const CMemSink&) = delete;
  CMemSink& operator=(const CMemSink&) = delete;

  int GetTypeCode() override { return DATA_TYPE_MEMORY; }
  // out shares the whole byte string written so far; true.
  bool GetBuffer(byteEx& out) override;

 private:
  byteEx _bytes;
};

}  // namespace Kelu

#endif  // KELU_DATA_MEMOBJ_H_
