#pragma once
// Tells ThreadSanitizer of an ordering it cannot see: a hand-off synchronised inside a library built without
// it (Qt's event queue, for one). release(token) in the sending thread before the hand-off and
// acquire(token) in the receiving thread after it order everything the sender did before it with what the
// receiver does after. Both do nothing in other builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace foundation::sanitizer {

inline void release([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}

inline void acquire([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace foundation::sanitizer
