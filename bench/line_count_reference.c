// The plain reference for the table benchmark: read() a file through one
// 1 MiB buffer and count its line feeds, as the least any reader of its
// lines must do.
//
// usage: line_count_reference FILE
// Prints the seconds taken, from open to the last read, and the count.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: line_count_reference FILE\n");
    return 2;
  }
  static char buf[1 << 20];
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  unsigned long long lines = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      perror("read");
      return 1;
    }
    if (n == 0) break;
    for (const char* p = buf; (p = memchr(p, '\n', (size_t)(buf + n - p))) != NULL; ++p) ++lines;
  }
  close(fd);
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%.4f %llu\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9, lines);
  return 0;
}
