// Decode and encode throughput of the JSON binding for a 100,000-follower aggregate, and
// encoding of a 1,000-follower page (the size "/data" serves, which stays in cache).
// Figures: bytes per second as "bytes_per_second" (MB/s in the console output).
#include <benchmark/benchmark.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "model/records.h"

namespace {

// Each record is its own heap object, and the output depends only on n, so repeated runs work on
// identical data.
of::TwitchFollowers makeFollowers(int n) {
  of::TwitchFollowers f;
  f.Total = n;
  f.Data.emplace();
  f.Data->reserve(n);
  const of::TimePoint start = of::parseRfc3339("2021-03-10T18:30:07.123Z").value();
  for (int i = 0; i < n; ++i) {
    auto r = std::make_shared<of::TwitchFollower>();
    r->FromID = std::to_string(100000000 + i);
    // Every tenth name also holds <, > and &, so the strings are not all plain letters and digits:
    // i = 20 gives "follower_20 <&>".
    r->FromName = "follower_" + std::to_string(i) + (i % 10 == 0 ? " <&>" : "");
    r->ToID = "141981764";
    r->ToName = "TwitchDev";
    r->FollowedAt = start;
    // Each follower is 37 seconds older than the one before, so the times differ: i = 1 falls at
    // 18:29:30.
    r->FollowedAt.seconds -= i * 37;
    f.Data->push_back(std::move(r));
  }
  return f;
}

const of::TwitchFollowers& followers() {
  // Built on the first call and then shared. The benchmarks call this before their loops, which
  // keeps the building out of the timings.
  static const of::TwitchFollowers f = makeFollowers(100000);
  return f;
}

const of::TwitchFollowers& followersPage() {
  static const of::TwitchFollowers f = makeFollowers(1000);
  return f;
}

const std::string& document() {
  // Encoded from the same list the encode benchmark uses, so both directions work on the same
  // bytes.
  static const std::string doc = of::encodeJsonDocument(followers()).value();
  return doc;
}

void encode(benchmark::State& state, const of::TwitchFollowers& f) {
  size_t bytes = 0;
  for (auto _ : state) {
    of::Result<std::string> out = of::encodeJsonDocument(f);
    // Reads the size of each result and sums it, because SetBytesProcessed expects the total over
    // all iterations.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_EncodeFollowers(benchmark::State& state) { encode(state, followers()); }
BENCHMARK(BM_EncodeFollowers)->Unit(benchmark::kMillisecond);

void BM_EncodeFollowersPage(benchmark::State& state) { encode(state, followersPage()); }
BENCHMARK(BM_EncodeFollowersPage)->Unit(benchmark::kMicrosecond);

void BM_DecodeFollowers(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    // A fresh object per iteration makes each decode start from empty. Freeing the previous
    // records therefore falls inside the timed loop.
    of::TwitchFollowers page;
    of::Status s = of::decodeJson(doc, page, of::JsonMode::FirstValue);
    // The status is tested first, so Data is not touched after a failed decode.
    if (!s || page.Data->size() != 100000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_DecodeFollowers)->Unit(benchmark::kMillisecond);

void BM_ValidateOnly(benchmark::State& state) {
  const std::string& doc = document();
  // Uses the same document and mode as the decode benchmark but fills no records, so comparing the
  // two shows what building them costs.
  for (auto _ : state) benchmark::DoNotOptimize(of::validateJson(doc, of::JsonMode::FirstValue));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
