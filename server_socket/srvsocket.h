// SRVSOCKET: the server end of one TCP connection over Winsock 1.1.
//
// An object holds a listening socket and the socket of one accepted
// connection. It either makes both itself (open, listen, accept) or wraps
// sockets its program made (the attach constructor). Every wait is a short
// select on the connection followed by a pause, bounded by a count of polls.
// Trace lines go to the attached TRACE_LOG whenever one is attached; a level
// of 2 or more adds the detail lines.
#ifndef QX_SERVER_SOCKET_SRVSOCKET_H
#define QX_SERVER_SOCKET_SRVSOCKET_H

#include "platform/win32.h"
#include "shared/message.h"
#include "shared/trace_log.h"

// Results of SRVSOCKET::open.
const int SRV_OPEN_ERR_PORT = -1;  // the port number is negative
const int SRV_OPEN_ERR_BIND = -3;  // bind failed; both sockets are closed

// Result of SRVSOCKET::listen.
const int SRV_LISTEN_ERR = -5;  // listen failed; both sockets are closed

// Result of SRVSOCKET::accept.
const int SRV_ACCEPT_ERR = -1;  // no connection was taken; newsockfd is -1

// Results of SRVSOCKET::format_ip_address.
const int SRV_FORMAT_ERR_NULL = -1;  // no buffer
const int SRV_FORMAT_ERR_SIZE = -2;  // the buffer holds fewer than 16 bytes

// Result of SRVSOCKET::basic_send.
const int SRV_BASIC_SEND_ERR = -3;  // not every byte went out

// Results of SRVSOCKET::send.
const int SRV_SEND_ERR_HEADER = -1;  // the header did not go out, or the body cannot be framed
const int SRV_SEND_ERR_MEMORY = -2;  // no body buffer could be had
const int SRV_SEND_ERR_BODY = -3;    // the body did not go out whole

// Reasons of SRVSOCKET::recv, shown only in its "reason=" trace line.
const int SRV_RECV_OK = 1;                 // a whole frame became a message
const int SRV_RECV_ERR_LENGTH = 0;         // the header gave a body length below 1
const int SRV_RECV_ERR_CLOSED = -1;        // the peer closed before a header byte came
const int SRV_RECV_ERR_HEADER = -2;        // a header read failed, or the peer closed inside it
const int SRV_RECV_ERR_IDLE = -3;          // 500 idle polls before the header was whole,
                                           // or 500 in a row inside the body
const int SRV_RECV_ERR_MEMORY = -4;        // no body buffer
const int SRV_RECV_ERR_BROKEN = -5;        // the peer closed inside the body
const int SRV_RECV_ERR_SOCKET = -6;        // a body read failed

class SRVSOCKET {
 public:
  // A TCP object with no socket; starts Winsock 1.1 for itself (wsa_started
  // tells whether that worked; a failure is not reported).
  SRVSOCKET();
  // As the default constructor; no-delay is asked for at the UDP level when
  // `udp` is not 0.
  explicit SRVSOCKET(int udp);
  // Wraps the sockets of a program that has started Winsock and keeps owning
  // them: the destructor closes neither socket.
  SRVSOCKET(int listen_sockfd, int newsockfd);
  // Writes "SRVSOCKET Destructor called"; an object that is not attached
  // closes its sockets and releases its own Winsock start-up; then the
  // attached logger is deleted.
  ~SRVSOCKET();
  SRVSOCKET(const SRVSOCKET&) = delete;
  SRVSOCKET& operator=(const SRVSOCKET&) = delete;

  // Creates the listening socket (closing one held before) and binds it to
  // `port` on every local address. 0, SRV_OPEN_ERR_PORT or SRV_OPEN_ERR_BIND.
  int open(int port);
  // Listens with a backlog of 5. 0 or SRV_LISTEN_ERR.
  int listen();
  // Takes one connection into newsockfd (closing one held before) and asks
  // for no-delay on it. 0, or SRV_ACCEPT_ERR.
  int accept();
  // Closes newsockfd if open; it becomes -1. Returns 0.
  int close_connection();
  // Closes both sockets; both become -1. Returns 0.
  int close();
  // -1 while either socket is missing, else 0.
  int check_sockets();

  // Attaches `logger`, which the object owns from then on and deletes in its
  // destructor or when another logger replaces it; null detaches. The level
  // becomes 1 with a logger and 0 without one.
  void set_trace(TRACE_LOG* logger);
  // The same with the level given.
  void set_trace(TRACE_LOG* logger, int level);
  // Receive time-out of newsockfd: `ms` / 1000 whole seconds (0: none).
  void set_timeout(int ms);
  // "%03u.%03u.%03u.%03u" of `address` into `buffer`: 15, or
  // SRV_FORMAT_ERR_NULL, or SRV_FORMAT_ERR_SIZE (the buffer then holds "").
  int format_ip_address(char* buffer, int size);
  int get_last_error();  // WSAGetLastError()
  int wait_ms(int ms);   // Sleep, then 0

  // One select of 2 ms on `socket`: 1 readable (data, or the peer closed),
  // 0 nothing, -1 select failed.
  int testDataAvailable(int socket);
  int testDataAvailable();  // the same for newsockfd
  // One read of at most `size` bytes once a poll reports data, within 51
  // idle polls: the count, 0 (nothing came, the peer closed, or `size` below
  // 1) or -1 (the read failed). `ignored` has no effect.
  int basic_receive(char* buffer, int size, int ignored);
  // Reads one byte at a time up to and including a line feed, at most
  // `size`-1 bytes, each followed by a zero byte: the count, 0 after 10 empty
  // reads in a row (or when `size` is below 2, reading nothing), or below 0
  // when a read failed.
  int receive_line(char* buffer, int size);
  // Reads one frame: a new MESSAGE that the caller deletes, or null (the
  // reason shows only in the trace). The header's six bytes are gathered over
  // as many reads as they take, within one budget of 500 idle polls.
  MESSAGE* recv();

  // Sends all `length` bytes: `length`, or SRV_BASIC_SEND_ERR.
  int basic_send(const char* buffer, int length);
  // Sends `message` as one frame, the header with a send of its own: 6+N
  // (N = length+1), SRV_SEND_ERR_HEADER (also for a null message or a body
  // that the six digits cannot announce; nothing is sent then),
  // SRV_SEND_ERR_MEMORY or SRV_SEND_ERR_BODY. The message stays the caller's;
  // `ignored` has no effect.
  int send(const MESSAGE* message, int ignored);

  int listen_sockfd;
  int newsockfd;
  struct sockaddr_in address;
  int protocol;
  int timeout_ms;
  int attached;
  char log_file_name[128];
  int port;
  int bytes_sent;      // payload bytes of frames sent whole; wraps
  int bytes_received;  // payload bytes of frames received whole; wraps
  int trace_level;
  TRACE_LOG* trace;
  int wsa_started;
  WSADATA wsa_data;

 private:
  void init(int protocol_level);
  void set_no_delay(int socket);
  bool detail() const { return trace != 0 && trace_level >= 2; }
};

#endif  // QX_SERVER_SOCKET_SRVSOCKET_H
