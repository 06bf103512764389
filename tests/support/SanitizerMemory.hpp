#pragma once
// Resident bytes per byte a program touches: a sanitizer keeps shadow memory beside each (ThreadSanitizer
// about four bytes per byte, AddressSanitizer one per eight) and its allocator keeps freed blocks back a
// while. Bounds on a process's resident memory are multiplied by it.

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr double residentPerByte = 5.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double residentPerByte = 1.125;
#else
inline constexpr double residentPerByte = 1.0;
#endif

// KiB of freed blocks the sanitizer's allocator may keep resident before it reuses them: AddressSanitizer's
// quarantine (256 MiB by default) holds every freed block a while to catch uses after free, so a peak taken
// while a load frees its temporary buffers counts them too.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr double freedKiBKept = 256.0 * 1024;
#else
inline constexpr double freedKiBKept = 0.0;
#endif

}  // namespace testsupport
