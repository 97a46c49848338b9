// framehub: a TCP server for length-framed messages. Every accepted
// connection is served on a thread of its own, which prints the payload of
// each frame with its thread id and answers every frame with an ACK frame.
//
//   framehub -port N [-ini file] [-trace | -v | -v1 | -v2]
//
// Exit codes: 0 usage or console control event, 2 Winsock start-up, 3 socket,
// 4 bind, 5 listen, 6 thread creation.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "platform/win32.h"
#include "server_socket/srvsocket.h"
#include "shared/message.h"
#include "shared/number.h"
#include "shared/trace_log.h"

// Exit codes of the start-up failures.
const int EXIT_WSA = 2;
const int EXIT_SOCKET = 3;
const int EXIT_BIND = 4;
const int EXIT_LISTEN = 5;
const int EXIT_THREAD = 6;

const int LISTEN_BACKLOG = 5;
const int ACCEPT_TIMEOUT_MS = 10000;    // receive time-out of the listening socket
const int ACCEPT_RETRY_PAUSE_MS = 100;  // after a failed accept that is no time-out
const int CONNECTION_TIMEOUT_MS = 10000;
const int EXIT_BOUND_MS = 500;  // a decided end ends the process within this
const int EXIT_BOUND_POLL_MS = 20;
const int INI_LINE_SIZE = 256;
const char* const PROGRAM_NAME = "framehub";

// The listening port; -1 until an option or the ini file gives one.
int portnumber = -1;
// The verbosity: not 0 gives progress lines and a trace per connection, more
// than 1 adds detail lines. Final before any other thread starts.
int logging = 0;
// The listening socket, or -1; read by the console control handler's thread.
std::atomic<int> sockfd{-1};
// The most recently accepted connection; used by the main thread only.
int newsockfd = -1;
// The exit code of an end that has been decided, or -1; the bound's thread
// ends the process with it.
std::atomic<int> exit_code_decided{-1};

// Reads the ini file `name`: "portnumber=" and "logging=" at the very start of
// a line set those variables. -1 when the file cannot be opened, else 0.
int read_ini_file(const char* name);
// Writes the usage line on standard output.
void usage();
// Starts the thread that bounds every decided end of the process (see
// end_process_at_once); without it framehub serves all the same.
void start_exit_bound();
// Registers handler_routine for the console control events.
void setup_ctrl_handler();
// Reports the event on standard error, closes the listening socket and ends
// the process with exit code 0. Never returns.
BOOL WINAPI handler_routine(DWORD event);
// Closes the listening socket, if there is one.
void close_everything();
// Waits up to 5 s for `socket` to become readable: the socket when it is
// readable, its negation when only its exception set reports it, 0 when
// nothing happened or select failed.
int wait_readable(int socket);
// The start routine of a connection thread. `parameter` is the connection's
// SRVSOCKET, which the thread owns and deletes. Ends its thread with 0.
DWORD WINAPI handle_request(LPVOID parameter);

namespace {

// Writes the pieces and a line end with one call, then flushes the stream, so
// that lines of concurrent threads never mix and none is lost at exit. Only
// when no room can be had for the whole line are the pieces written one by
// one.
void write_line(FILE* stream, const char* a, const char* b = "", const char* c = "",
                const char* d = "") {
  const char* pieces[4] = {a, b, c, d};
  size_t lengths[4];
  size_t total = 1;
  for (int i = 0; i < 4; i++) {
    lengths[i] = strlen(pieces[i]);
    total += lengths[i];
  }
  char small[512];
  char* line = total <= sizeof(small) ? small : new (std::nothrow) char[total];
  if (line == 0) {
    for (int i = 0; i < 4; i++) fwrite(pieces[i], 1, lengths[i], stream);
    fputc('\n', stream);
  } else {
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
      memcpy(line + at, pieces[i], lengths[i]);
      at += lengths[i];
    }
    line[at] = '\n';
    fwrite(line, 1, total, stream);
    if (line != small) delete[] line;
  }
  fflush(stream);
}

struct NumberText {
  char text[24];
};

NumberText signed_text(int value) {
  NumberText n;
  snprintf(n.text, sizeof(n.text), "%d", value);
  return n;
}

