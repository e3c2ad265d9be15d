// The CSV and JSON row readers. Both pull blocks from their source into one
// reused buffer and take characters from it by index; runs of ordinary
// characters inside a field are scanned and appended at once, bounded so that
// the row quota is checked exactly where a character-by-character reading
// would check it.
#include "registry/rowcodec.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "data/genericobj.h"
#include "file/sysfile.h"
#include "misc/sysutil.h"
#include "registry/internal/utf8.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

const unsigned char kUtf8Bom[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

namespace row_internal {

namespace {

// Field strings kept for reuse between rows, and the largest one kept.
constexpr size_t kPoolLimit = 256;
constexpr size_t kPoolFieldCapacity = 4096;

}  // namespace

CRowSource::CRowSource(size_t rowQuota) KL_NOTHROW : _quota(rowQuota),
                                                     _rowsRead(0),
                                                     _blockSize(0),
                                                     _pos(0),
                                                     _atStart(false) {}

CRowSource::~CRowSource() {}

bool CRowSource::IsEof() const {
  if (!_source) return true;
  if (_pos < _buffer.size()) return false;
  return _source->IsEof();
}

void CRowSource::_CheckBlockSize(const char* where, uint32_t blockSize) {
  if (blockSize != 0) return;
  throw csvExp(CErrMsg(where, "invalid block size").Label("  block size = ", blockSize).Text(),
               CSV_ERR_ARGUMENT);
}

void CRowSource::_Attach(const CSharedHandle<TDataSource>& source, uint32_t blockSize) {
  _source = source;
  _rowsRead = 0;
  _blockSize = blockSize;
  _buffer.clear();
  _pos = 0;
  _atStart = true;
  _buffer.reserve(blockSize);
}

void CRowSource::_Detach() KL_NOTHROW {
  _source.Release();
  _rowsRead = 0;
  _buffer.clear();
  _pos = 0;
  _atStart = false;
  _field.release();
  _pool.clear();
}

size_t CRowSource::_ReadBlock() {
  const size_t have = _buffer.size();
  _buffer.reserve(have + _blockSize);
  size_t n = _source->Read(const_cast<unsigned char*>(_buffer.data()) + have, _blockSize);
  if (n > _blockSize) n = _blockSize;  // a source that claims more than it was given room for
  _buffer.set_size(have + n);
  return n;
}

size_t CRowSource::_Refill() {
  _buffer.clear();
  _pos = 0;
  if (_blockSize == 0 || !_source) return 0;
  return _ReadBlock();
}

// The source's end is where a read brings nothing: a file source answers
// IsEof from the file's reported size, which is 0 for a /proc file that holds
// bytes.
void CRowSource::_Prefetch(size_t n) {
  while (_buffer.size() - _pos < n && _source) {
    if (_ReadBlock() == 0) return;
  }
}

bool CRowSource::_SkipByteOrderMark() {
  if (!_atStart || !_source) return false;
  _atStart = false;
  _Prefetch(3);
  if (_buffer.size() - _pos < 3 || memcmp(_buffer.data() + _pos, kUtf8Bom, 3) != 0) return false;
  _pos += 3;
  return true;
}

void CRowSource::_Recycle(std::vector<stringEx>& row) {
  for (stringEx& field : row) {
    if (_pool.size() >= kPoolLimit) break;
    // Only storage that nobody else holds can be written again.
    if (field.use_count() == 1 && field.capacity() <= kPoolFieldCapacity) {
      _pool.push_back(std::move(field));
    }
  }
  row.clear();
}

stringEx CRowSource::_TakeField() KL_NOTHROW {
  if (_pool.empty()) return stringEx();
  stringEx field(std::move(_pool.back()));
  _pool.pop_back();
  field.clear();
  return field;
}

void CRowSource::_PushField(std::vector<stringEx>& row, stringEx& field) {
  if (field.empty()) {
    row.push_back(stringEx::EMPTY);
    return;
  }
  row.push_back(std::move(field));
  field = _TakeField();
}

}  // namespace row_internal

namespace {

using row_internal::CRowSource;

// The line end mark is judged from a first read of the quota's size, of at
// most the block size or this, whichever is larger (a reader with a large
// quota must not allocate that much up front), and from as many more reads of
// that size as the first row takes.
constexpr size_t kDetectLimit = size_t(64) << 10;

// Counts the line ends of delimiter-separated text that stand outside quoted
// fields, as the reader meets them: a quote character opens a quoted field
// only as a field's first character, and inside one a doubled quote stands
// for itself. A byte-order mark at the start is passed over, as
// CCsvParser::SkipByteOrderMark drops it. Fed in pieces, in order.
class CLineEndCount {
 public:
  CLineEndCount(unsigned char delimiter, unsigned char quote)
      : _delimiter(delimiter), _quote(quote) {}

  void Scan(const unsigned char* p, const unsigned char* end) {
    for (; p < end; ++p) {
      const unsigned char c = *p;
      if (_bom >= 0) {
        if (c == kUtf8Bom[_bom]) {
          if (++_bom == 3) _bom = -1;
          continue;
        }
        if (_bom > 0) _state = kUnquoted;  // the bytes passed over were text
        _bom = -1;
      }
      if (_state == kQuoted) {
        if (c == _quote) _state = kClosing;
        continue;
      }
      if (c == _quote && _state != kUnquoted) {
        // Opens a field at its start; a second quote after a closing one
        // stands for itself.
        _state = kQuoted;
        _afterCr = false;
        continue;
      }
      if (c == _delimiter) {
        _state = kFieldStart;
      } else if (c == '\r') {
        ++_cr;
        _state = kFieldStart;
      } else if (c == '\n') {
        ++_lf;
        if (_afterCr) ++_pairs;
        _state = kFieldStart;
      } else {
        _state = kUnquoted;
      }
      _afterCr = c == '\r';
    }
  }
  // Whether a line end was met.
  bool Seen() const { return _lf + _cr != 0; }
  // Whether the last byte scanned is a CR outside quotes (an LF may follow).
  bool EndsInCr() const { return _afterCr; }
  // "\r\n" when every line end met is a CR LF pair, "\r" when CRs outnumber
  // LFs, "\n" otherwise (also when none was met).
  stringEx Mark() const {
    if (_lf != 0 && _lf == _pairs && _cr == _pairs) return stringEx(stringEx::ATTACH, "\r\n");
    if (_cr > _lf) return stringEx(stringEx::ATTACH, "\r");
    return stringEx(stringEx::ATTACH, "\n");
  }

 private:
  enum State { kFieldStart, kUnquoted, kQuoted, kClosing };
  const unsigned char _delimiter;
  const unsigned char _quote;
  State _state = kFieldStart;
  int _bom = 0;  // bytes of a leading byte-order mark passed over; -1 when done
  bool _afterCr = false;
  size_t _lf = 0;
  size_t _cr = 0;
  size_t _pairs = 0;
};

// The first byte of [p, stop) equal to a or b, or stop.
inline const unsigned char* FindEither(const unsigned char* p, const unsigned char* stop,
                                       unsigned char a, unsigned char b) {
  while (p < stop && *p != a && *p != b) ++p;
  return p;
}

inline void AppendBytes(stringEx& field, const unsigned char* from, const unsigned char* to) {
  if (to != from) field.append(reinterpret_cast<const char*>(from), static_cast<size_t>(to - from));
}

csvExp QuotaFailure(const char* where, size_t quota) {
  return csvExp(CErrMsg(where, "out of row length quota").Label("  current quota = ", quota).Text(),
                CSV_ERR_ROW_QUOTA);
}

csvExp UnclosedFailure(const char* where, const stringEx& content) {
  return csvExp(CErrMsg(where, "the last qouted field is not closed correctly")
                    .Label("  content = ", content)
                    .Text(),
                CSV_ERR_QUOTING);
}

csvExp StatusFailure(const char* where, int status) {
  return csvExp(CErrMsg(where, "unknown status").Label("  status = ", status).Text(),
                CSV_ERR_STATUS);
}

const char kCsvWhere[] = "CCsvParser::GetNextRow";
const char kJsonWhere[] = "CJsonParser::GetNextRow";

}  // namespace

bool row_internal::CRowSource::_ReadySlow(size_t count, const char* where,
                                          const unsigned char** stop) {
  if (_pos >= _buffer.size()) {
    if (_Refill() == 0) return false;
    if (count > _quota) throw QuotaFailure(where, _quota);
    return _Ready(count, where, stop);
  }
  throw QuotaFailure(where, _quota);
}

// ---------------------------------------------------------------------------
// CCsvParser
// ---------------------------------------------------------------------------

CCsvParser::CCsvParser(size_t rowQuota) KL_NOTHROW : CRowSource(rowQuota),
                                                     _quote('"'),
                                                     _delimiter(',') {}

CCsvParser::~CCsvParser() {}

void CCsvParser::Open(const CSharedHandle<TDataSource>& source, char delimiter, char quote,
                      const stringEx& lineEnd, uint32_t blockSize) {
  _CheckBlockSize("CCsvParser::Open", blockSize);
  _Attach(source, blockSize);
  _quote = quote;
  _delimiter = delimiter;
  _lineEnd = lineEnd;
  if (!_lineEnd.empty()) return;
  if (!_source) {
    _lineEnd = GetSysLineBreak();
    return;
  }
  // The first block is read to judge the line break from the line ends
  // outside quoted fields, and then parsed from its start. While it shows
  // none, or ends in the CR of what may be a CR LF pair, more is read: up to
  // the end of the first row, as far as the quota lets a row reach.
  const size_t limit = blockSize > kDetectLimit ? blockSize : kDetectLimit;
  const size_t probe = _quota < limit ? _quota : limit;
  _buffer.reserve(probe > blockSize ? probe : blockSize);
  size_t n = probe == 0 ? 0 : _source->Read(const_cast<unsigned char*>(_buffer.data()), probe);
  if (n > probe) n = probe;
  _buffer.set_size(n);
  CLineEndCount ends(static_cast<unsigned char>(delimiter), static_cast<unsigned char>(quote));
  ends.Scan(_buffer.data(), _buffer.data() + n);
  // A row's quota, a byte-order mark and a line end mark.
  const size_t most = _quota > SIZE_MAX - 8 ? SIZE_MAX : _quota + 8;
  while ((!ends.Seen() || ends.EndsInCr()) && _buffer.size() < most) {
    const size_t have = _buffer.size();
    const size_t chunk = most - have < limit ? most - have : limit;
    if (_buffer.capacity() < have + chunk) {
      const size_t twice = 2 * _buffer.capacity();
      _buffer.reserve(twice > have + chunk ? twice : have + chunk);
    }
    n = _source->Read(const_cast<unsigned char*>(_buffer.data()) + have, chunk);
    if (n > chunk) n = chunk;
    if (n == 0) break;
    _buffer.set_size(have + n);
    ends.Scan(_buffer.data() + have, _buffer.data() + have + n);
  }
  _lineEnd = ends.Mark();
}

bool CCsvParser::SkipByteOrderMark() { return _SkipByteOrderMark(); }

void CCsvParser::Open(const stringEx& path, char delimiter, char quote, const stringEx& lineEnd,
                      uint32_t blockSize) {
  _CheckBlockSize("CCsvParser::Open", blockSize);
  CSharedHandle<TDataSource> source;
  {
    CSysFile file;
    file.__OpenRegular("CCsvParser::Open", path, FILE_ACCESS_READ, FILE_OPEN_EXISTING,
                       FILE_SHARE_SHARED, 0666, 0);
    source.Reset(new CGenericSeekableSource<CSysFile>(file));
  }
  Open(source, delimiter, quote, lineEnd, blockSize);
}

void CCsvParser::Close() KL_NOTHROW {
  _lineEnd = stringEx::EMPTY;
  _Detach();
}

bool CCsvParser::GetNextRow(std::vector<stringEx>& row) {
  _Recycle(row);
  if (!_source) return false;
  _atStart = false;

  enum State { kFieldStart = 0, kUnquoted = 1, kQuoted = 2 };
  int state = kFieldStart;
  bool quotePending = false;
  size_t count = 0;  // characters taken in this call, line end marks aside
  bool anyRead = false;
  unsigned char last = 0;
  const unsigned char quote = static_cast<unsigned char>(_quote);
  const unsigned char delimiter = static_cast<unsigned char>(_delimiter);
  const unsigned char mark = _lineEnd.empty() ? '\n' : static_cast<unsigned char>(_lineEnd[0]);
  const size_t markLength = _lineEnd.empty() ? 1 : _lineEnd.size();
  stringEx& field = _field;
  field.clear();

  // Moves over the rest of a line end mark, refilling without asking the
  // source for its end; a read that brings nothing ends the data.
  auto skipMarkRest = [&]() {
    for (size_t k = 1; k < markLength; ++k) {
      if (_pos >= _buffer.size() && _Refill() == 0) return;
      ++_pos;
    }
  };
  for (;;) {
    const unsigned char* stop;
    if (!_Ready(count, kCsvWhere, &stop)) break;
    const unsigned char* const at = _buffer.data() + _pos;
    anyRead = true;

    switch (state) {
      case kFieldStart: {
        const unsigned char c = *at;
        ++_pos;
        last = c;
        field.clear();
        quotePending = false;
        if (c == quote) {
          state = kQuoted;
        } else if (c == delimiter) {
          row.push_back(stringEx::EMPTY);
        } else if (c == mark) {
          skipMarkRest();
          row.push_back(stringEx::EMPTY);
          return _EndRow();
        } else {
          field.push_back(static_cast<char>(c));
          state = kUnquoted;
        }
        ++count;
        break;
      }
      case kUnquoted: {
        const unsigned char* end = FindEither(at, stop, delimiter, mark);
        AppendBytes(field, at, end);
        count += static_cast<size_t>(end - at);
        _pos += static_cast<size_t>(end - at);
        if (end == stop) break;
        const unsigned char c = *end;
        ++_pos;
        last = c;
        _PushField(row, field);
        if (c == delimiter) {
          state = kFieldStart;
          ++count;
          break;
        }
        skipMarkRest();
        return _EndRow();
      }
      case kQuoted: {
        if (!quotePending) {
          const unsigned char* end =
              static_cast<const unsigned char*>(memchr(at, quote, static_cast<size_t>(stop - at)));
          if (end == nullptr) end = stop;
          AppendBytes(field, at, end);
          count += static_cast<size_t>(end - at);
          _pos += static_cast<size_t>(end - at);
          if (end == stop) break;
          ++_pos;
          ++count;
          last = quote;
          quotePending = true;
          break;
        }
        const unsigned char c = *at;
        ++_pos;
        last = c;
        if (c == quote) {
          field.push_back(static_cast<char>(c));
          quotePending = false;
          ++count;
          break;
        }
        _PushField(row, field);
        if (c == delimiter) {
          state = kFieldStart;
          ++count;
          break;
        }
        if (c == mark) {
          skipMarkRest();
          return _EndRow();
        }
        char value[16];
        snprintf(value, sizeof value, " (%#x)", static_cast<int>(static_cast<signed char>(c)));
        stringEx shown(1, static_cast<char>(c));
        shown.append(value);
        throw csvExp(
            CErrMsg(kCsvWhere, "delimiter or line end mark not follow by end of qouter")
                .Label("  char    = ", shown)
                .Label("  expect  = ", stringEx(1, _delimiter))
                .Label("  content = ", row.back())
                .Text(),
            CSV_ERR_QUOTING);
      }
      default:
        throw StatusFailure(kCsvWhere, state);
    }
  }

  // The end of the data.
  switch (state) {
    case kUnquoted:
      _PushField(row, field);
      break;
    case kQuoted:
      if (!quotePending) throw UnclosedFailure(kCsvWhere, field);
      _PushField(row, field);
      break;
    case kFieldStart:
      if (anyRead && last == delimiter) row.push_back(stringEx::EMPTY);
      break;
    default:
      throw StatusFailure(kCsvWhere, state);
  }
  if (row.empty()) return false;
  return _EndRow();
}

// ---------------------------------------------------------------------------
// CJsonParser
// ---------------------------------------------------------------------------

namespace {

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a byte between values is skipped: blanks, "," and "[".
struct SkipTable {
  bool skip[256];
  SkipTable() : skip() {
    skip[static_cast<unsigned char>(' ')] = true;
    skip[static_cast<unsigned char>('\t')] = true;
    skip[static_cast<unsigned char>('\n')] = true;
    skip[static_cast<unsigned char>('\r')] = true;
    skip[static_cast<unsigned char>(',')] = true;
    skip[static_cast<unsigned char>('[')] = true;
  }
};
const SkipTable kSkip;

// The \u escapes of one string: a high surrogate waits for its low half; an
// escape that cannot be decoded stays as "u" and its digits.
class CUnicodeEscape {
 public:
  CUnicodeEscape() : _high(0), _digits(-1), _value(0) {}

  bool Active() const { return _digits >= 0; }
  void Start() {
    _digits = 0;
    _value = 0;
  }
  // Takes one more byte of an active escape; false (nothing taken) when it is
  // not a hexadecimal digit: the escape is then written as text.
  bool Take(stringEx& field, unsigned char c) {
    const int h = HexValue(c);
    if (h < 0) {
      FlushHigh(field);
      field.push_back('u');
      field.append(_text, static_cast<size_t>(_digits));
      _digits = -1;
      return false;
    }
    _text[_digits++] = static_cast<char>(c);
    _value = (_value << 4) | static_cast<uint32_t>(h);
    if (_digits == 4) {
      _digits = -1;
      _Decode(field);
    }
    return true;
  }
  // Writes a high surrogate that no low one followed as text.
  void FlushHigh(stringEx& field) {
    if (_high == 0) return;
    field.push_back('u');
    field.append(_highText, 4);
    _high = 0;
  }
  bool HighPending() const { return _high != 0; }

 private:
  void _Decode(stringEx& field) {
    const uint32_t v = _value;
    if (_high != 0) {
      if (v >= 0xDC00 && v <= 0xDFFF) {
        reg_internal::AppendUtf8(field, 0x10000 + ((_high - 0xD800) << 10) + (v - 0xDC00));
        _high = 0;
        return;
      }
      FlushHigh(field);
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      _high = v;
      memcpy(_highText, _text, 4);
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      field.push_back('u');
      field.append(_text, 4);
    } else {
      reg_internal::AppendUtf8(field, v);
    }
  }

  uint32_t _high;  // a high surrogate waiting, or 0
  char _highText[4];
  int _digits;  // digits taken of the active escape, -1 when none is active
  uint32_t _value;
  char _text[4];
};

}  // namespace

CJsonParser::CJsonParser(size_t rowQuota) KL_NOTHROW : CRowSource(rowQuota) {}

CJsonParser::~CJsonParser() {}

void CJsonParser::Open(const CSharedHandle<TDataSource>& source, uint32_t blockSize) {
  _CheckBlockSize("CJsonParser::Open", blockSize);
  _Attach(source, blockSize);
}

void CJsonParser::Open(const stringEx& path, uint32_t blockSize) {
  _CheckBlockSize("CJsonParser::Open", blockSize);
  CSharedHandle<TDataSource> source;
  {
    CSysFile file;
    file.__OpenRegular("CJsonParser::Open", path, FILE_ACCESS_READ, FILE_OPEN_EXISTING,
                       FILE_SHARE_SHARED, 0666, 0);
    source.Reset(new CGenericSeekableSource<CSysFile>(file));
  }
  Open(source, blockSize);
}

void CJsonParser::Close() KL_NOTHROW { _Detach(); }

bool CJsonParser::GetNextRow(std::vector<stringEx>& row) {
  _Recycle(row);
  if (!_source) return false;
  _SkipByteOrderMark();

  enum State { kBetween = 0, kBare = 1, kString = 2, kEscape = 3 };
  int state = kBetween;
  size_t count = 0;     // characters taken in this call, the scan after a string aside
  bool closed = false;  // the data ended after a closed string, before its "," or "]"
  CUnicodeEscape unicode;
  stringEx& field = _field;
  field.clear();
  for (;;) {
    const unsigned char* stop;
    if (!_Ready(count, kJsonWhere, &stop)) break;
    const unsigned char* const at = _buffer.data() + _pos;

    switch (state) {
      case kBetween: {
        const unsigned char* p = at;
        while (p < stop && kSkip.skip[*p]) ++p;
        count += static_cast<size_t>(p - at);
        _pos += static_cast<size_t>(p - at);
        if (p == stop) break;
        const unsigned char c = *p;
        ++_pos;
        field.clear();
        if (c == ']') {
          row.push_back(stringEx::EMPTY);
          return _EndRow();
        }
        if (c == '"') {
          state = kString;
        } else {
          field.push_back(static_cast<char>(c));
          state = kBare;
        }
        ++count;
        break;
      }
      case kBare: {
        const unsigned char* end = FindEither(at, stop, ',', ']');
        AppendBytes(field, at, end);
        count += static_cast<size_t>(end - at);
        _pos += static_cast<size_t>(end - at);
        if (end == stop) break;
        ++_pos;
        _PushField(row, field);
        if (*end == ']') return _EndRow();
        state = kBetween;
        ++count;
        break;
      }
      case kString: {
        const unsigned char* end = FindEither(at, stop, '"', '\\');
        if (end != at) {
          unicode.FlushHigh(field);
          AppendBytes(field, at, end);
          count += static_cast<size_t>(end - at);
          _pos += static_cast<size_t>(end - at);
        }
        if (end == stop) break;
        ++_pos;
        if (*end == '\\') {
          state = kEscape;
          ++count;
          break;
        }
        // The closing quote: the string is a field; whatever follows it up to
        // "," or "]" is dropped unread.
        unicode.FlushHigh(field);
        _PushField(row, field);
        for (;;) {
          if (_pos >= _buffer.size() && _Refill() == 0) break;
          const unsigned char* p = _buffer.data() + _pos;
          const unsigned char* e = FindEither(p, _buffer.data() + _buffer.size(), ',', ']');
          _pos += static_cast<size_t>(e - p);
          if (e == _buffer.data() + _buffer.size()) continue;
          ++_pos;
          if (*e == ']') return _EndRow();
          state = kBetween;
          break;
        }
        if (state == kString) {
          closed = true;
          goto end_of_data;
        }
        ++count;
        break;
      }
      case kEscape: {
        const unsigned char c = *at;
        ++_pos;
        if (unicode.Active()) {
          if (unicode.Take(field, c)) {
            if (!unicode.Active()) state = kString;
            ++count;
          } else {
            // Not a digit: it is read again as a character of the string.
            --_pos;
            state = kString;
          }
          break;
        }
        if (c == 'u') {
          unicode.Start();
          ++count;
          break;
        }
        unicode.FlushHigh(field);
        char decoded = static_cast<char>(c);
        switch (c) {
          case 'r': decoded = '\r'; break;
          case 'n': decoded = '\n'; break;
          case 't': decoded = '\t'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          default: break;
        }
        field.push_back(decoded);
        state = kString;
        ++count;
        break;
      }
      default:
        throw StatusFailure(kJsonWhere, state);
    }
  }

end_of_data:
  switch (state) {
    case kBare:
      _PushField(row, field);
      break;
    case kBetween:
      break;
    case kString:
      if (closed) throw UnclosedFailure(kJsonWhere, row.back());
      unicode.FlushHigh(field);
      throw UnclosedFailure(kJsonWhere, field);
    case kEscape:
      // A string cut inside an escape is not closed either.
      unicode.FlushHigh(field);
      throw UnclosedFailure(kJsonWhere, field);
    default:
      throw StatusFailure(kJsonWhere, state);
  }
  if (row.empty()) return false;
  return _EndRow();
}

}  // namespace Kelu
