// squish_damage.h - seeded, repeatable damage to valid Squish bases held in
// memory: fields of the base header, frame headers and index entries
// overwritten with values on the edges the engine must check, random bytes
// changed, files cut short or given a garbage tail. Used by the damaged-base
// runs of the library and of the tool.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of one base and where its frames start.
struct BaseFiles {
  std::vector<uint8_t> data, index;
  std::vector<uint32_t> frames; // frame offsets in file order
};

// Sound bases to start from: six plain messages; a chain out of file order
// with free frames, slack, control information and entries past the count;
// an empty base.
std::vector<BaseFiles> DamageTemplates();

void PutU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value);
void PutU16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value);

class Damager {
 public:
  explicit Damager(uint32_t seed) : rng_(seed) {}
  // One to three damages; each is described (offset and value) in *what.
  void Damage(BaseFiles &base, std::string *what);

 private:
  uint32_t Pick(uint32_t n);
  uint32_t Telling(const BaseFiles &base);
  void DamageOnce(BaseFiles &base, std::string *what);
  void DamageBytes(std::vector<uint8_t> &file, std::string *what);

  std::mt19937 rng_;
};

} // namespace testsupport