NumberText unsigned_text(unsigned value) {
  NumberText n;
  snprintf(n.text, sizeof(n.text), "%u", value);
  return n;
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Stores the listening socket again after the main thread has used it, so
// that the console handler, which reads it before closing it, sees every
// earlier use as finished.
void publish_listening_socket(int listening) { sockfd.store(listening, std::memory_order_release); }

void set_int_option(int socket_handle, int level, int option, int value) {
  setsockopt(socket_handle, level, option, (const char*)&value, sizeof(value));
}

// Ends the process with `code`, as the system ends it: no stream is flushed
// and no library cleans up, since another thread may hold a stream's lock
// while its console line waits on a console nobody reads. Console lines are
// flushed one by one and trace lines written unbuffered, so nothing is lost.
[[noreturn]] void end_process_at_once(int code) {
  for (;;) TerminateProcess(GetCurrentProcess(), (unsigned)code);
}

// Gives the bound's thread the exit code of an end that has been decided, so
// that the process ends within EXIT_BOUND_MS even when the lines written on
// the way to that end wait on a blocked console. The first end decided holds,
// for the bound and for the path that decided a later one.
void decide_exit(int code) {
  int none = -1;
  exit_code_decided.compare_exchange_strong(none, code);
}

// Builds the connection's logger and SRVSOCKET and starts its thread. Ends
// the process when no thread can be made.
void serve_connection(int listen_socket, int connection) {
  set_int_option(connection, IPPROTO_TCP, TCP_NODELAY, 1);
  TRACE_LOG* logger = 0;
  if (logging != 0) {
    write_line(stdout, "socket IDs:", signed_text(listen_socket).text, " ",
               signed_text(connection).text);
    logger = new (std::nothrow) TRACE_LOG();
  }
  SRVSOCKET* server = new (std::nothrow) SRVSOCKET(listen_socket, connection);
  if (server == 0) {
    delete logger;
    closesocket(connection);
    return;
  }
  server->set_trace(logger, logging);
  DWORD thread_id = 0;
  HANDLE thread = CreateThread(0, 0, handle_request, server, 0, &thread_id);
  if (thread == 0) {
    decide_exit(EXIT_THREAD);
    write_line(stderr, "Error creating thread ", signed_text(-1).text);
    end_process_at_once(exit_code_decided.load());
  }
  CloseHandle(thread);
  if (logging != 0) {
    write_line(stdout, "Thread with Id ", unsigned_text(thread_id).text, " created");
  }
}

}  // namespace

int read_ini_file(const char* name) {
  FILE* file = open_text_file(name);
  if (file == 0) return -1;
  char line[INI_LINE_SIZE];
  while (read_text_line(file, line, sizeof(line)) > 0) {
    int n = (int)strlen(line);
    if (n <= 2) continue;
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    if (line[n - 2] == '\r') line[n - 2] = '\0';
    if (starts_with(line, "portnumber=")) portnumber = text_to_int(line + 11);
    if (starts_with(line, "logging=")) logging = text_to_int(line + 8);
  }
  fclose(file);
  return 0;
}

void usage() { write_line(stdout, "usage: framehub [-port portnumber] [-ini file] [-v]"); }

void setup_ctrl_handler() {
  SetConsoleCtrlHandler(handler_routine, TRUE);
  if (logging != 0) write_line(stdout, "CTRL-C handler setup");
}

namespace {

// The bound's thread: made at start-up, because when an end is decided no
// thread may be left to be had (the system's limit on threads, reached while
// a blocked console holds every connection thread in its write).
DWORD WINAPI exit_bound(LPVOID) {
  int code = -1;
  while ((code = exit_code_decided.load()) < 0) Sleep(EXIT_BOUND_POLL_MS);
  Sleep(EXIT_BOUND_MS);
  end_process_at_once(code);
}

}  // namespace

void start_exit_bound() {
  HANDLE bound = CreateThread(0, 0, exit_bound, 0, 0, 0);
  if (bound != 0) CloseHandle(bound);
}

BOOL WINAPI handler_routine(DWORD event) {
  decide_exit(0);
  write_line(stderr, "CTRL-Handler:", unsigned_text(event).text);
  close_everything();
  end_process_at_once(exit_code_decided.load());
  return TRUE;
}

void close_everything() {
  if (logging >= 2) write_line(stdout, "close_everything()");
  int listening = sockfd.load(std::memory_order_acquire);
  if (listening != -1) closesocket(listening);
  if (logging >= 2) write_line(stdout, "leaving close_everything()");
}

int wait_readable(int socket_handle) {
  fd_set readable;
  fd_set exceptional;
  FD_ZERO(&readable);
  FD_SET(socket_handle, &readable);
  FD_ZERO(&exceptional);
  FD_SET(socket_handle, &exceptional);
  struct timeval wait;
  wait.tv_sec = 5;
  wait.tv_usec = 0;
  int ready = select(socket_handle + 1, &readable, 0, &exceptional, &wait);
  if (ready <= 0) return 0;
  if (FD_ISSET(socket_handle, &readable)) return socket_handle;
  if (FD_ISSET(socket_handle, &exceptional)) return 0 - socket_handle;
  return 0;
}

