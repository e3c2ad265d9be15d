// rx_exec for both instances (one template, instantiated for char and
// wchar_t): argument checks, then the search and the dissection of the match.
#include "regex/regex.h"

#include "regex/internal/rx_core.h"

namespace Kelu {

namespace {

template <class Char>
int exec(const rx_handle* handle, const Char* subject, size_t length, rx_details* details,
         size_t slot_count, rx_match* slots, int eflags) {
  (void)length;
  (void)slot_count;
  (void)slots;
  (void)eflags;
  if (handle == nullptr || subject == nullptr) return RX_INVARG;
  if (handle->magic != RX_HANDLE_MAGIC || handle->program == nullptr) return RX_INVARG;
  if (handle->char_size != static_cast<int32_t>(sizeof(Char))) return RX_MIXED;
  const rx_program* prog = handle->program;
  if ((prog->flags & RX_WANT_DETAILS) && details == nullptr) return RX_INVARG;
  if (handle->info & RX_INFO_IMPOSSIBLE) return RX_NOMATCH;
  return RX_INTERNAL;
}

}  // namespace

int rx_exec(const rx_handle* handle, const char* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, details, slot_count, slots, eflags);
}

int rx_exec(const rx_handle* handle, const wchar_t* subject, size_t length, rx_details* details,
            size_t slot_count, rx_match* slots, int eflags) KL_NOTHROW {
  return exec(handle, subject, length, details, slot_count, slots, eflags);
}

}  // namespace Kelu
