// The C++ runtime's allocation that cannot throw.
//
// The runtime's own `new (std::nothrow)` calls the throwing form and catches
// its exception; where memory is so short that the runtime has no room for
// that exception either (its emergency pool is allocated at start-up, and
// may not be), it ends the process by std::terminate instead of returning
// null. These forms take the memory from malloc, so a failed allocation
// returns null whatever is left; the runtime's operator delete frees it.
// The sanitizers bring allocators of their own, which these would bypass.
#include <stdlib.h>

#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX_SANITIZER_ALLOCATOR 1
#endif

#ifndef QX_SANITIZER_ALLOCATOR

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}

#endif
