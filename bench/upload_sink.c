// The client's ceiling for an upload: a minimal server that reads each
// request's head, answers "100 Continue" when asked, reads the body of its
// Content-Length and throws it away, then answers a fixed 200. Nothing is
// parsed beyond that and nothing is written to disk, so what curl achieves
// against it is what the client and the loopback allow.
// usage: upload_sink PORT [READ_BYTES]   (serves until killed; default 64 KiB reads)
#define _GNU_SOURCE  // memmem, strcasestr
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static size_t read_bytes = 64 * 1024;
static int low_water = 0;

static const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";
static const char answer[] =
    "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
    "Content-Length: 23\r\n\r\n{\"filename\":\"big.bin\"}\n";

static int send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char *buf = malloc(read_bytes < 65536 ? 65536 : read_bytes);
  size_t have = 0;
  for (;;) {
    // The head: up to its blank line, within the first 64 KiB.
    char *end;
    while ((end = memmem(buf, have, "\r\n\r\n", 4)) == NULL) {
      if (have == 65536) goto done;
      ssize_t n = recv(fd, buf + have, 65536 - have, 0);
      if (n <= 0) goto done;
      have += (size_t)n;
    }
    *end = '\0';
    const char *length_field = strcasestr(buf, "\r\ncontent-length:");
    long long left = length_field ? atoll(length_field + 17) : 0;
    if (strcasestr(buf, "\r\nexpect: 100-continue") && send_all(fd, continue_line, sizeof continue_line - 1) != 0)
      goto done;
    if (low_water > 0) setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
    size_t used = (size_t)(end - buf) + 4;
    size_t early = have - used < (size_t)left ? have - used : (size_t)left;
    left -= (long long)early;
    memmove(buf, buf + used + early, have - used - early);
    have -= used + early;
    while (left > 0) {
      // The last bytes of the body may be fewer than the low-water mark.
      if (low_water > 0 && left < low_water) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      }
      ssize_t n = recv(fd, buf + have, left < (long long)read_bytes ? (size_t)left : read_bytes, 0);
      if (n <= 0) goto done;
      left -= n;
    }
    if (send_all(fd, answer, sizeof answer - 1) != 0) goto done;
  }
done:
  free(buf);
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: upload_sink PORT [READ_BYTES]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  if (argc >= 3) read_bytes = (size_t)atol(argv[2]);
  if (argc == 4) low_water = atoi(argv[3]);
  if (read_bytes == 0) read_bytes = 64 * 1024;

  int ls = socket(AF_INET6, SOCK_STREAM, 0), on = 1, off = 0;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  struct sockaddr_in6 addr = {.sin6_family = AF_INET6, .sin6_port = htons((uint16_t)port), .sin6_addr = in6addr_any};
  if (bind(ls, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 128) != 0) {
    perror("upload_sink: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) continue;
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(t);
  }
}
