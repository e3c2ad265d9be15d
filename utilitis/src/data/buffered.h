// The buffered file objects: a memory buffer of a size chosen by the creator
// between a data-object caller and an open CSysFile. Small reads are served
// from one large read of the file (one read(2) per refill, of exactly the
// buffer size); small writes are collected and written in one batch; reads
// and writes of at least the buffer size go straight between the file and the
// caller's memory. A buffer size of 0 sends everything straight to the file.
// The buffer is reserved once, at construction; steady use allocates nothing.
//
// The source's logical position is the file position less the unread buffered
// bytes; the sink's is the file position plus the pending bytes. Moving the
// file through another copy of the CSysFile while bytes are buffered breaks
// that accounting: callers do not do so.
//
// Failures: the file's sysfileExp passes unchanged; growing the sink's buffer
// may throw std::bad_alloc. The sink writes every byte it accepted or throws:
// a file that takes fewer bytes than given is written again with the rest,
// and one that takes none fails with sysfileExp 9; bytes not written stay
// pending for the next hand-over.
//
// Thread-safety: one object is used by one thread at a time.
//
//   CBufferedSeekableSink<CSysFile> sink(file, 8192);
//   sink.Write(record, 16);   // collected
//   sink.Flush();             // written and forced to the device
#ifndef KELU_DATA_BUFFERED_H_
#define KELU_DATA_BUFFERED_H_

#include <stddef.h>
#include <stdint.h>

#include "data/byteio.h"
#include "data/dataobject.h"
#include "file/sysfile.h"
#include "string/bytex.h"
#include "string/throws.h"

namespace Kelu {

template <class T>
class CBufferedSeekableSource;
template <class T>
class CBufferedSeekableSink;

// Type code 4.
template <>
class CBufferedSeekableSource<CSysFile> : public TSeekableSource {
 public:
  // Shares file's descriptor and reserves exactly bufferSize bytes. Throws
  // std::bad_alloc (nothing kept).
  CBufferedSeekableSource(const CSysFile& file, size_t bufferSize);
  CBufferedSeekableSource(const CBufferedSeekableSource&) = delete;
  CBufferedSeekableSource& operator=(const CBufferedSeekableSource&) = delete;

  // The descriptor is not -1.
  bool IsOk() override { return _file.GetDescriptor() != -1; }
  int GetTypeCode() override { return DATA_TYPE_BUFFERED; }
  const char* GetTypeName() override { return "Buffered Seekable Data Source"; }
  // False while unread bytes are buffered; otherwise file position >= size.
  bool IsEof() KL_THROWS(sysfileExp) override;
  // Serves buffered bytes, then makes at most one file read: straight into
  // buffer when the rest asked for is at least the buffer size, else a refill
  // of the buffer size. Returns fewer bytes than asked when the file gives
  // fewer; 0 only when nothing was buffered and the file gave nothing.
  size_t Read(void* buffer, size_t length) override;
  // Drop the buffer and move the file; SeekCurrent(0) keeps the buffer.
  void SeekBegin(const int64_t& offset) override;
  void SeekCurrent(const int64_t& offset) override;
  void SeekEnd(const int64_t& offset) override;
  // The logical position (the buffer is not touched).
  int64_t GetCurrentPos() override;
  int64_t GetSize() override { return _file.GetSize(); }

  CSysFile& GetIO() KL_NOTHROW { return _file; }

 private:
  size_t _Unread() const KL_NOTHROW { return _cursor.GetLeft(); }
  void _Drop() KL_NOTHROW;

  CSysFile _file;
  uint64_t _bufferSize;
  byteEx _buffer;
  CByteIO _cursor;  // the next unread byte in _buffer
};

// Type code 4.
template <>
class CBufferedSeekableSink<CSysFile> : public TSeekableSink {
 public:
  // Shares file's descriptor and reserves exactly bufferSize bytes. Throws
  // std::bad_alloc (nothing kept).
  CBufferedSeekableSink(const CSysFile& file, size_t bufferSize);
  CBufferedSeekableSink(const CBufferedSeekableSink&) = delete;
  CBufferedSeekableSink& operator=(const CBufferedSeekableSink&) = delete;
  // Writes the pending bytes (unless the descriptor is -1; then they are
  // dropped) without forcing them to the device, then lets the file go. A
  // write failure passes (sysfileExp) unless another exception is unwinding.
  ~CBufferedSeekableSink() KL_THROWS(sysfileExp) override;

  bool IsOk() override { return _file.GetDescriptor() != -1; }
  int GetTypeCode() override { return DATA_TYPE_BUFFERED; }
  const char* GetTypeName() override { return "Buffered Seekable Data Sink"; }
  // Collects length bytes, handing the batch to the file once it holds the
  // buffer size or more; length >= buffer size goes straight to the file
  // after the bytes pending before it. Returns length, or the count that
  // reached the file when a direct write failed after some: the failure
  // comes again at the next write. A failed hand-over keeps the batch
  // (taken) and fails the next write, which then takes nothing, as does a
  // failure with nothing taken (sysfileExp).
  size_t Write(const void* buffer, size_t length) override;
  // FlushBuffer, then forces the file to the device (also with nothing
  // pending).
  void Flush() override;
  // Writes the pending bytes to the file; nothing when none are pending.
  void FlushBuffer() override;
  // FlushBuffer, then the file's seek.
  void SeekBegin(const int64_t& offset) override;
  void SeekCurrent(const int64_t& offset) override;
  void SeekEnd(const int64_t& offset) override;
  // File position plus the pending bytes; nothing is written.
  int64_t GetCurrentPos() override;
  // FlushBuffer, then the file's size.
  int64_t GetSize() override;

  CSysFile& GetIO() KL_NOTHROW { return _file; }

 private:
  // Writes length bytes at data to the file, again with the rest after a
  // short write. Throws sysfileExp (9 when the file takes nothing); done is
  // then the count that reached the file.
  void _WriteAll(const unsigned char* data, size_t length, size_t& done);

  CSysFile _file;
  uint64_t _bufferSize;
  byteEx _buffer;
  CByteIO _cursor;  // its position is the pending count (the buffer's length)
};

}  // namespace Kelu

#endif  // KELU_DATA_BUFFERED_H_
