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

struct dump {
  struct wl_seat* seat;
  struct wl_keyboard* keyboard;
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
static void on_leave(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* w) {
  (void)d, (void)k, (void)s, (void)w;
}
static void on_key(void* d, struct wl_keyboard* k, uint32_t s, uint32_t t, uint32_t key,
                   uint32_t st) {
  (void)d, (void)k, (void)s, (void)t, (void)key, (void)st;
}
static void on_modifiers(void* d, struct wl_keyboard* k, uint32_t s, uint32_t a, uint32_t b,
                         uint32_t c, uint32_t g) {
  (void)d, (void)k, (void)s, (void)a, (void)b, (void)c, (void)g;
}
static void on_repeat(void* d, struct wl_keyboard* k, int32_t r, int32_t delay) {
  (void)d, (void)k, (void)r, (void)delay;
}
static const struct wl_keyboard_listener keyboard_listener = {
    on_keymap, on_enter, on_leave, on_key, on_modifiers, on_repeat};

static void on_capabilities(void* data, struct wl_seat* seat, uint32_t caps) {
  struct dump* d = data;
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && d->keyboard == NULL) {
    d->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(d->keyboard, &keyboard_listener, d);
  }
}
static void on_seat_name(void* d, struct wl_seat* s, const char* name) {
  (void)d, (void)s, (void)name;
}
static const struct wl_seat_listener seat_listener = {on_capabilities, on_seat_name};

static void on_global(void* data, struct wl_registry* registry, uint32_t name,
                      const char* iface, uint32_t version) {
  struct dump* d = data;
  (void)version;
  if (d->seat == NULL && strcmp(iface, wl_seat_interface.name) == 0) {
    d->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    wl_seat_add_listener(d->seat, &seat_listener, d);
  }
}
static void on_global_remove(void* d, struct wl_registry* r, uint32_t name) {
  (void)d, (void)r, (void)name;
}
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  struct dump d = {NULL, NULL, argv[1], 0, 0};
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
  if (d.keyboard != NULL) wl_keyboard_destroy(d.keyboard);
  if (d.seat != NULL) wl_seat_destroy(d.seat);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!d.written) {
    fprintf(stderr, "the compositor sent no keymap\n");
    return 1;
  }
  return 0;
}
