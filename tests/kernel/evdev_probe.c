/* Reads what the kernel reports about an input device and its events, as plain text lines,
 * for a test that cannot run anything else inside a minimal guest: statically linked, no
 * libraries, no interpreter.
 *
 *   evdev_probe find NAME SECONDS  path of the /dev/input/event* node named NAME (waits)
 *   evdev_probe info PATH          name, ids and the EV/KEY/REL/ABS/MSC/LED/REP/SW/FF bits
 *   evdev_probe read PATH          "ready", then one "type code value" line per event;
 *                                  SIGUSR1: the rest of the queue, "end", exit
 *   evdev_probe read PATH MS       the same as a busy reader: drains what is queued, then is
 *                                  away MS milliseconds, again and again (as a compositor
 *                                  that reads once per frame); the lines come at the end
 *   evdev_probe keys PATH          the keys and buttons the kernel holds pressed (EVIOCGKEY)
 *
 * Exit status: 0 done, 1 not found / failed, 2 bad command line. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define BITS_PER_WORD (8 * sizeof(unsigned long))
#define WORDS_FOR(n) (((n) + BITS_PER_WORD) / BITS_PER_WORD)

static int bit_set(const unsigned long* bits, unsigned n) {
  return (bits[n / BITS_PER_WORD] >> (n % BITS_PER_WORD)) & 1UL;
}

static int open_node(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fprintf(stderr, "open %s: %s\n", path, strerror(errno));
  return fd;
}

/* One line "LABEL n n n ..." of the set bits of one EVIOCGBIT table. */
static int print_bits(int fd, const char* label, unsigned type, unsigned max) {
  unsigned long bits[WORDS_FOR(KEY_MAX)];
  memset(bits, 0, sizeof bits);
  if (ioctl(fd, EVIOCGBIT(type, sizeof bits), bits) < 0) {
    fprintf(stderr, "EVIOCGBIT %u: %s\n", type, strerror(errno));
    return -1;
  }
  printf("%s", label);
  for (unsigned i = 0; i <= max; i++)
    if (bit_set(bits, i)) printf(" %u", i);
  printf("\n");
  return 0;
}

static int cmd_info(const char* path) {
  int fd = open_node(path);
  if (fd < 0) return 1;
  char name[256] = {0};
  struct input_id id;
  if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0 || ioctl(fd, EVIOCGID, &id) < 0) {
    fprintf(stderr, "EVIOCGNAME/EVIOCGID: %s\n", strerror(errno));
    return 1;
  }
  printf("name %s\n", name);
  printf("id %u %u %u %u\n", id.bustype, id.vendor, id.product, id.version);
  /* Type 0 of EVIOCGBIT is the table of event types itself. */
  if (print_bits(fd, "ev", 0, EV_MAX) || print_bits(fd, "key", EV_KEY, KEY_MAX) ||
      print_bits(fd, "rel", EV_REL, REL_MAX) || print_bits(fd, "abs", EV_ABS, ABS_MAX) ||
      print_bits(fd, "msc", EV_MSC, MSC_MAX) || print_bits(fd, "led", EV_LED, LED_MAX) ||
      print_bits(fd, "snd", EV_SND, SND_MAX) || print_bits(fd, "sw", EV_SW, SW_MAX) ||
      print_bits(fd, "ff", EV_FF, FF_MAX))
    return 1;
  close(fd);
  return 0;
}

static int cmd_keys(const char* path) {
  int fd = open_node(path);
  if (fd < 0) return 1;
  unsigned long bits[WORDS_FOR(KEY_MAX)];
  memset(bits, 0, sizeof bits);
  if (ioctl(fd, EVIOCGKEY(sizeof bits), bits) < 0) {
    fprintf(stderr, "EVIOCGKEY: %s\n", strerror(errno));
    return 1;
  }
  printf("keys");
  for (unsigned i = 0; i <= KEY_MAX; i++)
    if (bit_set(bits, i)) printf(" %u", i);
  printf("\n");
  close(fd);
  return 0;
}

static volatile sig_atomic_t stop_requested;

static void request_stop(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* Prints every event until SIGUSR1; then drains what the kernel still queues for this reader
 * and prints "end". Whatever a writer wrote before the signal is therefore all printed.
 * With away_ms > 0 the reader is busy: whenever the queue is empty it is away that long. */
static int cmd_read(const char* path, long away_ms) {
  /* The kernel keeps a small queue per reader and replaces what overflows it with a
   * SYN_DROPPED; running ahead of the writer keeps the queue from filling on one CPU. A busy
   * reader is an ordinary process, as a desktop's is. */
  struct sched_param sp = {.sched_priority = 10};
  if (away_ms == 0 && sched_setscheduler(0, SCHED_FIFO, &sp) < 0)
    fprintf(stderr, "warning: no real-time priority: %s\n", strerror(errno));
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = request_stop;
  sigaction(SIGUSR1, &sa, NULL);
  int fd = open_node(path);
  if (fd < 0) return 1;
  if (away_ms > 0) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("ready\n");
    fflush(stdout);
    /* Printing while busy would make the reader slower than it says: keep the lines. */
    static char keep[4 << 20];
    setvbuf(stdout, keep, _IOFBF, sizeof keep);
  } else {
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
  }
  struct input_event ev[64];
  for (;;) {
    const int draining = stop_requested;
    if (draining) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    if (!draining && away_ms == 0 && poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = read(fd, ev, sizeof ev);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && draining) {
      printf("end\n");
      fflush(stdout);
      return 0;
    }
    if (n < 0 && errno == EAGAIN) {
      const struct timespec away = {away_ms / 1000, (away_ms % 1000) * 1000000L};
      nanosleep(&away, NULL);
      continue;
    }
    if (n <= 0) {
      fprintf(stderr, "read %s: %s\n", path, n < 0 ? strerror(errno) : "end of file");
      return 1;
    }
    for (size_t i = 0; i < (size_t)n / sizeof ev[0]; i++)
      printf("%u %u %d\n", ev[i].type, ev[i].code, ev[i].value);
  }
}

static int cmd_find(const char* want, const char* seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double limit = atof(seconds);
  for (;;) {
    DIR* d = opendir("/dev/input");
    struct dirent* e;
    while (d && (e = readdir(d)) != NULL) {
      if (strncmp(e->d_name, "event", 5) != 0) continue;
      char path[300];
      snprintf(path, sizeof path, "/dev/input/%s", e->d_name);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char name[256] = {0};
      int ok = ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0 && strcmp(name, want) == 0;
      close(fd);
      if (ok) {
        printf("%s\n", path);
        closedir(d);
        return 0;
      }
    }
    if (d) closedir(d);
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 >= limit) {
      fprintf(stderr, "no input device named \"%s\"\n", want);
      return 1;
    }
    usleep(50 * 1000);
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "find") == 0) return cmd_find(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "info") == 0) return cmd_info(argv[2]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return cmd_read(argv[2], 0);
  if (argc == 4 && strcmp(argv[1], "read") == 0 && atol(argv[3]) > 0)
    return cmd_read(argv[2], atol(argv[3]));
  if (argc == 3 && strcmp(argv[1], "keys") == 0) return cmd_keys(argv[2]);
  fprintf(stderr, "usage: evdev_probe find NAME SECONDS | info PATH | read PATH [MS] | keys PATH\n");
  return 2;
}
