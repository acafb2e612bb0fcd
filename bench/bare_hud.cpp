// The drawing floor of a ride: a bare GTK program with one WebKit view in a window made as the
// HUD's is (RGBA visual, transparent background, no decorations, above others, click-through,
// the monitor's size), showing tiles where the HUD has its tiles and changing their texts by the
// page's own timers, with no bridge, no framework and no second page.
//   bench_bare_hud [--accel never|always|on-demand] [--tones PER_MINUTE] [--fades PER_MINUTE]
//                  [--counts PER_MINUTE] [MODE]
// draws with that hardware acceleration policy (default never; `make bench` passes the app's, so
// both draw alike) in one of these modes (default ride), and that many times a minute (`make
// bench` passes the counts the app's ride made in its window):
//   --tones   eases the power tile's bolt from one drift colour to the other over 200 ms in four
//             steps, as the HUD eases its power colour
//   --fades   shows a message toast above the bottom middle and, half the period later, fades it
//             out over 1 s in ten held steps, as the HUD fades a ride message's toast
//   --counts  bursts a 200 px number in the middle over 0.6 s in six held steps, as each number
//             of the HUD's countdown before an interval
// The modes:
//   bench_bare_hud idle    nothing changes
//   bench_bare_hud clock   the two clock tiles (top left, bottom right) change once a second
//   bench_bare_hud ride    and the power tile (top right) and the values tile (bottom left)
//                          change 4 times a second, as a ride's snapshots change them, and a
//                          graph along the bottom grows two traces (one dashed) from nothing by
//                          a point each second, with a line that moves as they grow, as the
//                          HUD's ride graph does in a fresh ride
//   bench_bare_hud ride3h  and the graph's traces start with 3 hours (10,800 points each)
//   bench_bare_hud replay  as ride; at a line "burst" on standard input the window hides, shows
//                          again 2 s later, and the graph starts over and grows its traces to 3
//                          hours at 50 points a second, every tile changing with each point (a
//                          3-hour ride's first hours replayed at fifty times their pace, as the
//                          bench's phone sends them to the app); then as ride. Prints "replayed"
//                          once the traces hold the 3 hours
//   bench_bare_hud stdin   the power tile shows each line of digits read from standard input as
//                          soon as it is read, nothing else changes: the engine's own time from
//                          an event in this process to the pixels, beside the app's phone frame
// Prints "ready" on standard output once the page has loaded and the window is mapped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accel_policy.h"