DWORD WINAPI handle_request(LPVOID parameter) {
  SRVSOCKET* connection = static_cast<SRVSOCKET*>(parameter);
  if (logging != 0) write_line(stdout, "in thread routine handle_request()");
  connection->set_timeout(CONNECTION_TIMEOUT_MS);
  DWORD id = GetCurrentThreadId();
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  NumberText id_text = signed_text((int)id);

  for (;;) {
    MESSAGE* message = connection->recv();
    if (message == 0) {
      if (logging != 0) write_line(stdout, "Error or EOF on rw socket");
      break;
    }
    write_line(stdout, "thread=:", id_text.text, ":", message->data);
    delete message;
    MESSAGE* reply = new (std::nothrow) MESSAGE(TAG_ACK, "");
    if (reply == 0 || !reply->valid()) {
      delete reply;
      break;  // a frame that cannot be answered ends the connection
    }
    connection->send(reply, 0);
    delete reply;
  }

  connection->close_connection();
  delete connection;
  if (logging != 0) {
    write_line(stdout, "Leaving the thread handler handle_request() thread=",
               unsigned_text(id).text);
  }
  ExitThread(0);
}

int main(int argc, char** argv) {
  portnumber = -1;
  char default_ini[INI_LINE_SIZE];
  snprintf(default_ini, sizeof(default_ini), "%s.ini", PROGRAM_NAME);
  // A name given with "-ini" is used whole, however long it is.
  const char* ini_path = default_ini;

  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : 0;
    if (strcmp(argument, "-trace") == 0) logging = 1;
    if (strcmp(argument, "-v") == 0) logging = 1;
    if (strcmp(argument, "-v1") == 0) logging = 1;
    if (strcmp(argument, "-v2") == 0) logging = 2;
    // An option whose value is missing is ignored.
    if (strcmp(argument, "-port") == 0 && value != 0) portnumber = text_to_int(value);
    if (strcmp(argument, "-ini") == 0 && value != 0) ini_path = value;
  }
  if (portnumber < 0) {
    usage();
    exit(0);
  }

  int ini_result = read_ini_file(ini_path);
  if (logging != 0) {
    write_line(stdout, "ini file ", ini_path, " read with result ", signed_text(ini_result).text);
  }
  setup_ctrl_handler();
  // After the handler's set-up, so that the thread inherits the mask that
  // keeps the console signals for the handler's thread.
  start_exit_bound();

  WSADATA wsa_data;
  if (WSAStartup(0x0101, &wsa_data) != 0) {
    write_line(stderr, "cannot start WSA...");
    exit(EXIT_WSA);
  }
  int listening = (int)socket(AF_INET, SOCK_STREAM, 0);
  sockfd.store(listening);
  if (listening < 0) {
    write_line(stderr, "socket call fails");
    exit(EXIT_SOCKET);
  }
  if (logging != 0) write_line(stdout, "socket ok");
  set_int_option(listening, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(listening, SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_option(listening, SOL_SOCKET, SO_RCVTIMEO, ACCEPT_TIMEOUT_MS);

  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons((u_short)(portnumber & 0xffff));
  address.sin_addr.s_addr = INADDR_ANY;
  if (bind(listening, (const struct sockaddr*)&address, sizeof(address)) < 0) {
    write_line(stderr, "bind call fails");
    closesocket(listening);
    exit(EXIT_BIND);
  }
  publish_listening_socket(listening);
  if (logging != 0) write_line(stdout, "bind ok to port ", signed_text(portnumber).text);
  if (listen(listening, LISTEN_BACKLOG) < 0) {
    write_line(stderr, "listen call fails");
    closesocket(listening);
    exit(EXIT_LISTEN);
  }
  publish_listening_socket(listening);
  if (logging != 0) write_line(stdout, "listen ok");

  for (;;) {
    newsockfd = (int)accept(listening, 0, 0);
    if (newsockfd < 0) {
      // A time-out of the listening socket, or any other failure: accept again.
      // A failure that is no time-out (no descriptor left, the socket
      // closed) may come back at once, so the next try waits a little.
      int error = WSAGetLastError();
      if (logging > 1) write_line(stdout, "accept() timeout");
      if (error != WSAETIMEDOUT) Sleep(ACCEPT_RETRY_PAUSE_MS);
      continue;
    }
    publish_listening_socket(listening);
    if (logging > 1) {
      write_line(stdout, "sockfd=", signed_text(listening).text, " newsockfd=",
                 signed_text(newsockfd).text);
    }
    serve_connection(listening, newsockfd);
  }
}
