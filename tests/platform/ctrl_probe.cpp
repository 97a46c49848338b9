// A tiny program for the console-control tests: it installs a handler that
// prints the event number, leaves a line in the output buffer and ends the
// process; it says "ready" and waits.
#include <stdio.h>

#include "platform/win32.h"

static BOOL WINAPI on_event(DWORD event) {
  fprintf(stderr, "event=%u\n", (unsigned)event);
  printf("buffered output is not flushed\n");
  ExitProcess(0);
}

int main() {
  SetConsoleCtrlHandler(on_event, TRUE);
  printf("ready\n");
  fflush(stdout);
  for (int i = 0; i < 1000; i++) Sleep(10);  // bounded: ends by itself after 10 s
  return 3;
}
