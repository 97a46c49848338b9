// CLIENT_SOCKET: the client end of one TCP connection over Winsock 1.1.
//
// Waiting is done by polling with select (5 ms a poll) and short pauses, and
// every wait is bounded by a count of polls. Trace lines go to the attached
// TRACE_LOG whenever one is attached; the level adds only the per-poll line.
#ifndef QX_CLIENT_SOCKET_H
#define QX_CLIENT_SOCKET_H

#include "platform/win32.h"
#include "shared/message.h"
#include "shared/trace_log.h"

// Results of CLIENT_SOCKET::open.
const int OPEN_ERR_RESOLVE = -3;  // the host name cannot be resolved
const int OPEN_ERR_CONNECT = -4;  // the connection fails

// Results of CLIENT_SOCKET::basic_send.
const int BASIC_SEND_ERR_SOCKET = -2;  // send reported an error
const int BASIC_SEND_ERR_BUDGET = -3;  // the budget of empty sends ran out, or a negative length

// Results of CLIENT_SOCKET::send.
const int SEND_ERR_HEADER = -1;  // the header did not go out (or the body cannot be framed)
const int SEND_ERR_BODY = -3;    // the body did not go out whole

// Reasons of CLIENT_SOCKET::recv, shown in its last trace line only.
const int RECV_OK = 0;
const int RECV_ERR_HEADER = -1;  // the six header bytes did not come in one basic_receive
const int RECV_ERR_LENGTH = -2;  // the header's value is below 1
const int RECV_ERR_BODY = -4;    // the body did not all come (or no room for it)

// How the last read of a receive ended (CLIENT_SOCKET::receive_end).
const int RECEIVE_END_WAITED = 0;  // the room filled, or the idle polls ran out
const int RECEIVE_END_CLOSED = 1;  // the peer closed the connection
const int RECEIVE_END_ERROR = 2;   // recv failed, as on a reset

class CLIENT_SOCKET {
 public:
  // Starts Winsock 1.1 for this object; nothing is reported when that fails.
  CLIENT_SOCKET();
  // Closes a connected socket, then releases this object's Winsock start-up.
  // May write a trace line: the attached logger must still exist.
  ~CLIENT_SOCKET();
  CLIENT_SOCKET(const CLIENT_SOCKET&) = delete;
  CLIENT_SOCKET& operator=(const CLIENT_SOCKET&) = delete;

  // Attaches a logger (not owned; null turns the trace off) and its level.
  void set_trace(TRACE_LOG* logger, int level);
  // A function that a receive calls when its poll first finds nothing, before
  // it waits on: a caller that buffers its output shows it then. Null (the
  // default) calls nothing.
  void set_idle_hook(void (*hook)());
  int get_last_error();  // WSAGetLastError()
  int wait_ms(int ms);   // Sleep, then 0

  // Dotted decimal text of four address bytes in network order, in a buffer
  // shared by all objects and overwritten by every call.
  static char* addr_to_text(const char* address);

  // Receive time-out of the socket in seconds (set_timeout) or milliseconds
  // (set_timeout_ms); returns what setsockopt returned.
  int set_timeout(int secs);
  int set_timeout_ms(int ms);

  // "%03u.%03u.%03u.%03u" of server_addr into `out`; 15, -1 for a null `out`,
  // -2 when `len` is below 16 (then `out` holds the empty text).
  int format_ip_address(char* out, int len);
  int get_ip_address(char* out, int len);

  // Resolves `host_name` (the empty name is the local machine), connects to
  // `port` at the last address of the answer and returns the socket handle;
  // OPEN_ERR_RESOLVE or OPEN_ERR_CONNECT on failure.
  int open(const char* host_name, int port);
  // Closes the socket; sockfd becomes -1.
  void close();

  // Sends all `lbuf` bytes; returns lbuf, BASIC_SEND_ERR_SOCKET or
  // BASIC_SEND_ERR_BUDGET.
  int basic_send(const char* buffer, int lbuf);
  // One select of 5 ms on the socket: 1 readable, 0 nothing, -1 failed.
  int testDataAvailable();
  // Collects up to `lrbuf` bytes within 100 idle polls; returns the count
  // (0 when none came), or -1 when recv failed. Not zero-terminated. Sets
  // receive_end, and received_before_error (the bytes in `buffer` that came
  // before a failed recv; 0 when none failed).
  int basic_receive(char* buffer, int lrbuf, int ignored);
  // Reads one line (up to and including LF) of at most `lrbuf`-1 characters
  // and zero-terminates it; returns the count, or -1 when the first recv
  // failed. A `lrbuf` below 1 writes nothing and returns 0.
  int receive_line(char* buffer, int lrbuf);

  // Sends `message` as one frame: 6+N on success, SEND_ERR_HEADER or
  // SEND_ERR_BODY. The message stays the caller's.
  int send(MESSAGE* message, int ignored);
  // Reads one frame; returns a new MESSAGE that the caller deletes, or null
  // when no whole frame came. receive_end then tells how its last read
  // ended, so a caller can tell a peer gone from an answer not given.
  MESSAGE* recv();

  int sockfd;
  struct sockaddr_in server_addr;
  char ip_text[32];
  int max_retries;
  int connected;
  int trace_level;
  TRACE_LOG* trace;
  int wsa_started;
  WSADATA wsa_data;
  void (*idle_hook)();
  // What the last basic_receive found (also the last read of recv):
  // RECEIVE_END_WAITED before any receive.
  int receive_end;
  int received_before_error;
};

#endif  // QX_CLIENT_SOCKET_H
