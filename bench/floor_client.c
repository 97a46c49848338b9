/* The protocol's own floor, client side: the frame exchange of framesend over
 * a plain blocking socket, with no polling and no trace.
 *
 *   floor_client PORT FILE
 *
 * Sends every line of FILE (its line feed removed) as one frame with tag 'P'
 * (header and body in two sends) and reads one whole answer frame for each,
 * then one frame with tag 'X' and no payload, answered the same way. Prints
 * "floor: N messages" and ends with 0 when every answer came, 1 otherwise.
 * Bench only: no product links it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor_io.h"

#define HEADER_SIZE 6
#define LINE_MAX_BYTES 4096

/* One frame out, one answer frame in; 0 on success. */
static int exchange(int fd, char tag, const char* payload, size_t length) {
  char header[24];
  char body[LINE_MAX_BYTES + 1];
  snprintf(header, sizeof(header), "%06zu", length + 1);
  body[0] = tag;
  memcpy(body + 1, payload, length);
  if (send_all(fd, header, HEADER_SIZE) != 0 || send_all(fd, body, length + 1) != 0) return -1;
  if (read_all(fd, header, HEADER_SIZE) != 0) return -1;
  header[HEADER_SIZE] = '\0';
  long answer = strtol(header, NULL, 10);
  if (answer < 1 || answer > LINE_MAX_BYTES) return -1;
  return read_all(fd, body, (size_t)answer);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor_client PORT FILE\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  FILE* input = fopen(argv[2], "r");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = loopback_address(argv[1]);
  int on = 1;
  if (input == NULL || fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
    perror("floor_client");
    return 1;
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  char line[LINE_MAX_BYTES];
  long sent = 0;
  while (fgets(line, sizeof(line), input) != NULL) {
    size_t length = strlen(line);
    if (length > 0 && (unsigned char)line[length - 1] < 0x20) length--;
    if (exchange(fd, 'P', line, length) != 0) break;
    sent++;
  }
  int ok = !ferror(input) && exchange(fd, 'X', "", 0) == 0;
  printf("floor: %ld messages\n", sent);
  fclose(input);
  close(fd);
  return ok ? 0 : 1;
}