static const char kPage[] = R"page(<!doctype html><html><head><meta charset=utf-8><style>
html, body { margin: 0; background: transparent; color: #fff; font-family: sans-serif; }
.t { position: absolute; box-sizing: border-box; padding: 8px 12px; border-radius: 12px;
     background: rgba(12, 18, 34, 0.62); font-variant-numeric: tabular-nums; }
.big { font-size: 40px; font-weight: 700; line-height: 1; }
.mid { font-size: 26px; font-weight: 600; line-height: 1.3; }
.toast { position: absolute; bottom: 160px; left: 50%; transform: translateX(-50%); display: flex;
         gap: 6px; align-items: center; padding: 12px 18px; border-radius: 3px; background: #f2f1f5;
         color: #254471; font-size: 16px; font-weight: 500; line-height: 1; }
.count { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
         font-size: 200px; font-weight: 600; line-height: 1; color: #f2f1f5; }
.fade { animation: fade 1s steps(1, jump-start) forwards; }
@keyframes fade { 0% { opacity: 1; } 10% { opacity: .839; } 20% { opacity: .692; }
  30% { opacity: .555; } 40% { opacity: .429; } 50% { opacity: .315; } 60% { opacity: .215; }
  70% { opacity: .13; } 80% { opacity: .062; } 90% { opacity: .017; } 100% { opacity: 0; } }
.burst { animation: burst .6s steps(1, jump-start) forwards; }
@keyframes burst { 0% { opacity: 1; transform: scale(1); }
  16.667% { opacity: .74; transform: scale(1.521); } 33.333% { opacity: .512; transform: scale(1.977); }
  50% { opacity: .315; transform: scale(2.369); } 66.667% { opacity: .156; transform: scale(2.688); }
  83.333% { opacity: .044; transform: scale(2.911); } 100% { opacity: 0; transform: scale(3); } }
</style></head><body>
<div class=t style="left:32px;top:32px;width:218px;height:121px"><div class=mid>Interval 3/12</div>
  <div class=big id=interval>04:59</div></div>
<div class=t style="left:996px;top:32px;width:252px;height:58px"><svg id=bolt viewBox="0 0 13 24" width=13
  height=24 style="display:inline-block;fill:currentColor;color:#00b83d;transition:color 200ms steps(4,jump-start)"><path
  d="M7.5 0L0 14H5.5V24L13 10H7.5V0Z"/></svg> <span class=big id=power>233</span> W</div>
<div class=t style="left:32px;top:397px;width:126px;height:243px"><div class=mid id=cadence>88</div>
  <div class=mid id=heart>141</div><div class=mid id=energy>123</div><div class=mid>kJ</div></div>
<div class=t style="left:1104px;top:569px;width:144px;height:71px"><div class=mid id=total>0:12:34</div></div>
<svg id=graph width=1280 height=120 style="position:absolute;left:0;top:680px" fill=none>
  <polyline id=hr stroke="#fff" stroke-opacity=0.45 stroke-width=1 stroke-dasharray="2 2"/>
  <polyline id=pw stroke="#fff" stroke-width=1.5 stroke-linejoin=round/>
  <line id=now y1=0 y2=120 stroke="#fff" stroke-width=1 /></svg>
<script>
const [mode, tones, fades, counts] = location.hash.slice(1).split(',');
const $ = (id) => document.getElementById(id);
const two = (n) => String(n).padStart(2, '0');
const THREE_HOURS = 10800;
let second = 754, tick = 0;
const showTotal = () => {
  $('total').textContent = Math.floor(second / 3600) + ':' + two(Math.floor(second / 60) % 60) + ':' + two(second % 60);
};
if (mode !== 'idle' && mode !== 'stdin') setInterval(() => {
  second++;
  const left = 299 - (second % 300);
  $('interval').textContent = two(Math.floor(left / 60)) + ':' + two(left % 60);
  showTotal();
}, 1000);
const graph = $('graph');
let samples = 0;
// Each trace is polylines of at most 256 segments, the next starting at the last one's end
// point, as the HUD draws its traces: only the last one grows.
const pieces = {pw: [$('pw')], hr: [$('hr')]};
const grow = (id, base, swing) => {
  const list = pieces[id];
  let line = list[list.length - 1];
  if (line.points.numberOfItems > 256) {
    const next = document.createElementNS(line.namespaceURI, 'polyline');
    for (const a of ['stroke', 'stroke-opacity', 'stroke-width', 'stroke-dasharray', 'stroke-linejoin'])
      if (line.hasAttribute(a)) next.setAttribute(a, line.getAttribute(a));
    const end = line.points.getItem(line.points.numberOfItems - 1), start = graph.createSVGPoint();
    start.x = end.x;
    start.y = end.y;
    next.points.appendItem(start);
    line.after(next);
    list.push(next);
    line = next;
  }
  const p = graph.createSVGPoint();
  p.x = 16 + samples * 0.1;
  p.y = base + swing * Math.sin(samples / 900) + (samples * 7919 % 7);
  line.points.appendItem(p);
};
const sample = () => { grow('pw', 60, 30); grow('hr', 50, 12); samples++; };
const moveNow = () => {
  $('now').setAttribute('x1', String(16 + samples * 0.1));
  $('now').setAttribute('x2', String(16 + samples * 0.1));
};
const tiles = () => {
  tick++;
  $('power').textContent = String(200 + (tick * 37) % 90);
  $('cadence').textContent = String(80 + (tick * 7) % 15);
  $('heart').textContent = String(130 + (tick >> 2) % 20);
  $('energy').textContent = String(100 + (tick >> 2));
};
const riding = mode === 'ride' || mode === 'ride3h' || mode === 'replay';
let bursting = false;
if (riding) {
  if (mode === 'ride3h') while (samples < THREE_HOURS) sample();
  setInterval(() => {
    if (bursting) return;
    sample();
    moveNow();
  }, 1000);
  setInterval(() => { if (!bursting) tiles(); }, 250);
} else graph.style.display = 'none';
// The replay: a new ride's graph, its first 3 hours at 50 samples a second, each sample a new
// second of every tile.
window.burst = () => {
  for (const list of Object.values(pieces)) {
    for (const line of list.splice(1)) line.remove();
    list[0].points.clear();
  }
  samples = 0;
  bursting = true;
  const step = setInterval(() => {
    sample();
    moveNow();
    tiles();
    second++;
    showTotal();
    if (samples < THREE_HOURS) return;
    clearInterval(step);
    bursting = false;
    document.title = 'replayed';
  }, 20);
};
// Each motion `run` once a period of a minute's `perMinute`, the first `first` periods after the
// page's load: a colour ease at each period's end, a toast's fade and a countdown number in its
// middle (a toast shows at its period's start), so a window a warm-up after the load holds as many
// of them as it has periods.
const every = (perMinute, first, run) => {
  if (!(Number(perMinute) > 0)) return;
  const period = 60000 / Number(perMinute);
  setTimeout(() => { run(period); setInterval(run, period, period); }, first * period);
};
let drift = false;
every(tones, 1, () => {
  drift = !drift;
  $('bolt').style.color = drift ? '#f9da61' : '#00b83d';
});
every(fades, 0, (period) => {
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.innerHTML = '<svg viewBox="0 0 12 14" width=12 height=14 fill="#25447173"><path d="M5.5 .5 2.5 3H1'
    + 'v8h1.5l3 2.5z"/></svg><span>Tempo: settle in.</span>';
  document.body.append(toast);
  setTimeout(() => {
    toast.addEventListener('animationend', () => toast.remove());
    toast.classList.add('fade');
  }, period / 2);
});
let number = 10;
every(counts, 0.5, () => {
  const count = document.createElement('div');
  count.className = 'count';
  const digits = document.createElement('div');
  digits.className = 'burst';
  digits.textContent = String(number);
  number = number > 1 ? number - 1 : 10;
  count.append(digits);
  digits.addEventListener('animationend', () => count.remove());
  document.body.append(count);
});
</script></body></html>)page";

// Calls `handle` with each line read from standard input (its newline kept), in the main loop;
// quits at its end.
using LineHandler = void (*)(const char* line, gpointer data);
static void on_lines(LineHandler handle, gpointer data) {
  struct Watch {
    LineHandler handle;
    gpointer data;
  };
  g_io_add_watch(
      g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP),
      +[](GIOChannel* ch, GIOCondition, gpointer w) {
        gchar* line = nullptr;
        if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
          gtk_main_quit();
          return gboolean(FALSE);
        }
        auto* watch = static_cast<Watch*>(w);
        watch->handle(line, watch->data);
        g_free(line);
        return gboolean(TRUE);
      },
      new Watch{handle, data});
}

