/* Writes the keymap a Wayland compositor sends to a keyboard of its first seat: the test's own
 * view of the keymap the compositor holds, taken through libwayland-client and nothing of the
 * host's.
 *
 *   wl_keymap_dump OUT    connects to $WAYLAND_DISPLAY, writes the text of the first keymap
 *                         event to OUT; status 1 when the compositor sends none. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include "wl_test_seat.h"

struct dump {
  struct test_seat seat;
  const char* out;
  int written;
  int failed;
};

static void on_keymap(void* data, struct wl_keyboard* kb, uint32_t format, int32_t fd,
                      uint32_t size) {
  struct dump* d = data;
  (void)kb;
  if (d->written || format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    close(fd);
    return;
  }
  char* map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    d->failed = 1;
    return;
  }
  FILE* f = fopen(d->out, "w");
  if (f == NULL || fwrite(map, 1, strnlen(map, size), f) != strnlen(map, size) || fclose(f) != 0) {
    d->failed = 1;
  } else {
    d->written = 1;
  }
  munmap(map, size);
}
static void on_enter(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* w,
                     struct wl_array* a) {
  (void)d, (void)k, (void)s, (void)w, (void)a;
}
static void on_key(void* d, struct wl_keyboard* k, uint32_t s, uint32_t t, uint32_t key,
                   uint32_t st) {
  (void)d, (void)k, (void)s, (void)t, (void)key, (void)st;
}
static void on_modifiers(void* d, struct wl_keyboard* k, uint32_t s, uint32_t a, uint32_t b,
                         uint32_t c, uint32_t g) {
  (void)d, (void)k, (void)s, (void)a, (void)b, (void)c, (void)g;
}
static const struct wl_keyboard_listener keyboard_listener = {
    on_keymap, on_enter, test_on_leave, on_key, on_modifiers, test_on_repeat};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* iface, uint32_t version) {
  struct dump* d = data;
  (void)version;
  test_seat_bind(&d->seat, registry, name, iface, 1);
}
static const struct wl_registry_listener registry_listener = {on_global, test_on_global_remove};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  struct dump d = {{NULL, NULL, &keyboard_listener, NULL}, argv[1], 0, 0};
  d.seat.data = &d;
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &d);
  /* The registry, then the seat's capabilities, then the keyboard's keymap. */
  for (int i = 0; i < 3 && !d.written && !d.failed; ++i) {
    if (wl_display_roundtrip(display) < 0) break;
  }
  if (d.seat.keyboard != NULL) wl_keyboard_destroy(d.seat.keyboard);
  if (d.seat.seat != NULL) wl_seat_destroy(d.seat.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!d.written) {
    fprintf(stderr, "the compositor sent no keymap\n");
    return 1;
  }
  return 0;
}
