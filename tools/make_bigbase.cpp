// make_bigbase - writes a large Squish base for benchmarks, through DovARU's
// public interface: COUNT messages, all read, half of them written 30 days
// ago (due under the default limits) and half 2 days ago. Each text is TEXT
// bytes (default 1200: with its headers a message takes about 1.5 KB, as
// echomail does). PATTERN places the due half:
//   alternate  every even-numbered message (the default)
//   scattered  a random half, the same for every run (a fixed seed)
//   clustered  the first half, as in a real base, where mail arrives in
//              date order
//
//   make_bigbase PATH COUNT [TEXT [PATTERN]]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "tools/bench_message.h"
#include "tools/days_ago.h"

namespace {

enum class Pattern { Alternate, Scattered, Clustered, Unknown };

Pattern PatternNamed(const char *name) {
  if (std::strcmp(name, "alternate") == 0) return Pattern::Alternate;
  if (std::strcmp(name, "scattered") == 0) return Pattern::Scattered;
  if (std::strcmp(name, "clustered") == 0) return Pattern::Clustered;
  return Pattern::Unknown;
}

// due[i] for message i + 1: exactly count / 2 of them.
std::vector<bool> DueMessages(long count, Pattern pattern) {
  std::vector<bool> due(static_cast<size_t>(count), false);
  for (long i = 0; i < count; ++i) {
    if (pattern == Pattern::Alternate) due[i] = (i + 1) % 2 == 0;
    if (pattern != Pattern::Alternate) due[i] = i < count / 2;
  }
  if (pattern == Pattern::Scattered) {
    std::mt19937_64 random(28);
    for (long i = count - 1; i > 0; --i) {
      const long j = static_cast<long>(random() % static_cast<uint64_t>(i + 1));
      const bool t = due[i];
      due[i] = due[j];
      due[j] = t;
    }
  }
  return due;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: make_bigbase PATH COUNT [TEXT [alternate|scattered|clustered]]\n");
    return 64;
  }
  long count = std::strtol(argv[2], nullptr, 10);
  long textBytes = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 1200;
  const Pattern pattern = argc == 5 ? PatternNamed(argv[4]) : Pattern::Alternate;
  if (textBytes < 1 || textBytes > 60000) {
    std::fprintf(stderr, "make_bigbase: TEXT must be 1..60000\n");
    return 64;
  }
  if (pattern == Pattern::Unknown || count < 0) {
    std::fprintf(stderr, "make_bigbase: PATTERN must be alternate, scattered or clustered\n");
    return 64;
  }
  ApiStartup startup;
  std::memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 3;
  startup.defaultZone = 2;
  // Data for a benchmark, made again at will: each new message would cost
  // two syncs of the journal with the default durability.
  startup.durability = DurableOff;
  MsgOpenApi(&startup);
  MsgArea *area = AreaOpen(argv[1], AreaCreate, KindSquish);
  if (area == nullptr || area->ops->AreaLock(area) != 0) {
    std::fprintf(stderr, "make_bigbase: can't create %s (error %u)\n", argv[1], LastApiError);
    return 1;
  }
  const MsgStamp old = StampDaysAgo(30), recent = StampDaysAgo(2);
  const std::string text = BenchText(textBytes);
  const std::vector<bool> due = DueMessages(count, pattern);
  for (long i = 1; i <= count; ++i) {
    if (!WriteBenchMessage(area, i, due[i - 1] ? old : recent, text)) {
      std::fprintf(stderr, "make_bigbase: write %ld failed (error %u)\n", i, LastApiError);
      return 1;
    }
  }
  area->ops->AreaUnlock(area);
  area->ops->AreaClose(area);
  ApiClose();
  return 0;
}
