/*
 * Runs the server end of a framed TCP exchange: open binds a listening socket, listen and accept
 * take one connection into newsockfd, and all later reads and writes use that socket. Reads poll
 * with a 2 ms select followed by a 2 ms sleep, and budgets of polls bound each wait. recv gathers
 * the six-digit header, then the body it announces, and turns the body into a MESSAGE; send writes
 * a header and then a body. trace and trace_level gate every log line, and bytes_sent and
 * bytes_received sum the payloads of whole frames.
 */
#include "server_socket/srvsocket.h"

#include <string.h>

#include <new>

#include "shared/frame.h"

namespace {

const WORD WINSOCK_VERSION_1_1 = 0x0101;
const int LISTEN_BACKLOG = 5;

// Polling: a poll waits 2 ms, an idle poll is followed by a 2 ms pause.
const int POLL_WAIT_US = 2000;
const int POLL_PAUSE_MS = 2;
const int SELECT_COUNT = 64;
// basic_receive: budget 100, lowered by 2, polling while it is 0 or more.
const int RAW_BUDGET = 100;
// recv: budget 1000, lowered by 2, polling while it is above 0.
const int FRAME_BUDGET = 1000;
// With step 2, basic_receive's loop runs budgets 100, 98, ..., 0, which is 51 polls, while recv's
// runs 1000 down to 2, which is 500 idle polls.
const int BUDGET_STEP = 2;
// receive_line gives up after this many empty reads in a row.
const int LINE_EMPTY_READS = 10;

const int WSA_TIMED_OUT = 10060;

// Adds in 32-bit unsigned arithmetic, so a running total wraps.
int add_wrapping(int total, int amount) { return (int)((unsigned)total + (unsigned)amount); }

}  // namespace

SRVSOCKET::SRVSOCKET() {
  // init clears wsa_started, so it has to run before WSAStartup records its result.
  init(IPPROTO_TCP);
  wsa_started = WSAStartup(WINSOCK_VERSION_1_1, &wsa_data) == 0 ? 1 : 0;
}

SRVSOCKET::SRVSOCKET(int udp) {
  init(udp != 0 ? IPPROTO_UDP : IPPROTO_TCP);
  wsa_started = WSAStartup(WINSOCK_VERSION_1_1, &wsa_data) == 0 ? 1 : 0;
}

SRVSOCKET::SRVSOCKET(int listen_socket, int connection_socket) {
  // wsa_started stays 0 from init, so this object never calls WSACleanup, and attached = 1 keeps
  // the destructor from closing either socket.
  init(0);
  listen_sockfd = listen_socket;
  newsockfd = connection_socket;
  attached = 1;
}

void SRVSOCKET::init(int protocol_level) {
  listen_sockfd = -1;
  newsockfd = -1;
  memset(&address, 0, sizeof(address));
  protocol = protocol_level;
  timeout_ms = 1000;
  attached = 0;
  strcpy(log_file_name, ".\\srvsocket.log");
  port = -1;
  bytes_sent = 0;
  bytes_received = 0;
  trace_level = 0;
  trace = 0;
  wsa_started = 0;
  memset(&wsa_data, 0, sizeof(wsa_data));
}

SRVSOCKET::~SRVSOCKET() {
  if (trace != 0) trace->write("SRVSOCKET Destructor called");
  if (attached == 0) {
    if (listen_sockfd != -1 || newsockfd != -1) close();
    if (wsa_started) WSACleanup();
  }
  delete trace;
  trace = 0;
}

void SRVSOCKET::set_no_delay(int socket_handle) {
  int on = 1;
  setsockopt(socket_handle, protocol, TCP_NODELAY, (const char*)&on, sizeof(on));
}

int SRVSOCKET::open(int port_number) {
  int result = 0;
  if (port_number < 0) {
    if (trace != 0) trace->write("ERROR SRVSOCKET::open(): port number < 0");
    result = SRV_OPEN_ERR_PORT;
  } else {
    port = port_number;
    // A listening socket from an earlier open is closed first, so repeated opens do not pile up
    // sockets.
    if (listen_sockfd != -1) {
      closesocket(listen_sockfd);
      listen_sockfd = -1;
    }
    listen_sockfd = (int)socket(AF_INET, SOCK_STREAM, 0);
    if (trace != 0) trace->write("SRVSOCKET::open() listening socket ok");
    set_no_delay(listen_sockfd);
    int on = 1;
    setsockopt(listen_sockfd, SOL_SOCKET, SO_REUSEADDR, (const char*)&on, sizeof(on));

    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // Only the low 16 bits are kept, so 70000 becomes 4464 (70000 - 65536); htons puts them in
    // network order.
    address.sin_port = htons((u_short)(port_number & 0xffff));
    // address keeps this wildcard after open and accept does not replace it, so format_ip_address
    // then gives 000.000.000.000.
    address.sin_addr.s_addr = INADDR_ANY;
    if (::bind(listen_sockfd, (const struct sockaddr*)&address, sizeof(address)) == SOCKET_ERROR) {
      if (trace != 0) trace->write("SRVSOCKET::open() bind call fails");
      close();
      result = SRV_OPEN_ERR_BIND;
    } else if (trace != 0) {
      trace->write("SRVSOCKET::open() bind call OK");
      trace->write("SRVSOCKET::open(): bind ok to port ", port_number);
      trace->write("SRVSOCKET::open() listen socket=", listen_sockfd);
    }
  }
  if (trace != 0) trace->write("SRVSOCKET::open() ret=", result);
  return result;
}

