// TRACE_LOG: time-stamped trace lines, to a file or as UDP datagrams.
//
// Each write() produces one line "hh:mm:ss.mmm <text>" and a line end. In file
// mode the file is created empty when the logger is built and every LF reaches
// it as CR LF; in UDP mode each line is one datagram ending in LF alone. All
// loggers of a process write under one lock, so no two lines mix. No operation
// reports a failure: a line that cannot be written is lost.
#ifndef QX_SHARED_TRACE_LOG_H
#define QX_SHARED_TRACE_LOG_H

#include <string>

// The trace file of the default constructor, in the current directory.
extern const char* const TRACE_DEFAULT_FILE;

class TRACE_LOG {
 public:
  // File mode on TRACE_DEFAULT_FILE.
  TRACE_LOG();
  // File mode on `file_name`; a null name gives a logger that writes nothing.
  explicit TRACE_LOG(const char* file_name);
  // UDP mode to `host` and `port`; prints "UDP logging ok", "ERROR 1 UDP
  // logging" (no Winsock) or "ERROR 2 UDP logging" (no socket) on standard
  // output. A null host gives a logger that writes nothing.
  TRACE_LOG(const char* host, int port);
  ~TRACE_LOG();
  TRACE_LOG(const TRACE_LOG&) = delete;
  TRACE_LOG& operator=(const TRACE_LOG&) = delete;

  // One line with `text`; a null text writes nothing.
  void write(const char* text);
  // The forms below compose one text and write it as one line. A null text
  // (or a null second text or string address) writes nothing.
  void writeln(const char* text);  // the text and one more LF
  void write(const char* text, const char* text2);
  void write(const char* text, int value);  // "%d"
  void write(const char* text, int value1, int value2);
  void write(const char* text, int value1, int value2, int value3);
  void write(const char* text, int value1, int value2, int value3, int value4);
  void write(const char* text, long value);           // "%ld", 32 bits
  void write(const char* text, float value);          // "%f"
  void write(const char* text, unsigned value);       // "%u"
  void write(const char* text, unsigned long value);  // "%lu", 32 bits
  void write_hex(const char* text, unsigned long value);  // "%08lx"
  void write(const char* text, char value);               // the character
  void write(std::string text);
  void write(const std::string* text);
  void write(const char* text, std::string text2);
  void write(const char* text, const std::string* text2);
  // text, text2, one blank, then the value in decimal.
  void write(const char* text, std::string text2, int value);
  // The same from a second text, so that the caller needs no string object.
  void write(const char* text, const char* text2, int value);

  // Read by nobody in the programs; kept for the record.
  char* file_name;
  int fd;
  char* host;
  int udp_port;
  int udp_socket;
  int lines;
  int errors;

 private:
  bool udp_started;  // this logger's WSAStartup succeeded
  void init(const char* file, const char* host_name, int port);
  void lock();
  void unlock();
  void set_file_name(const char* name);
  int open_socket(int family, int type, int protocol);
  int send_line(const char* line, int length);
  int udp_send(int socket_handle, const char* line, int length, const char* host_name,
               int port);
  const char* addr_to_text(const unsigned char* address);
  void write_number(const char* text, const char* number);
};

// Writes the local time "hh:mm:ss.mmm" (12 characters and a zero byte) into
// `out`, all four numbers from one reading of the clock.
void make_timestamp(char* out);

#endif  // QX_SHARED_TRACE_LOG_H
