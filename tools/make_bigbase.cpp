// make_bigbase - writes a large Squish base for benchmarks, through DovARU's
// public interface: COUNT messages, all read; the even-numbered half written
// 30 days ago (due under the default limits), the odd half 2 days ago. Each
// text is TEXT bytes (default 1200: with its headers a message takes about
// 1.5 KB, as echomail does).
//
//   make_bigbase PATH COUNT [TEXT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dovaru/dovaru.h"
#include "tools/days_ago.h"

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_bigbase PATH COUNT [TEXT]\n");
    return 64;
  }
  long count = std::strtol(argv[2], nullptr, 10);
  long textBytes = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1200;
  if (textBytes < 1 || textBytes > 60000) {
    std::fprintf(stderr, "make_bigbase: TEXT must be 1..60000\n");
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
  std::string text;
  while (text.size() < static_cast<size_t>(textBytes)) text += "Benchmark message text.\r";
  text.resize(static_cast<size_t>(textBytes));
  MsgHeader h;
  for (long i = 1; i <= count; ++i) {
    std::memset(&h, 0, sizeof h);
    h.attributes = AttrRead;
    std::snprintf(h.fromName, sizeof h.fromName, "Sender %ld", i % 97);
    std::snprintf(h.toName, sizeof h.toName, "All");
    std::snprintf(h.subject, sizeof h.subject, "Message %ld", i);
    h.writtenAt = h.arrivedAt = (i % 2 == 0) ? old : recent;
    MsgHandle *msg = area->ops->MessageOpen(area, OpenCreate, 0);
    if (msg == nullptr ||
        area->ops->MessageWrite(msg, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                static_cast<uint32_t>(text.size()), 0, nullptr) != 0 ||
        area->ops->MessageClose(msg) != 0) {
      std::fprintf(stderr, "make_bigbase: write %ld failed (error %u)\n", i, LastApiError);
      return 1;
    }
  }
  area->ops->AreaUnlock(area);
  area->ops->AreaClose(area);
  ApiClose();
  return 0;
}
