// The data-object interfaces through which the library moves bytes: a source
// gives bytes, a seekable object has a position and a size. Implementations
// (memory and file back ends) derive from these; callers hold the interfaces.
//
// Thread-safety: a data object is used by one thread at a time.
#ifndef KELU_DATA_DATAOBJECT_H_
#define KELU_DATA_DATAOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "string/bytex.h"

namespace Kelu {

// Root of every data object.
class IDataObject {
 public:
  virtual ~IDataObject() {}
  // The object is usable (its back end is present).
  virtual bool IsOk() = 0;
  virtual bool IsBad() { return !IsOk(); }
  virtual void ReservedHookA() {}
  virtual void ReservedHookB() {}
  virtual int GetTypeCode() { return -1; }
  virtual const char* GetTypeName() { return "Unknown Data Object"; }
  virtual void ReservedHookC() {}
  // The bytes of a memory-backed object without reading them; false (out left
  // unchanged) for every other object.
  virtual bool GetBuffer(byteEx& out) {
    (void)out;
    return false;
  }
};

// A readable byte stream.
class TDataSource : public IDataObject {
 public:
  const char* GetTypeName() override { return "Unknown Data Source"; }
  // No further byte can be read at the current position.
  virtual bool IsEof() = 0;
  // Copies at most length bytes at the current position into buffer, moves
  // the position past them and returns how many; 0 when nothing was read.
  virtual size_t Read(void* buffer, size_t length) = 0;
};

// The position and size of a stream, in bytes.
class ISeekableObj {
 public:
  virtual ~ISeekableObj() {}
  virtual void SeekBegin(const int64_t& offset) = 0;
  virtual void SeekCurrent(const int64_t& offset) = 0;
  virtual void SeekEnd(const int64_t& offset) = 0;
  virtual int64_t GetCurrentPos() = 0;
  virtual int64_t GetSize() = 0;
};

// A seekable readable stream.
class TSeekableSource : public TDataSource, public ISeekableObj {
 public:
  const char* GetTypeName() override { return "Unknown Seekable Data Source"; }
};

}  // namespace Kelu

#endif  // KELU_DATA_DATAOBJECT_H_
