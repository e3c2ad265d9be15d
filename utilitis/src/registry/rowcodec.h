// The row codecs: readers and writers of rows, each row an ordered list of
// stringEx fields. CCsvParser reads delimiter-separated text, CJsonParser
// reads JSON arrays of strings (leniently: nesting is not tracked, a "]" ends
// a row), CCsvWriter and CJsonWriter write them back. The store's text forms
// read and write their rows through these; a program may use them directly on
// a data source or sink, or on a file by path.
//
// A codec holds its source or sink through a CSharedHandle: a counted handle
// shares ownership; CSharedHandle<T>::Borrow(&object) lends an object that the
// caller keeps alive for as long as the codec uses it.
//
// Failures: the readers throw csvExp (string/klexp.h), code 1 malformed
// quoting or data ending inside a string, 2 a block size of 0 given to Open,
// 4 a parser state out of range, 5 a row longer than the reader's quota; the
// writers raise nothing of their own. A writer hands every byte to its sink,
// again after a short count; a sink that takes nothing more fails with ioExp
// DATA_ERR_WRITE (data/dataobject.h WriteAll), the bytes it did not take
// staying pending. Failures of the source, the sink and of opening a file pass
// through as they are; std::bad_alloc when memory runs out.
//
// Thread-safety: a codec takes no lock and is used by one thread at a time;
// codecs over different sources may run on different threads.
//
//   CCsvParser reader;
//   reader.Open(path, ';', '\'', stringEx("\n"), 65536);
//   std::vector<stringEx> row;
//   while (reader.GetNextRow(row)) { ... }
#ifndef KELU_REGISTRY_ROWCODEC_H_
#define KELU_REGISTRY_ROWCODEC_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "data/dataobject.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Codes of csvExp.
enum CsvError : int32_t {
  CSV_ERR_QUOTING = 1,       // a closing quote followed by another character; data ends in a string
  CSV_ERR_ARGUMENT = 2,      // an argument out of its range (a block size of 0)
  CSV_ERR_STATUS = 4,        // the reader's state held a value outside its states
  CSV_ERR_ROW_QUOTA = 5,     // a row holds more characters than the reader's quota
};

// The row quota of a reader made without one: 16 MiB, which bounds what a
// hostile text makes one row take. The store's CSV and JSON exports write no
// longer row (they refuse a store that would need one before writing
// anything), so whatever they write reads back with such a reader.
constexpr size_t CSV_DEFAULT_ROW_QUOTA = size_t(1) << 24;

namespace row_internal {

// What both readers share: the source, the quota, the block buffer and its
// refill, and the pool of field strings handed back by the caller's rows.
class CRowSource {
 public:
  bool IsEof() const;

 protected:
  explicit CRowSource(size_t rowQuota) KL_NOTHROW;
  ~CRowSource();
  CRowSource(const CRowSource&) = delete;
  CRowSource& operator=(const CRowSource&) = delete;

  // Throws csvExp 2 with where as the failing operation for a block size of
  // 0 (a reader could never take a byte).
  static void _CheckBlockSize(const char* where, uint32_t blockSize);
  void _Attach(const CSharedHandle<TDataSource>& source, uint32_t blockSize);
  void _Detach() KL_NOTHROW;
  // Reads on, appending to the buffer, until n bytes are unread or the data
  // is over.
  void _Prefetch(size_t n);
  // Appends up to the block size to the buffer with one Read of the attached
  // source; the count read.
  size_t _ReadBlock();
  // Empties the buffer and reads up to the block size into it with one Read;
  // the count read (0: the data is over, whatever the source said before).
  size_t _Refill();
  // Before a character is taken: false when the data is over (the buffer is
  // used up and the source at its end, or a refill brings nothing); throws
  // csvExp 5 with where as the failing operation when count, the characters
  // taken in this row, passes the quota. Otherwise the bytes from _pos up to
  // *stop may be taken without another check.
  bool _Ready(size_t count, const char* where, const unsigned char** stop) {
    const size_t size = _buffer.size();
    if (__builtin_expect(_pos < size && count <= _quota, 1)) {
      // Every byte is taken with count <= quota: at most quota - count + 1.
      const size_t avail = size - _pos;
      const size_t room = _quota - count;
      *stop = _buffer.data() + _pos + (room < avail ? room + 1 : avail);
      return true;
    }
    return _ReadySlow(count, where, stop);
  }
  bool _ReadySlow(size_t count, const char* where, const unsigned char** stop);
  // Drops a UTF-8 byte-order mark (EF BB BF) at the cursor when nothing was
  // taken since the source was attached; true when one was dropped. Either
  // way nothing is dropped by a later call.
  bool _SkipByteOrderMark();
  bool _EndRow() KL_NOTHROW {
    ++_rowsRead;
    return true;
  }
  // Moves the caller's fields into the pool and empties row (its capacity
  // stays).
  void _Recycle(std::vector<stringEx>& row);
  // An empty field string, with storage of the pool when it has some.
  stringEx _TakeField() KL_NOTHROW;
  // Hands field to row as its next field (an empty field as stringEx::EMPTY)
  // and leaves field empty for the next one.
  void _PushField(std::vector<stringEx>& row, stringEx& field);

