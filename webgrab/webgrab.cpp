// webgrab: fetches one web page over HTTP/1.0 and follows redirections.
//
// Sends "GET <page> HTTP/1.0" with no header lines, prints the reply as it
// arrives (a line end behind every piece of up to 1023 bytes), takes the status
// code and the "Location:" header from the first piece, and asks again while
// the status lies from 300 to 399: at most five redirections, six requests.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>

#include "client_socket/client_socket.h"
#include "shared/number.h"
#include "shared/trace_log.h"
#include "webgrab/reply_scan.h"

namespace {

const int EXIT_OK = 0;
const int EXIT_USAGE = 1;          // no host given
const int EXIT_NO_CONNECTION = 1;  // a connection cannot be opened
const int EXIT_RESET = 1;          // the server reset the connection
const int EXIT_WRITE = 1;          // the reply cannot be written to standard output
const int EXIT_NO_MEMORY = 1;      // no memory for the request or the socket

const int DEFAULT_PORT = 80;
const char* const DEFAULT_PAGE = "/";
const int MAX_REDIRECTIONS = 5;

// Results of fetch_once: the connection cannot be opened; a write to
// standard output failed; the server reset the connection during the reply;
// no memory for the socket object (or, in main, for the request).
const int FETCH_ERR_OPEN = -1;
const int FETCH_ERR_WRITE = -2;
const int FETCH_ERR_RESET = -3;
const int FETCH_ERR_MEMORY = -4;

const char* const REQUEST_START = "GET ";
const char* const REQUEST_END = " HTTP/1.0\r\n\r\n";

// The standard output buffer: a reply that arrives faster than it is printed
// goes out in writes of this size. It is given whole, since a C runtime may
// ignore the size of a buffer it is asked to allocate.
const size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
char output_buffer[OUTPUT_BUFFER_SIZE];

// What the command line asks for. The values point into the command line, so
// they are held whole, whatever their length, and nothing is copied.
struct OPTIONS {
  int trace_level = 0;      // 0 none, 1 "-trace" or "-v", 2 "-v2"
  const char* host = "";    // empty: no host given
  const char* page = "";    // empty: DEFAULT_PAGE
  int port = DEFAULT_PORT;  // by the one number rule, 32-bit wrapping
};

// Reads the command line. Every argument is compared with every option; a
// value option takes the argument behind it (which is then compared in its
// own turn), and one that stands last has no value and is ignored.
void read_options(int argc, char** argv, OPTIONS* options) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : 0;
    if (strcmp(arg, "-host") == 0 && value != 0) options->host = value;
    if (strcmp(arg, "-page") == 0 && value != 0) options->page = value;
    if (strcmp(arg, "-port") == 0 && value != 0) options->port = text_to_int(value);
    if (strcmp(arg, "-trace") == 0) options->trace_level = 1;
    if (strcmp(arg, "-v") == 0) options->trace_level = 1;
    if (strcmp(arg, "-v2") == 0) options->trace_level = 2;
  }
}

// Prints one header line of the first piece as "tag=" and the line.
void print_tag_line(const char* line, void*) { printf("tag=%s\n", line); }

// What is printed so far is shown whenever a read is about to wait for more,
// and after a piece once SHOW_INTERVAL has passed since the last write-out,
// so a slow reply appears as it arrives, also through a pipe or into a file,
// while a fast one goes out in large writes.
typedef std::chrono::steady_clock CLOCK;
const CLOCK::duration SHOW_INTERVAL = std::chrono::milliseconds(100);
CLOCK::time_point last_shown;

void show_output_at(CLOCK::time_point now) {
  fflush(stdout);
  last_shown = now;
}

void show_output() { show_output_at(CLOCK::now()); }

// After a piece is printed: shows the output when it has waited too long. A
// clock that went back counts as due, since some runtimes' steady clock is
// the wall clock.
void show_output_if_due() {
  CLOCK::time_point now = CLOCK::now();
  if (now < last_shown || now - last_shown >= SHOW_INTERVAL) show_output_at(now);
}

