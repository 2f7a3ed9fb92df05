// The loopback bound of one API request: a minimal server that answers
// every request with the same fixed 200 (the headers of our JSON answers
// and a body of the given size), one thread per connection, no parsing
// beyond finding the end of each request head.
// usage: echo_reference PORT BODY_BYTES   (serves until killed)
#define _GNU_SOURCE  // memmem
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char *answer;
static size_t answer_len;

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char buf[65536];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) break;
    have += (size_t)n;
    char *end;
    // Answer each complete request head; keep the rest for the next one.
    while ((end = memmem(buf, have, "\r\n\r\n", 4)) != NULL) {
      size_t used = (size_t)(end - buf) + 4;
      if (send(fd, answer, answer_len, MSG_NOSIGNAL) != (ssize_t)answer_len) goto done;
      memmove(buf, buf + used, have - used);
      have -= used;
    }
    if (have == sizeof buf) break;
  }
done:
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: echo_reference PORT BODY_BYTES\n");
    return 2;
  }
  int port = atoi(argv[1]);
  size_t body = (size_t)atol(argv[2]);
  answer = malloc(body + 256);
  int head = snprintf(answer, 256,
                      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
                      "Date: Thu, 31 Dec 2026 00:00:00 GMT\r\nContent-Length: %zu\r\n\r\n",
                      body);
  memset(answer + head, 'x', body);
  answer_len = (size_t)head + body;

  int ls = socket(AF_INET, SOCK_STREAM, 0), on = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(ls, 1024) != 0) {
    perror("echo_reference: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, NULL, NULL);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(long)fd) != 0) close(fd);
    else pthread_detach(t);
  }
}
