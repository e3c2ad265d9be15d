// The description of a fatal signal, built in the caller's fixed storage with
// no allocation and no lock, so the fatal-signal handler can build it whatever
// the interrupted code held. Private to the platform component.
#ifndef KELU_PLATFORM_INTERNAL_SIGNAL_TEXT_H_
#define KELU_PLATFORM_INTERNAL_SIGNAL_TEXT_H_

#include <signal.h>
#include <stddef.h>

namespace Kelu {
namespace platform_internal {

// Room for the longest description: eight lines with the longest phrases.
constexpr size_t kSignalTextCapacity = 1024;

// Writes the multi-line description of info and the interrupted thread's
// context pointer into text (NUL-terminated, cut to capacity - 1 characters)
// and returns its length. Async-signal-safe.
size_t FormatSignalInfo(const siginfo_t& info, const void* context, char* text, size_t capacity);

}  // namespace platform_internal
}  // namespace Kelu

#endif  // KELU_PLATFORM_INTERNAL_SIGNAL_TEXT_H_
