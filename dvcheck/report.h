// report.h - the problem lines of one check, and the exit status they mean.
//
// A problem is damage (the base breaks the format: the program exits 1) or a
// warning (something worth knowing that the library copes with: a message
// another program is replacing, an index name hash that does not match).
// A note is a line that reports something done (what a repair changed).
// Lines are printed in the order found. Each kind of problem prints at most
// kLinesPerKind lines; the rest of that kind are counted in one closing line,
// so that a base of garbage cannot flood the output.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace dvcheck {

constexpr int kExitClean = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitCannotRead = 2;

constexpr uint32_t kLinesPerKind = 20;

class Report {
 public:
  // subject starts every line ("fido: frame 256 ...").
  explicit Report(std::string subject) : subject_(std::move(subject)) {}

  // kind groups lines for the cap: a short fixed name of the problem kind.
  void Damage(const char *kind, const std::string &text) { Add(kind, text, Level::Damage); }
  void Warning(const char *kind, const std::string &text) { Add(kind, text, Level::Warning); }
  void Note(const char *kind, const std::string &text) { Add(kind, text, Level::Note); }

  uint32_t damageCount() const { return damage_; }
  uint32_t warningCount() const { return warnings_; }
  bool clean() const { return damage_ == 0; }

  // Prints every kept line, then one line per kind whose lines were capped.
  void Print() const;
  // The closing line: no damage / damaged, with the counts.
  void PrintVerdict(const std::string &repairHint) const;

 private:
  enum class Level { Damage, Warning, Note };
  void Add(const char *kind, const std::string &text, Level level);

  struct KindCount {
    uint32_t total = 0;
    Level level = Level::Damage;
  };
  std::string subject_;
  std::vector<std::string> lines_;
  std::map<std::string, KindCount> kinds_;
  std::vector<std::string> kindOrder_;
  uint32_t damage_ = 0;
  uint32_t warnings_ = 0;
};

// "%u" of a 64-bit or 32-bit value, for building lines.
inline std::string Num(uint64_t v) { return std::to_string(v); }
std::string Hex(uint32_t v); // "0x1234abcd"

} // namespace dvcheck
