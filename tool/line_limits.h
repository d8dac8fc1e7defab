// line_limits.h - the retention limits an EchoArea line gives its area,
// among the flags behind its path (see area_flags.h): -$m<n> keep at most n
// messages, -$d<n> keep messages n days, -$s<n> never remove the first n
// messages. Each may stand anywhere among the options, alone or glued to
// other flags ("-$ -$m500", "-$d30-$s2", "-p2:240/5-$m500"). They are the
// values the tosser stores in a Squish base's header (dwMessageLimit,
// wAuxLimit, dwKeepFirst), and hold what those fields hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The limits of one area; 0 is none.
struct RetentionLimits {
  uint32_t maxMessages = 0; // -$m, dwMessageLimit
  uint32_t days = 0;        // -$d, wAuxLimit
  uint32_t keepFirst = 0;   // -$s, the low 16 bits of dwKeepFirst

  // A count or days limit: the area's own rules replace the command line's.
  bool Governs() const { return maxMessages != 0 || days != 0; }
  bool Any() const { return Governs() || keepFirst != 0; }
};

// The largest value each limit takes: what its header field holds.
constexpr uint32_t kMaxMessageLimit = 0xFFFFFFFFu;
constexpr uint32_t kMaxDaysLimit = 0xFFFF;
constexpr uint32_t kMaxKeepFirst = 0xFFFF;

struct LineLimits {
  RetentionLimits limits;
  bool given = false;  // the line holds at least one -$m, -$d or -$s
  std::string badFlag; // the first malformed one as written ("-$mx", control
                       // bytes as '?', cut after 40 characters); "" when none
  std::string why;     // what is wrong with it
};

// Reads the limits from an area line's options (the words behind its path).
// A later flag of the same letter replaces an earlier one.
LineLimits ParseLineLimits(std::string_view options);
