// How long one settings load's decoding takes (it runs every 60 s), for a normal file and
// for the largest hostile one that is still read.
#include <benchmark/benchmark.h>

#include <string>

#include "model/settings.h"

namespace {

const std::string kExample =
    "client_id: \"abcdefghijklmnopqrstuvwxyz0123\"\n"
    "client_secret: \"abcdefghijklmnopqrstuvwxyz0123\"\n"
    "redirect_url: \"http://localhost:8080/callback\"\n"
    "verification_token: \"change-me\"\n"
    "webserver_port: \"8080\"\n"
    "update_interval: 60s\n"
    "max_followers: 0\n"
    "max_subs: 0\n";

void BM_DecodeExample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(of::decodeSettings(kExample));
}
BENCHMARK(BM_DecodeExample);

void BM_DecodeDeepFlow(benchmark::State& state) {
  const std::string deep(of::kMaxSettingsSize, '[');
  for (auto _ : state) benchmark::DoNotOptimize(of::decodeSettings(deep));
}
BENCHMARK(BM_DecodeDeepFlow)->Unit(benchmark::kMillisecond);

void BM_DecodeLongComment(benchmark::State& state) {
  const std::string big = kExample + "# " + std::string(of::kMaxSettingsSize - 400, 'x') + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(of::decodeSettings(big));
}
BENCHMARK(BM_DecodeLongComment)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
