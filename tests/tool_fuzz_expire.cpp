// The expiry pass over damaged Squish bases, in-process with the real
// library on the in-memory platform: every message of the sound bases is
// long due, so the pass kills through the damage. Whatever it meets, the
// pass must end with its summary or one "kelvorn: " line and a temporary or
// I/O failure status, give back every block and descriptor, and the count it
// reports must be the count the base holds afterwards. In dump mode the data
// file must stay as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/counting_hooks.h"
#include "tests/support/mem_platform.h"
#include "tests/support/squish_damage.h"
#include "tests/support/tool_fixture.h"
#include "tool/tool.h"

using namespace testsupport;

namespace {

constexpr const char *kArea = "/mail/echo";

bool EndsWithSummary(const std::string &out, long *expired, long *total) {
  std::vector<std::string> lines = Lines(out);
  if (lines.empty()) return false;
  const std::string prefix = std::string(kArea) + ": ";
  const std::string &last = lines.back();
  if (last.rfind(prefix, 0) != 0) return false;
  return std::sscanf(last.c_str() + prefix.size(), "%ld of %ld message(s) were expired.", expired,
                     total) == 2;
}

TEST(ExpireFuzz, DamagedBasesExpireOrFailCleanly) {
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_TRUE(BindLibrary("kelvo"));
  MemPlatform mem;
  CountingHooks hooks;
  const std::vector<BaseFiles> templates = DamageTemplates();
  int summaries = 0, failures = 0;
  long killed = 0;
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    BaseFiles base = templates[seed % templates.size()];
    std::string what = "seed " + std::to_string(seed) + ":";
    Damager(seed * 31).Damage(base, &what);
    mem.Clear();
    mem.PutFile(std::string(kArea) + ".sqd", base.data);
    mem.PutFile(std::string(kArea) + ".sqi", base.index);

    RunOptions options; // -u: the unread messages of the bases are long due too
    options.checkUnread = true;
    options.unreadDays = 10;
    options.threadDays = 14;
    options.dumpMode = seed % 4 == 0;
    ResetRunFailure();
    std::string out = Captured([&] { ExpireArea(options, kArea, KindSquish); });
    int status = RunFailureStatus();
    EXPECT_TRUE(status == ExitOk || status == ExitAreaFailed || status == ExitAreaInUse)
        << what << " status " << status;
    EXPECT_EQ(hooks.Outstanding(), 0u) << what;
    EXPECT_EQ(hooks.LargeOutstanding(), 0u) << what;
    EXPECT_EQ(mem.OpenDescriptors(), 0u) << what;

    std::vector<std::string> lines = Lines(out);
    bool reported = false;
    for (const std::string &line : lines) reported = reported || line.rfind("kelvorn: ", 0) == 0;
    long expired = 0, total = 0;
    bool summary = EndsWithSummary(out, &expired, &total);
    if (reported) {
      ++failures;
      EXPECT_NE(status, ExitOk) << what << "\n" << out;
    } else {
      ++summaries;
      EXPECT_TRUE(summary) << what << ": neither a summary nor a failure\n" << out;
      EXPECT_EQ(status, ExitOk) << what << "\n" << out;
    }
    if (summary) {
      EXPECT_LE(expired, total) << what;
      if (options.dumpMode) {
        EXPECT_TRUE(mem.GetFile(std::string(kArea) + ".sqd") == base.data) << what << ": dump changed the base";
      } else {
        killed += expired;
        MsgArea *area = AreaOpen(kArea, AreaOpenExisting, KindSquish);
        ASSERT_NE(area, nullptr) << what << ": the base no longer opens " << LastApiError;
        // A kill that failed after unlinking its message may have taken it
        // out (its frame is then lost); the pass stops at that failure.
        long left = static_cast<long>(area->messageCount);
        EXPECT_TRUE(left == total - expired || (reported && left == total - expired - 1))
            << what << " holds " << left << "\n" << out;
        EXPECT_EQ(area->ops->AreaClose(area), 0);
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d passes ended with their summary (%ld messages expired), %d with a failure\n",
              summaries, killed, failures);
  EXPECT_GT(killed, 500);
  EXPECT_GT(summaries, 150);
  EXPECT_GT(failures, 50);
  ResetRunFailure();
}

} // namespace