static bool loaded = false;
static bool mapped = false;

static void maybe_report() {
  static bool reported = false;
  if (!reported && loaded && mapped) {
    reported = true;
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  int next = 1;
  bool ok = true;
  // Motions a minute: the bolt's eases, the toasts' fades, the countdown's numbers.
  const char* const flags[] = {"--tones", "--fades", "--counts"};
  double motions[3] = {0, 0, 0};
  if (next < argc && std::strcmp(argv[next], "--accel") == 0) {
    ok = next + 1 < argc && accel_policy(argv[next + 1], &policy);
    next += 2;
  }
  for (int f = 0; f < 3; ++f) {
    if (ok && next < argc && std::strcmp(argv[next], flags[f]) == 0) {
      char* end = nullptr;
      ok = next + 1 < argc && (motions[f] = std::strtod(argv[next + 1], &end)) >= 0 && end &&
           *end == 0 && end != argv[next + 1];
      next += 2;
    }
  }
  const char* mode = next < argc ? argv[next++] : "ride";
  if (!ok || next != argc ||
      (std::strcmp(mode, "idle") != 0 && std::strcmp(mode, "clock") != 0 &&
       std::strcmp(mode, "ride") != 0 && std::strcmp(mode, "ride3h") != 0 &&
       std::strcmp(mode, "replay") != 0 && std::strcmp(mode, "stdin") != 0)) {
    std::fprintf(
        stderr,
        "usage: bench_bare_hud [--accel never|always|on-demand] [--tones PER_MINUTE] "
        "[--fades PER_MINUTE] [--counts PER_MINUTE] [idle|clock|ride|ride3h|replay|stdin]\n");
    return 2;
  }

  // Composited, the app paints on the engine's own thread (its drawing path sets this before its
  // first web process): so does this program, to draw exactly as the app does.
  if (policy != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare hud");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  gtk_widget_set_app_paintable(win, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(win);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
  GdkRectangle g{0, 0, 1280, 800};
  if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default()))
    gdk_monitor_get_geometry(m, &g);
  gtk_window_move(GTK_WINDOW(win), g.x, g.y);
  gtk_window_set_default_size(GTK_WINDOW(win), g.width, g.height);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_FINISHED) {
                       loaded = true;
                       maybe_report();
                     }
                   }),
                   nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     // Click-through, as the HUD: an empty input shape.
                     cairo_region_t* empty = cairo_region_create();
                     gdk_window_input_shape_combine_region(gtk_widget_get_window(w), empty, 0, 0);
                     cairo_region_destroy(empty);
                     mapped = true;
                     maybe_report();
                     return gboolean(FALSE);
                   }),
                   nullptr);

  gchar* uri = g_strconcat("about:blank#", mode, nullptr);
  for (double m : motions) {
    char count[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(count, sizeof count, "%g", m);  // a point whatever the locale
    gchar* longer = g_strconcat(uri, ",", count, nullptr);
    g_free(uri);
    uri = longer;
  }
  webkit_web_view_load_html(view, kPage, uri);
  g_free(uri);
  gtk_widget_show_all(win);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (std::strcmp(mode, "stdin") == 0) {
    on_lines(
        +[](const char* line, gpointer v) {
          std::string digits;
          for (const char* c = line; *c; ++c)
            if (*c >= '0' && *c <= '9') digits += *c;
          const std::string script =
              "document.getElementById('power').textContent = '" + digits + "'";
          webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), script.data(),
                                              gssize(script.size()), nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        },
        view);
  }
  if (std::strcmp(mode, "replay") == 0) {
    g_signal_connect(view, "notify::title",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                       const char* title = webkit_web_view_get_title(v);
                       if (title && std::strcmp(title, "replayed") == 0) {
                         std::printf("replayed\n");
                         std::fflush(stdout);
                       }
                     }),
                     nullptr);
    on_lines(
        +[](const char* line, gpointer w) {
          if (std::strcmp(line, "burst\n") != 0) return;
          // The ride before it ends and the next starts: the HUD hides, then shows again.
          gtk_widget_hide(GTK_WIDGET(w));
          g_timeout_add(
              2000,
              +[](gpointer w) {
                gtk_widget_show_all(GTK_WIDGET(w));
                GtkWidget* v = gtk_bin_get_child(GTK_BIN(w));
                webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v), "burst()", -1, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
                return gboolean(G_SOURCE_REMOVE);
              },
              w);
        },
        win);
  }
  gtk_main();
  return 0;
}
