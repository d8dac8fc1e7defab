// squish_subjects.h - a base's messages by their subjects, as the
// independent reader sees them: what most tests compare after a kill or an
// expiry, against lists of "Message k". Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/squish_builder.h"

namespace testsupport {

// The frame's subject up to its NUL (all 72 bytes when there is none).
inline std::string SubjectOf(const DumpFrame &frame) {
  return std::string(frame.header.subject, strnlen(frame.header.subject, sizeof frame.header.subject));
}

// The subjects of the messages in number order; "<none>" where the index
// names no frame.
inline std::vector<std::string> Subjects(const SquishDump &d) {
  std::vector<std::string> out;
  for (const DumpFrame *f : d.Messages()) out.push_back(f ? SubjectOf(*f) : "<none>");
  return out;
}

// The same for the base at path (without extension) as it is on disk now.
inline std::vector<std::string> Subjects(const std::string &path) { return Subjects(ReadBase(path)); }

// The subjects "Message k" of the numbers given, in that order.
inline std::vector<std::string> Named(const std::vector<uint32_t> &numbers) {
  std::vector<std::string> out;
  for (uint32_t k : numbers) out.push_back("Message " + std::to_string(k));
  return out;
}

inline std::vector<std::string> SubjectRange(uint32_t from, uint32_t to) {
  std::vector<std::string> out;
  for (uint32_t k = from; k <= to; ++k) out.push_back("Message " + std::to_string(k));
  return out;
}

} // namespace testsupport
