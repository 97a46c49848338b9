/*
 * Turns each write into one timestamped line, sent to a truncated file or as a UDP datagram, all
 * under one process-wide lock. The constructors run init, which opens the file when given a name
 * and otherwise starts Winsock and opens a datagram socket. Every overload composes a text and
 * ends in write(const char*), which writes to fd when it is open and otherwise calls send_line,
 * which resolves the host anew for each line.
 */
#include "shared/trace_log.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "platform/win32.h"

const char* const TRACE_DEFAULT_FILE = "qx_trace.log";

namespace {

// Room for the time stamp, the blank, the line end and the zero byte.
const int LINE_EXTRA = 33;
// The UDP host buffer holds at least this much; longer names are kept whole.
const int HOST_BUFFER_MIN = 128;

// The one trace lock of the process, made on first use (thread-safe) and
// never destroyed.
CRITICAL_SECTION* trace_lock() {
  static CRITICAL_SECTION* lock = [] {
    static CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    return &section;
  }();
  return lock;
}

// The dotted address text; used only under the trace lock.
char address_text[16];

WSADATA udp_wsa_data;

// Skips -1, which init stores and a failed open_socket leaves.
void close_socket(int* socket_handle) {
  if (*socket_handle != -1) closesocket(*socket_handle);
}

int wsa_cleanup() { return WSACleanup(); }

// room must cover the text and its zero byte; on allocation failure the result is null and nothing
// is copied.
char* copy_text(const char* text, int room) {
  char* copy = new (std::nothrow) char[room];
  if (copy != 0) strcpy(copy, text);
  return copy;
}

}  // namespace

void make_timestamp(char* out) {
  struct _timeb now;
  _ftime(&now);
  time_t seconds = now.time;
  struct tm* local = localtime(&seconds);
  int hours = 0, minutes = 0, secs = 0;
  if (local != 0) {
    hours = local->tm_hour;
    minutes = local->tm_min;
    secs = local->tm_sec;
  }
  char text[48];
  // The remainders keep each field to two or three digits, so 9:05:07 and 42 ms give
  // "09:05:07.042", 12 characters, which with the zero byte are exactly the 13 bytes memcpy takes.
  snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", hours % 100, minutes % 100, secs % 100,
           (int)now.millitm % 1000);
  memcpy(out, text, 13);
}

TRACE_LOG::TRACE_LOG() { init(TRACE_DEFAULT_FILE, 0, -1); }

TRACE_LOG::TRACE_LOG(const char* name) { init(name, 0, -1); }

TRACE_LOG::TRACE_LOG(const char* host_name, int port) { init(0, host_name, port); }

void TRACE_LOG::init(const char* file, const char* host_name, int port) {
  errors = 0;
  udp_started = false;
  file_name = 0;
  fd = -1;
  host = 0;
  udp_port = -1;
  udp_socket = -1;
  lines = 0;
  trace_lock();  // made here, before any other thread can need it

  // With neither target, fd stays -1 and host stays null, so each write reaches send_line, whose
  // null host drops the line.
  if (file == 0 && host_name == 0) return;  // nothing to write to
  lock();
  if (file != 0) {
    // _O_TRUNC empties an old file and _SH_DENYNO lets other processes open it; a failed open
    // leaves fd at -1 with a null host, so every line is lost.
    fd = _sopen(file, _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND | _O_TEXT, _SH_DENYNO,
                _S_IREAD | _S_IWRITE);
    set_file_name(file);
    unlock();
    return;
  }
  // On failure udp_started stays false, so the destructor skips WSACleanup, and host stays null,
  // so every line is dropped.
  if (WSAStartup(MAKEWORD(1, 1), &udp_wsa_data) != 0) {
    errors += 1;
    unlock();
    printf("ERROR 1 UDP logging\n");
    fflush(stdout);
    return;
  }
  udp_started = true;
  int length = (int)strlen(host_name);
  // The copy has at least HOST_BUFFER_MIN bytes: a 10-character name gets 128, a 200-character
  // name gets 201.
  host = copy_text(host_name, length + 1 > HOST_BUFFER_MIN ? length + 1 : HOST_BUFFER_MIN);
  udp_port = port;
  udp_socket = open_socket(AF_INET, SOCK_DGRAM, 0);
  // A failed socket still leaves udp_started true, so the destructor releases Winsock; sends on
  // this socket then fail.
  if (udp_socket < 0) {
    errors += 1;
    printf("ERROR 2 UDP logging\n");
  } else {
    printf("UDP logging ok\n");
  }
  fflush(stdout);
  unlock();
}

