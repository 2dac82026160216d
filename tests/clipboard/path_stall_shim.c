/* A stand-in for a hung network mount, linked into a test program: looking at a path under the
 * stalled prefix (stat, lstat, fstatat, opendir) waits until the test lets go, as a call into a
 * dead NFS server does. It also counts the entries read from folders, so that a test can tell
 * how far a folder was read. Every other call goes straight to the C library.
 *
 * The program's own definitions of these functions take the place of the C library's for every
 * caller in the program; the real ones are found behind them with dlsym(RTLD_NEXT). */

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>

#include "path_stall_shim.h"

static pthread_mutex_t gMu = PTHREAD_MUTEX_INITIALIZER; /* guards gPrefix, gStalled */
static pthread_cond_t gReleased = PTHREAD_COND_INITIALIZER;
static char gPrefix[4096];
static int gStalled;
static atomic_long gEntriesRead;

void ov_stall_paths_under(const char* prefix) {
  pthread_mutex_lock(&gMu);
  strncpy(gPrefix, prefix, sizeof gPrefix - 1);
  pthread_mutex_unlock(&gMu);
}

void ov_release_stalled_paths(void) {
  pthread_mutex_lock(&gMu);
  gPrefix[0] = '\0';
  pthread_cond_broadcast(&gReleased);
  pthread_mutex_unlock(&gMu);
}

int ov_stalled_calls(void) {
  pthread_mutex_lock(&gMu);
  const int n = gStalled;
  pthread_mutex_unlock(&gMu);
  return n;
}

long ov_folder_entries_read(void) {
  return atomic_load(&gEntriesRead);
}

static int underPrefix(const char* path) {
  return gPrefix[0] != '\0' && path && strncmp(path, gPrefix, strlen(gPrefix)) == 0;
}

/* Waits while `path` is under the stalled prefix. */
static void stallOn(const char* path) {
  pthread_mutex_lock(&gMu);
  if (underPrefix(path)) {
    gStalled++;
    while (underPrefix(path))
      pthread_cond_wait(&gReleased, &gMu);
    gStalled--;
  }
  pthread_mutex_unlock(&gMu);
}

/* The C library's own function behind ours, found once (threads may race to find it). */
static void* behind(void** slot, const char* name) {
  void* fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

/* `real`: the C library's `name`, of the function type `name##_fn`. */
#define REAL(name)          \
  static void* slot = NULL; \
  name##_fn real = (name##_fn)behind(&slot, #name)

typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*stat64_fn)(const char*, struct stat64*);
typedef int (*lstat_fn)(const char*, struct stat*);
typedef int (*lstat64_fn)(const char*, struct stat64*);
typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
typedef int (*fstatat64_fn)(int, const char*, struct stat64*, int);
typedef DIR* (*opendir_fn)(const char*);
typedef struct dirent* (*readdir_fn)(DIR*);
typedef struct dirent64* (*readdir64_fn)(DIR*);

int stat(const char* restrict path, struct stat* restrict st) {
  REAL(stat);
  stallOn(path);
  return real(path, st);
}

int stat64(const char* restrict path, struct stat64* restrict st) {
  REAL(stat64);
  stallOn(path);
  return real(path, st);
}

int lstat(const char* restrict path, struct stat* restrict st) {
  REAL(lstat);
  stallOn(path);
  return real(path, st);
}

int lstat64(const char* restrict path, struct stat64* restrict st) {
  REAL(lstat64);
  stallOn(path);
  return real(path, st);
}

int fstatat(int dir, const char* restrict path, struct stat* restrict st, int flags) {
  REAL(fstatat);
  stallOn(path);
  return real(dir, path, st, flags);
}

int fstatat64(int dir, const char* restrict path, struct stat64* restrict st, int flags) {
  REAL(fstatat64);
  stallOn(path);
  return real(dir, path, st, flags);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  stallOn(path);
  return real(path);
}

struct dirent* readdir(DIR* d) {
  REAL(readdir);
  struct dirent* e = real(d);
  if (e) atomic_fetch_add(&gEntriesRead, 1);
  return e;
}

struct dirent64* readdir64(DIR* d) {
  REAL(readdir64);
  struct dirent64* e = real(d);
  if (e) atomic_fetch_add(&gEntriesRead, 1);
  return e;
}