  CSharedHandle<TDataSource> _source;
  const size_t _quota;
  uint32_t _rowsRead;
  uint32_t _blockSize;
  byteEx _buffer;
  size_t _pos;  // the next unread byte of _buffer
  bool _atStart;  // nothing taken since the source was attached
  stringEx _field;  // the text of the field being read
  std::vector<stringEx> _pool;
};

}  // namespace row_internal

// Reads rows of delimiter-separated fields. A field that starts with the quote
// character is quoted: delimiters and line ends inside it are text, and a
// doubled quote stands for one. Only the first character of the line end mark
// is compared; its length says how many characters a line end takes. Nothing
// is trimmed.
class CCsvParser : public row_internal::CRowSource {
 public:
  // An unattached reader; a row may hold at most rowQuota characters before
  // its line end (one more when the data ends it).
  explicit CCsvParser(size_t rowQuota = CSV_DEFAULT_ROW_QUOTA) KL_NOTHROW;
  ~CCsvParser();

  // Attaches source (replacing any earlier one; its buffered bytes are
  // dropped). blockSize bytes are asked of it at each refill. An empty
  // lineEnd is detected from the line ends outside quoted fields in the
  // first block (up to the quota, or 64 KiB; more when it holds no such line
  // end, up to the end of the first row): "\r\n" when each is a CR LF pair,
  // "\r" when CRs outnumber LFs, else "\n". The bytes read for it are then
  // parsed from their start. Throws csvExp 2 for a blockSize of 0 (the reader
  // is then left as it was), what the source's Read throws; std::bad_alloc.
  void Open(const CSharedHandle<TDataSource>& source, char delimiter, char quote,
            const stringEx& lineEnd, uint32_t blockSize);
  // Opens the existing file path for reading under a shared lock and attaches
  // it. Only a regular file is taken: a FIFO, socket, device or directory at
  // path (or where a link there leads) is refused without being waited for,
  // sysfileExp 4 "CCsvParser::Open - not a regular file" with the path and
  // the file type. Throws csvExp 2 as above, sysfileExp (the reader is then
  // left as it was).
  void Open(const stringEx& path, char delimiter, char quote, const stringEx& lineEnd,
            uint32_t blockSize);

  // Before the first row: drops a UTF-8 byte-order mark (EF BB BF) at the
  // start of the data, so that a quote character after it opens the first
  // field; true when one was dropped. Nothing once a row was read. Throws
  // what the source throws.
  bool SkipByteOrderMark();

  // Replaces row's content with the next row's fields; false when the data is
  // exhausted and nothing was read. Throws csvExp 1, 5 (row keeps the fields
  // read before; the next call starts a new row after the bytes taken) and
  // what the source throws.
  bool GetNextRow(std::vector<stringEx>& row);

  // True without a source, or when the buffer is used up and the source is at
  // its end.
  using row_internal::CRowSource::IsEof;

  // Detaches the source; delimiter, quote, quota and block size stay.
  void Close() KL_NOTHROW;

