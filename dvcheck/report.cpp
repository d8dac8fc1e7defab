// report.cpp - see report.h.
#include "dvcheck/report.h"

#include <cstdio>

namespace dvcheck {

// Always "0x" and eight zero-padded hex digits: 255 gives "0x000000ff". The 16-byte buffer holds
// those 10 characters and the terminator.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

namespace {
const char *Prefix(bool warning) { return warning ? "warning: " : ""; }
} // namespace

// Every call counts toward its kind, but only the first kLinesPerKind calls of a kind keep a line.
// With a cap of 20, the 21st "tiling" damage still raises damage_ but is not added to lines_.
// Notes count toward their kind's cap but toward neither total. A kind keeps the level of its
// latest call, and kindOrder_ records the order in which kinds first appeared.
void Report::Add(const char *kind, const std::string &text, Level level) {
  if (level == Level::Warning) ++warnings_;
  if (level == Level::Damage) ++damage_;
  auto [it, fresh] = kinds_.try_emplace(kind);
  if (fresh) kindOrder_.push_back(kind);
  it->second.level = level;
  if (++it->second.total > kLinesPerKind) return;
  lines_.push_back(subject_ + ": " + Prefix(level == Level::Warning) + text);
}

// For example, 23 lines of one kind print 20 lines, then "... and 3 more of this kind:" with the
// kind's name.
void Report::Print() const {
  for (const std::string &line : lines_) std::printf("%s\n", line.c_str());
  for (const std::string &kind : kindOrder_) {
    const KindCount &k = kinds_.at(kind);
    if (k.total <= kLinesPerKind) continue;
    std::printf("%s: %s... and %u more of this kind: %s\n", subject_.c_str(),
                Prefix(k.level == Level::Warning), k.total - kLinesPerKind, kind.c_str());
  }
}

// Notes never change the verdict. repairHint is appended only to the damaged line.
void Report::PrintVerdict(const std::string &repairHint) const {
  if (damage_ == 0) {
    if (warnings_ == 0) std::printf("%s: no damage found\n", subject_.c_str());
    else std::printf("%s: no damage found, %u warning(s)\n", subject_.c_str(), warnings_);
    return;
  }
  std::printf("%s: damaged: %u problem(s)%s\n", subject_.c_str(), damage_, repairHint.c_str());
}

} // namespace dvcheck
