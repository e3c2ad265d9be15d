// The library declares the exceptions each function lets pass; any other
// exception leaving such a function ends the process through the
// unexpected-exception handler. Every declared list is spelled through
// KL_THROWS so the language level can move without touching declarations.
// Thread-safety: declarations only; nothing here holds state.
//
//   void Open(const stringEx& path) KL_THROWS(sysfileExp, std::bad_alloc);
//   size_t size() const KL_NOTHROW;
#ifndef KELU_STRING_THROWS_H_
#define KELU_STRING_THROWS_H_

// Dynamic exception lists are deprecated since C++11 but still enforced by
// g++ in gnu++14; the deprecation note is expected wherever they are used.
#pragma GCC diagnostic ignored "-Wdeprecated"

#include <cxxabi.h>

#define KL_THROWS(...) throw(__VA_ARGS__)
#define KL_NOTHROW throw()
// Lets nothing out but the unwinding of a cancelled thread: for a function
// that may act on a cancellation (see platform/nocancel.h) yet throws
// nothing. A caller that lets nothing out holds cancellation off around it.
#define KL_CANCELS throw(abi::__forced_unwind)

// Marks a function with a handler that catches abi::__forced_unwind (the
// unwinding of a cancelled thread, which every catch (...) passes on) to
// pass it on: that unwinding carries no exception object, which the
// undefined-behaviour sanitizer's null-reference check would take for a fault.
//   KL_CATCHES_FORCED_UNWIND void F() {
//     try { ... } catch (abi::__forced_unwind&) { throw; } catch (...) { ... }
//   }
#define KL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

#endif  // KELU_STRING_THROWS_H_