 private:
  char _quote;
  char _delimiter;
  stringEx _lineEnd;
};

// Reads rows written as JSON arrays of strings, one array per row. Every "["
// between values is skipped and a "]" ends a row, so rows are found at any
// nesting depth and a document's enclosing array ends with a row of one empty
// field. A UTF-8 byte-order mark (EF BB BF) at the start of the data is
// skipped. Strings decode \" \\ \/ \b \f \n \r \t and \uXXXX (UTF-8; a surrogate
// pair as one character); another escaped character stands for itself, and an
// undecodable \u escape leaves "u" and its digits as text. Bytes outside
// strings up to "," or "]" form a bare field (numbers, true, false, null).
class CJsonParser : public row_internal::CRowSource {
 public:
  explicit CJsonParser(size_t rowQuota = CSV_DEFAULT_ROW_QUOTA) KL_NOTHROW;
  ~CJsonParser();

  // Attaches source; nothing is read yet. Throws csvExp 2 for a blockSize of
  // 0 (the reader is then left as it was); std::bad_alloc.
  void Open(const CSharedHandle<TDataSource>& source, uint32_t blockSize);
  // Opens the existing file path for reading under a shared lock; only a
  // regular file, as CCsvParser's (sysfileExp 4 "CJsonParser::Open - not a
  // regular file"). Throws csvExp 2 as above, sysfileExp (the reader is then
  // left as it was).
  void Open(const stringEx& path, uint32_t blockSize);

  // As CCsvParser::GetNextRow. Throws csvExp 1 when the data ends inside a
  // string or between a closed string and its "," or "]", 5 over the quota.
  bool GetNextRow(std::vector<stringEx>& row);

  using row_internal::CRowSource::IsEof;

  void Close() KL_NOTHROW;
};

namespace row_internal {

// The output buffer of both writers: bytes gathered up to the threshold and
// handed to the sink in one Write each time it is reached.
class CRowSink {
 protected:
  CRowSink() KL_NOTHROW;
  ~CRowSink();
  CRowSink(const CRowSink&) = delete;
  CRowSink& operator=(const CRowSink&) = delete;

  // One byte; the buffer is written out once it holds threshold bytes.
  void _PutByte(unsigned char byte) {
    _buffer.push_back(byte);
    if (_buffer.size() >= _threshold) _WriteOut();
  }
  // n bytes, as n calls of _PutByte.
  void _PutBytes(const unsigned char* bytes, size_t n);
  // A piece: the buffer is written out first when it would reach the
  // threshold with the piece, then the piece is appended whole.
  void _PutPiece(const void* bytes, size_t n) {
    if (_buffer.size() + n >= _threshold) _WriteOut();
    _buffer.append(static_cast<const unsigned char*>(bytes), n);
  }
  // Hands the whole buffer to the sink (WriteAll: again after a short count;
  // an empty buffer is one Write of zero bytes), then empties it. A failure
  // leaves the bytes the sink did not take in the buffer: ioExp
  // DATA_ERR_WRITE when it takes nothing more, or what its Write throws.
  void _WriteOut();
  // _WriteOut when bytes are pending.
  void _WriteOutPending() {
    if (!_buffer.empty()) _WriteOut();
  }
  void _Reset(uint32_t threshold);

  CSharedHandle<TDataSink> _sink;
  uint32_t _rowsWritten;
  uint32_t _threshold;
  byteEx _buffer;
};

}  // namespace row_internal

// Writes rows as delimiter-separated text: fields joined by the delimiter,
// rows separated by the line break (none after the last row). Quoting mode 0
// quotes a field that holds the quote character, the delimiter, a CR, an LF
// or another character of the line break (so a reader that detects the line
// end meets none but the rows' own outside quotes); 1 also quotes empty
// fields; 2 quotes every field; any other value acts as 0. A quoted field
// doubles its quote characters. Bytes are written as they are.
class CCsvWriter : private row_internal::CRowSink {
 public:
  explicit CCsvWriter(int32_t quotingMode = 0) KL_NOTHROW;
  // Writes out pending bytes (a failure passes unless another exception is
  // unwinding); no Flush of the sink. Acts on no cancellation: a request
  // made meanwhile acts at the owner's next cancellation point.
  ~CCsvWriter() noexcept(false);

