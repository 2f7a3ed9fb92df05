// Event-stream listeners for the events benchmark: opens COUNT connections
// to GET /api/catalogue/events, waits until each has its opening block,
// writes "ready EPOCH-NUMBER" (the id each started at), then waits until
// every one of them has received the event numbered NUMBER + CHANGES and
// prints the wall-clock time (seconds since 1970) when the last one had it.
// Connections the server closes are counted and reported.
//
// usage: events_listeners PORT COUNT CHANGES
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kTail = 64 };

struct Listener {
  int fd;
  int ready;            // has its opening block
  int done;             // has the last event
  char tail[2 * kTail];  // the last bytes seen, for a marker split between reads
  size_t tailLen;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  const char* req = "GET /api/catalogue/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (write(fd, req, strlen(req)) != (ssize_t)strlen(req)) {
    perror("write");
    exit(1);
  }
  return fd;
}

// Looks for `marker` in what came in, the previous read's tail included.
static int sawMarker(struct Listener* l, const char* data, size_t n, const char* marker) {
  size_t m = strlen(marker);
  char joined[4 * kTail];
  size_t head = n < 2 * kTail ? n : 2 * kTail;
  memcpy(joined, l->tail, l->tailLen);
  memcpy(joined + l->tailLen, data, head);
  int found = memmem(joined, l->tailLen + head, marker, m) != NULL || memmem(data, n, marker, m) != NULL;
  size_t keep = n < kTail ? n : kTail;
  if (l->tailLen + keep > 2 * kTail) {
    memmove(l->tail, l->tail + l->tailLen - kTail, kTail);
    l->tailLen = kTail;
  }
  memcpy(l->tail + l->tailLen, data + n - keep, keep);
  l->tailLen += keep;
  return found;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: events_listeners PORT COUNT CHANGES\n");
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  long changes = atol(argv[3]);
  struct Listener* ls = calloc((size_t)count, sizeof *ls);
  int ep = epoll_create1(0);
  for (int i = 0; i < count; ++i) {
    ls[i].fd = connectTo(port);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &ls[i]};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls[i].fd, &ev);
  }
  static char buf[1 << 16];
  char startId[64] = "", marker[96] = "";
  int ready = 0, done = 0, closed = 0;
  double last = 0;
  struct epoll_event evs[256];
  while (done + closed < count) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; ++i) {
      struct Listener* l = evs[i].data.ptr;
      ssize_t got = read(l->fd, buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        ++closed;
        epoll_ctl(ep, EPOLL_CTL_DEL, l->fd, NULL);
        close(l->fd);
        continue;
      }
      if (!l->ready) {
        // The head, then "id: EPOCH-NUMBER\n\n".
        char* id = memmem(buf, (size_t)got, "\r\n\r\nid: ", 8);
        if (!id) continue;
        l->ready = 1;
        if (!startId[0]) {
          sscanf(id + 8, "%63[0-9-]", startId);
          char* dash = strchr(startId, '-');
          *dash = '\0';
          snprintf(marker, sizeof marker, "id: %s-%ld\n", startId, atol(dash + 1) + changes);
          *dash = '-';
        }
        if (++ready == count) {
          printf("ready %s\n", startId);
          fflush(stdout);
        }
        continue;
      }
      if (!l->done && sawMarker(l, buf, (size_t)got, marker)) {
        l->done = 1;
        ++done;
        last = now();
      }
    }
  }
  printf("%.6f %d %d\n", last, done, closed);
  return 0;
}
