// Test-only: a library that a test preloads into a program (LD_PRELOAD) to
// make every malloc, calloc and realloc fail with ENOMEM from the N-th call
// of the process on, N being QX_FAIL_ALLOCATIONS_FROM (unset or 0: none
// fails). Everything that allocates through them fails from there on: the
// C++ runtime, the C library's own allocations, the program's. It is linked
// into nothing.
#include <errno.h>
#include <stdlib.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

std::atomic<long> calls{0};
// -1 until the variable is read; read at the first allocation, which comes
// before the process has a second thread.
long fail_from = -1;

bool fails() {
  if (fail_from < 0) {
    const char* value = getenv("QX_FAIL_ALLOCATIONS_FROM");
    fail_from = value != nullptr ? atol(value) : 0;
  }
  long call = ++calls;
  if (fail_from <= 0 || call < fail_from) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" void* malloc(size_t size) {
  return fails() ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
  return fails() ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, size_t size) {
  return fails() ? nullptr : __libc_realloc(p, size);
}
