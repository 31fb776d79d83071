/* A focused window of the tests' own under a Wayland compositor: an xdg toplevel that writes
 * every character its keyboard gives, decoded with libxkbcommon in the keymap and state the
 * compositor hands it (the keymap of whichever keyboard typed last), as UTF-8 to OUT.
 *
 *   wl_text_sink OUT    connects to $WAYLAND_DISPLAY; writes "\x01" to OUT once it has the
 *                       keyboard's focus, then each character as it arrives; runs until killed.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "wl_test_seat.h"
#include "xdg-shell-client-protocol.h"

/* Writes to a file the text typed into a focused Wayland window. One roundtrip binds the globals,
   a bufferless commit asks for a configure, and the answer to that draws the buffer that maps the
   window. Keyboard events then arrive in the dispatch loop: a keymap builds the xkb state,
   modifier events update it, and presses are looked up in it. The callbacks share one sink on
   main's stack, plus a pending size at file level. */
struct sink {
  struct wl_compositor* compositor;
  struct wl_shm* shm;
  struct test_seat seat;
  struct xdg_wm_base* wm;
  struct wl_surface* surface;
  struct xdg_surface* xdg;
  struct xdg_toplevel* toplevel;
  struct xkb_context* ctx;
  struct xkb_keymap* keymap;
  struct xkb_state* state;
  FILE* out;
};

/* Flushes at once, so a reader sees each character while the program runs and a kill loses nothing
   held in the stdio buffer. */
static void put(struct sink* s, const char* bytes, size_t n) {
  fwrite(bytes, 1, n, s->out);
  fflush(s->out);
}

static void on_keymap(void* data, struct wl_keyboard* kb, uint32_t format, int32_t fd,
                      uint32_t size) {
  struct sink* s = data;
  (void)kb;
  /* Any other format takes the failure path: the descriptor, which the event hands over, is still
     closed, and the previous keymap stays in use. */
  char* map = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1
                  ? mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0)
                  : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return;
  /* The size may count a terminating NUL; strnlen stops before it and stays inside the mapping if
     there is none. */
  struct xkb_keymap* km = xkb_keymap_new_from_buffer(s->ctx, map, strnlen(map, size),
                                                     XKB_KEYMAP_FORMAT_TEXT_V1, 0);
  munmap(map, size);
  if (km == NULL) {
    fprintf(stderr, "a keymap that does not compile\n");
    exit(3);
  }
  /* The old pair goes only once the new text has compiled. On the first keymap both are NULL,
     which the unref functions accept. */
  xkb_state_unref(s->state);
  xkb_keymap_unref(s->keymap);
  s->keymap = km;
  s->state = xkb_state_new(km);
}
static void on_enter(void* data, struct wl_keyboard* k, uint32_t serial, struct wl_surface* w,
                     struct wl_array* a) {
  (void)k, (void)serial, (void)w, (void)a;
  put(data, "\x01", 1);
}
static void on_key(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t t, uint32_t key,
                   uint32_t state) {
  struct sink* s = data;
  (void)k, (void)serial, (void)t;
  /* Releases type nothing, and before a keymap there is no state to look a key up in. */
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || s->state == NULL) return;
  char buf[64];
  /* XKB keycodes are the evdev codes plus 8, so key 30 is looked up as 38. The result is 0 for
     keys without text, such as Shift. */
  const int n = xkb_state_key_get_utf8(s->state, key + 8, buf, sizeof buf);
  if (n > 0) put(s, buf, (size_t)n);
}
static void on_modifiers(void* data, struct wl_keyboard* k, uint32_t serial, uint32_t dep,
                         uint32_t lat, uint32_t lock, uint32_t group) {
  struct sink* s = data;
  (void)k, (void)serial;
  /* The compositor sends one effective group; it goes in as the locked layout, with the depressed
     and latched layouts at 0. */
  if (s->state != NULL) xkb_state_update_mask(s->state, dep, lat, lock, 0, 0, group);
}
/* Entries go by the protocol's event order. The seat is bound at version 5, which sends repeat
   info, so that slot must be filled: libwayland aborts on a null handler. */
