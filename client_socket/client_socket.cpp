/*
 * The client end of one length-framed TCP connection: open resolves a host and connects, send
 * writes a frame as a six-digit header and then the tag byte and payload through basic_send, and
 * recv reads a header with one basic_receive before looping basic_receive until the body is whole.
 * Waiting is bounded by counting: basic_receive polls testDataAvailable and stops after a number
 * of idle polls, while basic_send and recv count empty rounds against max_retries. basic_receive
 * leaves receive_end and received_before_error behind, and recv reads receive_end to stop once the
 * peer has closed. Every trace line goes through note, which writes nothing when no logger is
 * attached.
 */
#include "client_socket/client_socket.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "shared/frame.h"

namespace {

// Poll budget of one basic_receive: idle polls in all, and a 1 ms pause after
// every PAUSE_EVERY of them.
const int RECEIVE_IDLE_POLLS = 100;
// An empty basic_receive runs 100 polls of a 5 ms select, plus a 1 ms pause after polls 20, 40,
// 60, 80 and 100, so it gives up after about 100*5+5*1 = 505 ms.
const int RECEIVE_PAUSE_EVERY = 20;
// select time-out of one poll, in microseconds.
const int POLL_USEC = 5000;
// Pause after an empty send, and after an empty receive of a frame body.
const int EMPTY_PAUSE_MS = 2;

// The dotted text of addr_to_text, shared by all objects.
char address_text[16];

// Each note overload writes only when a logger is attached, so callers can trace without checking
// for null.
void note(TRACE_LOG* trace, const char* text) {
  if (trace != 0) trace->write(text);
}

void note(TRACE_LOG* trace, const char* text, int value) {
  if (trace != 0) trace->write(text, value);
}

void note(TRACE_LOG* trace, const char* text, long value) {
  if (trace != 0) trace->write(text, value);
}

void note(TRACE_LOG* trace, const char* text, const char* text2) {
  if (trace != 0) trace->write(text, text2);
}

}  // namespace

CLIENT_SOCKET::CLIENT_SOCKET()
    : sockfd(-1), ip_text(), max_retries(10000), connected(0), trace_level(0), trace(0),
      wsa_started(0), idle_hook(0), receive_end(RECEIVE_END_WAITED), received_before_error(0) {
  memset(&server_addr, 0, sizeof(server_addr));
  memset(&wsa_data, 0, sizeof(wsa_data));
  // The start-up result is kept so that the destructor calls WSACleanup only for a start-up that
  // succeeded.
  wsa_started = WSAStartup(MAKEWORD(1, 1), &wsa_data) == 0 ? 1 : 0;
}

CLIENT_SOCKET::~CLIENT_SOCKET() {
  if (connected) close();
  if (wsa_started) WSACleanup();
}

void CLIENT_SOCKET::set_trace(TRACE_LOG* logger, int level) {
  trace = logger;
  trace_level = level;
}

void CLIENT_SOCKET::set_idle_hook(void (*hook)()) { idle_hook = hook; }

int CLIENT_SOCKET::get_last_error() { return WSAGetLastError(); }

int CLIENT_SOCKET::wait_ms(int ms) {
  if (ms > 0) Sleep((DWORD)ms);
  return 0;
}

char* CLIENT_SOCKET::addr_to_text(const char* address) {
  address_text[0] = '\0';
  for (int i = 0; i < 4; i++) {
    char part[8];
    wsprintfA(part, "%0d", (unsigned)(unsigned char)address[i]);
    strcat(address_text, part);
    if (i < 3) strcat(address_text, ".");
  }
  return address_text;
}

int CLIENT_SOCKET::set_timeout(int secs) {
  note(trace, "CLIENT_SOCKET::set_timeout() secs=", secs);
  // The product is formed in unsigned arithmetic, so a large value wraps instead of overflowing a
  // signed int. For example, 1 s becomes 1000 ms, and Winsock reads SO_RCVTIMEO as milliseconds.
  int ms = (int)((unsigned)secs * 1000u);
  return setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, 4);
}

int CLIENT_SOCKET::set_timeout_ms(int ms) {
  note(trace, "CLIENT_SOCKET::set_timeout_ms() ms=", ms);
  return setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, 4);
}

int CLIENT_SOCKET::format_ip_address(char* out, int len) {
  if (out == 0) return -1;
  out[0] = '\0';
  if (len < 16) return -2;
  const unsigned char* b = (const unsigned char*)&server_addr.sin_addr.s_addr;
  snprintf(out, (size_t)len, "%03u.%03u.%03u.%03u", b[0], b[1], b[2], b[3]);
  return (int)strlen(out);
}

int CLIENT_SOCKET::get_ip_address(char* out, int len) { return format_ip_address(out, len); }

