// The C++ runtime's allocation functions of the plain and array forms, over
// malloc and free.
//
// The runtime's own `new (std::nothrow)` calls the throwing form and catches
// its exception; where memory is so short that the runtime has no room for
// that exception either (its emergency pool is allocated at start-up, and
// may not be), it ends the process by std::terminate instead of returning
// null. Here the non-throwing forms return null whatever is left. The
// throwing forms and every delete of these forms (sized, nothrow) are
// replaced beside them, so that every new and delete stay paired for any
// tool that checks them. No new-handler is ever installed. They are weak, so
// that a test's own replacement of some of them takes their place. The
// sanitizers bring allocators of their own, which these would bypass.
//
// The aligned forms (std::align_val_t) stay the runtime's, whose nothrow one
// has the same end by terminate: they serve only types aligned beyond what
// malloc gives, and no program allocates one. The runtime pairs them among
// themselves, so they need no replacement for the pairing either.
#include <stdlib.h>

#include <cstddef>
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

namespace {

void* take(std::size_t size) {
  return malloc(size == 0 ? 1 : size);
}

void* take_or_throw(std::size_t size) {
  void* p = take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

#define QX_REPLACED __attribute__((weak))

QX_REPLACED void* operator new(std::size_t size) {
  return take_or_throw(size);
}
QX_REPLACED void* operator new[](std::size_t size) {
  return take_or_throw(size);
}
QX_REPLACED void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return take(size);
}
QX_REPLACED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return take(size);
}
QX_REPLACED void operator delete(void* p) noexcept {
  free(p);
}
QX_REPLACED void operator delete[](void* p) noexcept {
  free(p);
}
QX_REPLACED void operator delete(void* p, std::size_t) noexcept {
  free(p);
}
QX_REPLACED void operator delete[](void* p, std::size_t) noexcept {
  free(p);
}
QX_REPLACED void operator delete(void* p, const std::nothrow_t&) noexcept {
  free(p);
}
QX_REPLACED void operator delete[](void* p, const std::nothrow_t&) noexcept {
  free(p);
}

#endif