TRACE_LOG::~TRACE_LOG() {
  // The file is closed even when no copy of its name could be had.
  if (fd != -1) {
    _close(fd);
    fd = -1;
  }
  delete[] file_name;
  file_name = 0;
  if (udp_started) {
    // Without room for the host name, no line was sent, but Winsock and the
    // socket are still released.
    close_socket(&udp_socket);
    wsa_cleanup();
    delete[] host;
    host = 0;
  }
}

void TRACE_LOG::lock() { EnterCriticalSection(trace_lock()); }

void TRACE_LOG::unlock() { LeaveCriticalSection(trace_lock()); }

void TRACE_LOG::set_file_name(const char* name) {
  file_name = copy_text(name, (int)strlen(name) + 1);
}

int TRACE_LOG::open_socket(int family, int type, int protocol) {
  int s = (int)socket(family, type, protocol);
  if (s >= 0) {
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char*)&on, sizeof(on));
  }
  return s;
}

void TRACE_LOG::write(const char* text) {
  lock();
  if (text == 0) {
    unlock();
    return;
  }
  int length = (int)strlen(text);
  // The 12 stamp characters, a blank, the text, LF and a zero byte need length+15 of these
  // length+33 bytes; "abc" fills 18 of 36, and the 17 before the zero byte are written.
  char* line = new (std::nothrow) char[length + LINE_EXTRA];
  if (line != 0) {
    make_timestamp(line);
    line[12] = ' ';
    memcpy(line + 13, text, length);
    line[13 + length] = '\n';
    line[14 + length] = '\0';
    // A file wins over UDP; lines counts each attempted file write, whether or not _write
    // succeeds.
    if (fd >= 0) {
      lines += 1;
      _write(fd, line, (unsigned)(length + 14));
    } else {
      send_line(line, length + 14);
    }
    delete[] line;
  }
  unlock();
}

int TRACE_LOG::send_line(const char* line, int length) {
  return udp_send(udp_socket, line, length, host, udp_port);
}

int TRACE_LOG::udp_send(int socket_handle, const char* line, int length, const char* host_name,
                        int port) {
  // The lookup runs for every line while the trace lock is held, so a slow resolver delays all
  // loggers of the process.
  if (host_name == 0) return -1;
  struct hostent* entry = gethostbyname(host_name);
  if (entry == 0 || entry->h_addr_list == 0) return -1;
  char last[32];
  last[0] = '\0';
  for (char** a = entry->h_addr_list; *a != 0; a++) {
    strcpy(last, addr_to_text((const unsigned char*)*a));
  }
  if (last[0] == '\0') return -1;  // an answer without addresses
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = inet_addr(last);
  return sendto(socket_handle, line, length, 0, (struct sockaddr*)&to, sizeof(to));
}

// Returns the shared address_text, valid until the next call; at most 15 characters, since each
// part has three digits or fewer.
const char* TRACE_LOG::addr_to_text(const unsigned char* address) {
  address_text[0] = '\0';
  for (int i = 0; i < 4; i++) {
    char part[8];
    wsprintfA(part, "%0d", (unsigned)address[i]);
    strcat(address_text, part);
    if (i < 3) strcat(address_text, ".");
  }
  return address_text;
}

// write adds its own LF, so the line ends in two and the file gets an empty line after it;
// length+2 of the length+4 bytes are used.
void TRACE_LOG::writeln(const char* text) {
  if (text == 0) return;
  int length = (int)strlen(text);
  char* line = new (std::nothrow) char[length + 4];
  if (line == 0) return;
  memcpy(line, text, length);
  line[length] = '\n';
  line[length + 1] = '\0';
  write(line);
  delete[] line;
}