int SRVSOCKET::listen() {
  int result = 0;
  if (trace != 0) trace->write("SRVSOCKET::listen() start listen_sockfd=", listen_sockfd);
  if (::listen(listen_sockfd, LISTEN_BACKLOG) == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (trace != 0) {
      trace->write("SRVSOCKET::listen() WSA error=", error);
      trace->write("SRVSOCKET::listen() call fails");
    }
    close();
    result = SRV_LISTEN_ERR;
  }
  if (trace != 0) trace->write("SRVSOCKET::listen() ret=", result);
  return result;
}

int SRVSOCKET::accept() {
  if (trace != 0) {
    trace->write("entering SRVSOCKET::accept() listen_sockfd=", (unsigned)listen_sockfd);
  }
  close_connection();
  int result = 0;
  // Null address arguments mean the peer's address is not kept; INVALID_SOCKET becomes -1 in the
  // int, which the test below catches.
  newsockfd = (int)::accept(listen_sockfd, 0, 0);
  if (newsockfd < 0) {
    newsockfd = -1;
    result = SRV_ACCEPT_ERR;
  } else {
    set_no_delay(newsockfd);
  }
  if (trace != 0) trace->write("SRVSOCKET::accept() ret=", result);
  return result;
}

int SRVSOCKET::close_connection() {
  if (newsockfd != -1) closesocket(newsockfd);
  newsockfd = -1;
  return 0;
}

int SRVSOCKET::close() {
  if (listen_sockfd != -1) closesocket(listen_sockfd);
  listen_sockfd = -1;
  return close_connection();
}

int SRVSOCKET::check_sockets() { return (listen_sockfd == -1 || newsockfd == -1) ? -1 : 0; }

void SRVSOCKET::set_trace(TRACE_LOG* logger) { set_trace(logger, logger != 0 ? 1 : 0); }

void SRVSOCKET::set_trace(TRACE_LOG* logger, int level) {
  // Passing the logger already held keeps it alive; any other value frees the old one, so a caller
  // must not delete a logger it handed over.
  if (trace != logger) delete trace;
  trace = logger;
  trace_level = level;
}

void SRVSOCKET::set_timeout(int ms) {
  if (trace != 0) trace->write("SRVSOCKET::set_timeout() ms=", (long)ms);
  timeout_ms = ms;
  // The platform's option takes milliseconds; only whole seconds are kept.
  int whole_seconds_ms = (ms / 1000) * 1000;
  // Applies only to the current newsockfd, so it must be called after accept; 2500 gives 2000, and
  // 999 gives 0, which is no time-out.
  setsockopt(newsockfd, SOL_SOCKET, SO_RCVTIMEO, (const char*)&whole_seconds_ms,
             sizeof(whole_seconds_ms));
}

int SRVSOCKET::format_ip_address(char* buffer, int size) {
  if (buffer == 0) return SRV_FORMAT_ERR_NULL;
  buffer[0] = '\0';
  if (size < 16) return SRV_FORMAT_ERR_SIZE;
  const unsigned char* bytes = (const unsigned char*)&address.sin_addr.s_addr;
  return wsprintfA(buffer, "%03u.%03u.%03u.%03u", (unsigned)bytes[0], (unsigned)bytes[1],
                   (unsigned)bytes[2], (unsigned)bytes[3]);
}

int SRVSOCKET::get_last_error() { return WSAGetLastError(); }

int SRVSOCKET::wait_ms(int ms) {
  Sleep((DWORD)ms);
  return 0;
}

int SRVSOCKET::testDataAvailable(int socket_handle) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket_handle, &readable);
  struct timeval wait;
  wait.tv_sec = 0;
  wait.tv_usec = POLL_WAIT_US;
  // A peer that closed also counts as readable, so 1 does not promise bytes; -1 from a failed
  // select is not 0 either.
  int result = select(SELECT_COUNT, &readable, 0, 0, &wait);
  if (detail()) trace->write("SRVSOCKET::testDataAvailable() ret=", result);
  return result;
}

