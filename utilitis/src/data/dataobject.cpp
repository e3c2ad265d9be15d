// Writing a whole byte range through a data sink.
#include "data/dataobject.h"

#include "string/errmsg.h"

namespace Kelu {

void WriteAll(TDataSink& sink, const void* data, size_t length, size_t& done) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  do {
    const size_t left = length - done;
    const size_t taken = sink.Write(bytes + done, left);
    if (left == 0) return;
    if (taken == 0) {
      throw ioExp(CErrMsg("WriteAll", "the data sink takes no more bytes")
                      .Field("bytes left", static_cast<uint64_t>(left))
                      .Text(),
                  DATA_ERR_WRITE);
    }
    // A count above what was given is taken as all of it.
    done += taken < left ? taken : left;
  } while (done < length);
}

}  // namespace Kelu
