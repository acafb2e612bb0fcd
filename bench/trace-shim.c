// A preloaded tracer for the start-up benchmark (bench/profile.py): stamps the steps of a GTK +
// WebKit program's start on CLOCK_MONOTONIC without touching its code, so the app and the bare
// program are measured the same way.
//
//   VELMOR_TRACE_FILE=/path/trace.log LD_PRELOAD=.../libbench_trace_shim.so program
//
// Each line is "<monotonic ns> <pid> <event> [detail]", appended with one write() so that the
// processes of one tree (host, web process, network process) can share the file. The first line
// of each process is "exec" with its executable and the realtime clock at the same instant, so a
// page's performance.timeOrigin (epoch ms) can be put on the same axis.
//
// Wrapped calls resolve the real function with dlsym(RTLD_NEXT): nothing is linked against GTK or
// WebKit, so the library loads into any process of the tree. Every wrapper is only a timestamp
// around the real call; nothing is changed in what the program does.
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int trace_fd = -1;

static int64_t now_ns(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void trace(const char* event, const char* fmt, ...) {
  if (trace_fd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%lld %d %s ", (long long)now_ns(CLOCK_MONOTONIC),
                   (int)getpid(), event);
  if (n < 0 || n >= (int)sizeof line) return;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    va_end(ap);
    if (m > 0) n += m < (int)(sizeof line - n - 1) ? m : (int)(sizeof line - n - 2);
  }
  line[n++] = '\n';
  ssize_t w = write(trace_fd, line, (size_t)n);
  (void)w;
}

__attribute__((constructor)) static void trace_init(void) {
  const char* path = getenv("VELMOR_TRACE_FILE");
  if (!path || !*path) return;
  trace_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  char exe[256] = "";
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) exe[len] = 0;
  trace("exec", "%s realtime_ns=%lld", exe, (long long)now_ns(CLOCK_REALTIME));
}

#define REAL(ret, name, ...)          \
  static ret (*real_fn)(__VA_ARGS__); \
  if (!real_fn) *(void**)(&real_fn) = dlsym(RTLD_NEXT, name);

// ---- GTK and GApplication
typedef int gboolean;

static int filter_installed;

// Logs the first MapNotify of each X window: "the window is shown" as the bare program counts it.
static int map_filter(void* xevent, void* event, void* data) {
  (void)event, (void)data;
  XEvent* xe = (XEvent*)xevent;
  if (xe->type == MapNotify) trace("map", "0x%lx", (unsigned long)xe->xmap.window);
  return 0;  // GDK_FILTER_CONTINUE
}

static void install_map_filter(void) {
  if (filter_installed) return;
  void (*add_filter)(void*, void*, void*) = dlsym(RTLD_DEFAULT, "gdk_window_add_filter");
  if (!add_filter) return;
  filter_installed = 1;
  add_filter(NULL, (void*)map_filter, NULL);
}

gboolean gtk_init_check(int* argc, char*** argv) {
  REAL(gboolean, "gtk_init_check", int*, char***);
  trace("gtk_init.begin", NULL);
  gboolean r = real_fn(argc, argv);
  trace("gtk_init.end", NULL);
  install_map_filter();
  return r;
}

void gtk_init(int* argc, char*** argv) {
  REAL(void, "gtk_init", int*, char***);
  trace("gtk_init.begin", NULL);
  real_fn(argc, argv);
  trace("gtk_init.end", NULL);
  install_map_filter();
}

void* gtk_application_new(const char* id, int flags) {
  REAL(void*, "gtk_application_new", const char*, int);
  trace("gtk_application_new.begin", NULL);
  void* r = real_fn(id, flags);
  trace("gtk_application_new.end", NULL);
  return r;
}

gboolean g_application_register(void* app, void* cancellable, void** error) {
  REAL(gboolean, "g_application_register", void*, void*, void**);
  trace("g_application_register.begin", NULL);
  gboolean r = real_fn(app, cancellable, error);
  trace("g_application_register.end", NULL);
  return r;
}

int g_application_run(void* app, int argc, char** argv) {
  REAL(int, "g_application_run", void*, int, char**);
  trace("g_application_run", NULL);
  return real_fn(app, argc, argv);
}

void gtk_main(void) {
  REAL(void, "gtk_main", void);
  trace("gtk_main", NULL);
  real_fn();
}

// ---- the program's own threads (the app's context thread): only threads started directly by the
// main executable are traced, not the libraries' pools.
struct thread_start {
  void* (*fn)(void*);
  void* arg;
};

