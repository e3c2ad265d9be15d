// The CSV and JSON row writers. Output is gathered in one buffer and handed
// to the sink whenever it reaches the threshold; runs of bytes that need no
// quoting or escaping are copied at once, cut where byte-by-byte output would
// cut them.
#include "registry/rowcodec.h"

#include <string.h>

#include <exception>

#include "data/genericobj.h"
#include "file/sysfile.h"
#include "misc/sysutil.h"
#include "platform/nocancel.h"

namespace Kelu {

namespace row_internal {

namespace {

// The most a writer reserves ahead for its buffer; it grows beyond when the
// threshold is larger and the output needs it.
constexpr size_t kReserveLimit = size_t(1) << 20;

}  // namespace

CRowSink::CRowSink() KL_NOTHROW : _rowsWritten(0), _threshold(0) {}

CRowSink::~CRowSink() {}

void CRowSink::_PutBytes(const unsigned char* bytes, size_t n) {
  while (n > 0) {
    const size_t size = _buffer.size();
    size_t take = size < _threshold ? _threshold - size : 1;
    if (take > n) take = n;
    _buffer.append(bytes, take);
    bytes += take;
    n -= take;
    if (_buffer.size() >= _threshold) _WriteOut();
  }
}

void CRowSink::_WriteOut() {
  if (!_sink) return;
  size_t done = 0;
  try {
    WriteAll(*_sink, _buffer.data(), _buffer.size(), done);
  } catch (...) {
    // What the sink took is gone from the buffer; the rest stays pending.
    _buffer.erase(0, done);
    throw;
  }
  _buffer.clear();
}

void CRowSink::_Reset(uint32_t threshold) {
  _rowsWritten = 0;
  _threshold = threshold;
  _buffer.clear();
  _buffer.reserve(threshold < kReserveLimit ? threshold : kReserveLimit);
}

}  // namespace row_internal

namespace {

// Opens path for writing under an exclusive lock; a sink over it. Only a
// regular file is taken, without waiting for anything else at the name;
// where names the operation in messages.
CSharedHandle<TDataSink> OpenFileSink(const char* where, const stringEx& path, int creation,
                                      bool atEnd) {
  CSysFile file;
  file.__OpenRegular(where, path, FILE_ACCESS_WRITE, creation, FILE_SHARE_EXCLUSIVE, 0666, 0);
  if (atEnd) file.SeekEnd(0);
  return CSharedHandle<TDataSink>(new CGenericSeekableSink<CSysFile>(file));
}

}  // namespace

// ---------------------------------------------------------------------------
// CCsvWriter
// ---------------------------------------------------------------------------

CCsvWriter::CCsvWriter(int32_t quotingMode) KL_NOTHROW : _quote('"'),
                                                         _delimiter(','),
                                                         _mode(quotingMode),
                                                         _isSpecial() {}

// The pending rows go out whole: a destructor acts on no cancellation (it may
// run while another exception unwinds); a request made meanwhile acts at the
// owner's next cancellation point.
CCsvWriter::~CCsvWriter() noexcept(false) {
  CNoCancelGuard noCancel;
  try {
    FlushBuffer();
  } catch (...) {
    if (!std::uncaught_exception()) throw;
  }
}

void CCsvWriter::Open(const CSharedHandle<TDataSink>& sink, char delimiter, char quote,
                      const stringEx& lineBreak, uint32_t threshold) {
  _WriteOutPending();
  _sink = sink;
  _quote = quote;
  _delimiter = delimiter;
  _lineBreak = lineBreak.empty() ? GetSysLineBreak() : lineBreak;
  _Reset(threshold);
  _special.clear();
  _special.push_back(quote);
  _special.push_back(delimiter);
  _special.append("\r\n", 2);
  _special.append(_lineBreak);
  memset(_isSpecial, 0, sizeof _isSpecial);
  for (char c : _special) _isSpecial[static_cast<unsigned char>(c)] = true;
}

void CCsvWriter::Open(const stringEx& path, char delimiter, char quote, bool append,
                      const stringEx& lineBreak, uint32_t threshold) {
  Open(OpenFileSink("CCsvWriter::Open", path, append ? FILE_CREATE : FILE_CREATE_ALWAYS, append),
       delimiter, quote, lineBreak, threshold);
}

bool CCsvWriter::_MustQuote(const stringEx& field) const KL_NOTHROW {
  if (_mode == 2) return true;
  if (field.empty()) return _mode == 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(field.data());
  const unsigned char* const end = p + field.size();
  for (; p < end; ++p) {
    if (_isSpecial[*p]) return true;
  }
  return false;
}

void CCsvWriter::WriteRow(const std::vector<stringEx>& row) {
  if (!_sink) return;
  if (_rowsWritten != 0) _PutPiece(_lineBreak.data(), _lineBreak.size());
  const unsigned char quote = static_cast<unsigned char>(_quote);
  for (size_t i = 0; i < row.size(); ++i) {
    const stringEx& field = row[i];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(field.data());
    const unsigned char* const end = p + field.size();
    if (_MustQuote(field)) {
      _PutByte(quote);
      while (p < end) {
        const unsigned char* q =
            static_cast<const unsigned char*>(memchr(p, quote, static_cast<size_t>(end - p)));
        if (q == nullptr) {
          _PutBytes(p, static_cast<size_t>(end - p));
          break;
        }
        _PutBytes(p, static_cast<size_t>(q - p) + 1);
        _PutByte(quote);
        p = q + 1;
      }
      _PutByte(quote);
    } else {
      _PutPiece(p, field.size());
    }
    if (i + 1 < row.size()) _PutByte(static_cast<unsigned char>(_delimiter));
  }
  ++_rowsWritten;
}

size_t CCsvWriter::__RowSize(const std::vector<stringEx>& row) const KL_NOTHROW {
  size_t size = _lineBreak.size() + (row.empty() ? 0 : row.size() - 1);
  for (const stringEx& field : row) {
    size += field.size();
    if (!_MustQuote(field)) continue;
    size += 2;
    for (char c : field) size += c == _quote ? 1 : 0;
  }
  return size;
}

void CCsvWriter::FlushBuffer() {
  if (_sink) _WriteOutPending();
}

void CCsvWriter::Flush() {
  if (!_sink) return;
  _WriteOutPending();
  _sink->Flush();
}

void CCsvWriter::Close() {
  FlushBuffer();
  _lineBreak = stringEx::EMPTY;
  _sink.Release();
  _rowsWritten = 0;
  _buffer.clear();
}

// ---------------------------------------------------------------------------
// CJsonWriter
// ---------------------------------------------------------------------------

namespace {

// The escape of each byte below 0x80 that a JSON string cannot hold as it is:
// " and \, and every control character.
struct JsonEscapes {
  char text[128][7];
  unsigned char length[128];
  JsonEscapes() : text(), length() {
    static const char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < 0x20; ++c) {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      memcpy(text[c], code, 6);
      length[c] = 6;
    }
    Set('\r', "\\r");
    Set('\n', "\\n");
    Set('\t', "\\t");
    Set('\b', "\\b");
    Set('\f', "\\f");
    Set('"', "\\\"");
    Set('\\', "\\\\");
  }
  void Set(unsigned char c, const char* code) {
    length[c] = static_cast<unsigned char>(strlen(code));
    memcpy(text[c], code, length[c]);
  }
};
const JsonEscapes kJsonEscapes;

inline bool NeedsEscape(unsigned char c) { return c < 0x80 && kJsonEscapes.length[c] != 0; }

}  // namespace

