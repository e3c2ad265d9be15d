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

#define KL_THROWS(...) throw(__VA_ARGS__)
#define KL_NOTHROW throw()

#endif  // KELU_STRING_THROWS_H_
