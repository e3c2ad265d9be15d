// The buffered file source and sink.
#include "data/buffered.h"

#include <cxxabi.h>
#include <string.h>

#include <exception>

#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

unsigned char* Storage(const byteEx& buffer) KL_NOTHROW {
  return const_cast<unsigned char*>(buffer.data());
}

}  // namespace

// -----------------------------------------------------------------------------
// Source
// -----------------------------------------------------------------------------

CBufferedSeekableSource<CSysFile>::CBufferedSeekableSource(const CSysFile& file, size_t bufferSize)
    : _file(file), _bufferSize(bufferSize), _buffer(), _cursor(&_buffer) {
  if (bufferSize != 0) _buffer.reserve(bufferSize);
}

void CBufferedSeekableSource<CSysFile>::_Drop() KL_NOTHROW {
  _buffer.set_size(0);
  _cursor.SeekBegin(0);
}

bool CBufferedSeekableSource<CSysFile>::IsEof() KL_THROWS(sysfileExp) {
  if (_Unread() != 0) return false;
  const int64_t size = _file.GetSize();
  return _file.GetCurrentPos() >= size;
}

size_t CBufferedSeekableSource<CSysFile>::Read(void* buffer, size_t length) {
  if (length == 0) return 0;
  size_t copied = 0;
  if (_Unread() != 0) {
    copied = _cursor.Read(buffer, length);
    if (copied == length) return copied;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer) + copied;
  const size_t rest = length - copied;
  if (rest >= _bufferSize) return copied + static_cast<size_t>(_file.Read(out, rest));
  // Refill. The buffer is empty before the read, so a failed read leaves
  // nothing to be delivered twice.
  _Drop();
  const uint64_t got = _file.Read(Storage(_buffer), _bufferSize);
  _buffer.set_size(static_cast<size_t>(got));
  return copied + _cursor.Read(out, rest);
}

// The file moves first: a failed seek leaves the buffer and the logical
// position as they were.
void CBufferedSeekableSource<CSysFile>::SeekBegin(const int64_t& offset) {
  _file.SeekBegin(offset);
  _Drop();
}

void CBufferedSeekableSource<CSysFile>::SeekCurrent(const int64_t& offset) {
  if (offset == 0) return;
  const int64_t move = offset - static_cast<int64_t>(_Unread());
  _file.SeekCurrent(move);
  _Drop();
}

void CBufferedSeekableSource<CSysFile>::SeekEnd(const int64_t& offset) {
  _file.SeekEnd(offset);
  _Drop();
}

int64_t CBufferedSeekableSource<CSysFile>::GetCurrentPos() {
  return _file.GetCurrentPos() - static_cast<int64_t>(_Unread());
}

// -----------------------------------------------------------------------------
// Sink
// -----------------------------------------------------------------------------

CBufferedSeekableSink<CSysFile>::CBufferedSeekableSink(const CSysFile& file, size_t bufferSize)
    : _file(file), _bufferSize(bufferSize), _buffer(), _cursor(&_buffer) {
  if (bufferSize != 0) _buffer.reserve(bufferSize);
}

CBufferedSeekableSink<CSysFile>::~CBufferedSeekableSink() KL_THROWS(sysfileExp) {
  if (_file.GetDescriptor() == -1 || _buffer.empty()) return;
  // A destructor: the bytes pending go to the file with cancellation held
  // off (a request made meanwhile acts at the next cancellation point).
  CNoCancelGuard noCancel;
  if (!std::uncaught_exception()) {
    FlushBuffer();
    return;
  }
  try {
    FlushBuffer();
  } catch (const sysfileExp&) {
    // Another exception is unwinding; this one cannot leave.
  }
}

void CBufferedSeekableSink<CSysFile>::_WriteAll(const unsigned char* data, size_t length,
                                                size_t& done) {
  while (done < length) {
    const uint64_t n = _file.Write(data + done, length - done);
    if (n == 0) {
      throw sysfileExp(CErrMsg("CBufferedSeekableSink::Write", "failed writing file")
                           .Field("file path", _file.GetFilePath())
                           .Field("bytes given", static_cast<uint64_t>(length - done))
                           .Field("bytes taken", static_cast<uint64_t>(0))
                           .Text(),
                       SYSFILE_ERR_WRITE);
    }
    done += static_cast<size_t>(n);
  }
}

KL_CATCHES_FORCED_UNWIND size_t CBufferedSeekableSink<CSysFile>::Write(const void* buffer,
                                                                       size_t length) {
  // Bytes held back by an earlier failed hand-over go first; while they
  // cannot, nothing of this call is taken.
  if (_bufferSize != 0 && _buffer.size() >= _bufferSize) FlushBuffer();
  if (length >= _bufferSize) {
    FlushBuffer();
    size_t done = 0;
    try {
      _WriteAll(static_cast<const unsigned char*>(buffer), length, done);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // What reached the file is taken: a short count, and the failure comes
      // again at the next write.
      if (done == 0) throw;
      return done;
    }
    return length;
  }
  _cursor.Write(buffer, length);
  if (_buffer.size() >= _bufferSize) {
    try {
      FlushBuffer();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // The bytes are held: taken. The failure comes again at the next
      // write, flush or seek.
    }
  }
  return length;
}

void CBufferedSeekableSink<CSysFile>::FlushBuffer() {
  const size_t pending = _buffer.size();
  if (pending == 0) return;
  unsigned char* data = Storage(_buffer);
  size_t done = 0;
  try {
    _WriteAll(data, pending, done);
  } catch (...) {
    // What reached the file is gone from the buffer; the rest stays pending.
    if (done != 0) {
      memmove(data, data + done, pending - done);
      _buffer.set_size(pending - done);
      _cursor.SeekBegin(static_cast<int64_t>(pending - done));
    }
    throw;
  }
  _buffer.set_size(0);
  _cursor.SeekBegin(0);
}

void CBufferedSeekableSink<CSysFile>::Flush() {
  FlushBuffer();
  _file.Flush();
}

void CBufferedSeekableSink<CSysFile>::SeekBegin(const int64_t& offset) {
  FlushBuffer();
  _file.SeekBegin(offset);
}

void CBufferedSeekableSink<CSysFile>::SeekCurrent(const int64_t& offset) {
  FlushBuffer();
  _file.SeekCurrent(offset);
}

void CBufferedSeekableSink<CSysFile>::SeekEnd(const int64_t& offset) {
  FlushBuffer();
  _file.SeekEnd(offset);
}

int64_t CBufferedSeekableSink<CSysFile>::GetCurrentPos() {
  return _file.GetCurrentPos() + static_cast<int64_t>(_buffer.size());
}

int64_t CBufferedSeekableSink<CSysFile>::GetSize() {
  FlushBuffer();
  return _file.GetSize();
}

}  // namespace Kelu
