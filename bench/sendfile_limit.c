// Loopback limit for file bodies: sendfile() of one file over loopback TCP
// sockets to readers that discard what they get, in the read size of the
// HTTP load generator, so the figure is what this client side can take in.
//
// usage: sendfile_limit FILE STREAMS SECONDS SENDER_CPUS READER_CPUS [READ_BYTES]
// Each stream sends the whole file again and again until SECONDS have
// passed (checked at the end of each pass); prints MB/s (10^6 bytes).
//
// usage: sendfile_limit --get PORT PATH STREAMS SECONDS READER_CPUS [READ_BYTES]
// The same readers against a server on 127.0.0.1:PORT: each asks for PATH
// on one kept-alive connection again and again until SECONDS have passed
// (checked after each answer), so a server's figure and the limit differ
// only in the sending side.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kMaxStreams = 256 };

static int file_fd;
static off_t file_size;
static double seconds;
static size_t read_bytes = 8192;
static cpu_set_t sender_cpus, reader_cpus;
static struct sockaddr_in listen_addr;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char* what) {
  fprintf(stderr, "sendfile_limit: %s: %s\n", what, strerror(errno));
  exit(1);
}

// "0-3,8" into a CPU set.
static void parse_cpus(const char* text, cpu_set_t* set) {
  CPU_ZERO(set);
  const char* p = text;
  while (*p) {
    char* end;
    long first = strtol(p, &end, 10), last = first;
    if (*end == '-') last = strtol(end + 1, &end, 10);
    for (long c = first; c <= last; c++) CPU_SET((int)c, set);
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
}

// A reader's socket, connected to listen_addr from the reader CPUs.
static int connect_reader(void) {
  pthread_setaffinity_np(pthread_self(), sizeof reader_cpus, &reader_cpus);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  if (connect(fd, (struct sockaddr*)&listen_addr, sizeof listen_addr) != 0) die("connect");
  return fd;
}

static void* reader_main(void* arg) {
  uint64_t* received = arg;
  int fd = connect_reader();
  char* buf = malloc(read_bytes);
  for (;;) {
    ssize_t n = read(fd, buf, read_bytes);
    if (n > 0) {
      *received += (uint64_t)n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      die("read");
    }
  }
  free(buf);
  close(fd);
  return NULL;
}

static const char* get_path;

// Reads one answer to the end of its body (Content-Length framing).
static void read_answer(int fd, char* buf, uint64_t* received) {
  char head[8192];
  size_t have = 0;
  long long left = -1;
  while (left != 0) {
    ssize_t n = read(fd, buf, read_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read");
    if (n == 0) die("server closed the connection");
    *received += (uint64_t)n;
    if (left > 0) {
      left -= n;
      continue;
    }
    size_t take = (size_t)n < sizeof head - 1 - have ? (size_t)n : sizeof head - 1 - have;
    memcpy(head + have, buf, take);
    have += take;
    head[have] = 0;
    char* end = strstr(head, "\r\n\r\n");
    if (!end) continue;
    char* length = strstr(head, "Content-Length: ");
    if (!length || length > end) die("answer without Content-Length");
    size_t head_size = (size_t)(end + 4 - head);
    left = atoll(length + 16) - (long long)((size_t)n - (head_size - (have - take)));
    if (left < 0) die("more bytes than the answer announced");
  }
}

static void* getter_main(void* arg) {
  uint64_t* received = arg;
  int fd = connect_reader();
  char request[1024];
  int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", get_path);
  char* buf = malloc(read_bytes);
  double deadline = now() + seconds;
  do {
    if (write(fd, request, (size_t)length) != length) die("write");
    read_answer(fd, buf, received);
  } while (now() < deadline);
  free(buf);
  close(fd);
  return NULL;
}

static int get_main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s --get PORT PATH STREAMS SECONDS READER_CPUS [READ_BYTES]\n", argv[0]);
    return 2;
  }
  listen_addr.sin_family = AF_INET;
  listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listen_addr.sin_port = htons((uint16_t)atoi(argv[2]));
  get_path = argv[3];
  int streams = atoi(argv[4]);
  if (streams < 1 || streams > kMaxStreams) streams = 1;
  seconds = atof(argv[5]);
  parse_cpus(argv[6], &reader_cpus);
  if (argc > 7) read_bytes = (size_t)atol(argv[7]);
  static uint64_t received[kMaxStreams];
  pthread_t readers[kMaxStreams];
  double start = now();
  for (int i = 0; i < streams; i++) pthread_create(&readers[i], NULL, getter_main, &received[i]);
  uint64_t total = 0;
  for (int i = 0; i < streams; i++) {
    pthread_join(readers[i], NULL);
    total += received[i];
  }
  printf("%.1f\n", (double)total / (now() - start) / 1e6);
  return 0;
}

static void* sender_main(void* arg) {
  int fd = (int)(intptr_t)arg;
  pthread_setaffinity_np(pthread_self(), sizeof sender_cpus, &sender_cpus);
  double deadline = now() + seconds;
  do {
    off_t offset = 0;
    while (offset < file_size) {
      ssize_t n = sendfile(fd, file_fd, &offset, (size_t)(file_size - offset));
      if (n < 0 && errno != EINTR) die("sendfile");
      if (n == 0) break;
    }
  } while (now() < deadline);
  close(fd);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--get") == 0) return get_main(argc, argv);
  if (argc < 6) {
    fprintf(stderr, "usage: %s FILE STREAMS SECONDS SENDER_CPUS READER_CPUS [READ_BYTES]\n", argv[0]);
    return 2;
  }
  int streams = atoi(argv[2]);
  if (streams < 1 || streams > kMaxStreams) streams = 1;
  seconds = atof(argv[3]);
  parse_cpus(argv[4], &sender_cpus);
  parse_cpus(argv[5], &reader_cpus);
  if (argc > 6) read_bytes = (size_t)atol(argv[6]);

  file_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (file_fd < 0) die(argv[1]);
  struct stat st;
  if (fstat(file_fd, &st) != 0) die("fstat");
  file_size = st.st_size;

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  listen_addr.sin_family = AF_INET;
  listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof listen_addr;
  if (bind(lfd, (struct sockaddr*)&listen_addr, sizeof listen_addr) != 0) die("bind");
  if (getsockname(lfd, (struct sockaddr*)&listen_addr, &len) != 0) die("getsockname");
  if (listen(lfd, kMaxStreams) != 0) die("listen");

  static uint64_t received[kMaxStreams];
  pthread_t readers[kMaxStreams], senders[kMaxStreams];
  double start = now();
  for (int i = 0; i < streams; i++) pthread_create(&readers[i], NULL, reader_main, &received[i]);
  for (int i = 0; i < streams; i++) {
    int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    pthread_create(&senders[i], NULL, sender_main, (void*)(intptr_t)fd);
  }
  uint64_t total = 0;
  for (int i = 0; i < streams; i++) {
    pthread_join(readers[i], NULL);
    pthread_join(senders[i], NULL);
    total += received[i];
  }
  double elapsed = now() - start;
  printf("%.1f\n", (double)total / elapsed / 1e6);
  return 0;
}
