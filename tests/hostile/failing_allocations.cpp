// Test-only: a library that a test preloads into a program (LD_PRELOAD) to
// make every malloc, calloc and realloc fail with ENOMEM from the N-th call
// of the process on, N being QX_FAIL_ALLOCATIONS_FROM (unset or 0: none
// fails). Everything that allocates through them fails from there on: the
// C++ runtime, the C library's own allocations, the program's; the aligned
// forms (posix_memalign, aligned_alloc) are left as they are. The first
// failure creates the file QX_FAIL_ALLOCATIONS_NOTE names, if any, so that a
// test knows whether a run reached the N-th allocation. It is linked into
// nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

std::atomic<long> calls{0};
// -1 until the variable is read, at the first allocation.
std::atomic<long> fail_from{-1};
std::atomic<bool> noted{false};

bool fails() {
  if (fail_from.load(std::memory_order_relaxed) < 0) {
    const char* value = getenv("QX_FAIL_ALLOCATIONS_FROM");
    fail_from = value != nullptr ? atol(value) : 0;
  }
  long from = fail_from.load(std::memory_order_relaxed);
  long call = ++calls;
  if (from <= 0 || call < from) return false;
  if (!noted.exchange(true)) {
    const char* note = getenv("QX_FAIL_ALLOCATIONS_NOTE");
    int fd = note != nullptr ? open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) close(fd);
  }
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
