/* A Wayland compositor's seat and nothing more, for a compositor that hands its clients a
 * keymap file shorter than the size it announces. It serves wl_seat (version 1, a keyboard)
 * on the socket $WAYLAND_DISPLAY under $XDG_RUNTIME_DIR, and compiles keymaps by their layout
 * names with libxkbcommon, as compositors do.
 *
 *   wl_seat_standin      reads commands on standard input, one a line, and answers each with
 *                        "ok" (or "error ...") on standard output once it is sent:
 *     keymap LAYOUTS     the keymap of LAYOUTS ("de,fr") becomes the seat's: sent to every
 *                        keyboard as sway sends it, a sealed memfd holding the text and its NUL
 *     cut LAYOUTS        every keyboard is sent the keymap of LAYOUTS announced at its full
 *                        size, in a memfd holding only the whole pages of text within it (a
 *                        client mapping that size faults on the page past the end); the
 *                        seat's keymap stays the one before
 *   It ends when standard input does. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#define PAGE 4096

static struct wl_display* display;
static struct wl_list keyboards; /* the wl_keyboard resources */
static char* current;            /* the seat's keymap text, NULL until the first */
static char line[4096];
static size_t line_len;

/* The text of the keymap of `layouts`, or NULL. */
static char* compile(const char* layouts) {
  struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == NULL) return NULL;
  struct xkb_rule_names names = {.rules = "evdev", .model = "pc105", .layout = layouts};
  struct xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* text = km != NULL ? xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1) : NULL;
  xkb_keymap_unref(km);
  xkb_context_unref(ctx);
  return text;
}

/* A memfd holding the first `len` bytes of `data`; -1 on failure. */
static int memfd_of(const char* data, size_t len, int seal) {
  int fd = memfd_create("keymap", MFD_CLOEXEC | (seal ? MFD_ALLOW_SEALING : 0));
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += (size_t)n;
  }
  if (seal && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Sends one keyboard the keymap `text`: whole, or cut to the whole pages within it. */
static int send_keymap(struct wl_resource* kb, const char* text, int cut) {
  size_t size = strlen(text) + 1;
  size_t held = cut ? (size - 1) / PAGE * PAGE : size;
  if (held == 0) return -1;
  int fd = memfd_of(text, held, !cut);
  if (fd < 0) return -1;
  wl_keyboard_send_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
  close(fd); /* libwayland has sent a duplicate */
  return 0;
}

static void keyboard_release(struct wl_client* client, struct wl_resource* kb) {
  (void)client;
  wl_resource_destroy(kb);
}
static const struct wl_keyboard_interface keyboard_impl = {keyboard_release};

static void keyboard_gone(struct wl_resource* kb) { wl_list_remove(wl_resource_get_link(kb)); }

static void seat_get_pointer(struct wl_client* c, struct wl_resource* seat, uint32_t id) {
  (void)c;
  (void)id;
  wl_resource_post_error(seat, WL_SEAT_ERROR_MISSING_CAPABILITY, "no pointer");
}
static void seat_get_touch(struct wl_client* c, struct wl_resource* seat, uint32_t id) {
  (void)c;
  (void)id;
  wl_resource_post_error(seat, WL_SEAT_ERROR_MISSING_CAPABILITY, "no touch");
}
static void seat_get_keyboard(struct wl_client* client, struct wl_resource* seat, uint32_t id) {
  struct wl_resource* kb =
      wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
  if (kb == NULL) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(kb, &keyboard_impl, NULL, keyboard_gone);
  wl_list_insert(&keyboards, wl_resource_get_link(kb));
  if (current != NULL) send_keymap(kb, current, 0);
}
static void seat_release(struct wl_client* client, struct wl_resource* seat) {
  (void)client;
  wl_resource_destroy(seat);
}
static const struct wl_seat_interface seat_impl = {seat_get_pointer, seat_get_keyboard,
                                                   seat_get_touch, seat_release};

static void bind_seat(struct wl_client* client, void* data, uint32_t version, uint32_t id) {
  (void)data;
  struct wl_resource* seat = wl_resource_create(client, &wl_seat_interface, version, id);
  if (seat == NULL) {
    wl_client_post_no_memory(client);
    return;
  }
  wl_resource_set_implementation(seat, &seat_impl, NULL, NULL);
  wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_KEYBOARD);
}

static void answer(const char* what) {
  printf("%s\n", what);
  fflush(stdout);
}

static void command(char* cmd) {
  char* arg = strchr(cmd, ' ');
  if (arg == NULL) {
    answer("error: no argument");
    return;
  }
  *arg++ = '\0';
  int cut = strcmp(cmd, "cut") == 0;
  if (!cut && strcmp(cmd, "keymap") != 0) {
    answer("error: unknown command");
    return;
  }
  char* text = compile(arg);
  if (text == NULL) {
    answer("error: the keymap does not compile");
    return;
  }
  struct wl_resource* kb;
  int failed = 0;
  wl_resource_for_each(kb, &keyboards) failed |= send_keymap(kb, text, cut);
  if (cut) {
    free(text);
  } else {
    free(current);
    current = text;
  }
  wl_display_flush_clients(display);
  answer(failed ? "error: not sent" : "ok");
}

static int on_stdin(int fd, uint32_t mask, void* data) {
  (void)mask;
  (void)data;
  ssize_t n = read(fd, line + line_len, sizeof line - 1 - line_len);
  if (n <= 0) {
    wl_display_terminate(display);
    return 0;
  }
  line_len += (size_t)n;
  char* nl;
  while ((nl = memchr(line, '\n', line_len)) != NULL) {
    *nl = '\0';
    command(line);
    line_len -= (size_t)(nl + 1 - line);
    memmove(line, nl + 1, line_len);
  }
  if (line_len == sizeof line - 1) line_len = 0; /* no command is this long */
  return 0;
}

int main(void) {
  const char* name = getenv("WAYLAND_DISPLAY");
  if (name == NULL || getenv("XDG_RUNTIME_DIR") == NULL) {
    fprintf(stderr, "WAYLAND_DISPLAY and XDG_RUNTIME_DIR are needed\n");
    return 2;
  }
  wl_list_init(&keyboards);
  display = wl_display_create();
  if (display == NULL || wl_display_add_socket(display, name) != 0 ||
      wl_global_create(display, &wl_seat_interface, 1, NULL, bind_seat) == NULL) {
    fprintf(stderr, "cannot serve %s\n", name);
    return 1;
  }
  wl_event_loop_add_fd(wl_display_get_event_loop(display), 0, WL_EVENT_READABLE, on_stdin, NULL);
  answer("ready");
  wl_display_run(display);
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  free(current);
  return 0;
}
