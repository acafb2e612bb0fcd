// Prints a window's own pixels, alpha included, as a PAM image (TUPLTYPE RGB_ALPHA) on standard
// output: what the window holds in its backing pixmap, not what the screen shows, so a compositor
// and the desktop behind play no part. A 32-bit (ARGB) window's pixels are premultiplied; they are
// written as the server holds them. Other depths come out with alpha 255.
//   window_pixels XID [X Y WIDTH HEIGHT]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int ignore_errors(Display*, XErrorEvent* e) {
  std::fprintf(stderr, "window_pixels: X error %d\n", e->error_code);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: window_pixels XID [X Y WIDTH HEIGHT]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_pixels: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const Window win = std::strtoul(argv[1], nullptr, 0);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, win, &attrs)) return 1;
  int x = 0, y = 0, w = attrs.width, h = attrs.height;
  if (argc == 6) {
    x = std::atoi(argv[2]);
    y = std::atoi(argv[3]);
    w = std::atoi(argv[4]);
    h = std::atoi(argv[5]);
  }
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > attrs.width || y + h > attrs.height) {
    std::fprintf(stderr, "window_pixels: the area lies outside the %dx%d window\n", attrs.width,
                 attrs.height);
    return 2;
  }
  XImage* img = XGetImage(dpy, win, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!img) {
    std::fprintf(stderr, "window_pixels: no image (is the window mapped?)\n");
    return 1;
  }
  const bool has_alpha = attrs.depth == 32;
  std::vector<unsigned char> out(size_t(w) * size_t(h) * 4);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      unsigned char* o = &out[(size_t(j) * size_t(w) + size_t(i)) * 4];
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
      o[3] = has_alpha ? (p >> 24) & 0xff : 0xff;
    }
  }
  XDestroyImage(img);
  XCloseDisplay(dpy);
  std::printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", w, h);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
