// tool_fixture.h - helpers for the tool's in-process tests: headers with
// stamps at chosen times, the settings as the command line would derive
// them, and standard output capture. Times are read and printed as UTC: the
// fixture sets TZ=UTC before every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_lib.h"
#include "tests/support/squish_builder.h"
#include "tool/expire.h"
#include "tool/tool.h"

namespace testsupport {

constexpr time_t kDay = 86400;

// The packed stamp of a UTC time (rounded down to even seconds).
inline MsgStamp StampOf(time_t when) {
  struct tm b;
  gmtime_r(&when, &b);
  MsgStamp s;
  s.date = static_cast<uint16_t>(b.tm_mday | (b.tm_mon + 1) << 5 | (b.tm_year - 80) << 9);
  s.time = static_cast<uint16_t>(b.tm_sec / 2 | b.tm_min << 5 | b.tm_hour << 11);
  return s;
}

inline time_t Utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm b {};
  b.tm_year = year - 1900;
  b.tm_mon = month - 1;
  b.tm_mday = day;
  b.tm_hour = hour;
  b.tm_min = minute;
  b.tm_sec = second;
  return timegm(&b);
}

// A message written at `when`; `replyLink` < 0: no links, 10: replyTo,
// 0..9: that entry of replies.
inline MsgHeader MessageAt(uint32_t attributes, time_t when, int replyLink = -1,
                           const char *from = "Sender", const char *subject = "Subject") {
  MsgHeader h{};
  h.attributes = attributes;
  std::snprintf(h.fromName, sizeof h.fromName, "%s", from);
  std::snprintf(h.toName, sizeof h.toName, "%s", "All");
  std::snprintf(h.subject, sizeof h.subject, "%s", subject);
  h.writtenAt = StampOf(when);
  h.arrivedAt = StampOf(when);
  if (replyLink == 10) h.replyTo = 77;
  if (replyLink >= 0 && replyLink < 10) h.replies[replyLink] = 78;
  return h;
}

// n read messages "M k" from "S" with the text "T\r": every odd one 30 days
// old (due under the default rules), every even one a day old. The bases of
// the tests that cut a pass short.
inline SquishFixture OddOnesDueBase(uint32_t n, time_t now) {
  SquishFixture fx;
  for (uint32_t k = 1; k <= n; ++k) {
    const time_t age = (k % 2 == 1 ? 30 : 1) * kDay + kDay / 2;
    fx.AddMessage(MessageAt(AttrRead, now - age, -1, "S", ("M " + std::to_string(k)).c_str()), "T\r");
  }
  return fx;
}

// Settings with the limits the command line derives from readDays.
inline RunOptions OptionsFor(int readDays = 7, const char *pattern = "ECHO*") {
  RunOptions o;
  o.readDays = static_cast<ToolInt>(readDays);
  o.unreadDays = static_cast<ToolInt>(readDays * 3 / 2);
  o.threadDays = static_cast<ToolInt>(readDays * 2);
  std::strncpy(o.areaPattern, pattern, sizeof o.areaPattern - 1);
  return o;
}

// The tool's whole run, as kelvo2 started with args: its exit status.
inline int RunKelvo2(std::vector<std::string> args) {
  args.insert(args.begin(), "kelvo2");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return RunDriver(static_cast<int>(args.size()), argv.data());
}

inline std::string Captured(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Numbers of the short header lines ("#0012 ...") in the output.
inline std::vector<uint32_t> ShownNumbers(const std::string &output) {
  std::vector<uint32_t> numbers;
  for (const std::string &line : Lines(output))
    if (!line.empty() && line[0] == '#') numbers.push_back(std::strtoul(line.c_str() + 1, nullptr, 10));
  return numbers;
}

// Runs every test with TZ=UTC, the fake library bound and no run failure
// noted yet.
class ToolTest : public testing::Test {
protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ForgetLocalDays();
    ResetRunFailure();
  }
  ScopedFakeLibrary library_;
};

} // namespace testsupport
