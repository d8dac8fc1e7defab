// make_areas - writes AREAS small Squish bases side by side in one
// directory, as a mail system keeps its echo areas, for the many-areas
// benchmark (bench/areas_bench.sh): DIR/a0 .. DIR/a<AREAS-1>, each of
// COUNT messages of 300 bytes of text, all read, every second one written
// 30 days ago (due under the default limits), the others 2 days ago.
//
//   make_areas DIR AREAS COUNT
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dovaru/dovaru.h"
#include "tools/bench_message.h"
#include "tools/days_ago.h"

namespace {

bool WriteArea(const std::string &path, long count, const std::string &text) {
  MsgArea *area = AreaOpen(path.c_str(), AreaCreate, KindSquish);
  if (area == nullptr || area->ops->AreaLock(area) != 0) return false;
  const MsgStamp old = StampDaysAgo(30), recent = StampDaysAgo(2);
  bool ok = true;
  for (long i = 1; i <= count && ok; ++i) ok = WriteBenchMessage(area, i, i % 2 == 0 ? old : recent, text);
  ok = area->ops->AreaUnlock(area) == 0 && ok;
  return area->ops->AreaClose(area) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_areas DIR AREAS COUNT\n");
    return 64;
  }
  const std::string dir = argv[1];
  const long areas = std::strtol(argv[2], nullptr, 10);
  const long count = std::strtol(argv[3], nullptr, 10);
  if (areas < 1 || count < 0) {
    std::fprintf(stderr, "make_areas: AREAS must be 1 or more, COUNT 0 or more\n");
    return 64;
  }
  mkdir(dir.c_str(), 0777);
  ApiStartup startup;
  std::memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 1;
  startup.defaultZone = 2;
  MsgOpenApi(&startup);
  const std::string text = BenchText(300);
  for (long a = 0; a < areas; ++a) {
    const std::string path = dir + "/a" + std::to_string(a);
    if (!WriteArea(path, count, text)) {
      std::fprintf(stderr, "make_areas: can't write %s (error %u)\n", path.c_str(), LastApiError);
      return 1;
    }
  }
  ApiClose();
  return 0;
}
