// Test helper: lands a thread's cancellation at a chosen cancellation point.
// The test program puts a counting double in front of each call of the C
// library that is a cancellation point and that the library makes (close,
// open, read, write, preadv2, pwritev2, fsync, the waiting lock commands of
// fcntl, poll, the waits for a child, sleeps, semaphore waits, the streams'
// reads, writes and flushes, the user and group look-ups, getrandom). A
// thread armed with n
// asks for its own cancellation (deferred) just before its n-th such call
// from then on, so that the call acts on it unless cancellation is off there.
// Unarmed threads and other calls pass through unchanged.
//
//   kelu_test::ArmCancelAt(3);   // the third point from here cancels
//   ...library call...
//   const char* at = kelu_test::DisarmCancel();   // where it was asked, or null
#ifndef KELU_TESTS_THREAD_CANCEL_POINTS_H_
#define KELU_TESTS_THREAD_CANCEL_POINTS_H_

namespace kelu_test {

// The calling thread asks for its cancellation at its n-th cancellation
// point from now (n >= 1); fired, when given, is told the call's name first.
void ArmCancelAt(int n, void (*fired)(const char* call) = nullptr);
// Stops counting; the name of the call before which the request was made,
// or null when the thread did not reach n points.
const char* DisarmCancel();

}  // namespace kelu_test

#endif  // KELU_TESTS_THREAD_CANCEL_POINTS_H_
