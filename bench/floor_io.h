/* The loopback address and the read-exactly-n and write-all loops of the
 * floor client and server.
 * Bench only: no product includes it. */
#ifndef QX_BENCH_FLOOR_IO_H
#define QX_BENCH_FLOOR_IO_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

/* 127.0.0.1 and the port given as decimal text. */
static struct sockaddr_in loopback_address(const char* port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

/* Reads exactly `n` bytes; 0 on success, -1 on close or error. */
static int read_all(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

/* Writes exactly `n` bytes; 0 on success, -1 on error. */
static int send_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = send(fd, buf, n, MSG_NOSIGNAL);
    if (put <= 0) return -1;
    buf += put;
    n -= (size_t)put;
  }
  return 0;
}

#endif /* QX_BENCH_FLOOR_IO_H */
