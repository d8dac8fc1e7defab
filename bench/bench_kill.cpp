// bench_kill - the expiry pattern on a large Squish base: inside one area
// lock, kill half of a 100,000-message base from message 1 (each kill makes
// the next message number 1), then unlock, which writes the index back once.
//
// Reported: time per kill (the lock, all kills and the unlock together,
// divided by the kills) and the data and index file writes per kill (system
// calls). A kill moves no message data: under the area lock its frame
// headers and the base header are held back and written window by window,
// with the index change kept in memory until the unlock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "dovaru/dovaru.h"
#include "bench/counting_platform.h"
#include "tests/support/squish_builder.h"

namespace {

constexpr uint32_t kMessages = 100000;
constexpr uint32_t kKills = kMessages / 2;

void BM_KillHalfFromFirstInsideOneLock(benchmark::State &state) {
  testsupport::SquishScratch scratch;
  testsupport::WrittenBase wb = testsupport::SimpleBase(kMessages).Write(scratch.dir(), "big");
  const std::vector<uint8_t> data = testsupport::ReadAll(wb.sqd);
  const std::vector<uint8_t> index = testsupport::ReadAll(wb.sqi);

  ApiStartup startup{};
  MsgOpenApi(&startup);
  uint64_t writes = 0;
  {
    benchsupport::CountingPlatform counting;
    for (auto _ : state) {
      state.PauseTiming();
      testsupport::WriteAll(wb.sqd, data);
      testsupport::WriteAll(wb.sqi, index);
      MsgArea *area = AreaOpen(wb.path.c_str(), AreaOpenExisting, KindSquish);
      if (!area) {
        state.SkipWithError("cannot open the base");
        break;
      }
      benchsupport::CountingPlatform::Reset();
      state.ResumeTiming();

      bool ok = area->ops->AreaLock(area) == 0;
      for (uint32_t i = 0; ok && i < kKills; ++i) ok = area->ops->MessageKill(area, 1) == 0;
      ok = ok && area->ops->AreaUnlock(area) == 0;

      state.PauseTiming();
      writes += benchsupport::CountingPlatform::Counts().writes;
      if (!ok || area->messageCount != kMessages - kKills) state.SkipWithError("a kill failed");
      area->ops->AreaClose(area);
      state.ResumeTiming();
    }
  }
  ApiClose();

  state.counters["per_kill"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kKills,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["writes_per_kill"] =
      static_cast<double>(writes) / (static_cast<double>(state.iterations()) * kKills);
  std::string problems = testsupport::BaseProblems(wb.path);
  if (!problems.empty()) state.SkipWithError(("base inconsistent: " + problems).c_str());
}
BENCHMARK(BM_KillHalfFromFirstInsideOneLock)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
