// framesend: sends every line of a text file to a framehub server, one framed
// message and one answer per line, then a closing message, and prints how many
// whole seconds the run took for how many messages.
//
// Exit codes: 0 every line was sent; 1 no connection, a send failed, or the
// server closed or reset the connection while a line waited for its answer;
// -2 the input file cannot be opened or a read of it failed.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "client_socket/client_socket.h"
#include "platform/win32.h"
#include "shared/message.h"
#include "shared/number.h"
#include "shared/trace_log.h"

namespace {

const int DEFAULT_PORT = 17777;
const char* const TRACE_HOST = "localhost";
const int TRACE_PORT = 9514;
// One read fills at most LINE_BUFFER_SIZE-1 bytes and a terminating zero.
const int LINE_BUFFER_SIZE = 4096;

const int EXIT_ALL_SENT = 0;
const int EXIT_NOT_SENT = 1;
const int EXIT_INPUT_FILE = -2;

// The settings of one run. The names point into the command line, so no
// length is cut or overruns anything.
struct SETTINGS {
  const char* host_name;
  int port;
  int trace_level;
  const char* input_name;
};

void print_line(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

void print_number_line(const char* text, int value) {
  printf("%s%d\n", text, value);
  fflush(stdout);
}

// Every argument is compared with every option; an option with a value takes
// the next argument, and the scan still moves on by one, so the value is
// compared in its own turn. A value option with nothing behind it is ignored.
void read_options(int argc, char** argv, SETTINGS* settings) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : 0;
    if (strcmp(arg, "-trace") == 0) {
      settings->trace_level = 1;
    } else if (strcmp(arg, "-v") == 0) {
      settings->trace_level = 1;
    } else if (strcmp(arg, "-v2") == 0) {
      settings->trace_level = 2;
    } else if (strcmp(arg, "-port") == 0) {
      if (value != 0) settings->port = text_to_int(value);
    } else if (strcmp(arg, "-host") == 0) {
      if (value != 0) settings->host_name = value;
    } else if (strcmp(arg, "-inp") == 0) {
      if (value != 0) settings->input_name = value;
    }
  }
}

// True when a piece of `n` bytes is the last of its line: it ends in a line
// feed, or the input ends behind it.
bool piece_ends_line(FILE* input, const char* buffer, int n, int size) {
  return buffer[n - 1] == '\n' || n < size - 1 || text_file_at_end(input);
}

// Copies `text` into `out`, which holds `size` bytes, cut to fit.
void copy_bounded(char* out, const char* text, size_t size) {
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Removes the last byte of a zero-terminated text when it is below 0x20 (the
// line feed of a line); the text's length counts up to its first zero byte.
void trim_line(char* line) {
  size_t n = strlen(line);
  if (n > 0 && (unsigned char)line[n - 1] < 0x20) line[n - 1] = '\0';
}

// The local time of day "hh:mm:ss" into `out`, which holds 9 bytes; returns 0.
int time_text(char* out) {
  time_t now = time(0);
  struct tm* local = localtime(&now);
  if (local == 0) {
    out[0] = '\0';
    return 0;
  }
  char text[48];
  snprintf(text, sizeof(text), "%02d:%02d:%02d", local->tm_hour, local->tm_min, local->tm_sec);
  copy_bounded(out, text, 9);
  return 0;
}

// The local date "dd.mm.yyyy" into `out`, which holds 11 bytes; returns 0.
int date_text(char* out) {
  time_t now = time(0);
  struct tm* local = localtime(&now);
  if (local == 0) {
    out[0] = '\0';
    return 0;
  }
  char text[48];
  snprintf(text, sizeof(text), "%02d.%02d.%04d", local->tm_mday, local->tm_mon + 1,
           local->tm_year + 1900);
  copy_bounded(out, text, 11);
  return 0;
}

int main(int argc, char** argv) {
  print_line("usage: framesend [-host xxx] [-port nn] [-inp file] [-v]");
  SETTINGS settings = {"", DEFAULT_PORT, 0, ""};
  read_options(argc, argv, &settings);

  FILE* input = open_text_file(settings.input_name);
  if (input == 0) {
    print_line("Error Inp.File");
    return EXIT_INPUT_FILE;
  }
  printf("input file %s open\n", settings.input_name);
  fflush(stdout);

  CLIENT_SOCKET* client = new (std::nothrow) CLIENT_SOCKET();
  if (client == 0) {
    fclose(input);
    return EXIT_NOT_SENT;
  }
  TRACE_LOG* trace = 0;
  if (settings.trace_level != 0) trace = new (std::nothrow) TRACE_LOG(TRACE_HOST, TRACE_PORT);
  client->set_trace(trace, settings.trace_level);
  if (trace != 0) trace->write("host,port=", settings.host_name, settings.port);

  int exit_code = EXIT_ALL_SENT;
  char* line = 0;
  int result = client->open(settings.host_name, settings.port);
  if (result < 0) {
    print_number_line("ERROR: no connection, ret=", result);
    if (trace != 0) trace->write("ERROR: no connection, ret=", result);
    exit_code = EXIT_NOT_SENT;
  } else {
    line = new (std::nothrow) char[LINE_BUFFER_SIZE];
    time_t start = time(0);
    int count = 0;
    // A line sent into the socket's buffer after the server went away is
    // counted as sent, but its answer read finds the connection gone.
    bool server_gone = false;
    if (line == 0) {
      print_line("Error:: cannot send");
      exit_code = EXIT_NOT_SENT;
    }
    while (line != 0) {
      int n = read_text_line(input, line, LINE_BUFFER_SIZE);
      if (n < 0) exit_code = EXIT_INPUT_FILE;  // a read error ends the lines
      if (n <= 0) break;
      // A piece cut from a longer line keeps its last byte: only the end of
      // a line loses its line feed.
      if (piece_ends_line(input, line, n, LINE_BUFFER_SIZE)) trim_line(line);
      if (settings.trace_level >= 2) {
        printf("from file: %s\n", line);
        fflush(stdout);
      }
      MESSAGE* message = new (std::nothrow) MESSAGE(TAG_LINE, line);
      if (settings.trace_level >= 2) print_line("1");
      result = (message != 0 && message->valid()) ? client->send(message, 0) : SEND_ERR_HEADER;
      if (settings.trace_level >= 2) print_number_line("2=", result);
      delete message;
      if (result < 0) {
        print_line("Error:: cannot send");
        exit_code = EXIT_NOT_SENT;
        break;
      }
      count++;
      delete client->recv();
      if (client->receive_end != RECEIVE_END_WAITED) server_gone = true;
    }

    MESSAGE* closing = new (std::nothrow) MESSAGE(TAG_END, "");
    if (closing != 0 && closing->valid()) {
      client->send(closing, 0);
      delete closing;
      delete client->recv();
    } else {
      delete closing;
    }
    time_t end = time(0);
    printf("time needed:%d (sec) for %d messages\n", (int)(end - start), count);
    fflush(stdout);
    if (exit_code == EXIT_INPUT_FILE) {
      fprintf(stderr, "Error:: cannot read input file\n");
      fflush(stderr);
    } else if (exit_code == EXIT_ALL_SENT && server_gone) {
      fprintf(stderr, "Error:: connection closed by the server\n");
      fflush(stderr);
      exit_code = EXIT_NOT_SENT;
    }
  }

  delete[] line;
  delete client;  // may still write through the logger, which goes last
  fclose(input);
  delete trace;
  return exit_code;
}
