// CTlsSlot: one thread-local storage key. Each thread sees its own pointer-sized
// value under the key, null until it sets one. The key is created without a
// destructor function: nothing is called for a thread's value when the thread
// ends, so a user that keeps owned memory in a slot releases it itself.
//
// Thread-safety: SetValue and GetValue touch only the calling thread's value
// and may run in any number of threads at once. Construction and destruction
// must not race with use.
//
//   static CTlsSlot* slot = new CTlsSlot;   // once, under a lock
//   slot->SetValue(record);
//   Record* mine = static_cast<Record*>(slot->GetValue());
#ifndef KELU_THREAD_TLSSLOT_H_
#define KELU_THREAD_TLSSLOT_H_

#include <pthread.h>

#include "string/klexp.h"
#include "string/throws.h"

namespace Kelu {

class CTlsSlot {
 public:
  // Allocates a new key. Throws tlsExp code 1 (ENOMEM, EAGAIN: out of keys).
  CTlsSlot() KL_THROWS(tlsExp);
  // Deletes the key. Throws tlsExp code 4 (EINVAL), except while another
  // exception propagates: then a failure is dropped.
  ~CTlsSlot() KL_THROWS(tlsExp);

  CTlsSlot(const CTlsSlot&) = delete;
  CTlsSlot& operator=(const CTlsSlot&) = delete;

  // Stores value (null allowed) as the calling thread's value. Throws tlsExp
  // code 3 (ENOMEM, EINVAL).
  void SetValue(void* value) KL_THROWS(tlsExp);
  // The calling thread's value; null when this thread never set one.
  void* GetValue() const KL_NOTHROW { return pthread_getspecific(key_); }

  // The key itself.
  pthread_key_t GetKey() const KL_NOTHROW { return key_; }

 private:
  pthread_key_t key_;
};

}  // namespace Kelu

#endif  // KELU_THREAD_TLSSLOT_H_
