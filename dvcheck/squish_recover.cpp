// squish_recover.cpp - see squish_recover.h.
//
// Recovering the message chain. Only a frame of kind 0 or 3 whose lengths
// fit can hold a message; a free frame (kind 1) never comes back. A link
// counts only when both ends agree: A's foNextFrame names B and B's
// foPrevFrame names A. Two walks follow agreeing links: forward from
// foFirst and backward from foLast. In a sound base both cover the whole
// chain.
//
// Every program that changes the chain writes the frame links first and the
// base header last, so the links are newer than foFirst/foLast. A kill of
// frame X (predecessor P, successor S) writes, in this order: P's next link,
// S's previous link, the old free tail's next link (naming X), X as a free
// frame, then the base header; the index is written later still (at the end
// of the area lock). Each crash point leaves a pattern the join below knows,
// and in each X stays off the chain as soon as the kill's first write is on
// disk:
//   - after P.next = S: the walks meet at P and at X; P has let go of X, so
//     X is dropped and S follows P;
//   - killing the last message, after P.next = 0: P ends the forward walk
//     and the backward walk holds only X: X is dropped;
//   - killing the first message, after S.prev = 0: the forward walk holds
//     only X and S claims to be first: X is dropped;
//   - after the free tail's next link names X (also when X is the only
//     message, which has no neighbours to write): X is being freed and is
//     no candidate at all;
//   - once X is free (kind 1) neither walk can reach it.
// Any other break (a damaged link, a trim that freed a block of frames
// before joining around it) joins the two walks end to front, so that no
// message either walk reached is lost. A message frame that no walk reaches
// is not brought back: that is exactly what an interrupted kill leaves, and
// a killed message must stay killed.
#include "dvcheck/squish_recover.h"

#include <algorithm>

namespace dvcheck {

using namespace dovaru;

namespace {

constexpr uint32_t kNoUid = 0xFFFFFFFFu;
constexpr uint64_t kLastUid = 0xFFFFFFFEu;

class ChainRecovery {
 public:
  explicit ChainRecovery(const SquishScan &scan) : scan_(scan), usable_(scan.frames.size(), 0) {}

  RecoveredChain Run() {
    MarkUsable();
    std::vector<size_t> forward = Walk(true);
    std::vector<size_t> backward = Walk(false);
    result_.frames = Join(forward, backward);
    std::vector<uint8_t> placed(scan_.frames.size(), 0);
    for (size_t i : result_.frames) placed[i] = 1;
    for (const auto &d : result_.dropped) placed[d.first] = 1;
    for (size_t i = 0; i < scan_.frames.size(); ++i)
      if (!placed[i] && usable_[i]) result_.dropped.push_back({i, DropReason::Unreachable});
    std::sort(result_.dropped.begin(), result_.dropped.end());
    return result_;
  }

 private:
  const FrameHeader &Head(size_t i) const { return scan_.frames[i].header; }
  uint32_t Offset(size_t i) const { return scan_.frames[i].offset; }
  int64_t At(uint32_t offset) const { return offset == NULL_FRAME ? -1 : scan_.FrameAt(offset); }

  void MarkUsable() {
    for (size_t i = 0; i < scan_.frames.size(); ++i) {
      if (!IsMessageKind(Head(i).wFrameKind)) continue;
      if (MessageLengthsFit(Head(i)) && scan_.frames[i].hasMsgHeader) usable_[i] = 1;
      else result_.dropped.push_back({i, DropReason::BadLengths});
    }
    // The first write of freeing a frame links the free tail to it.
    const int64_t tail = At(scan_.header.foFreeTail);
    if (tail < 0 || Head(static_cast<size_t>(tail)).wFrameKind != FRAME_KIND_FREE) return;
    const int64_t x = At(Head(static_cast<size_t>(tail)).foNextFrame);
    if (x >= 0 && usable_[x] && Head(static_cast<size_t>(x)).wFrameKind == FRAME_KIND_MESSAGE) {
      usable_[x] = 0;
      result_.dropped.push_back({static_cast<size_t>(x), DropReason::BeingFreed});
    }
  }

