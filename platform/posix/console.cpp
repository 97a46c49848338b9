// Console control events over POSIX signals, the immediate process end, and
// the process-wide set-up every program starts with.
#include "platform/posix/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/test_seams.h"

namespace {

// The console signals that the process was started with ignored (as nohup
// starts it with SIGHUP, a non-interactive shell its background jobs with
// SIGINT and SIGQUIT); they stay ignored and raise no console event.
sigset_t ignored_at_start;

void note_ignored_console_signals() {
  sigemptyset(&ignored_at_start);
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    struct sigaction now;
    if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      sigaddset(&ignored_at_start, signal_number);
    }
  }
}

// A standard stream that the process was started without is opened on
// /dev/null, so that no socket or file the program opens later takes its
// descriptor and receives its console lines. A line to it goes nowhere, as a
// write to a closed standard handle on Windows does.
void open_closed_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Runs before main, and before the static initialisers of the program's own
// objects, by the first initialisation priority a program may use. Besides
// the standard streams and the ignored signals: a write to a pipe or socket
// whose reader is gone, and one beyond the file size limit, fail with an
// error, as on Windows, instead of ending the process, so SIGPIPE and SIGXFSZ
// are ignored from the start.
__attribute__((constructor(101))) void set_up_process() {
  open_closed_standard_streams();
  note_ignored_console_signals();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

// Named in the platform library's link options, so that the linker takes this
// object, and with it the set-up above, into every program.
extern "C" {
extern const bool qx_platform_set_up;
const bool qx_platform_set_up = true;
}

namespace {

std::mutex handlers_mutex;
// The handler list, in the order they were added. It takes no heap, so adding
// a handler cannot fail for want of memory; one beyond MAX_HANDLERS is
// refused (the programs add one).
const int MAX_HANDLERS = 64;
platform::PHANDLER_ROUTINE handlers[MAX_HANDLERS];
int handler_count = 0;
bool signal_thread_started = false;
std::atomic<int> fail_signal_thread_count{0};

// The pseudo handle that GetCurrentProcess returns, as on Windows.
platform::HANDLE const current_process_handle = reinterpret_cast<platform::HANDLE>(-1);

// The signals that raise console events: those of the four that the process
// was not started with ignored.
sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    if (!sigismember(&ignored_at_start, signal_number)) sigaddset(&set, signal_number);
  }
  return set;
}

platform::DWORD event_of(int signal_number) {
  switch (signal_number) {
    case SIGINT: return 0;   // CTRL_C_EVENT
    case SIGQUIT: return 1;  // CTRL_BREAK_EVENT
    case SIGHUP: return 2;   // CTRL_CLOSE_EVENT
    default: return 6;       // SIGTERM: CTRL_SHUTDOWN_EVENT
  }
}

// Waits for the console signals and calls the handlers, the last one added
// first, until one of them takes the event; with none taking it the process
// ends as it would on Windows.
void* signal_thread(void*) {
  sigset_t set = console_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    platform::PHANDLER_ROUTINE current[MAX_HANDLERS];
    int count = 0;
    {
      std::lock_guard<std::mutex> guard(handlers_mutex);
      count = handler_count;
      std::copy(handlers, handlers + count, current);
    }
    bool taken = false;
    for (int i = count - 1; i >= 0 && !taken; i--) {
      taken = current[i](event_of(signal_number)) != 0;
    }
    if (!taken) platform::ExitProcess(0xC000013A);  // STATUS_CONTROL_C_EXIT
  }
  return nullptr;
}

}  // namespace

namespace platform {

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (handler == nullptr) return 0;
  std::lock_guard<std::mutex> guard(handlers_mutex);
  if (!add) {
    for (int i = 0; i < handler_count; i++) {
      if (handlers[i] == handler) {
        std::copy(handlers + i + 1, handlers + handler_count, handlers + i);
        handler_count--;
        return 1;
      }
    }
    return 0;
  }
  if (handler_count == MAX_HANDLERS) return 0;
  handlers[handler_count++] = handler;
  if (!signal_thread_started) {
    // Blocked before the thread starts, so that it inherits the mask too and
    // only sigwait takes them. Without the thread the mask is put back: the
    // signals then end the process by their default, as a console event
    // does on Windows in a process without a handler.
    sigset_t set = console_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    pthread_t thread;
    if (platform::posix::take_failure(fail_signal_thread_count) ||
        pthread_create(&thread, nullptr, signal_thread, nullptr) != 0) {
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      handler_count--;
      return 0;
    }
    pthread_detach(thread);
    signal_thread_started = true;
  }
  return 1;
}

// No stream is flushed: another thread may hold a stream's lock while its
// write waits on a console nobody reads, and the end must not wait for it.
// The system call itself, since a runtime that wraps _exit (a sanitizer's)
// may flush the streams first.
void ExitProcess(unsigned int exit_code) {
  for (;;) syscall(SYS_exit_group, (int)exit_code);
}

HANDLE GetCurrentProcess() { return current_process_handle; }

BOOL TerminateProcess(HANDLE process, unsigned int exit_code) {
  if (process != current_process_handle) return 0;
  ExitProcess(exit_code);
}

}  // namespace platform

namespace platform_test {

void fail_signal_thread(int count) { fail_signal_thread_count = count; }

}  // namespace platform_test
