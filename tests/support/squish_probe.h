// squish_probe.h - test helpers that look inside an open Squish area (its
// Sqd and index cache) and compare it with the independent reader's view of
// the files. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "squish/sq_internal.h"
#include "tests/support/squish_builder.h"
#include "tests/support/squish_subjects.h"

namespace testsupport {

// n messages "Message 1".."Message n" whose frames lie in the data file in
// the reverse of their chain order, with a free frame after every third
// message (free chain also out of file order): every link the engine follows
// differs from "the next frame in the file".
inline SquishFixture ShuffledBase(uint32_t n) {
  SquishFixture plain = SimpleBase(n);
  SquishFixture fx;
  std::vector<size_t> chain(n), frees;
  for (uint32_t k = n; k >= 1; --k) {
    chain[k - 1] = fx.frames.size();
    fx.frames.push_back(plain.frames[k - 1]);
    if (k % 3 == 0) {
      frees.insert(frees.begin(), fx.frames.size());
      fx.AddFree(40 + k);
    }
  }
  fx.messageChain = chain;
  fx.freeChain = frees;
  return fx;
}

inline std::string Problems(const SquishDump &d) {
  std::string all;
  for (const std::string &s : CheckConsistency(d)) all += s + "\n";
  return all;
}

// The dump with its index replaced by the engine's cached index: while an
// area is locked the index lives in memory, so the data file is checked
// against what the engine will write back.
inline SquishDump WithCachedIndex(SquishDump d, MsgArea *area) {
  dovaru::IndexHandle *hix = dovaru::SqdOf(area)->hix;
  d.index.clear();
  for (uint32_t n = 1; n <= area->messageCount; ++n) {
    dovaru::IndexEntry e{};
    EXPECT_TRUE(dovaru::GetEntry(hix, n, &e)) << "cached entry " << n;
    d.index.push_back({e.foFrame, e.dwUid, e.dwNameHash});
  }
  d.indexLength = d.index.size() * kSqIndexEntryLen;
  return d;
}

// The base as a locked area will leave it: the frame headers and the base
// header it holds back are written first (as its unlock would), and its
// cached index stands in for the index file.
inline SquishDump ReadLockedBase(const std::string &path, MsgArea *area) {
  dovaru::FlushFrameWrites(area);
  return WithCachedIndex(ReadBase(path), area);
}

// The area's position is `number`, and its cursor frames are those of
// messages number-1, number and number+1 along the chain in `d`.
inline void ExpectPosition(MsgArea *area, const SquishDump &d, uint32_t number) {
  const dovaru::Sqd *sqd = dovaru::SqdOf(area);
  std::vector<uint32_t> chain = d.MessageChain();
  auto frameOf = [&](uint32_t n) -> uint32_t { return n >= 1 && n <= chain.size() ? chain[n - 1] : 0; };
  EXPECT_EQ(area->currentNumber, number);
  EXPECT_EQ(sqd->foCursor, frameOf(number)) << "foCursor";
  EXPECT_EQ(sqd->foCursorPrev, frameOf(number - 1)) << "foCursorPrev";
  EXPECT_EQ(sqd->foCursorNext, number == 0 ? d.header.foFirst : frameOf(number + 1)) << "foCursorNext";
}

} // namespace testsupport