int CLIENT_SOCKET::open(const char* host_name, int port) {
  if (sockfd != -1) close();  // one connection per object: never leak the old one
  sockfd = (int)socket(AF_INET, SOCK_STREAM, 0);
  note(trace, "CLIENT_SOCKET::open() host_name=", host_name);
  note(trace, "CLIENT_SOCKET::open() port=", port);

  int result = 0;
  struct hostent* host = host_name == 0 ? 0 : gethostbyname(host_name);
  if (host == 0 || host->h_addr_list == 0 || host->h_addr_list[0] == 0) {
    result = OPEN_ERR_RESOLVE;  // an answer without addresses resolves nothing
  } else {
    // Only the last address of the answer is used.
    for (char** address = host->h_addr_list; *address != 0; address++) {
      // Each pass overwrites ip_text, which is why only the last address of the answer is left.
      strcpy(ip_text, addr_to_text(*address));
    }
    note(trace, "CLIENT_SOCKET::open() address structures OK");

    int on = 1;
    setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, 4);
    note(trace, "CLIENT_SOCKET::open() setsockopt(TCP_NODELAY) OK");
    // A one-second receive time-out bounds the plain blocking recv that receive_line uses.
    set_timeout(1);
    note(trace, "CLIENT_SOCKET::open() set_timeout() OK");

    memset(&server_addr, 0, sizeof(server_addr));
    server_addr.sin_family = AF_INET;
    server_addr.sin_port = htons((u_short)port);
    server_addr.sin_addr.s_addr = inet_addr(ip_text);
    int r = connect(sockfd, (const struct sockaddr*)&server_addr, sizeof(server_addr));
    note(trace, "ERROR CLIENT_SOCKET::open(): connect() result=", r);
    if (r < 0) {
      note(trace, "ERROR CLIENT_SOCKET::open(): connect() fails");
      result = OPEN_ERR_CONNECT;
    } else {
      connected = 1;
      note(trace, "CLIENT_SOCKET::open() ok");
      result = sockfd;
    }
  }
  // Any failure closes the socket made at the start of open, so sockfd is -1 afterwards.
  if (result < 0) close();
  note(trace, "CLIENT_SOCKET::open() ret=", result);
  return result;
}

void CLIENT_SOCKET::close() {
  note(trace, "CLIENT_SOCKET::close() start");
  closesocket(sockfd);
  sockfd = -1;
}

int CLIENT_SOCKET::basic_send(const char* buffer, int lbuf) {
  note(trace, "CLIENT_SOCKET::basic_send(): lbuf=", lbuf);
  int sent = 0;
  int empty = 0;
  bool failed = false;
  // A send returning 0 counts as an empty round followed by a 2 ms pause. With max_retries at
  // 10000 that is at least 20 s before giving up. A negative result from send ends the loop at
  // once.
  while (sent < lbuf) {
    int n = ::send(sockfd, buffer + sent, lbuf - sent, 0);
    if (n > 0) {
      sent += n;
    } else if (n < 0) {
      failed = true;
      break;
    } else {
      wait_ms(EMPTY_PAUSE_MS);
      if (++empty >= max_retries) {
        note(trace, "CLIENT_SOCKET::basic_send() TIMEOUT");
        break;
      }
    }
  }
  // An lbuf of 0 returns 0. A negative lbuf skips the loop and, since sent (0) differs from lbuf,
  // returns BASIC_SEND_ERR_BUDGET.
  int result = failed ? BASIC_SEND_ERR_SOCKET : (sent == lbuf ? lbuf : BASIC_SEND_ERR_BUDGET);
  note(trace, "CLIENT_SOCKET::basic_send() ret=", result);
  return result;
}

int CLIENT_SOCKET::testDataAvailable() {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sockfd, &readable);
  struct timeval timeout;
  timeout.tv_sec = 0;
  timeout.tv_usec = POLL_USEC;
  // Winsock ignores the first argument of select; the 5 ms time-out is what bounds the wait.
  int r = select(64, &readable, 0, 0, &timeout);
  if (trace_level >= 2) note(trace, "CLIENT_SOCKET::testDataAvailable() ret=", r);
  return r;
}

int CLIENT_SOCKET::basic_receive(char* buffer, int lrbuf, int) {
  note(trace, "CLIENT_SOCKET::basic_receive() lrbuf=", lrbuf);
  // Both fields are reset first, so after the call they describe only this receive.
  receive_end = RECEIVE_END_WAITED;
  received_before_error = 0;
  int got = 0;
  int idle = 0;
  int room = lrbuf;
  while (room > 0) {
    if (testDataAvailable() > 0) {
      int n = ::recv(sockfd, buffer + got, room, 0);
      if (n < 0) {
        receive_end = RECEIVE_END_ERROR;
        received_before_error = got;
        // The return value becomes recv's -1, and the bytes already stored in the buffer stay
        // counted in received_before_error.
        got = n;
        break;
      }
      if (n == 0) {
        receive_end = RECEIVE_END_CLOSED;
        break;
      }
      got += n;
      room -= n;
    } else {
      idle++;
      // idle is never reset when data arrives, so the budget of 100 polls covers every empty poll
      // of the whole call, not just consecutive ones.
      if (idle == 1 && idle_hook != 0) idle_hook();
      if (idle % RECEIVE_PAUSE_EVERY == 0) wait_ms(1);
      if (idle >= RECEIVE_IDLE_POLLS) break;
    }
  }
  note(trace, "CLIENT_SOCKET::basic_receive() ret=", got);
  return got;
}