int SRVSOCKET::testDataAvailable() { return testDataAvailable(newsockfd); }

int SRVSOCKET::basic_receive(char* buffer, int size, int) {
  int result = 0;
  // A size below 1 skips the loop and returns 0; each idle turn costs up to 2 ms in select plus a
  // 2 ms sleep.
  for (int budget = RAW_BUDGET; size > 0 && budget >= 0; budget -= BUDGET_STEP) {
    if (testDataAvailable() != 0) {
      int n = ::recv(newsockfd, buffer, size, 0);
      result = n > 0 ? n : (n == 0 ? 0 : -1);
      break;
    }
    wait_ms(POLL_PAUSE_MS);
  }
  if (trace != 0) trace->write("SRVSOCKET::basic_receive() ret=", result);
  return result;
}

int SRVSOCKET::receive_line(char* buffer, int size) {
  int result = 0;
  if (buffer != 0 && size >= 2) {
    int position = 0;
    int empty_reads = 0;
    while (empty_reads < LINE_EMPTY_READS) {
      // One byte per read, so no byte past the line feed is taken from the socket; the rest stays
      // for the next read.
      int n = basic_receive(buffer + position, 1, 0);
      if (n < 0) {
        result = n;
        break;
      }
      if (n == 0) {
        // A closed peer also gives 0 here, so it counts as an empty read; ten in a row end the
        // loop with result 0, even when bytes are already in buffer.
        empty_reads++;
        continue;
      }
      char c = buffer[position];
      position++;
      buffer[position] = '\0';
      empty_reads = 0;
      // With size 5, at most 4 bytes are stored and the zero goes at index 4.
      if (position >= size - 1 || c == '\n') {
        result = position;
        break;
      }
    }
  }
  if (trace != 0) {
    trace->write("SRVSOCKET::receive_line() ret=", result);
    if (result > 0) trace->write("SRVSOCKET::receive_line() line=", (const char*)buffer);
  }
  return result;
}

MESSAGE* SRVSOCKET::recv() {
  MESSAGE* message = 0;
  int reason = SRV_RECV_ERR_LENGTH;
  char* body = 0;
  int length = 0;
  bool have_header = false;
  char header[FRAME_HEADER_SIZE + 1];
  int header_bytes = 0;
  // One budget for the whole header: bytes that come do not renew it, so a
  // header trickled too slowly still ends the call.
  int budget = FRAME_BUDGET;
  if (trace != 0) trace->write("SRVSOCKET::recv() start");

  while (budget > 0) {
    if (testDataAvailable() == 0) {
      budget -= BUDGET_STEP;
      wait_ms(POLL_PAUSE_MS);
      continue;
    }
    // Only the bytes still missing, so nothing of the body is taken.
    int n = basic_receive(header + header_bytes, FRAME_HEADER_SIZE - header_bytes, 0);
    if (n == 0) {
      // A read that returns 0 after select reported data means the peer closed; before any header
      // byte, that is an ordinary close.
      reason = header_bytes == 0 ? SRV_RECV_ERR_CLOSED : SRV_RECV_ERR_HEADER;
      goto done;
    }
    if (n < 0) {
      reason = SRV_RECV_ERR_HEADER;
      goto done;
    }
    header_bytes += n;
    if (header_bytes < FRAME_HEADER_SIZE) continue;
    header[FRAME_HEADER_SIZE] = '\0';
    if (detail()) trace->write("SRVSOCKET::recv() 1st part OK");
    // Header 000006 gives 6; conversion stops at the first non-digit, and no digits give 0, which
    // is refused below.
    length = frame_parse_header(header);
    if (detail()) trace->write("SRVSOCKET::recv() 1: fixed length=", length);
    if (length < 1) {
      if (trace != 0) trace->write("SRVSOCKET::recv() ERROR: wrong RX message length");
      reason = SRV_RECV_ERR_LENGTH;
      goto done;
    }
    have_header = true;
    break;
  }
  // Only an exhausted budget leaves the loop without a header, because every failure above jumps
  // to done.
  if (!have_header) {
    reason = SRV_RECV_ERR_IDLE;
    goto done;
  }

  // The six digits bound the length, so length + 2 cannot overflow.
  body = new (std::nothrow) char[length + 2];
  if (body == 0) {
    if (trace != 0) trace->write("SRVSOCKET::recv() ERROR: allocation receive buffer");
    reason = SRV_RECV_ERR_MEMORY;
    goto done;
  }
  {
    int received = 0;
    int missing = length;
    // The body budget starts afresh and is renewed after every read, unlike the header's, so only
    // 500 idle polls in a row end it.
    budget = FRAME_BUDGET;
    while (missing > 0 && budget > 0) {
      if (testDataAvailable() == 0) {
        budget -= BUDGET_STEP;
        wait_ms(POLL_PAUSE_MS);
        continue;
      }
      int n = basic_receive(body + received, missing, 0);
      if (n == 0) {
        reason = SRV_RECV_ERR_BROKEN;
        if (trace != 0) trace->write("SRVSOCKET::recv() ERROR broken connection");
        goto done;
      }
      if (n < 0) {
        reason = SRV_RECV_ERR_SOCKET;
        if (trace != 0) trace->write("SRVSOCKET::recv() ERROR socket");
        goto done;
      }
      received += n;
      missing -= n;
      body[received] = '\0';
      budget = FRAME_BUDGET;
    }
    if (missing > 0) {
      reason = SRV_RECV_ERR_IDLE;
      goto done;
    }
  }
  if (detail()) trace->write("SRVSOCKET::recv() 2nd part OK");
  // A body "Ahello" of length 6 gives tag 'A' and the five-byte payload "hello"; payload bytes
  // pass as they are, zero bytes included.
  message = new (std::nothrow) MESSAGE(body[0], body + 1, length - 1);
  if (message != 0 && !message->valid()) {
    delete message;
    message = 0;
  }
  // The payload is counted and the reason becomes OK even when the message was dropped above as
  // not valid.
  bytes_received = add_wrapping(bytes_received, length - 1);
  reason = SRV_RECV_OK;

done:
  delete[] body;
  if (trace != 0) {
    trace->write("SRVSOCKET::recv() reason=", reason);
    trace->write("SRVSOCKET::recv() msg length=", message != 0 ? message->length : -1);
  }
  return message;
}