void TRACE_LOG::write(const char* text, const char* text2) {
  if (text == 0 || text2 == 0) return;
  int length = (int)strlen(text);
  int length2 = (int)strlen(text2);
  char* composed = new (std::nothrow) char[length + length2 + 10];
  if (composed == 0) return;
  memcpy(composed, text, length);
  memcpy(composed + length, text2, length2 + 1);
  write(composed);
  delete[] composed;
}

// Joins the text and a formatted number and writes them as one line.
void TRACE_LOG::write_number(const char* text, const char* number) {
  int length = (int)strlen(text);
  int number_length = (int)strlen(number);
  char* composed = new (std::nothrow) char[length + number_length + 20];
  if (composed == 0) return;
  memcpy(composed, text, length);
  memcpy(composed + length, number, number_length + 1);
  write(composed);
  delete[] composed;
}

void TRACE_LOG::write(const char* text, int value) {
  if (text == 0) return;
  char number[32];
  wsprintfA(number, "%d", value);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, int value1, int value2) {
  if (text == 0) return;
  char number[48];
  wsprintfA(number, "%d %d", value1, value2);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, int value1, int value2, int value3) {
  if (text == 0) return;
  char number[64];
  wsprintfA(number, "%d %d %d", value1, value2, value3);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, int value1, int value2, int value3, int value4) {
  if (text == 0) return;
  char number[96];
  wsprintfA(number, "%d %d %d %d", value1, value2, value3, value4);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, long value) {
  if (text == 0) return;
  char number[32];
  wsprintfA(number, "%ld", value);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, float value) {
  if (text == 0) return;
  char number[64];
  // snprintf is used here because wsprintfA has no floating-point formats.
  snprintf(number, sizeof(number), "%f", (double)value);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, unsigned value) {
  if (text == 0) return;
  char number[32];
  wsprintfA(number, "%u", value);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, unsigned long value) {
  if (text == 0) return;
  char number[32];
  wsprintfA(number, "%lu", value);
  write_number(text, number);
}

void TRACE_LOG::write_hex(const char* text, unsigned long value) {
  if (text == 0) return;
  char number[32];
  // Eight hex digits with leading zeros: 255 gives "000000ff".
  wsprintfA(number, "%08lx", value);
  write_number(text, number);
}

void TRACE_LOG::write(const char* text, char value) {
  if (text == 0) return;
  char number[32];
  // The value appears as the character itself; a zero char yields an empty number, so only text is
  // written.
  wsprintfA(number, "%c", (int)value);
  write_number(text, number);
}

// c_str stops at the first zero byte, so a string with an embedded zero is written only up to it.
void TRACE_LOG::write(std::string text) { write(text.c_str()); }

void TRACE_LOG::write(const std::string* text) {
  if (text == 0) return;
  write(text->c_str());
}

void TRACE_LOG::write(const char* text, std::string text2) {
  if (text == 0) return;
  write(text, text2.c_str());
}

void TRACE_LOG::write(const char* text, const std::string* text2) {
  if (text == 0 || text2 == 0) return;
  write(text, text2->c_str());
}

void TRACE_LOG::write(const char* text, std::string text2, int value) {
  write(text, text2.c_str(), value);
}

// text, text2 and a blank are joined, then write(text, int) appends the decimal: ("n=", "x", 5)
// gives "n=x 5".
void TRACE_LOG::write(const char* text, const char* text2, int value) {
  if (text == 0 || text2 == 0) return;
  int length = (int)strlen(text);
  int length2 = (int)strlen(text2);
  char* composed = new (std::nothrow) char[length + length2 + 2];
  if (composed == 0) return;  // no room for the line: it is lost
  memcpy(composed, text, length);
  memcpy(composed + length, text2, length2);
  composed[length + length2] = ' ';
  composed[length + length2 + 1] = '\0';
  write(composed, value);
  delete[] composed;
}
