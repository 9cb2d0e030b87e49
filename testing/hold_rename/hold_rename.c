// libtarvel-hold-rename: preloaded into a program under test (LD_PRELOAD) to stop it in the middle of a
// run of renames, so a test can kill it there. The first rename(2) or renameat(2) (its paths made whole
// from the folders' descriptors) whose source path holds the text of TARVEL_HOLD_RENAME_FROM, and whose
// target path does not hold that of TARVEL_HOLD_RENAME_NOT_TO (when set), is carried out; then its thread
// writes "<from>\n<to>\n" into the file named by TARVEL_HOLD_RENAME_MARK and waits for ever. Every other
// rename, and every one after the first match, passes through unchanged. Built without sanitizers so any
// process may load it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*rename_fn)(const char*, const char*);

static atomic_int held;

static void write_all(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

typedef int (*renameat_fn)(int, const char*, int, const char*);

// What a rename did, matched and marked by the full paths; holds the calling thread when it matches.
static int after_rename(int result, const char* from, const char* to, int (*move)(const char*, const char*)) {
  const char* pattern = getenv("TARVEL_HOLD_RENAME_FROM");
  const char* not_to = getenv("TARVEL_HOLD_RENAME_NOT_TO");
  const char* mark = getenv("TARVEL_HOLD_RENAME_MARK");
  if (result != 0 || pattern == NULL || *pattern == '\0' || mark == NULL || strstr(from, pattern) == NULL)
    return result;
  if (not_to != NULL && *not_to != '\0' && strstr(to, not_to) != NULL) return result;
  int expected = 0;
  if (!atomic_compare_exchange_strong(&held, &expected, 1)) return result;
  // Written under another name first, so the mark appears whole.
  char temporary[4096];
  if (snprintf(temporary, sizeof temporary, "%s.tmp", mark) < (int)sizeof temporary) {
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, from);
      write_all(fd, "\n");
      write_all(fd, to);
      write_all(fd, "\n");
      close(fd);
      move(temporary, mark);
    }
  }
  for (;;) pause();
}

static rename_fn next_rename(void) {
  static rename_fn next;
  if (next == NULL) next = (rename_fn)dlsym(RTLD_NEXT, "rename");
  return next;
}

int rename(const char* from, const char* to) {
  return after_rename(next_rename()(from, to), from, to, next_rename());
}

// The full path of `name` below the folder open as `dir` (as the process sees it now).
static void full_path(int dir, const char* name, char* out, size_t size) {
  if (name[0] == '/' || dir == AT_FDCWD) {
    snprintf(out, size, "%s", name);
    return;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) {
    snprintf(out, size, "%s", name);
    return;
  }
  out[n] = '\0';
  snprintf(out + n, size - (size_t)n, "/%s", name);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static renameat_fn next;
  if (next == NULL) next = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
  const int result = next(from_dir, from, to_dir, to);
  char from_path[4096];
  char to_path[4096];
  full_path(from_dir, from, from_path, sizeof from_path);
  full_path(to_dir, to, to_path, sizeof to_path);
  return after_rename(result, from_path, to_path, next_rename());
}
