// CByteIO: a cursor over a byte string it does not own: a pointer to a byteEx
// and a byte position in it. Reads copy out from the position, writes copy in
// at the position and grow the string as needed, seeks move the position
// without any check. Every operation is inline code over the string's fields.
//
// Writes go straight into the string's storage. Storage shared with other
// strings is copied away from them only when a write must grow it; a write
// that fits the capacity changes the shared bytes in place, which every
// string sharing them sees. Hand a writing cursor a string whose storage is
// not shared with strings that must stay unchanged. A read-only view is never
// written: the first write gives the string storage of its own.
//
// Thread-safety: a cursor is a plain value used by one thread at a time; the
// string it points at is not read or changed elsewhere meanwhile.
//
//   byteEx bytes;
//   CByteIO io(&bytes);
//   io.Write("abc", 3);    // bytes holds "abc", position 3
//   io.SeekBegin(1);
//   char c; io.Read(&c, 1);  // 'b'
#ifndef KELU_DATA_BYTEIO_H_
#define KELU_DATA_BYTEIO_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "string/bytex.h"
#include "string/throws.h"

namespace Kelu {

class CByteIO {
 public:
  // A cursor over nothing; set a buffer with SetBuffer before use.
  CByteIO() KL_NOTHROW : _buffer(nullptr), _position(0) {}
  // Requires: buffer outlives the cursor.
  explicit CByteIO(byteEx* buffer, uint64_t position = 0) KL_NOTHROW : _buffer(buffer),
                                                                        _position(position) {}

  // The string worked on, and a new one (the position is kept).
  byteEx* GetBuffer() const KL_NOTHROW { return _buffer; }
  void SetBuffer(byteEx* buffer) KL_NOTHROW { _buffer = buffer; }

  bool IsOk() const KL_NOTHROW { return true; }
  // position >= length.
  bool IsEof() const KL_NOTHROW { return _position >= _buffer->size(); }

  // Copies min(length, bytes after the position) bytes into buffer and moves
  // the position past them; 0 (position unchanged) at or past the end. Never
  // reads past the end of the string, whatever the position.
  size_t Read(void* buffer, size_t length) KL_NOTHROW {
    const size_t size = _buffer->size();
    if (_position >= size || length == 0) return 0;
    const size_t left = size - static_cast<size_t>(_position);
    const size_t n = length <= left ? length : left;
    memcpy(buffer, _buffer->data() + _position, n);
    _position += n;
    return n;
  }

  // Stores length bytes at the position, growing the string when they pass
  // its capacity and zero-filling a gap between its length and the position;
  // moves the position past them; returns length. Writing 0 bytes changes
  // nothing. Throws std::bad_alloc (nothing changed) when the string cannot
  // grow or position + length passes the address range.
  size_t Write(const void* buffer, size_t length) KL_THROWS(std::bad_alloc) {
    if (length == 0) return 0;
    unsigned char* at = _Reach(length);
    memcpy(at, buffer, length);
    _Advance(length);
    return length;
  }

  // Makes room for length bytes at the position as Write does, moves the
  // position past them and returns where they go, for the caller to fill
  // before the string is used again. Requires: length > 0. Throws
  // std::bad_alloc as Write.
  unsigned char* Claim(size_t length) KL_THROWS(std::bad_alloc) {
    unsigned char* at = _Reach(length);
    _Advance(length);
    return at;
  }

  // Writes one byte by the rule of Write.
  void PutChar(unsigned char value) KL_THROWS(std::bad_alloc) {
    *_Reach(1) = value;
    _Advance(1);
  }

  void Flush() KL_NOTHROW {}

  // The position is stored as computed: no check against the length or 0 (a
  // negative result is kept as a huge unsigned position, where reads give 0
  // and writes fail for want of memory).
  void SeekBegin(const int64_t& offset) KL_NOTHROW { _position = static_cast<uint64_t>(offset); }
  void SeekCurrent(const int64_t& offset) KL_NOTHROW {
    _position += static_cast<uint64_t>(offset);
  }
  void SeekEnd(const int64_t& offset) KL_NOTHROW {
    _position = _buffer->size() + static_cast<uint64_t>(offset);
  }
  int64_t GetCurrentPos() const KL_NOTHROW { return static_cast<int64_t>(_position); }
  int64_t GetSize() const KL_NOTHROW { return static_cast<int64_t>(_buffer->size()); }

  // The position, unsigned.
  uint64_t GetPosition() const KL_NOTHROW { return _position; }
  // Bytes from the position to the end of the string (0 at or past the end).
  size_t GetLeft() const KL_NOTHROW {
    const size_t size = _buffer->size();
    return _position >= size ? 0 : size - static_cast<size_t>(_position);
  }
  // The byte at the position, for readers that checked GetLeft() first.
  const unsigned char* GetPointer() const KL_NOTHROW { return _buffer->data() + _position; }

 private:
  // Makes room for length bytes at the position (growing, unsharing a view,
  // zero-filling a gap) and returns where they go. length > 0.
  unsigned char* _Reach(size_t length) KL_THROWS(std::bad_alloc) {
    const uint64_t end = _position + length;
    // The common case: an append or overwrite inside owned capacity.
    if (__builtin_expect(_position <= _buffer->size() && end <= _buffer->capacity() &&
                             end > _position && !_buffer->is_view(),
                         1)) {
      return const_cast<unsigned char*>(_buffer->data()) + _position;
    }
    return _ReachSlow(length);
  }
  unsigned char* _ReachSlow(size_t length) KL_THROWS(std::bad_alloc) {
    const uint64_t end = _position + length;
    if (end < _position || end > _buffer->max_size()) throw std::bad_alloc();
    if (end > _buffer->capacity() || _buffer->is_view()) {
      _buffer->grow(static_cast<size_t>(end));
    }
    unsigned char* data = const_cast<unsigned char*>(_buffer->data());
    const size_t size = _buffer->size();
    if (_position > size) memset(data + size, 0, static_cast<size_t>(_position) - size);
    return data + _position;
  }
  void _Advance(size_t length) KL_NOTHROW {
    _position += length;
    if (_position > _buffer->size()) _buffer->set_size(static_cast<size_t>(_position));
  }

  byteEx* _buffer;    // not owned
  uint64_t _position;  // may lie beyond the length
};

}  // namespace Kelu

#endif  // KELU_DATA_BYTEIO_H_
