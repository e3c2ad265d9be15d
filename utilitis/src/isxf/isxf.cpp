// The failures of the ISXF writer and reader, and the completion of short
// writes.
#include "isxf/isxfbasic.h"
#include "isxf/isxfwriter.h"
#include "string/errmsg.h"

namespace Kelu {

namespace isxf_internal {

// Takes the same ISXF_ERR_BOUND code as the short-data, small-buffer, too-long and stalled-sink
// failures, so only the message text tells them apart.
void ThrowOverflow(uint64_t expected, int64_t bound) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg("CISXFBasic::_CheckBound", "buffer overflow")
                    .Field("expected size", expected)
                    .Field("check bound", bound)
                    .Text(),
                ISXF_ERR_BOUND);
}

void ThrowShort(uint64_t expected, uint64_t delivered) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg("CISXFBasic::_Fetch", "unexpected end of data")
                    .Field("expected size", expected)
                    .Field("available", delivered)
                    .Text(),
                ISXF_ERR_BOUND);
}

void ThrowWrongType(int expected, int real) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg("CISXFReader::_GetAndVerifyType", "wrong data type")
                    .Field("expected", expected)
                    .Field("real", real)
                    .Text(),
                ISXF_ERR_TYPE);
}

// Carries no fields and is built with OneLine rather than Text, yet shares ISXF_ERR_TYPE with
// ThrowWrongType.
void ThrowVoid(const char* where, const char* what) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg(where, what).OneLine(), ISXF_ERR_TYPE);
}

void ThrowTooSmall(const char* where, uint64_t requested, uint64_t supplied) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg(where, "overflow: buffer too small")
                    .Field("requested size", requested)
                    .Field("user supplied", supplied)
                    .Text(),
                ISXF_ERR_BOUND);
}

// The only failure here raised with ISXF_ERR_UNKNOWN.
void ThrowUnknown(int type) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg("CISXFReader::IgnoreNext", "unknown data type").Field("type", type).Text(),
                ISXF_ERR_UNKNOWN);
}

// The message carries both the size given and ISXF_MAX_PAYLOAD as the largest allowed.
void ThrowTooLong(const char* where, uint64_t size) KL_THROWS(isxfExp) {
  throw isxfExp(CErrMsg(where, "data too long for one element")
                    .Field("size", size)
                    .Field("largest", static_cast<uint64_t>(ISXF_MAX_PAYLOAD))
                    .Text(),
                ISXF_ERR_BOUND);
}

// Finishes a write the caller already began, where done bytes are out; for length 10 and done 3,
// sink writes of 5 and then 2 complete it.
void PutRest(TDataSink* sink, const void* data, size_t length, size_t done) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (done < length) {
    const size_t n = sink->Write(bytes + done, length - done);
    // A sink that takes nothing would keep this loop turning forever, so it is thrown along with
    // the count of bytes still unwritten.
    if (n == 0) {
      throw isxfExp(CErrMsg("CISXFWriter::_Put", "the data sink took no bytes")
                        .Field("bytes given", static_cast<uint64_t>(length - done))
                        .Text(),
                    ISXF_ERR_BOUND);
    }
    done += n;
  }
}

}  // namespace isxf_internal

}  // namespace Kelu
