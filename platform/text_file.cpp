// Text files read the same on every system: the file is opened in binary
// mode and the reading itself drops the carriage returns and stops at a
// Ctrl-Z, so that no runtime's text mode decides what a line holds.
#include <stdio.h>

#include "platform/win32.h"

namespace {

const int CTRL_Z = 0x1a;

// The next byte of the text, carriage returns skipped; EOF at the end of the
// file, on a read error and at a Ctrl-Z, which is put back so that every
// later read stops there too.
int next_byte(FILE* file) {
  for (;;) {
    int c = getc(file);
    if (c == '\r') continue;
    if (c == CTRL_Z) {
      ungetc(c, file);
      return EOF;
    }
    return c;
  }
}

}  // namespace

FILE* open_text_file(const char* name) {
  if (name == 0) return 0;
  return _fsopen(name, "rb", _SH_DENYNO);
}

int read_text_line(FILE* file, char* buffer, int size) {
  if (size < 1) return -1;
  int n = 0;
  while (n < size - 1) {
    int c = next_byte(file);
    if (c == EOF) break;
    buffer[n++] = (char)c;
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  return ferror(file) ? -1 : n;
}

bool text_file_at_end(FILE* file) {
  int c = next_byte(file);
  if (c == EOF) return true;
  ungetc(c, file);
  return false;
}