  // Writes out what is pending for the old sink, then writes to sink. An
  // empty lineBreak means "\n". Output reaches the sink in Writes of about
  // threshold bytes. Throws what the old sink's Write throws; std::bad_alloc.
  void Open(const CSharedHandle<TDataSink>& sink, char delimiter, char quote,
            const stringEx& lineBreak, uint32_t threshold);
  // Opens path for writing under an exclusive lock: created or truncated, or
  // with append set created when missing and written after its last byte.
  // Only a regular file is taken: a FIFO, socket or device at path (or where
  // a link there leads) is refused without being waited for or written,
  // sysfileExp 4 "CCsvWriter::Open - not a regular file" with the path and
  // the file type. Throws sysfileExp (the writer is then left as it was).
  void Open(const stringEx& path, char delimiter, char quote, bool append,
            const stringEx& lineBreak, uint32_t threshold);

  // Writes one row; nothing without a sink. Throws what the sink throws (the
  // bytes not yet written stay pending); std::bad_alloc.
  void WriteRow(const std::vector<stringEx>& row);
  // For the store's exports: the bytes WriteRow writes for row after another
  // row, the line break before it included.
  size_t __RowSize(const std::vector<stringEx>& row) const KL_NOTHROW;
  // For the store's exports: whether WriteRow quotes field.
  bool __Quotes(const stringEx& field) const KL_NOTHROW { return _MustQuote(field); }
  // Hands the pending bytes to the sink; nothing without a sink or bytes.
  void FlushBuffer();
  // FlushBuffer, then the sink's Flush.
  void Flush();
  // Writes out pending bytes (no Flush of the sink) and detaches; delimiter,
  // quote, quoting mode and threshold stay.
  void Close();

 private:
  bool _MustQuote(const stringEx& field) const KL_NOTHROW;

  char _quote;
  char _delimiter;
  stringEx _lineBreak;
  int32_t _mode;
  stringEx _special;     // the quote, the delimiter, CR, LF, the line break's characters
  bool _isSpecial[256];  // the same as a table
};

// Writes rows as JSON arrays of strings: each row "[", its fields as JSON
// strings separated by ",", "]"; rows separated by "," and the line break.
// With enclose the document is one array: "[", the line break, the rows, the
// line break, "]". Fields escape " and \ and every character below U+0020
// (\r \n \t \b \f, the others \u00xx); other bytes are written unchanged.
class CJsonWriter : private row_internal::CRowSink {
 public:
  CJsonWriter() KL_NOTHROW;
  // Close (a failure passes unless another exception is unwinding), acting
  // on no cancellation, as CCsvWriter's.
  ~CJsonWriter() noexcept(false);

  // Closes the previous document, then starts one on sink (with enclose its
  // "[" and line break). Throws what the sinks throw; std::bad_alloc.
  void Open(const CSharedHandle<TDataSink>& sink, bool enclose, uint32_t threshold,
            const stringEx& lineBreak);
  // Opens path for writing under an exclusive lock, created or truncated;
  // only a regular file, as CCsvWriter's (sysfileExp 4 "CJsonWriter::Open -
  // not a regular file"). Throws sysfileExp (the writer is then left as it
  // was).
  void Open(const stringEx& path, bool enclose, uint32_t threshold, const stringEx& lineBreak);

  // Writes one row; nothing without a sink. Throws what the sink throws.
  void WriteRow(const std::vector<stringEx>& row);
  // For the store's exports: the bytes WriteRow writes for row after another
  // row, the "," and the line break before it included.
  size_t __RowSize(const std::vector<stringEx>& row) const KL_NOTHROW;
  // Hands the pending bytes to the sink, then the sink's Flush.
  void Flush();
  // Finishes the document (with enclose the line break and "]"), writes out
  // the pending bytes (no Flush of the sink) and detaches.
  void Close();

 private:
  bool _enclose;
  stringEx _lineBreak;
};

}  // namespace Kelu

#endif  // KELU_REGISTRY_ROWCODEC_H_
