// sq_recover.cpp - the recovery rules shared by the rebuild and dvcheck
// (see dovaru/sys/sq_recover.h).
#include "dovaru/sys/sq_recover.h"

#include <algorithm>

#include "dovaru/sys/platform.h"

namespace dovaru {
namespace {

constexpr uint64_t kLastAddressable = 0x7FFFFFFFu;
constexpr uint32_t kNone = kNoPlace;

} // namespace

FrameStep StepOverFrame(const FrameHeader &h, uint64_t at, uint32_t cbFrameHeader, uint64_t length,
                        uint64_t *next) {
  *next = at;
  if (at + kFrameHeaderSize > length) return FrameStep::ShortHeader;
  if (h.dwFrameId != ID_FRAME) return FrameStep::BadId;
  const uint64_t end = at + cbFrameHeader + h.dwFrameLen;
  if (end > length) return FrameStep::PastEnd;
  if (end > kLastAddressable) return FrameStep::TooFar;
  *next = end;
  return FrameStep::Whole;
}

FrameRole RoleOf(const FrameHeader &h) {
  if (h.wFrameKind == FRAME_KIND_FREE) return FrameRole::Free;
  if (!IsChainKind(h.wFrameKind)) return FrameRole::UnknownKind;
  if (MessageLengthsFit(h)) return FrameRole::Message;
  return h.dwMessageLen == 0 ? FrameRole::TornFree : FrameRole::BadLengths;
}

bool DroppedWhenFreeTailLinks(const FrameHeader &h) { return h.wFrameKind == FRAME_KIND_MESSAGE; }

UidSource CarriedSource(uint32_t carried, uint32_t firstNewUid, uint64_t nextUidBound) {
  if (carried == 0 || carried > kLastUid || carried >= nextUidBound) return kNoUid;
  return carried >= firstNewUid ? kNewerCarried : kCarriedUid;
}

namespace {

// The candidates without a UID placed behind the one their back link names,
// depth first, from order[at] on; marks what it places. Returns the new end.
uint32_t PlaceFollowers(uint32_t root, const uint32_t *firstChild, const uint32_t *sibling, uint8_t *placed,
                        uint32_t *order, uint32_t at, uint32_t *stack) {
  uint32_t depth = 0;
  stack[depth++] = root;
  while (depth > 0) {
    const uint32_t c = stack[--depth];
    if (placed[c]) continue;
    placed[c] = 1;
    order[at++] = c;
    // Children go on the stack last first, so they come out in array order.
    uint32_t n = 0;
    for (uint32_t k = firstChild[c]; k != kNone; k = sibling[k]) ++n;
    uint32_t top = depth + n;
    for (uint32_t k = firstChild[c]; k != kNone; k = sibling[k]) stack[--top] = k;
    depth += n;
  }
  return at;
}

// UIDs for the runs without one: from the gap where a run lies when it has
// room, else the run goes last. Returns the count kept in place; the moved
// follow in moved[].
uint32_t FillGaps(const ChainCandidate *c, uint32_t count, uint32_t *order, uint32_t *uids, uint32_t *moved,
                  uint32_t *movedCount) {
  uint32_t kept = 0, lastUid = 0;
  *movedCount = 0;
  for (uint32_t k = 0; k < count;) {
    if (c[order[k]].uid != 0) {
      lastUid = uids[order[k]] = c[order[k]].uid;
      order[kept++] = order[k++];
      continue;
    }
    uint32_t end = k;
    while (end < count && c[order[end]].uid == 0) ++end;
    const bool room = end < count && uint64_t{c[order[end]].uid} - lastUid - 1 >= end - k;
    for (uint32_t i = k; i < end; ++i) {
      if (room) {
        uids[order[i]] = ++lastUid;
        order[kept++] = order[i];
      } else {
        moved[(*movedCount)++] = order[i];
      }
    }
    k = end;
  }
  return kept;
}

} // namespace

uint64_t OrderChain(const ChainCandidate *c, uint32_t count, uint64_t nextUid, uint32_t *order, uint32_t *uids,
                    uint32_t *work) {
  uint32_t *firstChild = work, *sibling = work + count, *stack = work + 2 * count;
  auto *placed = reinterpret_cast<uint8_t *>(work + 3 * count);
  std::fill(firstChild, firstChild + count, kNone);
  std::fill(placed, placed + count, uint8_t{0});
  for (uint32_t i = count; i-- > 0;) {
    sibling[i] = kNone;
    const uint32_t p = c[i].after;
    if (c[i].uid != 0 || p == kNone || p >= count || p == i) continue;
    sibling[i] = firstChild[p];
    firstChild[p] = i;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (c[i].uid != 0) order[n++] = i;
  std::sort(order, order + n, [&](uint32_t a, uint32_t b) { return c[a].uid < c[b].uid; });
  // Each message with a UID brings the ones its links put behind it (the
  // roots wait in uids[], which is filled only afterwards).
  const uint32_t withUids = n;
  std::copy(order, order + withUids, uids);
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (c[i].uid == 0 && c[i].after == kChainStart) at = PlaceFollowers(i, firstChild, sibling, placed, order, at, stack);
  for (uint32_t k = 0; k < withUids; ++k) at = PlaceFollowers(uids[k], firstChild, sibling, placed, order, at, stack);
  for (uint32_t i = 0; i < count; ++i)
    if (!placed[i] && (c[i].after == kNone || c[i].after >= count))
      at = PlaceFollowers(i, firstChild, sibling, placed, order, at, stack);
  for (uint32_t i = 0; i < count; ++i)
    if (!placed[i]) at = PlaceFollowers(i, firstChild, sibling, placed, order, at, stack);
  uint32_t movedCount = 0;
  const uint32_t kept = FillGaps(c, count, order, uids, stack, &movedCount);
  for (uint32_t k = 0; k < kept; ++k) nextUid = std::max<uint64_t>(nextUid, uint64_t{uids[order[k]]} + 1);
  for (uint32_t k = 0; k < movedCount; ++k) {
    if (nextUid > kLastUid) return 0;
    uids[stack[k]] = static_cast<uint32_t>(nextUid++);
    order[kept + k] = stack[k];
  }
  return nextUid;
}

ByteZeroWait WaitForByteZero(const PlatformOps &ops, int fd, bool (*stop)(void *context), void *context) {
  for (int attempt = 0; attempt < kByteZeroAttempts; ++attempt) {
    const int result = ops.LockByte0(fd);
    if (result == PlatLockTaken) return ByteZeroWait::Taken;
    if (result != PlatLockRefused) return ByteZeroWait::Failed;
    if (stop == nullptr) {
      ops.SleepMs(kByteZeroWaitMs);
      continue;
    }
    for (uint32_t waited = 0; waited < kByteZeroWaitMs; waited += kByteZeroStepMs) {
      if (stop(context)) return ByteZeroWait::Stopped;
      ops.SleepMs(kByteZeroStepMs);
    }
    if (stop(context)) return ByteZeroWait::Stopped;
  }
  return ByteZeroWait::InUse;
}

ByteZeroWait WaitForByteZero(int fd, bool (*stop)(void *context), void *context) {
  return WaitForByteZero(Platform(), fd, stop, context);
}

} // namespace dovaru
