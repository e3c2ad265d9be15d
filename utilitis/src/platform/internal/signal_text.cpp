/*
 * Builds the description of a fatal signal in a caller's fixed buffer. FormatSignalInfo finds the
 * signal's headline and name in one table, and the reason either fixed in that row or looked up by
 * signal and si_code in a second table. It then appends lines for the pid, thread, error text,
 * fault address and context pointer through FixedText, which cuts the text when the buffer fills
 * instead of growing it.
 */
#include "platform/internal/signal_text.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

namespace Kelu {
namespace platform_internal {

namespace {

// Appends to a caller's buffer, always NUL-terminated, silently cut when full.
class FixedText {
 public:
  FixedText(char* text, size_t capacity) : text_(text), capacity_(capacity), length_(0) {
    // With capacity 0 nothing is ever written, not even a NUL, and length stays 0.
    if (capacity_ > 0) text_[0] = '\0';
  }

  size_t length() const { return length_; }

  void Append(const char* s) {
    while (*s != '\0' && length_ + 1 < capacity_) text_[length_++] = *s++;
    if (capacity_ > 0) text_[length_] = '\0';
  }

  void AppendUnsigned(uint64_t value, unsigned radix) {
    // The largest 64-bit value has 20 decimal digits or 16 hex digits, so 24 bytes hold any value
    // plus the NUL.
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    // Fills digits from the end backwards; the do-while makes a value of 0 print as "0".
    do {
      *--p = "0123456789abcdef"[value % radix];
      value /= radix;
    } while (value != 0);
    Append(p);
  }

  void AppendSigned(int64_t value) {
    if (value < 0) Append("-");
    // Negates in unsigned arithmetic so INT64_MIN does not overflow: 0 - 2^63 taken modulo 2^64 is
    // 2^63.
    AppendUnsigned(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value), 10);
  }

  // As printf's "%p" of the C library.
  void AppendPointer(const void* p) {
    if (p == nullptr) {
      Append("(nil)");
      return;
    }
    Append("0x");
    AppendUnsigned(reinterpret_cast<uintptr_t>(p), 16);
  }

 private:
  char* text_;
  size_t capacity_;
  size_t length_;
};

// The headline and name of each fatal signal; reason is the fixed text of the
// reason line, or null where the reason phrase comes from si_code.
struct SignalRow {
  int signo;
  const char* headline;
  const char* name;
  const char* reason;
};

// A signal missing from this table gets kOtherSignal. A non-null reason, even the empty one of
// SIGSYS, stops the si_code lookup.
const SignalRow kSignals[] = {
    {SIGILL, "illegal instruction", " (SIGILL)", nullptr},
    {SIGTRAP, "a breakpoint has reached", " (SIGTRAP)", "none"},
    {SIGFPE, "arithmetic exception", " (SIGFPE)", nullptr},
    {SIGBUS, "hardware fault", " (SIGBUS)", nullptr},
    {SIGSEGV, "invalid memory reference", " (SIGSEGV)", nullptr},
    {SIGSYS, "invalid system call", " (SIGSYS)", ""},
};
// Its reason is non-null, so an unlisted signal never reaches ReasonPhrase.
const SignalRow kOtherSignal = {0, "unknown system error", "", "unknown"};

struct ReasonRow {
  int signo;
  int code;
  const char* phrase;
};

// The floating-point divide by zero (FPE_FLTDIV) has no phrase of its own.
const ReasonRow kReasons[] = {
    {SIGILL, ILL_ILLOPC, "Illegal opcode"},
    {SIGILL, ILL_ILLOPN, "Illegal operand"},
    {SIGILL, ILL_ILLADR, "Illegal addressing mode"},
    {SIGILL, ILL_ILLTRP, "Illegal trap"},
    {SIGILL, ILL_PRVOPC, "Privileged opcode"},
    {SIGILL, ILL_PRVREG, "Privileged register"},
    {SIGILL, ILL_COPROC, "Coprocessor error"},
    {SIGILL, ILL_BADSTK, "Internal stack error"},
    {SIGFPE, FPE_INTOVF, "Integer overflow"},
    {SIGFPE, FPE_INTDIV, "Integer divide by zero"},
    {SIGFPE, FPE_FLTOVF, "Floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "Floating-point underflow"},
    {SIGFPE, FPE_FLTRES, "Floating-point inexact result"},
    {SIGFPE, FPE_FLTINV, "Invalid floating-point operation"},
    {SIGFPE, FPE_FLTSUB, "Subscript out of range"},
    {SIGSEGV, SEGV_MAPERR, "Address not mapped to object"},
    {SIGSEGV, SEGV_ACCERR, "Invalid permissions for mapped object"},
    {SIGBUS, BUS_ADRALN, "Invalid address alignment"},
    {SIGBUS, BUS_ADRERR, "Nonexistent physical address"},
};

const SignalRow& FindSignal(int signo) {
  for (const SignalRow& row : kSignals) {
    if (row.signo == signo) return row;
  }
  return kOtherSignal;
}

const char* ReasonPhrase(int signo, int code) {
  // A pair missing from kReasons, FPE_FLTDIV among them, falls through to "Unknown Reason".
  for (const ReasonRow& row : kReasons) {
    if (row.signo == signo && row.code == code) return row.phrase;
  }
  return "Unknown Reason";
}

}  // namespace

size_t FormatSignalInfo(const siginfo_t& info, const void* context, char* text, size_t capacity) {
  const SignalRow& signal = FindSignal(info.si_signo);
  FixedText out(text, capacity);
  out.Append(signal.headline);
  out.Append("\n  signal number   = ");
  out.AppendSigned(info.si_signo);
  out.Append(signal.name);
  out.Append("\n  reason code     = ");
  // For SIGSEGV with SEGV_MAPERR the reason is null, so the line reads "Address not mapped to
  // object" followed by the code in brackets.
  out.Append(signal.reason != nullptr ? signal.reason : ReasonPhrase(info.si_signo, info.si_code));
  out.Append(" (");
  out.AppendSigned(info.si_code);
  out.Append(")\n  pid             = ");
  out.AppendSigned(getpid());
  out.Append("\n  tid             = ");
  out.AppendUnsigned(static_cast<uint64_t>(pthread_self()), 10);
  out.Append("\n  error number    = ");
  // strerrordesc_np reads a constant table: no allocation, no locale lock.
  const char* errorText = strerrordesc_np(info.si_errno);
  // A null result means the error number is unknown; the number itself is then appended.
  if (errorText != nullptr) {
    out.Append(errorText);
  } else {
    out.Append("Unknown error ");
    out.AppendSigned(info.si_errno);
  }
  out.Append(" (");
  out.AppendSigned(info.si_errno);
  out.Append(")\n  roughly address = ");
  out.AppendPointer(info.si_addr);
  out.Append("\n  thread context  = ");
  out.AppendPointer(context);
  // The returned length excludes the NUL and is at most capacity - 1.
  return out.length();
}

}  // namespace platform_internal
}  // namespace Kelu