static void* traced_thread(void* p) {
  struct thread_start s = *(struct thread_start*)p;
  free(p);
  trace("thread.begin", "%p", (void*)s.fn);
  void* r = s.fn(s.arg);
  trace("thread.end", "%p", (void*)s.fn);
  return r;
}

static uintptr_t exe_lo, exe_hi;

// The address range of the main executable's loaded segments (the first object listed).
static int first_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size, (void)data;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t lo = info->dlpi_addr + ph->p_vaddr, hi = lo + ph->p_memsz;
    if (!exe_lo || lo < exe_lo) exe_lo = lo;
    if (hi > exe_hi) exe_hi = hi;
  }
  return 1;  // stop after the first
}

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  REAL(int, "pthread_create", pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (trace_fd >= 0) {
    if (!exe_hi) dl_iterate_phdr(first_object, NULL);
    uintptr_t from = (uintptr_t)__builtin_return_address(0);
    struct thread_start* s = from >= exe_lo && from < exe_hi ? malloc(sizeof *s) : NULL;
    if (s) {
      s->fn = fn;
      s->arg = arg;
      trace("thread.create", "%p", (void*)fn);
      int r = real_fn(t, attr, traced_thread, s);
      if (r != 0) free(s);
      return r;
    }
  }
  return real_fn(t, attr, fn, arg);
}

// ---- WebKit: the context, the views' loads, script calls, the scheme handler
void* webkit_web_context_new(void) {
  REAL(void*, "webkit_web_context_new", void);
  trace("web_context_new.begin", NULL);
  void* r = real_fn();
  trace("web_context_new.end", NULL);
  return r;
}

void webkit_web_view_load_uri(void* view, const char* uri) {
  REAL(void, "webkit_web_view_load_uri", void*, const char*);
  trace("load_uri", "%s", uri ? uri : "");
  real_fn(view, uri);
  trace("load_uri.end", "%s", uri ? uri : "");
}

void webkit_web_view_load_html(void* view, const char* html, const char* base) {
  REAL(void, "webkit_web_view_load_html", void*, const char*, const char*);
  trace("load_html", "%s", base ? base : "");
  real_fn(view, html, base);
  trace("load_html.end", "%s", base ? base : "");
}

void webkit_web_view_call_async_javascript_function(void* view, const char* body, long length,
                                                    void* arguments, const char* world,
                                                    const char* source_uri, void* cancellable,
                                                    void* callback, void* user_data) {
  REAL(void, "webkit_web_view_call_async_javascript_function", void*, const char*, long, void*,
       const char*, const char*, void*, void*, void*);
  size_t n = length >= 0 ? (size_t)length : (body ? strlen(body) : 0);
  trace("call_js", "%zu %s", n, arguments ? "args" : "noargs");
  real_fn(view, body, length, arguments, world, source_uri, cancellable, callback, user_data);
}

void webkit_web_view_evaluate_javascript(void* view, const char* script, long length,
                                         const char* world, const char* source_uri,
                                         void* cancellable, void* callback, void* user_data) {
  REAL(void, "webkit_web_view_evaluate_javascript", void*, const char*, long, const char*,
       const char*, void*, void*, void*);
  trace("eval_js", "%ld", length);
  real_fn(view, script, length, world, source_uri, cancellable, callback, user_data);
}

typedef void (*scheme_cb)(void* request, void* data);
struct scheme_handler {
  scheme_cb cb;
  void* data;
};

static void traced_scheme(void* request, void* p) {
  struct scheme_handler* h = p;
  const char* (*get_path)(void*) = dlsym(RTLD_DEFAULT, "webkit_uri_scheme_request_get_path");
  const char* path = get_path ? get_path(request) : NULL;
  trace("scheme.begin", "%s", path ? path : "?");
  h->cb(request, h->data);
  trace("scheme.end", "%s", path ? path : "?");
}

void webkit_web_context_register_uri_scheme(void* ctx, const char* scheme, scheme_cb cb, void* data,
                                            void* destroy) {
  REAL(void, "webkit_web_context_register_uri_scheme", void*, const char*, scheme_cb, void*, void*);
  struct scheme_handler* h = malloc(sizeof *h);  // lives as long as the context: never freed
  if (!h) return real_fn(ctx, scheme, cb, data, destroy);
  h->cb = cb;
  h->data = data;
  // A destroy notify would be handed our wrapper, not the program's data: both programs pass none.
  (void)destroy;
  real_fn(ctx, scheme, traced_scheme, h, NULL);
}