// One attempt: connects to `host` and `port`, sends `request`, prints the
// reply piece by piece, and takes the status and "Location:" header from its
// first piece. `*status` is left as it was when no piece comes; `location`
// (LOCATION_SIZE bytes) keeps its value unless the first piece brings one.
// Returns 0, FETCH_ERR_OPEN when the connection cannot be opened (nothing
// is printed then), FETCH_ERR_MEMORY when no socket object can be made,
// FETCH_ERR_WRITE once a write to standard output has
// failed (the reading stops at the first piece after it), or FETCH_ERR_RESET
// when a receive failed (the bytes that came before the failure are printed
// as a piece).
int fetch_once(const OPTIONS& options, const char* host, int port, const char* request,
               TRACE_LOG* logger, int* status, char* location) {
  show_output();  // resolving and connecting may wait
  CLIENT_SOCKET* sock = new (std::nothrow) CLIENT_SOCKET();
  if (sock == 0) return FETCH_ERR_MEMORY;
  sock->set_trace(logger, options.trace_level);
  sock->set_idle_hook(show_output);
  if (sock->open(host, port) < 0) {
    delete sock;
    return FETCH_ERR_OPEN;
  }
  int sent = sock->basic_send(request, (int)strlen(request));
  if (options.trace_level != 0) printf("result sending GET request:%d\n", sent);

  char piece[REPLY_PIECE_MAX + 1];
  int pieces = 0;
  int result = 0;
  while (result == 0) {
    int n = sock->basic_receive(piece, REPLY_PIECE_MAX, 0);
    if (options.trace_level != 0) printf("no. bytes read=%d\n", n);
    if (n < 0) {
      result = FETCH_ERR_RESET;
      n = sock->received_before_error;
    }
    if (n <= 0) break;
    piece[n] = '\0';
    printf("%s\n", piece);
    show_output_if_due();
    if (ferror(stdout)) break;
    pieces++;
    if (pieces == 1) {
      *status = reply_status(piece, n);
      scan_header_lines(piece, n, location, options.trace_level != 0 ? print_tag_line : 0, 0);
    }
  }
  delete sock;
  return ferror(stdout) ? FETCH_ERR_WRITE : result;
}

// Says on standard error why a failed fetch ends the run (nothing for a
// connection that cannot be opened); returns the exit code for it.
int fetch_failed(int result) {
  switch (result) {
    case FETCH_ERR_WRITE:
      fputs("Error: cannot write the reply to standard output\n", stderr);
      return EXIT_WRITE;
    case FETCH_ERR_RESET:
      fputs("Error: the connection was reset by the server\n", stderr);
      return EXIT_RESET;
    case FETCH_ERR_MEMORY:
      fputs("Error: not enough memory\n", stderr);
      return EXIT_NO_MEMORY;
    default:
      return EXIT_NO_CONNECTION;
  }
}

// The request for `page`: "GET <page> HTTP/1.0" and an empty line. The caller
// deletes it; 0 when there is no memory for it.
char* make_request(const char* page) {
  size_t length = strlen(REQUEST_START) + strlen(page) + strlen(REQUEST_END);
  char* request = new (std::nothrow) char[length + 1];
  if (request == 0) return 0;
  strcpy(request, REQUEST_START);
  strcat(request, page);
  strcat(request, REQUEST_END);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_SIZE);
  OPTIONS options;
  read_options(argc, argv, &options);
  if (options.host[0] == '\0') {
    printf("usage: webgrab -host host [-page page] [-port nn] [-v]\n");
    return EXIT_USAGE;
  }
  if (options.page[0] == '\0') options.page = DEFAULT_PAGE;
  if (options.page[0] != '/') printf("Warning: page should start with '/'\n");

  TRACE_LOG* logger = 0;
  if (options.trace_level != 0) {
    printf("host=%s page=%s\n", options.host, options.page);
    logger = new (std::nothrow) TRACE_LOG();  // without one the run goes on untraced
  }

  char* request = make_request(options.page);
  if (request == 0) {
    delete logger;
    return fetch_failed(FETCH_ERR_MEMORY);
  }
  // A redirection's host is taken from its location, so it fits in as much.
  char redirected_host[LOCATION_SIZE];
  const char* host = options.host;
  int port = options.port;
  char location[LOCATION_SIZE] = "";
  int status = 0;
  int redirections = 0;
  for (;;) {
    int fetched = fetch_once(options, host, port, request, logger, &status, location);
    // What came before a reset is written out before the reset is told.
    if (fetched == FETCH_ERR_RESET && fflush(stdout) != 0) fetched = FETCH_ERR_WRITE;
    if (fetched < 0) {
      delete[] request;
      delete logger;
      return fetch_failed(fetched);
    }
    if (status < 300 || status > 399) break;
    redirections++;
    if (redirections > MAX_REDIRECTIONS) break;
    // A location with a host names the next server, at its own port for that
    // request only; one without keeps the server that sent it. A port that is
    // not from 1 to 65535 names no server: that connection cannot be opened.
    int next_port = options.port;
    int target = next_target(location, redirected_host, sizeof(redirected_host), &next_port);
    if (target != TARGET_ERR_NO_HOST) {
      host = redirected_host;
      port = next_port;
    }
    if (options.trace_level != 0) {
      printf("\nRedirection: Trying again with uri=%s\n", host);
    }
    if (target == TARGET_ERR_PORT) {
      delete[] request;
      delete logger;
      return fetch_failed(FETCH_ERR_OPEN);
    }
  }
  if (options.trace_level != 0) printf("success status code=%d\n", status);
  delete[] request;
  delete logger;
  if (fflush(stdout) != 0 || ferror(stdout)) return fetch_failed(FETCH_ERR_WRITE);
  return EXIT_OK;
}
