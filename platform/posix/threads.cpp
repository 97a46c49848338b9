// Windows threads, critical sections and Sleep over POSIX threads.
#include "platform/posix/internal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/test_seams.h"

namespace {

// Thread ids are handed out by the layer, so that the creator knows the id
// before the new thread runs; the first id a thread asks for is its own.
std::atomic<platform::DWORD> next_thread_id{1000};
thread_local platform::DWORD own_thread_id = 0;

std::atomic<int> fail_thread_count{0};
std::atomic<int> pass_thread_count{0};  // calls that succeed before the failures

// True when this call is one of those the test seam makes fail.
bool thread_refused() {
  if (platform::posix::take_failure(pass_thread_count)) return false;
  return platform::posix::take_failure(fail_thread_count);
}

struct ThreadHandle {
  pthread_t thread;
  platform::DWORD id;
};

struct ThreadStart {
  platform::LPTHREAD_START_ROUTINE routine;
  platform::LPVOID parameter;
  platform::DWORD id;
};

void* run_thread(void* argument) {
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  own_thread_id = start.id;
  start.routine(start.parameter);
  return nullptr;
}

// The pseudo handle that GetCurrentThread returns, as on Windows.
platform::HANDLE const current_thread_handle = reinterpret_cast<platform::HANDLE>(-2);

constexpr size_t default_stack_size = 1024 * 1024;  // the Windows default

}  // namespace

namespace platform {

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD, LPDWORD thread_id) {
  if (thread_refused()) return nullptr;
  ThreadHandle* handle = new (std::nothrow) ThreadHandle;
  ThreadStart* begin = new (std::nothrow) ThreadStart;
  if (handle == nullptr || begin == nullptr || start == nullptr) {
    delete handle;
    delete begin;
    return nullptr;
  }
  begin->routine = start;
  begin->parameter = parameter;
  begin->id = next_thread_id++;
  handle->id = begin->id;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size != 0 ? stack_size : default_stack_size);
  int r = pthread_create(&handle->thread, &attributes, run_thread, begin);
  pthread_attr_destroy(&attributes);
  if (r != 0) {
    delete handle;
    delete begin;
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = handle->id;
  return handle;
}

BOOL CloseHandle(HANDLE handle) {
  if (handle == nullptr || handle == current_thread_handle) return 0;
  ThreadHandle* thread = static_cast<ThreadHandle*>(handle);
  pthread_detach(thread->thread);
  delete thread;
  return 1;
}

void ExitThread(DWORD) { pthread_exit(nullptr); }

HANDLE GetCurrentThread() { return current_thread_handle; }

DWORD GetCurrentThreadId() {
  if (own_thread_id == 0) own_thread_id = next_thread_id++;
  return own_thread_id;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != current_thread_handle) return 0;
  // A lower Windows priority is a higher nice value for this thread alone.
  pid_t tid = (pid_t)syscall(SYS_gettid);
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, (id_t)tid);
  if (errno != 0) return 0;
  return setpriority(PRIO_PROCESS, (id_t)tid, nice_now - priority) == 0 ? 1 : 0;
}

void Sleep(DWORD milliseconds) {
  timespec delay;
  delay.tv_sec = milliseconds / 1000;
  delay.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace platform

namespace platform_test {

void fail_create_thread(int count, int after) {
  fail_thread_count = count;
  pass_thread_count = after;
}

}  // namespace platform_test
