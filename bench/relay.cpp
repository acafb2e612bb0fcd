// The host's share of one ride snapshot on its way from the settings page to the HUD: the bridge's
// handling of the page's emit_to message, as the web view hands it over (text), up to the text
// the HUD's delivery gets. WebKit's own part (the string out of the page's script value, the
// script call into the HUD) is not in here; bench/profile.py's ride measures the whole.
//
//   bench_relay [--benchmark_filter=...]      # or under valgrind --tool=callgrind for counts
//
// The snapshot is the one bench/profile.py's ride drives: a sparkline of N samples and a plan of
// 40 intervals; N = 0, 3600 and 10800 (a fresh ride, one hour, three hours).
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/fake_app.h"
#include "platform/bridge.h"
#include "platform/json.h"

namespace {

using platform::Json;

std::string emit_message(int samples, int intervals) {
  Json plan = Json::array();
  for (int i = 0; i < intervals; ++i)
    plan.push_back({{"durationSeconds", 300},
                    {"powerStartPct", 50 + (i * 7) % 60},
                    {"powerEndPct", 50 + (i * 7) % 60},
                    {"intervalType", "steady"}});
  Json spark = Json::array();
  for (int i = 0; i < samples; ++i)
    spark.push_back({{"elapsed", i}, {"powerPct", 80 + i % 17}, {"heartRate", 140 + i % 9}});
  Json snapshot = {
      {"trainerData",
       {{"power", 212},
        {"cadence", 90},
        {"heartRate", 144},
        {"elapsedSeconds", samples + 0.25},
        {"intervalElapsedSeconds", 12.25},
        {"intervalRemainingSeconds", 287.75},
        {"kilojoules", 540.5},
        {"ftp", 250},
        {"targetPower", 210},
        {"targetPct", 84}}},
      {"interval", {{"index", 3}, {"label", "Threshold"}, {"intervalElapsedSeconds", 12.25}}},
      {"rideState", "started"},
      {"workoutPlan", {{"intervals", plan}}},
      {"countdown", nullptr},
      {"events", Json::array()},
      {"ghostIntervals", nullptr},
      {"routePlan", nullptr},
      {"sparkline", spark},
      {"transport", "lan"},
      {"feedStale", false}};
  Json msg = {{"cmd", "plugin:event|emit_to"},
              {"args",
               {{"target", {{"kind", "Window"}, {"label", "hud"}}},
                {"event", "ride-data"},
                {"payload", snapshot}}}};
  return msg.dump();
}

platform::PermissionAuthority emit_authority() {
  platform::PermissionAuthority auth;
  platform::GrantEntry any;
  any.windows = {"*"};
  for (const char* key : {"plugin:event|listen", "plugin:event|emit_to"}) auth.grants[key] = {any};
  return auth;
}

// Counts what reaches the HUD instead of calling into a web view.
class CountingSink : public platform::PageSink {
 public:
  void deliver(std::string_view, std::int64_t, const std::string& text) override {
    bytes += text.size();
  }
  std::size_t bytes = 0;
};

// The whole relay through the real bridge: parse, permission check, route, re-serialise, the
// delivery text.
void BM_Relay(benchmark::State& state) {
  fakes::FakeApp app(1);
  platform::PermissionAuthority auth = emit_authority();
  platform::InvokeHandler invoke;
  std::vector<std::unique_ptr<platform::Extension>> extensions;
  CountingSink sink;
  platform::Bridge bridge(app, auth, invoke, extensions, sink);
  bridge.add_page("settings");
  bridge.add_page("hud");
  auto noop = [](bool, const Json&) {};
  // Messages as the top frame's bridge object posts them: with the bridge's call token first.
  const auto posted = [&bridge](std::string_view call) {
    return R"({"token":")" + bridge.call_token() + R"(",)" + std::string(call.substr(1));
  };
  bridge.handle_message("hud", "app://localhost/hud",
                        posted(R"({"cmd":"plugin:event|listen","args":{"event":"ride-data",)"
                               R"("target":{"kind":"Any"},"handler":1}})"),
                        noop);
  bridge.handle_message("hud", "app://localhost/hud", posted(R"({"cmd":"__ready","args":{}})"),
                        noop);
  const std::string text = posted(emit_message(static_cast<int>(state.range(0)), 40));
  for (auto _ : state) {
    bridge.handle_message("settings", "app://localhost/settings", text, noop);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes_in"] = static_cast<double>(text.size());
  state.counters["bytes_out"] =
      state.iterations() ? static_cast<double>(sink.bytes) / static_cast<double>(state.iterations())
                         : 0.0;
}

// Its steps apart: what each would save.
void BM_Parse(benchmark::State& state) {
  const std::string text = emit_message(static_cast<int>(state.range(0)), 40);
  for (auto _ : state) {
    Json msg;
    benchmark::DoNotOptimize(platform::parse_json(text, msg));
  }
}

void BM_CopyPayload(benchmark::State& state) {
  Json msg;
  (void)platform::parse_json(emit_message(static_cast<int>(state.range(0)), 40), msg);
  const Json& args = msg["args"];
  for (auto _ : state) {
    Json payload = args["payload"];
    benchmark::DoNotOptimize(payload);
  }
}

void BM_Serialise(benchmark::State& state) {
  Json msg;
  (void)platform::parse_json(emit_message(static_cast<int>(state.range(0)), 40), msg);
  const Json& payload = msg["args"]["payload"];
  for (auto _ : state) {
    std::string out = platform::to_wire(payload);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_Relay)->Arg(0)->Arg(3600)->Arg(10800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(0)->Arg(3600)->Arg(10800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPayload)->Arg(0)->Arg(3600)->Arg(10800)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialise)->Arg(0)->Arg(3600)->Arg(10800)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
