// libtarvel-disk-faults: preloaded into a program under test (LD_PRELOAD), or linked into a test program
// (whose own definitions then win), to give it a slow disk or one without locks. Inert unless asked.
//
// fsync(2) and fdatasync(2), as on a slow disk: only calls on a descriptor whose path holds the text of
// TARVEL_SLOW_FSYNC_MATCH are touched (all of them when it is unset or empty).
// - TARVEL_SLOW_FSYNC_MS: each such call first sleeps that many milliseconds (for benchmarks).
// - TARVEL_HOLD_FSYNC_DIR: each such call writes the file "held-<n>" there (n counts the held calls from
//   1, the file holding the descriptor's path) and waits until the file "release" appears there, then
//   syncs (for tests: the test waits for the mark, acts, and writes "release").
//
// flock(2), as on a file system without locks (a network home with no lock service): with
// TARVEL_FLOCK_ERRNO set to an error number, every call fails with that error.
//
// Built without sanitizers so any process may load it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

static atomic_int held_count;

static void pause_ms(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}

static int matches(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  path[n < 0 ? 0 : n] = '\0';
  const char* pattern = getenv("TARVEL_SLOW_FSYNC_MATCH");
  return pattern == NULL || *pattern == '\0' || strstr(path, pattern) != NULL;
}

static void write_mark(const char* dir, int n, const char* path) {
  char name[4096];
  char temporary[4200];
  snprintf(name, sizeof name, "%s/held-%d", dir, n);
  snprintf(temporary, sizeof temporary, "%s.tmp", name);
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t length = strlen(path);
  if (write(fd, path, length) != (ssize_t)length) {
    // the mark's text is for the reader's eyes; its appearance is what counts
  }
  close(fd);
  rename(temporary, name);  // appears whole
}

static void slow_down(int fd) {
  char path[4096];
  if (!matches(fd, path, sizeof path)) return;
  const char* ms = getenv("TARVEL_SLOW_FSYNC_MS");
  if (ms != NULL && *ms != '\0') pause_ms(strtol(ms, NULL, 10));
  const char* dir = getenv("TARVEL_HOLD_FSYNC_DIR");
  if (dir == NULL || *dir == '\0') return;
  char release[4096];
  snprintf(release, sizeof release, "%s/release", dir);
  if (access(release, F_OK) == 0) return;
  write_mark(dir, atomic_fetch_add(&held_count, 1) + 1, path);
  while (access(release, F_OK) != 0) pause_ms(2);
}

int fsync(int fd) {
  static sync_fn next;
  if (next == NULL) next = (sync_fn)dlsym(RTLD_NEXT, "fsync");
  slow_down(fd);
  return next(fd);
}

int fdatasync(int fd) {
  static sync_fn next;
  if (next == NULL) next = (sync_fn)dlsym(RTLD_NEXT, "fdatasync");
  slow_down(fd);
  return next(fd);
}

int flock(int fd, int operation) {
  static int (*next)(int, int);
  const char* failure = getenv("TARVEL_FLOCK_ERRNO");
  if (failure != NULL && *failure != '\0') {
    errno = (int)strtol(failure, NULL, 10);
    return -1;
  }
  if (next == NULL) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return next(fd, operation);
}