static const struct wl_keyboard_listener keyboard_listener = {
    on_keymap, on_enter, test_on_leave, on_key, on_modifiers, test_on_repeat};

static void on_ping(void* d, struct xdg_wm_base* wm, uint32_t serial) {
  (void)d;
  xdg_wm_base_pong(wm, serial);
}
static const struct xdg_wm_base_listener wm_listener = {on_ping};

/* A white buffer of the size asked (a window needs one to be mapped and focused). */
static void draw(struct sink* s, int w, int h) {
  /* A configured size of 0 leaves the choice to the client. The defaults give a stride of 800 and
     80000 bytes. */
  if (w <= 0) w = 200;
  if (h <= 0) h = 100;
  const int stride = w * 4, size = stride * h;
  const int fd = memfd_create("sink", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) exit(4);
  void* px = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (px == MAP_FAILED) exit(4);
  memset(px, 0xff, size);
  munmap(px, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(s->shm, fd, size);
  struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride,
                                                       WL_SHM_FORMAT_XRGB8888);
  /* The buffer keeps the pool's memory alive, so the pool object and descriptor can go now. */
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(s->surface, buffer, 0, 0);
  wl_surface_damage(s->surface, 0, 0, w, h);
  wl_surface_commit(s->surface);
}

/* Held from the toplevel's configure until the xdg_surface configure that closes the sequence. */
static int pending_w, pending_h;
static void on_toplevel_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h,
                                  struct wl_array* states) {
  (void)d, (void)t, (void)states;
  pending_w = w;
  pending_h = h;
}
static void on_toplevel_close(void* d, struct xdg_toplevel* t) { (void)d, (void)t; }
static const struct xdg_toplevel_listener toplevel_listener = {
    .configure = on_toplevel_configure, .close = on_toplevel_close};
static void on_xdg_configure(void* data, struct xdg_surface* x, uint32_t serial) {
  /* The ack must precede the commit made in draw, which then counts as the answer to this
     configure. */
  xdg_surface_ack_configure(x, serial);
  draw(data, pending_w, pending_h);
}
static const struct xdg_surface_listener xdg_listener = {on_xdg_configure};

static void on_global(void* data, struct wl_registry* r, uint32_t name, const char* iface,
                      uint32_t version) {
  struct sink* s = data;
  (void)version;
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    s->compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    s->shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    s->wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(s->wm, &wm_listener, s);
  } else {
    test_seat_bind(&s->seat, r, name, iface, 5);
  }
}
static const struct wl_registry_listener registry_listener = {on_global, test_on_global_remove};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  struct sink s;
  /* NULL marks what is not there yet: test_seat_bind, on_key and the check after the roundtrip
     rely on it. */
  memset(&s, 0, sizeof s);
  s.seat.listener = &keyboard_listener;
  s.seat.data = &s;
  s.out = fopen(argv[1], "wb");
  s.ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct wl_display* display = wl_display_connect(NULL);
  if (s.out == NULL || s.ctx == NULL || display == NULL) return 1;
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &s);
  wl_display_roundtrip(display);
  if (s.compositor == NULL || s.shm == NULL || s.wm == NULL || s.seat.seat == NULL) return 1;
  s.surface = wl_compositor_create_surface(s.compositor);
  s.xdg = xdg_wm_base_get_xdg_surface(s.wm, s.surface);
  xdg_surface_add_listener(s.xdg, &xdg_listener, &s);
  s.toplevel = xdg_surface_get_toplevel(s.xdg);
  xdg_toplevel_add_listener(s.toplevel, &toplevel_listener, &s);
  xdg_toplevel_set_title(s.toplevel, "text sink");
  /* xdg-shell wants this first commit without a buffer. */
  wl_surface_commit(s.surface);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
