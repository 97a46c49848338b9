// Test-only fault switches, linked into the test variants of the programs
// (framehub_faults, framesend_faults) and into nothing else.
//
// Before main runs, a static initialiser reads the environment variable
// QX_FAULTS, a list of name=count pairs separated by commas:
//   wsastartup=N  socket=N  listen=N  thread=N   the next N calls of WSAStartup,
//                                                socket, listen or CreateThread fail
//   thread_after=K                               with thread=N: the first K calls
//                                                of CreateThread succeed, then N fail
//   signal_thread=N                              the next N starts of the thread that
//                                                SetConsoleCtrlHandler needs fail
//   read_fails_at=B                              reads of files opened with
//                                                _fsopen (framesend's input)
//                                                fail with EIO from byte B on
//   nothrow_new_above=B                          every non-throwing operator new
//                                                or new[] asked for more than B
//                                                bytes returns null
//   nothrow_new_of=B                             every non-throwing operator new
//                                                or new[] asked for exactly B
//                                                bytes returns null
// and arms the platform layer's test seams accordingly. Unknown names are
// ignored. Without QX_FAULTS the variant behaves exactly as the program.
//
// The replacement allocation functions below take all memory from malloc and
// give it back with free, so that every form of new and delete stays paired,
// also under the sanitizers.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "platform/test_seams.h"

namespace {

// Non-throwing requests above this many bytes are refused; 0 refuses none.
std::atomic<size_t> refuse_nothrow_above{0};
// Non-throwing requests of exactly this many bytes are refused; 0 refuses none.
std::atomic<size_t> refuse_nothrow_of{0};
// The CreateThread switches, which act together.
int fail_thread = 0;
int pass_thread = 0;

void apply(const std::string& name, long value) {
  if (name == "wsastartup") platform_test::fail_wsastartup((int)value);
  if (name == "socket") platform_test::fail_socket((int)value);
  if (name == "listen") platform_test::fail_listen((int)value);
  if (name == "thread" || name == "thread_after") {
    (name == "thread" ? fail_thread : pass_thread) = (int)value;
    platform_test::fail_create_thread(fail_thread, pass_thread);
  }
  if (name == "signal_thread") platform_test::fail_signal_thread((int)value);
  if (name == "read_fails_at") platform_test::fail_stream_reads_at(value);
  if (name == "nothrow_new_above") refuse_nothrow_above.store(value > 0 ? (size_t)value : 0);
  if (name == "nothrow_new_of") refuse_nothrow_of.store(value > 0 ? (size_t)value : 0);
}

// Reads QX_FAULTS once, before main.
struct FaultSwitches {
  FaultSwitches() {
    const char* text = getenv("QX_FAULTS");
    if (text == nullptr) return;
    std::string all(text);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      std::string pair = all.substr(start, end - start);
      size_t equals = pair.find('=');
      if (equals != std::string::npos) {
        apply(pair.substr(0, equals), strtol(pair.c_str() + equals + 1, nullptr, 10));
      }
      start = end + 1;
    }
  }
};

FaultSwitches switches;

void* take(size_t size) {
  return malloc(size == 0 ? 1 : size);
}

void* take_or_throw(size_t size) {
  void* p = take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* take_unless_refused(size_t size) {
  size_t limit = refuse_nothrow_above.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return nullptr;
  size_t refused = refuse_nothrow_of.load(std::memory_order_relaxed);
  if (refused != 0 && size == refused) return nullptr;
  return take(size);
}

}  // namespace

void* operator new(size_t size) {
  return take_or_throw(size);
}
void* operator new[](size_t size) {
  return take_or_throw(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return take_unless_refused(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return take_unless_refused(size);
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t) noexcept {
  free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  free(p);
}
