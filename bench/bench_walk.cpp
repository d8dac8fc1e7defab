// bench_walk - the engine's two hot paths on a 100,000-message Squish base
// whose chain runs forward through the file (as a tosser writes it), each
// message with 1,200 bytes of text:
//   - the walk: open, read the header, close, for every message, with the
//     area locked (as the expiry pass does) and without (as the analysis);
//   - the pass: the same walk under one area lock, killing every second
//     message (the tested number is tested again after a kill).
// Reported per message or per kill: time, positioned reads and writes (the
// system calls).
#include <benchmark/benchmark.h>

#include <string>

#include "dovaru/dovaru.h"
#include "bench/counting_platform.h"
#include "tests/support/squish_builder.h"

namespace {

constexpr uint32_t kMessages = 100000;

struct BigBase {
  testsupport::SquishScratch scratch;
  testsupport::WrittenBase wb;
  std::vector<uint8_t> data, index;
  BigBase() {
    testsupport::SquishFixture fx;
    const std::string text(1200, 'x');
    for (uint32_t k = 1; k <= kMessages; ++k)
      fx.AddMessage(testsupport::MakeHeader("All", "Sender", "Message " + std::to_string(k),
                                            AttrRead),
                    text);
    wb = fx.Write(scratch.dir(), "big");
    data = testsupport::ReadAll(wb.sqd);
    index = testsupport::ReadAll(wb.sqi);
  }
  void Restore() const {
    testsupport::WriteAll(wb.sqd, data);
    testsupport::WriteAll(wb.sqi, index);
  }
};

const BigBase &Base() {
  static BigBase base;
  return base;
}

// The library started, and the counting table in force.
class Counted {
 public:
  Counted() {
    ApiStartup startup{};
    MsgOpenApi(&startup);
  }
  ~Counted() { ApiClose(); }

 private:
  benchsupport::CountingPlatform platform_;
};

bool ReadHeader(MsgArea *area, uint32_t number, MsgHeader *header) {
  MsgHandle *m = area->ops->MessageOpen(area, OpenRead, number);
  if (m == nullptr) return false;
  bool ok = area->ops->MessageRead(m, header, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu;
  return area->ops->MessageClose(m) == 0 && ok;
}

void BM_Walk(benchmark::State &state) {
  const bool locked = state.range(0) != 0;
  const BigBase &base = Base();
  Counted counted;
  uint64_t messages = 0;
  for (auto _ : state) {
    MsgArea *area = AreaOpen(base.wb.path.c_str(), AreaOpenExisting, KindSquish);
    bool ok = area != nullptr && (!locked || area->ops->AreaLock(area) == 0);
    MsgHeader header;
    for (uint32_t n = 1; ok && n <= area->highestNumber; ++n) ok = ReadHeader(area, n, &header);
    if (locked && area) area->ops->AreaUnlock(area);
    if (area) area->ops->AreaClose(area);
    if (!ok) state.SkipWithError("the walk failed");
    messages += kMessages;
  }
  state.counters["per_message"] = benchmark::Counter(
      static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["reads_per_message"] = static_cast<double>(benchsupport::CountingPlatform::Counts().reads) / static_cast<double>(messages);
}
BENCHMARK(BM_Walk)->Arg(1)->Arg(0)->ArgName("locked")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassKillingHalf(benchmark::State &state) {
  const BigBase &base = Base();
  Counted counted;
  uint64_t kills = 0, io = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base.Restore();
    MsgArea *area = AreaOpen(base.wb.path.c_str(), AreaOpenExisting, KindSquish);
    benchsupport::CountingPlatform::Reset();
    state.ResumeTiming();

    bool ok = area != nullptr && area->ops->AreaLock(area) == 0;
    MsgHeader header;
    uint32_t seen = 0;
    for (uint32_t n = 1; ok && n <= area->highestNumber; ++seen) {
      ok = ReadHeader(area, n, &header);
      if (ok && seen % 2 == 0) {
        ok = area->ops->MessageKill(area, n) == 0;
        ++kills;
      } else {
        ++n;
      }
    }
    ok = ok && area->ops->AreaUnlock(area) == 0;

    state.PauseTiming();
    const benchsupport::IoCounts &counts = benchsupport::CountingPlatform::Counts();
    io += counts.reads + counts.writes;
    if (!ok || area->messageCount != kMessages / 2) state.SkipWithError("the pass failed");
    if (area) area->ops->AreaClose(area);
    state.ResumeTiming();
  }
  state.counters["per_kill"] = benchmark::Counter(
      static_cast<double>(kills), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["io_per_kill"] = static_cast<double>(io) / static_cast<double>(kills);
}
BENCHMARK(BM_PassKillingHalf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