  // Frame j follows frame i by links both ends agree on.
  bool Agree(size_t i, size_t j) const {
    return Head(i).foNextFrame == Offset(j) && Head(j).foPrevFrame == Offset(i);
  }

  // The chain from foFirst forward, or from foLast backward, for as long as
  // each step is a usable frame not seen before whose links agree with the
  // step before; always in chain order (the frame of foLast last).
  std::vector<size_t> Walk(bool forward) const {
    std::vector<size_t> out;
    std::vector<uint8_t> seen(scan_.frames.size(), 0);
    int64_t cur = At(forward ? scan_.header.foFirst : scan_.header.foLast);
    while (cur >= 0 && usable_[cur] && !seen[cur]) {
      const size_t at = static_cast<size_t>(cur);
      if (!out.empty() && !(forward ? Agree(out.back(), at) : Agree(at, out.back()))) break;
      seen[at] = 1;
      out.push_back(at);
      cur = At(forward ? Head(at).foNextFrame : Head(at).foPrevFrame);
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Both walks follow the same agreeing links, so when they share a frame
  // they are pieces of one run: the backward walk's part before foFirst,
  // then the forward walk, then the backward walk's part after the
  // forward walk's end.
  std::vector<size_t> Overlapping(const std::vector<size_t> &f, const std::vector<size_t> &b,
                                  const std::vector<int64_t> &inB) const {
    std::vector<size_t> out;
    std::vector<uint8_t> taken(scan_.frames.size(), 0);
    auto take = [&](size_t i) {
      if (!taken[i]) out.push_back(i);
      taken[i] = 1;
    };
    if (inB[f.front()] >= 0)
      for (int64_t k = 0; k < inB[f.front()]; ++k) take(b[static_cast<size_t>(k)]);
    for (size_t i : f) take(i);
    if (inB[f.back()] >= 0)
      for (size_t k = static_cast<size_t>(inB[f.back()]) + 1; k < b.size(); ++k) take(b[k]);
    for (size_t i : b) take(i); // only in a loop of agreeing links: keep every message
    return out;
  }

  std::vector<size_t> Join(const std::vector<size_t> &f, const std::vector<size_t> &b) {
    if (f.empty()) return b;
    if (b.empty()) return f;
    std::vector<int64_t> inB(scan_.frames.size(), -1);
    for (size_t k = 0; k < b.size(); ++k) inB[b[k]] = static_cast<int64_t>(k);
    for (size_t i : f)
      if (inB[i] >= 0) return Overlapping(f, b, inB);

    const size_t e = f.back(), h = b.front();
    const uint32_t eNext = Head(e).foNextFrame, hPrev = Head(h).foPrevFrame;
    std::vector<size_t> out = f;
    if (b.size() >= 2 && hPrev == Offset(e) && eNext == Offset(b[1])) {
      result_.dropped.push_back({h, DropReason::LinkedPast}); // a middle message's kill
      out.insert(out.end(), b.begin() + 1, b.end());
      return out;
    }
    if (b.size() == 1 && hPrev == Offset(e) && eNext == NULL_FRAME) {
      result_.dropped.push_back({h, DropReason::LinkedPast}); // the last message's kill
      return out;
    }
    if (f.size() == 1 && hPrev == NULL_FRAME && eNext == Offset(h)) {
      result_.dropped.push_back({e, DropReason::LinkedPast}); // the first message's kill
      return b;
    }
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }

  const SquishScan &scan_;
  std::vector<uint8_t> usable_;
  RecoveredChain result_;
};

// The UID an old index entry gives each frame. Entries within the message
// count are the live part of the index and win over entries past it, which
// still matter after a crash (the index on disk is then the one from before
// the run's kills) but may also be stale copies naming a reused frame.
std::vector<std::optional<uint32_t>> UidsByFrame(const SquishScan &scan, uint64_t *maxNamed) {
  std::vector<std::optional<uint32_t>> byFrame(scan.frames.size());
  const size_t live = static_cast<size_t>(std::min<uint64_t>(scan.header.dwMessageCount, scan.index.size()));
  *maxNamed = 0;
  auto use = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const IndexEntry &e = scan.index[k];
      const int64_t at = e.foFrame == NULL_FRAME ? -1 : scan.FrameAt(e.foFrame);
      if (e.dwUid == kNoUid || at < 0) continue;
      *maxNamed = std::max<uint64_t>(*maxNamed, e.dwUid);
      if (!byFrame[at]) byFrame[at] = e.dwUid;
    }
  };
  use(0, live);
  use(live, scan.index.size());
  return byFrame;
}

const char *DropText(DropReason reason) {
  switch (reason) {
  case DropReason::BeingFreed: return "its removal had begun (the free chain's tail links to it)";
  case DropReason::LinkedPast: return "its removal had begun (the frames beside it link past it)";
  case DropReason::Unreachable: return "neither end of the message chain reaches it";
  case DropReason::BadLengths: return "its lengths do not fit its frame";
  }
  return "";
}

std::string UidText(const std::optional<uint32_t> &uid) {
  return uid ? " (UID " + Num(*uid) + ")" : std::string();
}

void NoteHeaderChanges(const SquishBaseHeader &was, const SquishBaseHeader &now, Report &notes) {
  const struct {
    const char *name;
    uint32_t before, after;
  } fields[] = {
      {"cbBaseHeader", was.cbBaseHeader, now.cbBaseHeader},
      {"dwMessageCount", was.dwMessageCount, now.dwMessageCount},
      {"dwHighestNumber", was.dwHighestNumber, now.dwHighestNumber},
      {"dwNextUid", was.dwNextUid, now.dwNextUid},
      {"foFirst", was.foFirst, now.foFirst},
      {"foLast", was.foLast, now.foLast},
      {"foFreeHead", was.foFreeHead, now.foFreeHead},
      {"foFreeTail", was.foFreeTail, now.foFreeTail},
      {"foEndOfData", was.foEndOfData, now.foEndOfData},
  };
  for (const auto &f : fields)
    if (f.before != f.after)
      notes.Note("header change", std::string("base header: ") + f.name + " " + Num(f.before) + " -> " + Num(f.after));
}

// The frame headers that link `order` into one chain; on the free chain each
// frame also becomes kind 1 without message lengths. Only headers that change
// are listed for writing.
void LinkFrames(const SquishScan &scan, const std::vector<size_t> &order, bool messages,
                std::vector<FrameWrite> *writes, uint32_t *relinked) {
  for (size_t k = 0; k < order.size(); ++k) {
    const ScannedFrame &frame = scan.frames[order[k]];
    FrameHeader h = frame.header;
    h.foPrevFrame = k == 0 ? NULL_FRAME : scan.frames[order[k - 1]].offset;
    h.foNextFrame = k + 1 == order.size() ? NULL_FRAME : scan.frames[order[k + 1]].offset;
    if (!messages) {
      h.wFrameKind = FRAME_KIND_FREE;
      h.dwMessageLen = 0;
      h.dwControlLen = 0;
    }
    const FrameHeader &o = frame.header;
    if (h.foPrevFrame != o.foPrevFrame || h.foNextFrame != o.foNextFrame || h.wFrameKind != o.wFrameKind ||
        h.dwMessageLen != o.dwMessageLen || h.dwControlLen != o.dwControlLen) {
      writes->push_back({frame.offset, h});
      ++*relinked;
    }
  }
}

} // namespace

RecoveredChain RecoverMessageChain(const SquishScan &scan) { return ChainRecovery(scan).Run(); }

std::optional<std::vector<uint32_t>> AssignUids(const std::vector<std::optional<uint32_t>> &oldUids,
                                                uint64_t newBase) {
  const size_t n = oldUids.size();
  // Longest strictly increasing run of old UIDs (patience sorting).
  std::vector<size_t> tails;
  std::vector<int64_t> parent(n, -1);
  for (size_t i = 0; i < n; ++i) {
    if (!oldUids[i]) continue;
    const uint32_t v = *oldUids[i];
    auto pos = std::lower_bound(tails.begin(), tails.end(), v,
                                [&](size_t t, uint32_t value) { return *oldUids[t] < value; });
    parent[i] = pos == tails.begin() ? -1 : static_cast<int64_t>(*(pos - 1));
    if (pos == tails.end()) tails.push_back(i);
    else *pos = i;
  }
  std::vector<uint8_t> keep(n, 0);
  for (int64_t i = tails.empty() ? -1 : static_cast<int64_t>(tails.back()); i >= 0; i = parent[i]) keep[i] = 1;
  std::vector<int64_t> nextKept(n + 1, -1);
  for (size_t i = n; i-- > 0;) nextKept[i] = keep[i] ? static_cast<int64_t>(i) : nextKept[i + 1];

  std::vector<uint32_t> out(n);
  int64_t last = -1;
  uint64_t fresh = newBase;
  bool renumberRest = false;
  for (size_t i = 0; i < n; ++i) {
    if (!renumberRest && keep[i]) {
      out[i] = *oldUids[i];
      last = out[i];
      continue;
    }
    const int64_t j = nextKept[i + 1];
    if (!renumberRest && j >= 0) {
      // Room below the next kept UID for this message and the ones between?
      const uint64_t first = static_cast<uint64_t>(std::max<int64_t>(last + 1, 1));
      if (first + static_cast<uint64_t>(j - static_cast<int64_t>(i)) <= *oldUids[j]) {
        out[i] = static_cast<uint32_t>(first);
        last = out[i];
        continue;
      }
      renumberRest = true;
    }
    if (fresh > kLastUid) return std::nullopt;
    out[i] = static_cast<uint32_t>(fresh++);
    last = out[i];
  }
  return out;
}

RepairPlan PlanRepair(const SquishScan &scan, bool tailHoldsFrames, Report &notes) {
  RepairPlan plan;
  if (!scan.haveHeader) {
    plan.refusal = "the data file is shorter than the 256-byte base header: there is nothing to rebuild from";
    return plan;
  }
  if (!scan.framesWalked) {
    plan.refusal = "cbFrameHeader " + Num(scan.header.cbFrameHeader) + " is below 28: the frames cannot be found";
    return plan;
  }
  if (scan.walkBreak != WalkBreak::None && tailHoldsFrames) {
    plan.refusal = "the frames stop tiling the data file at offset " + Num(scan.tiledEnd) +
                   ", and frame ids occur further on: cutting the file there could lose messages";
    return plan;
  }
  plan.dataLength = scan.tiledEnd;
  if (scan.tiledEnd < scan.dataLength)
    notes.Note("cut", "cut the " + Num(scan.dataLength - scan.tiledEnd) + " byte(s) from offset " +
                          Num(scan.tiledEnd) + " to the end of the data file: they hold no whole frame");

  uint64_t maxNamed = 0;
  const std::vector<std::optional<uint32_t>> byFrame = UidsByFrame(scan, &maxNamed);
  plan.chain = RecoverMessageChain(scan);
  for (const auto &[i, reason] : plan.chain.dropped)
    notes.Note("dropped", "frame " + Num(scan.frames[i].offset) + UidText(byFrame[i]) +
                              " taken off the message chain and freed: " + DropText(reason));

  std::vector<std::optional<uint32_t>> oldUids;
  uint64_t maxKept = 0;
  for (size_t i : plan.chain.frames) {
    oldUids.push_back(byFrame[i]);
    if (byFrame[i]) maxKept = std::max<uint64_t>(maxKept, *byFrame[i]);
  }
  std::optional<std::vector<uint32_t>> uids =
      AssignUids(oldUids, std::max<uint64_t>(scan.header.dwNextUid, maxNamed + 1));
  if (!uids) uids = AssignUids(oldUids, maxKept + 1); // dwNextUid itself was damaged
  if (!uids) {
    plan.refusal = "the messages cannot all get UIDs below 4294967295 in order";
    return plan;
  }
  plan.uids = *uids;
  uint64_t maxUid = 0;
  for (size_t k = 0; k < plan.uids.size(); ++k) {
    maxUid = std::max<uint64_t>(maxUid, plan.uids[k]);
    if (oldUids[k] && *oldUids[k] == plan.uids[k]) continue;
    const std::string message = "message " + Num(k + 1) + " (frame " + Num(scan.frames[plan.chain.frames[k]].offset) + ")";
    notes.Note("uid", message + (oldUids[k] ? ": its UID " + Num(*oldUids[k]) + " is out of order" : ": no index entry names it") +
                          ": new UID " + Num(plan.uids[k]));
  }

  // Frame headers: the message chain as recovered, every other frame free.
  std::vector<uint8_t> onChain(scan.frames.size(), 0);
  for (size_t i : plan.chain.frames) onChain[i] = 1;
  std::vector<size_t> freeFrames;
  for (size_t i = 0; i < scan.frames.size(); ++i)
    if (!onChain[i]) freeFrames.push_back(i);
  uint32_t relinked = 0;
  LinkFrames(scan, plan.chain.frames, true, &plan.frameWrites, &relinked);
  LinkFrames(scan, freeFrames, false, &plan.frameWrites, &relinked);
  if (relinked > 0) notes.Note("frames", "rewrote " + Num(relinked) + " frame header(s): links, and kind 1 for free frames");

  for (size_t k = 0; k < plan.chain.frames.size(); ++k) {
    const ScannedFrame &f = scan.frames[plan.chain.frames[k]];
    plan.index.push_back({f.offset, plan.uids[k], f.indexHash});
  }
  notes.Note("index", "rebuilt the index: " + Num(plan.index.size()) + " entr" +
                          (plan.index.size() == 1 ? "y" : "ies") + " (the file held " +
                          Num(scan.indexEntriesInFile) + ")");

  SquishBaseHeader h = scan.header;
  if (h.cbBaseHeader < kBaseHeaderSize || h.cbBaseHeader >= 1024) h.cbBaseHeader = kBaseHeaderSize;
  const uint32_t count = static_cast<uint32_t>(plan.chain.frames.size());
  h.dwMessageCount = h.dwHighestNumber = count;
  h.foFirst = count == 0 ? NULL_FRAME : scan.frames[plan.chain.frames.front()].offset;
  h.foLast = count == 0 ? NULL_FRAME : scan.frames[plan.chain.frames.back()].offset;
  h.foFreeHead = freeFrames.empty() ? NULL_FRAME : scan.frames[freeFrames.front()].offset;
  h.foFreeTail = freeFrames.empty() ? NULL_FRAME : scan.frames[freeFrames.back()].offset;
  h.foEndOfData = static_cast<uint32_t>(scan.tiledEnd);
  // Never lower dwNextUid: UIDs below it may have been handed out already.
  uint64_t next = std::max<uint64_t>(h.dwNextUid, maxUid + 1);
  if (next > 0xFFFFFFFFu || static_cast<uint32_t>(next + 1) < count) next = maxUid + 1;
  h.dwNextUid = static_cast<uint32_t>(next);
  NoteHeaderChanges(scan.header, h, notes);
  plan.header = h;
  return plan;
}

} // namespace dvcheck
