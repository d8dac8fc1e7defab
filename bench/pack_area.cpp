// pack_area - packs one Squish base through the public interface (AreaPack)
// and prints what it gave back; for bench/pack_bench.sh.
//
//   pack_area PATH
#include <cstdio>
#include <cstring>

#include "dovaru/dovaru.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pack_area PATH\n");
    return 64;
  }
  ApiStartup startup;
  std::memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 2;
  MsgOpenApi(&startup);
  MsgArea *area = AreaOpen(argv[1], AreaOpenExisting, KindSquish);
  if (area == nullptr) {
    std::fprintf(stderr, "pack_area: can't open %s (%u)\n", argv[1], LastApiError);
    return 1;
  }
  AreaSpace space;
  const int16_t result = AreaPack(area, 0, &space);
  area->ops->AreaClose(area);
  ApiClose();
  if (result != PackDone) {
    std::fprintf(stderr, "pack_area: not packed (%d, %u)\n", result, LastApiError);
    return 1;
  }
  std::printf("%lu bytes given back, %lu free frames\n",
              static_cast<unsigned long>(space.dataLength - space.packedLength),
              static_cast<unsigned long>(space.freeFrames));
  return 0;
}
