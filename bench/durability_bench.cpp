// durability_bench - what the library's durability costs an expiry pass,
// with the syncs (DurableFull, the default) and without (DurableOff), on
// the disk the files lie on:
//   - AREAS small bases of 20 messages each, every second message killed,
//     one area after another as kelvo runs its list;
//   - optionally a large base (tools/make_bigbase), every second message
//     killed inside one area lock, as kelvo expires it.
// Prints wall seconds and syncs (file and directory) per area pass.
//
//   durability_bench DIR [AREAS] [BIGBASE] [ROUNDS]
// DIR: a scratch directory on the disk to measure (its files are replaced).
// BIGBASE: the path (without extension) of a base made by make_bigbase; it
// is copied into DIR before each round.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "tests/support/squish_builder.h"

namespace {

struct SyncCounts {
  uint64_t files = 0, directories = 0;
};
SyncCounts g_syncs;

// The POSIX table with its syncs counted.
class CountingSyncs {
 public:
  CountingSyncs() : ops_(dovaru::PosixPlatform()) {
    ops_.Sync = [](int fd) {
      ++g_syncs.files;
      return dovaru::PosixPlatform().Sync(fd);
    };
    ops_.SyncDirectoryOf = [](const char *path) {
      ++g_syncs.directories;
      return dovaru::PosixPlatform().SyncDirectoryOf(path);
    };
    dovaru::SetPlatform(&ops_);
  }
  ~CountingSyncs() { dovaru::SetPlatform(nullptr); }

 private:
  dovaru::PlatformOps ops_;
};

void Start(uint16_t durability) {
  ApiStartup startup{};
  startup.requiredVersion = 3;
  startup.durability = durability;
  MsgOpenApi(&startup);
}

// Kills every second message of the base inside one area lock.
bool ExpireHalf(const std::string &path) {
  MsgArea *area = AreaOpen(path.c_str(), AreaOpenExisting, KindSquish);
  if (area == nullptr) return false;
  bool ok = area->ops->AreaLock(area) == 0;
  for (uint32_t n = 1; ok && n <= area->messageCount; ++n) ok = area->ops->MessageKill(area, n) == 0;
  ok = area->ops->AreaUnlock(area) == 0 && ok;
  return area->ops->AreaClose(area) == 0 && ok;
}

double Seconds(const std::chrono::steady_clock::time_point &since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

const char *Name(uint16_t durability) { return durability == DurableFull ? "full" : "off "; }

void SmallAreas(const std::string &dir, int areas, int rounds) {
  const testsupport::WrittenBase wb = testsupport::SimpleBase(20).Write(dir, "template");
  const std::vector<uint8_t> data = testsupport::ReadAll(wb.sqd), index = testsupport::ReadAll(wb.sqi);
  for (int round = 0; round < rounds; ++round) {
    for (uint16_t durability : {uint16_t{DurableFull}, uint16_t{DurableOff}}) {
      for (int a = 0; a < areas; ++a) {
        testsupport::WriteAll(dir + "/a" + std::to_string(a) + ".sqd", data);
        testsupport::WriteAll(dir + "/a" + std::to_string(a) + ".sqi", index);
      }
      std::system("sync");
      Start(durability);
      CountingSyncs counting;
      g_syncs = SyncCounts{};
      const auto began = std::chrono::steady_clock::now();
      bool ok = true;
      for (int a = 0; a < areas; ++a) ok = ExpireHalf(dir + "/a" + std::to_string(a)) && ok;
      const double secs = Seconds(began);
      ApiClose();
      std::printf("%d areas of 20 messages, durability %s: %7.2f s%s  %.1f file syncs and %.1f directory syncs per area\n",
                  areas, Name(durability), secs, ok ? "" : " (FAILED)", double(g_syncs.files) / areas,
                  double(g_syncs.directories) / areas);
    }
  }
}

void BigBase(const std::string &dir, const std::string &big, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (uint16_t durability : {uint16_t{DurableFull}, uint16_t{DurableOff}}) {
      const std::string copy = "cp '" + big + ".sqd' '" + dir + "/big.sqd' && cp '" + big + ".sqi' '" + dir +
                               "/big.sqi' && sync";
      if (std::system(copy.c_str()) != 0) return;
      Start(durability);
      CountingSyncs counting;
      g_syncs = SyncCounts{};
      const auto began = std::chrono::steady_clock::now();
      const bool ok = ExpireHalf(dir + "/big");
      const double secs = Seconds(began);
      ApiClose();
      std::printf("large base, every second message killed, durability %s: %7.2f s%s  %llu file syncs, %llu "
                  "directory syncs\n",
                  Name(durability), secs, ok ? "" : " (FAILED)", static_cast<unsigned long long>(g_syncs.files),
                  static_cast<unsigned long long>(g_syncs.directories));
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: durability_bench DIR [AREAS] [BIGBASE] [ROUNDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int areas = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;
  if (areas > 0) SmallAreas(dir, areas, rounds);
  if (argc > 3 && argv[3][0] != '\0') BigBase(dir, argv[3], rounds);
  return 0;
}
