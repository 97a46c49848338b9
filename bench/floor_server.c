/* The protocol's own floor, server side: the frame exchange of framehub over
 * plain blocking sockets, with no polling and no trace.
 *
 *   floor_server PORT
 *
 * Listens on 127.0.0.1:PORT (backlog 5) and serves every connection on a
 * thread of its own: each frame (6 decimal digits giving the body length, then
 * the body: a tag byte and the payload) is read whole, its payload printed as
 * one console line, and answered "000001" "A" in two sends. A connection ends
 * when the peer closes or sends a bad header. Runs until it is killed. Bench
 * only: no product links it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor_io.h"

#define HEADER_SIZE 6
#define BODY_MAX 999999

static pthread_mutex_t console = PTHREAD_MUTEX_INITIALIZER;

static void* serve(void* arg) {
  int fd = (int)(long)arg;
  char* body = malloc(BODY_MAX + 1);
  char header[HEADER_SIZE + 1];
  while (body != NULL && read_all(fd, header, HEADER_SIZE) == 0) {
    header[HEADER_SIZE] = '\0';
    long length = strtol(header, NULL, 10);
    if (length < 1 || length > BODY_MAX) break;
    if (read_all(fd, body, (size_t)length) != 0) break;
    /* The payload as a text and a line end, in one write, as framehub does. */
    body[length] = '\n';
    size_t text = strnlen(body + 1, (size_t)length - 1);
    body[1 + text] = '\n';
    pthread_mutex_lock(&console);
    fwrite(body + 1, 1, text + 1, stdout);
    fflush(stdout);
    pthread_mutex_unlock(&console);
    if (send_all(fd, "000001", HEADER_SIZE) != 0 || send_all(fd, "A", 1) != 0) break;
  }
  free(body);
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_server PORT\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = loopback_address(argv[1]);
  if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
      listen(listener, 5) != 0) {
    perror("floor_server");
    return 4;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void*)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}
