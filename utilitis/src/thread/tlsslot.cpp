// Thread-local storage slot.
#include "thread/tlsslot.h"

#include <errno.h>

#include <exception>

#include "string/errmsg.h"
#include "thread/posix_thread.h"

namespace Kelu {

namespace {

// These are the phrases for key creation. The codes passed with the tables are 1 for create, 3 for
// set and 4 for delete.
const ErrPhrase kCreatePhrases[] = {
    {ENOMEM, "insufficient memory"},
    {EAGAIN, "no necessary resources or process limit reached"},
};
const ErrPhrase kSetPhrases[] = {
    {ENOMEM, "insufficient memory"},
    {EINVAL, "the handle (key) value is invalid"},
};
const ErrPhrase kDeletePhrases[] = {
    {EINVAL, "the handle (key) value is invalid"},
};

// The slot's messages name only the phrases of their table; any other number
// reads "unknown system error", without the C library's text.
template <size_t N>
tlsExp SlotError(const char* where, const char* what, int err, const ErrPhrase (&table)[N],
                 int32_t code) {
  // Null when err is not in the table, which selects the fallback text below.
  const char* phrase = CErrMsg::FindPhrase(err, table, N);
  return tlsExp(CErrMsg(where, what)
                    .SysError(err, phrase != nullptr ? phrase : "unknown system error")
                    .Text(),
                code);
}

}  // namespace

CTlsSlot::CTlsSlot() KL_THROWS(tlsExp) {
  // The call returns an error number rather than -1, so err itself picks the phrase.
  const int err = PosixThreadKeyCreate(&key_, nullptr);
  if (err != 0)
    throw SlotError("CTlsSlot::CTlsSlot", "error create TLS Slot", err, kCreatePhrases, 1);
}

CTlsSlot::~CTlsSlot() KL_THROWS(tlsExp) {
  const int err = PosixThreadKeyDelete(key_);
  // Throwing while another exception unwinds would call std::terminate, which is why the check is
  // made.
  if (err != 0 && !std::uncaught_exception()) {
    throw SlotError("CTlsSlot::~CTlsSlot", "error release TLS Slot", err, kDeletePhrases, 4);
  }
}

void CTlsSlot::SetValue(void* value) KL_THROWS(tlsExp) {
  const int err = PosixThreadSetSpecific(key_, value);
  if (err != 0) throw SlotError("CTlsSlot::SetValue", "error set TLS Slot", err, kSetPhrases, 3);
}

}  // namespace Kelu