int CLIENT_SOCKET::receive_line(char* buffer, int lrbuf) {
  bool room = buffer != 0 && lrbuf >= 1;
  if (room) buffer[0] = '\0';
  note(trace, "CLIENT_SOCKET::receive_line() start lrbuf=", lrbuf);
  int count = 0;
  int left = room ? lrbuf : 0;
  // One byte is always kept for the terminator. With lrbuf 4, at most 3 characters are read, one
  // recv each.
  while (left > 1) {
    char c;
    int n = ::recv(sockfd, &c, 1, 0);
    if (n < 0) {
      // A failure after some bytes have arrived returns those bytes rather than -1.
      if (count == 0) count = -1;
      break;
    }
    if (n == 0) break;
    buffer[count++] = c;
    left--;
    if (c == '\n') break;
  }
  if (room && count >= 0) buffer[count] = '\0';
  note(trace, "CLIENT_SOCKET::receive_line() ret=", count);
  return count;
}

int CLIENT_SOCKET::send(MESSAGE* message, int) {
  if (message == 0) return SEND_ERR_HEADER;
  note(trace, "CLIENT_SOCKET::send() content length=", (long)message->length);
  note(trace, "CLIENT_SOCKET::send() content=", message->data);

  // Everything the frame needs is checked and made before its first byte goes
  // out, so a refusal puts nothing on the connection.
  if (!frame_payload_fits(message->length)) return SEND_ERR_HEADER;
  // The body is the tag byte plus the payload. A 5-byte payload gives a body of 6, and the header
  // carries that 6.
  int body_length = message->length + 1;
  char header[FRAME_HEADER_SIZE + 1];
  if (frame_format_header(body_length, header, sizeof(header)) != FRAME_HEADER_SIZE) {
    return SEND_ERR_HEADER;
  }
  char* body = new (std::nothrow) char[body_length];
  if (body == 0) return SEND_ERR_HEADER;
  body[0] = message->tag;
  memcpy(body + 1, message->data, message->length);

  int result;
  if (basic_send(header, FRAME_HEADER_SIZE) <= 0) {
    result = SEND_ERR_HEADER;
  } else {
    int r = basic_send(body, body_length);
    if (r < 0) {
      result = SEND_ERR_BODY;
    } else {
      note(trace, "CLIENT_SOCKET::send() OK");
      // With the example above, the result is 6 + 6 = 12 bytes.
      result = FRAME_HEADER_SIZE + r;
    }
  }
  delete[] body;
  return result;
}

MESSAGE* CLIENT_SOCKET::recv() {
  note(trace, "CLIENT_SOCKET::recv() start");
  MESSAGE* message = 0;
  char* body = 0;
  int bytesToRx = 0;
  int reason = RECV_OK;

  char header[FRAME_HEADER_SIZE + 1];
  // The whole header must arrive within a single basic_receive, that is, within its idle-poll
  // budget.
  int n = basic_receive(header, FRAME_HEADER_SIZE, 0);
  if (n != FRAME_HEADER_SIZE) {
    note(trace, "WARNING: bytes rcvd=", n);
    reason = RECV_ERR_HEADER;
  } else {
    header[FRAME_HEADER_SIZE] = '\0';
    bytesToRx = frame_parse_header(header);
    note(trace, "CLIENT_SOCKET::recv() bytesToRx=", (long)bytesToRx);
    if (bytesToRx < 1) {
      note(trace, "CLIENT_SOCKET::recv() ERROR: ");
      reason = RECV_ERR_LENGTH;
    } else {
      body = new (std::nothrow) char[bytesToRx];
      int got = 0;
      int empty = 0;
      // Each empty basic_receive, about half a second, counts against max_retries, and any byte
      // that arrives resets the count.
      while (body != 0 && got < bytesToRx) {
        n = basic_receive(body + got, bytesToRx - got, 0);
        if (n < 0) break;
        if (n > 0) {
          note(trace, "CLIENT_SOCKET::recv(): received bytes=", n);
          got += n;
          empty = 0;
        }
        if (receive_end == RECEIVE_END_CLOSED) break;  // nothing more can come
        if (n == 0) {
          if (++empty >= max_retries) break;
          note(trace, "CLIENT_SOCKET::recv() TIMEOUT");
          wait_ms(EMPTY_PAUSE_MS);
        }
      }
      if (body == 0 || got < bytesToRx) {
        reason = RECV_ERR_BODY;
      } else {
        message = new (std::nothrow) MESSAGE(body[0], body + 1, bytesToRx - 1);
        if (message != 0 && !message->valid()) {
          delete message;  // no room for the payload: no message rather than a wrong one
          message = 0;
        }
      }
    }
  }
  // The body buffer is freed on every path; when it was never allocated, deleting null does
  // nothing.
  delete[] body;
  note(trace, "CLIENT_SOCKET::recv(): total length=", (long)bytesToRx);
  note(trace, "CLIENT_SOCKET::recv(): reason=", reason);
  return message;
}
