// The data-object interfaces through which the library moves bytes: a source
// gives bytes, a sink takes bytes, a seekable object also has a position and a
// size, and a synth is a seekable source and a seekable sink over one shared
// position. Implementations (data/byteio.h, data/memobj.h, data/fileobj.h,
// data/buffered.h) derive from these; callers hold the interfaces.
//
// The order in which the virtual operations are declared is part of the
// interface (it is the order of each class's virtual table) and is kept as it
// stands; new operations go nowhere in these classes.
//
// Thread-safety: a data object is used by one thread at a time; objects that
// share a back end (copies of one file) share its position too.
#ifndef KELU_DATA_DATAOBJECT_H_
#define KELU_DATA_DATAOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "string/bytex.h"
#include "string/klexp.h"

namespace Kelu {

// Type codes answered by GetTypeCode.
constexpr int DATA_TYPE_UNKNOWN = -1;   // the interface default
constexpr int DATA_TYPE_GENERIC = 1;    // generic objects over memory or a file
constexpr int DATA_TYPE_BUFFERED = 4;   // buffered file objects
constexpr int DATA_TYPE_MEMORY = 6;     // CMemSource, CMemSink

// Root of every data object. Destructors of file-backed objects may let the
// file's close or write failure pass (sysfileExp), hence noexcept(false).
class IDataObject {
 public:
  virtual ~IDataObject() noexcept(false) {}
  // The object is usable (its back end is present).
  virtual bool IsOk() = 0;
  // !IsOk(), asked through the virtual table.
  virtual bool IsBad() { return !IsOk(); }
  // Reserved; never called, empty everywhere.
  virtual void ReservedHookA() {}
  virtual void ReservedHookB() {}
  // The kind of object: one of the DATA_TYPE_ codes.
  virtual int GetTypeCode() { return DATA_TYPE_UNKNOWN; }
  // A static text naming the kind; the caller neither frees nor changes it.
  virtual const char* GetTypeName() { return "Unknown Data Object"; }
  virtual void ReservedHookC() {}
  // The bytes of a memory-backed object, shared without a copy; false (out
  // left unchanged) for every other object.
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
  // the position past them and returns how many. A short count is not by
  // itself the end (a file may deliver less); 0 or IsEof() tells the end.
  virtual size_t Read(void* buffer, size_t length) = 0;
};

// The code of the ioExp WriteAll throws for a sink that takes nothing (the
// number the file classes give a failed write).
constexpr int32_t DATA_ERR_WRITE = 9;

// A writable byte stream. A Write may take fewer bytes than it is given (a
// pipe interrupted by a signal, a file on a nearly full disk): a caller that
// needs every byte writes through WriteAll.
class TDataSink : public IDataObject {
 public:
  const char* GetTypeName() override { return "Unknown Data Sink"; }
  // Takes length bytes from buffer at the current position; returns the count
  // the implementation reports as written.
  virtual size_t Write(const void* buffer, size_t length) = 0;
  // Hands every byte taken so far to the final medium and, for files, forces
  // it to the device.
  virtual void Flush() = 0;
  // Hands bytes held back to the back end without forcing them to the device;
  // nothing for objects that hold nothing back.
  virtual void FlushBuffer() {}
};

// Hands bytes [done, length) of data to sink, giving it the rest again after
// every short count, and moves done past each byte taken, so that after a
// failure done tells how many the sink holds. A Write that takes nothing
// throws ioExp DATA_ERR_WRITE ("WriteAll - the data sink takes no more
// bytes", with the bytes left); the sink's own failures pass unchanged. An
// empty range is one Write of zero bytes, as the writers that cut their
// output into Writes count them.
void WriteAll(TDataSink& sink, const void* data, size_t length, size_t& done);
// The same from the first byte.
inline void WriteAll(TDataSink& sink, const void* data, size_t length) {
  size_t done = 0;
  WriteAll(sink, data, length, done);
}

// The position and size of a stream, in bytes. Whether a seek checks its
// target is the implementation's business.
class ISeekableObj {
 public:
  virtual ~ISeekableObj() noexcept(false) {}
  // position = offset
  virtual void SeekBegin(const int64_t& offset) = 0;
  // position = position + offset
  virtual void SeekCurrent(const int64_t& offset) = 0;
  // position = size + offset
  virtual void SeekEnd(const int64_t& offset) = 0;
  virtual int64_t GetCurrentPos() = 0;
  virtual int64_t GetSize() = 0;
};

// A seekable readable stream. A caller holding a TDataSource tells a seekable
// one by a run-time type test (dynamic_cast).
class TSeekableSource : public TDataSource, public ISeekableObj {
 public:
  const char* GetTypeName() override { return "Unknown Seekable Data Source"; }
};

// A seekable writable stream.
class TSeekableSink : public TDataSink, public ISeekableObj {
 public:
  const char* GetTypeName() override { return "Unknown Seekable Data Sink"; }
};

// A seekable read-write stream: reads and writes share one position. The
// object holds two IDataObject and two ISeekableObj parts (the bases are not
// virtual); every operation declared here overrides both, so a call through
// the source side and one through the sink side land in the same function.
class TSeekableSynth : public TSeekableSource, public TSeekableSink {
 public:
  bool IsOk() override = 0;
  bool IsBad() override { return !IsOk(); }
  void ReservedHookA() override {}
  void ReservedHookB() override {}
  int GetTypeCode() override { return DATA_TYPE_UNKNOWN; }
  const char* GetTypeName() override { return "Unknown Seekable Data Synth"; }
  void ReservedHookC() override {}
  bool GetBuffer(byteEx& out) override {
    (void)out;
    return false;
  }
  void SeekBegin(const int64_t& offset) override = 0;
  void SeekCurrent(const int64_t& offset) override = 0;
  void SeekEnd(const int64_t& offset) override = 0;
  int64_t GetCurrentPos() override = 0;
  int64_t GetSize() override = 0;
};

}  // namespace Kelu

#endif  // KELU_DATA_DATAOBJECT_H_