int SRVSOCKET::basic_send(const char* buffer, int length) {
  if (detail()) trace->write("basic_send() buf length=", (long)length);
  int sent = 0;
  // send can take fewer bytes than asked, so the loop sends the rest from where the last call
  // stopped.
  while (sent < length) {
    int n = ::send(newsockfd, buffer + sent, length - sent, 0);
    if (n == SOCKET_ERROR) {
      int error = get_last_error();
      if (trace != 0) {
        trace->write("errorCode(2)=", error);
        trace->write(error == WSA_TIMED_OUT ? "SRVSOCKET::basic_send() ERROR Timeout"
                                            : "SRVSOCKET::basic_send() ERROR");
      }
      break;
    }
    if (n <= 0) break;  // nothing taken: the rest can never go out
    if (detail()) trace->write("SRVSOCKET::basic_send(): TX=", (long)n);
    sent += n;
  }
  // A length of 0 sends nothing and returns 0; a negative length sends nothing and returns
  // SRV_BASIC_SEND_ERR.
  if (length >= 0 && sent == length) {
    if (trace != 0) trace->write("SRVSOCKET::basic_send() ret=", (long)length);
    return length;
  }
  if (trace != 0) trace->write("SRVSOCKET::basic_send() ERROR not all bytes sent");
  return SRV_BASIC_SEND_ERR;
}

int SRVSOCKET::send(const MESSAGE* message, int) {
  char header[FRAME_HEADER_SIZE + 1];
  // A payload of 5 gives body length 6 and header 000006; frame_payload_fits keeps the body at
  // 999999 or below, so six digits suffice.
  if (message == 0 || !frame_payload_fits(message->length) ||
      frame_format_header(message->length + 1, header, sizeof(header)) != FRAME_HEADER_SIZE ||
      basic_send(header, FRAME_HEADER_SIZE) <= 0) {
    if (trace != 0) trace->write("ERROR: SRVSOCKET::send() 1");
    return SRV_SEND_ERR_HEADER;
  }
  int body_length = message->length + 1;
  char* body;
  // A text message goes through to_buffer, which cuts the data at its first zero byte and pads
  // with zeros; a raw message is copied byte for byte.
  if (message->raw == 0) {
    body = message->to_buffer();
  } else {
    body = new (std::nothrow) char[body_length];
    if (body != 0) {
      body[0] = message->tag;
      memcpy(body + 1, message->data, message->length);
    }
  }
  if (body == 0) {
    if (trace != 0) trace->write("SRVSOCKET::send()ERROR mem. allocation");
    return SRV_SEND_ERR_MEMORY;
  }
  // Only body_length bytes go out, so to_buffer's trailing zero is not sent; if this fails, the
  // header has already been sent.
  int result = basic_send(body, body_length);
  delete[] body;
  if (result < 0) {
    if (trace != 0) trace->write("ERROR: SRVSOCKET::send() 2:", result);
    return SRV_SEND_ERR_BODY;
  }
  bytes_sent = add_wrapping(bytes_sent, body_length - 1);
  // 6 + 6 = 12 for a five-byte payload; bytes_sent grows by the payload only.
  return FRAME_HEADER_SIZE + body_length;
}