CJsonWriter::CJsonWriter() KL_NOTHROW : _enclose(false) {}

// As CCsvWriter's.
CJsonWriter::~CJsonWriter() noexcept(false) {
  CNoCancelGuard noCancel;
  try {
    Close();
  } catch (...) {
    if (!std::uncaught_exception()) throw;
  }
}

void CJsonWriter::Open(const CSharedHandle<TDataSink>& sink, bool enclose, uint32_t threshold,
                       const stringEx& lineBreak) {
  Close();
  _sink = sink;
  _enclose = enclose;
  _lineBreak = lineBreak;
  _Reset(threshold);
  if (_enclose && _sink) {
    _PutByte('[');
    _PutPiece(_lineBreak.data(), _lineBreak.size());
  }
}

void CJsonWriter::Open(const stringEx& path, bool enclose, uint32_t threshold,
                       const stringEx& lineBreak) {
  Open(OpenFileSink("CJsonWriter::Open", path, FILE_CREATE_ALWAYS, false), enclose, threshold,
       lineBreak);
}

void CJsonWriter::WriteRow(const std::vector<stringEx>& row) {
  if (!_sink) return;
  if (_rowsWritten != 0) {
    _PutByte(',');
    if (!_lineBreak.empty()) _PutPiece(_lineBreak.data(), _lineBreak.size());
  }
  _PutByte('[');
  for (size_t i = 0; i < row.size(); ++i) {
    const stringEx& field = row[i];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(field.data());
    const unsigned char* const end = p + field.size();
    _PutByte('"');
    while (p < end) {
      const unsigned char* q = p;
      while (q < end && !NeedsEscape(*q)) ++q;
      _PutBytes(p, static_cast<size_t>(q - p));
      if (q == end) break;
      _PutPiece(kJsonEscapes.text[*q], kJsonEscapes.length[*q]);
      p = q + 1;
    }
    _PutByte('"');
    if (i + 1 < row.size()) _PutByte(',');
  }
  _PutByte(']');
  ++_rowsWritten;
}

size_t CJsonWriter::__RowSize(const std::vector<stringEx>& row) const KL_NOTHROW {
  size_t size = 1 + _lineBreak.size() + 2 + (row.empty() ? 0 : row.size() - 1);
  for (const stringEx& field : row) {
    size += 2;
    for (char c : field) {
      const unsigned char byte = static_cast<unsigned char>(c);
      size += NeedsEscape(byte) ? kJsonEscapes.length[byte] : 1;
    }
  }
  return size;
}

void CJsonWriter::Flush() {
  if (!_sink) return;
  _WriteOutPending();
  _sink->Flush();
}

void CJsonWriter::Close() {
  if (!_sink) return;
  if (_enclose) {
    // Put once: a Close repeated after a failed write only writes out.
    _enclose = false;
    _PutPiece(_lineBreak.data(), _lineBreak.size());
    _PutByte(']');
  }
  _WriteOutPending();
  _sink.Release();
  _rowsWritten = 0;
  _lineBreak = stringEx::EMPTY;
  _buffer.clear();
}

}  // namespace Kelu
