// When the pixels of one X window change, for `make bench`'s "phone frame -> HUD painted": an
// XDamage client that watches the window's own contents (its backing pixmap when a compositing
// manager redirects it, so what the window drew, not what the compositor put on the screen).
//
//   bench_damage WINDOW [X Y WIDTH HEIGHT]
//
// WINDOW is the X window id (decimal or 0x hex). With a rectangle (window coordinates), the
// pixels of that rectangle are read after each damage that touches it, and their checksum
// printed, so a caller can tell the damage that changed them from any other.
//
// Prints "ready <checksum or ->" once the damage object exists, then one line per damage report:
//   <arrival ns> <server ms> <x> <y> <width> <height> <checksum or ->
// where the arrival is CLOCK_MONOTONIC when the client took the report off the connection (never
// earlier than the change on the X server: an upper bound of when the pixels changed), the server
// time is the report's own timestamp (whole milliseconds), x y width height the bounding box of
// the damage taken with it, and the checksum that of the rectangle read after it: "-" when the
// damage did not touch the rectangle (or none was given), "?" when it could not be read (window
// unmapped). Runs until SIGTERM or SIGINT, or until the window is destroyed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stopping = 0;
static int x_failed = 0;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

// A failed request (an unmapped window's image, a window gone) is noted, never fatal here.
static int on_x_error(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  (void)e;
  x_failed = 1;
  return 0;
}

static int64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct rect {
  int x, y, w, h;
};

// FNV-1a over the rectangle's pixel bytes (each row's pixels only, not its padding); 0 when
// the image cannot be read.
static uint64_t checksum(Display* dpy, Window win, const struct rect* r) {
  x_failed = 0;
  XImage* img = XGetImage(dpy, win, r->x, r->y, (unsigned)r->w, (unsigned)r->h, AllPlanes, ZPixmap);
  if (!img || x_failed) {
    if (img) XDestroyImage(img);
    return 0;
  }
  uint64_t h = 1469598103934665603ull;
  size_t row = (size_t)r->w * (size_t)(img->bits_per_pixel / 8);
  for (int y = 0; y < r->h; ++y) {
    const unsigned char* p = (const unsigned char*)img->data + (size_t)y * img->bytes_per_line;
    for (size_t i = 0; i < row; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  XDestroyImage(img);
  return h ? h : 1;
}

static void print_sum(uint64_t sum) {
  if (sum)
    printf(" %016llx\n", (unsigned long long)sum);
  else
    printf(" ?\n");
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    fprintf(stderr, "usage: bench_damage WINDOW [X Y WIDTH HEIGHT]\n");
    return 2;
  }
  Window win = (Window)strtoul(argv[1], NULL, 0);
  struct rect watch = {0, 0, 0, 0};
  if (argc == 6) {
    watch.x = atoi(argv[2]);
    watch.y = atoi(argv[3]);
    watch.w = atoi(argv[4]);
    watch.h = atoi(argv[5]);
    if (watch.w <= 0 || watch.h <= 0) {
      fprintf(stderr, "bench_damage: the rectangle is empty\n");
      return 2;
    }
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "bench_damage: cannot open the display\n");
    return 1;
  }
  int damage_event, damage_error, fixes_event, fixes_error;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error) ||
      !XFixesQueryExtension(dpy, &fixes_event, &fixes_error)) {
    fprintf(stderr, "bench_damage: the X server has no DAMAGE or XFIXES extension\n");
    return 1;
  }
  int major = 1, minor = 1;
  XDamageQueryVersion(dpy, &major, &minor);
  major = 5;
  minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  XSetErrorHandler(on_x_error);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  setvbuf(stdout, NULL, _IOLBF, 0);

  // Destruction of the window ends the watch.
  x_failed = 0;
  XSelectInput(dpy, win, StructureNotifyMask);
  Damage damage = XDamageCreate(dpy, win, XDamageReportNonEmpty);
  XSync(dpy, False);
  if (x_failed) {
    fprintf(stderr, "bench_damage: no window 0x%lx\n", (unsigned long)win);
    return 1;
  }
  XserverRegion parts = XFixesCreateRegion(dpy, NULL, 0);
  printf("ready");
  if (watch.w)
    print_sum(checksum(dpy, win, &watch));
  else
    printf(" -\n");

  struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
  while (!stopping) {
    if (!XPending(dpy)) {
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    int64_t at = monotonic_ns();
    if (ev.type == DestroyNotify && ev.xdestroywindow.window == win) break;
    if (ev.type != damage_event + XDamageNotify) continue;
    const XDamageNotifyEvent* d = (const XDamageNotifyEvent*)&ev;
    // Takes all the damage so far: the next change reports afresh.
    XDamageSubtract(dpy, damage, None, parts);
    int n = 0;
    XRectangle box = {0, 0, 0, 0};
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &n, &box);
    int touched = 0;
    for (int i = 0; i < n && watch.w; ++i) {
      const XRectangle* r = &rects[i];
      touched |= r->x < watch.x + watch.w && watch.x < r->x + r->width &&
                 r->y < watch.y + watch.h && watch.y < r->y + r->height;
    }
    if (rects) XFree(rects);
    printf("%lld %lu %d %d %u %u", (long long)at, (unsigned long)d->timestamp, box.x, box.y,
           box.width, box.height);
    if (touched)
      print_sum(checksum(dpy, win, &watch));
    else
      printf(" -\n");
  }
  XFixesDestroyRegion(dpy, parts);
  XDamageDestroy(dpy, damage);
  XCloseDisplay(dpy);
  return 0;
}