// ---- Brotli: one decompression is Create … Destroy on the same thread
static _Thread_local int64_t brotli_t0;
static _Thread_local size_t brotli_out;

void* BrotliDecoderCreateInstance(void* alloc, void* free_fn, void* opaque) {
  REAL(void*, "BrotliDecoderCreateInstance", void*, void*, void*);
  brotli_t0 = now_ns(CLOCK_MONOTONIC);
  brotli_out = 0;
  return real_fn(alloc, free_fn, opaque);
}

const uint8_t* BrotliDecoderTakeOutput(void* state, size_t* size) {
  REAL(const uint8_t*, "BrotliDecoderTakeOutput", void*, size_t*);
  const uint8_t* r = real_fn(state, size);
  if (size) brotli_out += *size;
  return r;
}

void BrotliDecoderDestroyInstance(void* state) {
  REAL(void, "BrotliDecoderDestroyInstance", void*);
  real_fn(state);
  trace("brotli", "%lld %zu", (long long)(now_ns(CLOCK_MONOTONIC) - brotli_t0), brotli_out);
}

// ---- the tray (StatusNotifierItem over D-Bus)
void* app_indicator_new_with_path(const char* id, const char* icon, int category,
                                  const char* path) {
  REAL(void*, "app_indicator_new_with_path", const char*, const char*, int, const char*);
  trace("tray_new.begin", NULL);
  void* r = real_fn(id, icon, category, path);
  trace("tray_new.end", NULL);
  return r;
}

void app_indicator_set_menu(void* self, void* menu) {
  REAL(void, "app_indicator_set_menu", void*, void*);
  trace("tray_menu.begin", NULL);
  real_fn(self, menu);
  trace("tray_menu.end", NULL);
}

void app_indicator_set_status(void* self, int status) {
  REAL(void, "app_indicator_set_status", void*, int);
  trace("tray_status.begin", NULL);
  real_fn(self, status);
  trace("tray_status.end", NULL);
}

// ---- windows and views: when each window's build starts, when its view is in place, and the
// spawn of WebKit's auxiliary processes
void* gtk_window_new(int type) {
  REAL(void*, "gtk_window_new", int);
  trace("window_new", "%d", type);
  return real_fn(type);
}

void webkit_user_content_manager_add_script(void* manager, void* script) {
  REAL(void, "webkit_user_content_manager_add_script", void*, void*);
  trace("view_bridge", NULL);
  real_fn(manager, script);
}

void* g_subprocess_launcher_spawnv(void* launcher, const char* const* argv, void** error) {
  REAL(void*, "g_subprocess_launcher_spawnv", void*, const char* const*, void**);
  const char* name = argv && argv[0] ? strrchr(argv[0], '/') : NULL;
  name = name ? name + 1 : (argv && argv[0] ? argv[0] : "?");
  trace("spawn.begin", "%s", name);
  void* r = real_fn(launcher, argv, error);
  trace("spawn.end", "%s", name);
  return r;
}

// ---- damage: what the web views ask GTK to redraw (the area a frame repaints in the UI process)
void gtk_widget_queue_draw_area(void* widget, int x, int y, int w, int h) {
  REAL(void, "gtk_widget_queue_draw_area", void*, int, int, int, int);
  trace("damage", "%d %d %d %d", x, y, w, h);
  real_fn(widget, x, y, w, h);
}

typedef struct {
  int x, y, width, height;
} shim_rect;

void gtk_widget_queue_draw_region(void* widget, const void* region) {
  REAL(void, "gtk_widget_queue_draw_region", void*, const void*);
  static int (*count)(const void*) = NULL;
  static void (*nth)(const void*, int, shim_rect*) = NULL;
  if (!count) {
    count = (int (*)(const void*))dlsym(RTLD_DEFAULT, "cairo_region_num_rectangles");
    nth = (void (*)(const void*, int, shim_rect*))dlsym(RTLD_DEFAULT, "cairo_region_get_rectangle");
  }
  // One line per rectangle of the region, all stamped alike: "x y w h region i/n".
  int n = count && region ? count(region) : 0;
  for (int i = 0; i < n; ++i) {
    shim_rect r = {0, 0, 0, 0};
    nth(region, i, &r);
    trace("damage", "%d %d %d %d region %d/%d", r.x, r.y, r.width, r.height, i, n);
  }
  real_fn(widget, region);
}

void gtk_widget_queue_draw(void* widget) {
  REAL(void, "gtk_widget_queue_draw", void*);
  trace("damage", "all");
  real_fn(widget);
}
