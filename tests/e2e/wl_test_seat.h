/* The first seat of a test client and its keyboard, bound once the seat offers one and heard
 * with the client's own keyboard listener, and the events a test client passes over. */
#ifndef QUORVEL_WL_TEST_SEAT_H
#define QUORVEL_WL_TEST_SEAT_H

#include <stdint.h>
#include <string.h>

#include <wayland-client.h>

struct test_seat {
  struct wl_seat* seat;
  struct wl_keyboard* keyboard;
  const struct wl_keyboard_listener* listener;
  void* data; /* handed to the keyboard listener */
};

static void test_seat_capabilities(void* data, struct wl_seat* seat, uint32_t caps) {
  struct test_seat* t = data;
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && t->keyboard == NULL) {
    t->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(t->keyboard, t->listener, t->data);
  }
}
static void test_seat_name(void* d, struct wl_seat* s, const char* name) {
  (void)d, (void)s, (void)name;
}
static const struct wl_seat_listener test_seat_listener = {test_seat_capabilities,
                                                           test_seat_name};

/* Takes the global `name` as the client's seat when it is the first seat announced. */
static void test_seat_bind(struct test_seat* t, struct wl_registry* r, uint32_t name,
                           const char* iface, uint32_t version) {
  if (t->seat != NULL || strcmp(iface, wl_seat_interface.name) != 0) return;
  t->seat = wl_registry_bind(r, name, &wl_seat_interface, version);
  wl_seat_add_listener(t->seat, &test_seat_listener, t);
}

static void test_on_leave(void* d, struct wl_keyboard* k, uint32_t s, struct wl_surface* w) {
  (void)d, (void)k, (void)s, (void)w;
}
static void test_on_repeat(void* d, struct wl_keyboard* k, int32_t r, int32_t delay) {
  (void)d, (void)k, (void)r, (void)delay;
}
static void test_on_global_remove(void* d, struct wl_registry* r, uint32_t name) {
  (void)d, (void)r, (void)name;
}

#endif
