// squish_recover.cpp - see squish_recover.h.
//
// Recovering the message chain, by the rules the library's rebuild keeps
// too (dovaru/sys/sq_recover.h). Every frame of kind 0 or 3 whose lengths fit
// holds an intact message and is kept, wherever it lies and whatever links
// to it, with two exceptions: a free frame (kind 1) never comes back, and
// neither does a frame of kind 0 the free chain's tail already links to,
// the first write of freeing it. Nothing else tells a message being removed
// from one cut off by damage, so a message whose removal had only begun
// (its neighbours already link past it) comes back too; if it is due, the
// next expiry removes it again.
//
// The walks below follow agreeing links (A's foNextFrame names B and B's
// foPrevFrame names A) from foFirst forward and from foLast backward, and
// find the messages neither reaches, for the notes; the order itself is
// the rules': UID order, and the links only for messages without a UID.
//
// Every program that changes the chain writes the frame links first and the
// base header last. A kill of frame X (predecessor P, successor S) writes,
// in this order: P's next link, S's previous link, the old free tail's next
// link (naming X), X as a free frame, then the base header; the index is
// written later still (at the end of the area lock). After the first two
// writes X is a message the walks may miss but the merge puts back in its
// place; from the third on it stays off the chain.
#include "dvcheck/squish_recover.h"

#include <algorithm>
#include <queue>
#include <set>

#include "dovaru/sys/sq_recover.h"

namespace dvcheck {

using namespace dovaru;

namespace {

constexpr uint32_t kNoUid = 0xFFFFFFFFu;
constexpr uint64_t kLastUid = 0xFFFFFFFEu;
constexpr uint64_t kNoKey = UINT64_MAX;

using Frames = std::vector<size_t>;

// The frame's chain neighbours link past it: a removal (or an addition) of
// it was under way when a program stopped.
bool NeighboursLinkPast(const SquishScan &scan, size_t frame) {
  const ScannedFrame &x = scan.frames[frame];
  auto linksPast = [&](uint32_t neighbour, bool before) {
    const int64_t j = neighbour == NULL_FRAME ? -1 : scan.FrameAt(neighbour);
    if (j < 0 || !IsChainKind(scan.frames[static_cast<size_t>(j)].header.wFrameKind)) return false;
    const FrameHeader &n = scan.frames[static_cast<size_t>(j)].header;
    const uint32_t link = before ? n.foNextFrame : n.foPrevFrame;
    return link != x.offset && link == (before ? x.header.foNextFrame : x.header.foPrevFrame);
  };
  return linksPast(x.header.foPrevFrame, true) || linksPast(x.header.foNextFrame, false);
}

// Frames in an order the links give. keyWithoutUids places a piece in
// which no frame has an old UID: the piece that starts at foFirst goes
// first, any other last.
struct Piece {
  Frames frames;
  uint64_t keyWithoutUids = kNoKey;
};

// Where each frame of a piece goes among the others: its old UID; a frame
// without one takes the key of the frame before it in its piece (of the one
// after it at the piece's start), so it stays with its neighbours.
std::vector<uint64_t> MergeKeys(const Piece &piece, const UidsOfFrames &uids) {
  const Frames &f = piece.frames;
  std::vector<uint64_t> keys(f.size(), piece.keyWithoutUids);
  std::optional<uint64_t> carried;
  for (size_t k = f.size(); k-- > 0;) {
    if (uids[f[k]]) carried = *uids[f[k]];
    if (carried) keys[k] = *carried;
  }
  for (size_t k = 1; k < f.size(); ++k)
    if (!uids[f[k]]) keys[k] = keys[k - 1];
  return keys;
}

// Merges the pieces, each kept in its own order: the piece whose next frame
// has the lowest key goes on; on equal keys the piece already going on
// does, else the earlier piece.
Frames MergeByUid(const std::vector<Piece> &pieces, const UidsOfFrames &uids) {
  std::vector<std::vector<uint64_t>> keys;
  using Head = std::pair<uint64_t, size_t>; // key of the next frame, piece
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t p = 0; p < pieces.size(); ++p) {
    keys.push_back(MergeKeys(pieces[p], uids));
    if (!pieces[p].frames.empty()) heads.push({keys[p][0], p});
  }
  Frames out;
  std::vector<size_t> next(pieces.size(), 0);
  while (!heads.empty()) {
    const size_t p = heads.top().second;
    const Frames &f = pieces[p].frames;
    heads.pop();
    size_t &k = next[p];
    do out.push_back(f[k++]);
    while (k < f.size() && (heads.empty() || keys[p][k] <= heads.top().first));
    if (k < f.size()) heads.push({keys[p][k], p});
  }
  return out;
}

class ChainRecovery {
 public:
  ChainRecovery(const SquishScan &scan, const UidsOfFrames &uids)
      : scan_(scan), uids_(uids), usable_(scan.frames.size(), 0) {}

  RecoveredChain Run() {
    MarkUsable();
    std::vector<Piece> pieces = Join(Walk(true), Walk(false));
    std::vector<uint8_t> orphan = usable_;
    for (const Piece &piece : pieces)
      for (size_t i : piece.frames) orphan[i] = 0;
    for (size_t i = 0; i < orphan.size(); ++i)
      if (orphan[i]) result_.recovered.push_back(i);
    // Runs that no UID places lie between the two ends of the chain.
    std::vector<Piece> runs;
    for (Frames &run : RunsOf(orphan)) runs.push_back({std::move(run)});
    pieces.insert(pieces.begin() + 1, runs.begin(), runs.end());
    result_.frames = MergeByUid(pieces, uids_);
    std::sort(result_.dropped.begin(), result_.dropped.end());
    return result_;
  }

 private:
  const FrameHeader &Head(size_t i) const { return scan_.frames[i].header; }
  uint32_t Offset(size_t i) const { return scan_.frames[i].offset; }
  int64_t At(uint32_t offset) const { return offset == NULL_FRAME ? -1 : scan_.FrameAt(offset); }

  void MarkUsable() {
    for (size_t i = 0; i < scan_.frames.size(); ++i) {
      const FrameRole role = RoleOf(Head(i));
      if (role == FrameRole::Message && scan_.frames[i].hasMsgHeader) usable_[i] = 1;
      else if (role == FrameRole::Message || role == FrameRole::BadLengths || role == FrameRole::TornFree)
        result_.dropped.push_back({i, DropReason::BadLengths});
    }
    // The first write of freeing a frame links the free tail to it (rule a).
    const int64_t tail = At(scan_.header.foFreeTail);
    if (tail < 0 || Head(static_cast<size_t>(tail)).wFrameKind != FRAME_KIND_FREE) return;
    const int64_t x = At(Head(static_cast<size_t>(tail)).foNextFrame);
    if (x >= 0 && usable_[x] && DroppedWhenFreeTailLinks(Head(static_cast<size_t>(x)))) {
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
  Frames Walk(bool forward) const {
    Frames out;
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
  Frames Overlapping(const Frames &f, const Frames &b, const std::vector<int64_t> &inB) const {
    Frames out;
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

  // One piece when the walks meet; else two, for the merge to place. The
  // piece from foFirst goes first where UIDs cannot tell.
  std::vector<Piece> Join(const Frames &f, const Frames &b) const {
    if (!f.empty() && !b.empty()) {
      std::vector<int64_t> inB(scan_.frames.size(), -1);
      for (size_t k = 0; k < b.size(); ++k) inB[b[k]] = static_cast<int64_t>(k);
      for (size_t i : f)
        if (inB[i] >= 0) return {{Overlapping(f, b, inB), 0}};
    }
    return {{f, 0}, {b}};
  }

  // The frames marked in `members` as runs of agreeing links, each in link
  // order, the runs in the file order of their first frames. A loop of
  // agreeing links is opened at its first frame in the file.
  std::vector<Frames> RunsOf(const std::vector<uint8_t> &members) const {
    const size_t n = members.size();
    std::vector<int64_t> after(n, -1);
    std::vector<uint8_t> hasBefore(n, 0), placed(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const int64_t j = members[i] ? At(Head(i).foNextFrame) : -1;
      if (j >= 0 && members[j] && static_cast<size_t>(j) != i && Agree(i, static_cast<size_t>(j))) {
        after[i] = j;
        hasBefore[j] = 1;
      }
    }
    std::vector<Frames> runs;
    auto follow = [&](size_t i) {
      Frames run;
      for (int64_t k = static_cast<int64_t>(i); k >= 0 && !placed[k]; k = after[k]) {
        placed[k] = 1;
        run.push_back(static_cast<size_t>(k));
      }
      runs.push_back(std::move(run));
    };
    for (size_t i = 0; i < n; ++i)
      if (members[i] && !hasBefore[i]) follow(i);
    for (size_t i = 0; i < n; ++i)
      if (members[i] && !placed[i]) follow(i);
    std::sort(runs.begin(), runs.end(), [](const Frames &a, const Frames &b) { return a.front() < b.front(); });
    return runs;
  }

  const SquishScan &scan_;
  const UidsOfFrames &uids_;
  std::vector<uint8_t> usable_;
  RecoveredChain result_;
};

// Rule (f): an entry without a frame (index position k, from 0) names the
// message opened for replacement at its place, the frame of kind 3 the
// entry before it links forward to. Its position in scan.frames, or -1.
int64_t ReplacedAt(const SquishScan &scan, size_t k) {
  const IndexEntry &e = scan.index[k], &before = scan.index[k - 1];
  const int64_t p = before.foFrame == NULL_FRAME ? -1 : scan.FrameAt(before.foFrame);
  if (e.foFrame != NULL_FRAME || p < 0) return -1;
  const uint32_t link = scan.frames[static_cast<size_t>(p)].header.foNextFrame;
  const int64_t x = link == NULL_FRAME ? -1 : scan.FrameAt(link);
  if (x < 0 || scan.frames[static_cast<size_t>(x)].header.wFrameKind != FRAME_KIND_UPDATING) return -1;
  return x;
}

// The UID each frame keeps by rule (b): an entry within the message count
// (the live index), else the UID its stored header carries below the next
// UID, else an entry past the count (after a crash the index on disk may
// be the one from before a run's kills, but such an entry may also be a
// stale copy naming a reused frame). A UID goes to one frame only: the
// first that a source names.
UidsOfFrames UidsByFrame(const SquishScan &scan, uint64_t *maxNamed, std::vector<uint8_t> *openReplacement) {
  UidsOfFrames byFrame(scan.frames.size());
  openReplacement->assign(scan.frames.size(), 0);
  const size_t live = static_cast<size_t>(std::min<uint64_t>(scan.header.dwMessageCount, scan.index.size()));
  *maxNamed = 0;
  for (const IndexEntry &e : scan.index)
    if (e.dwUid != kNoUid && e.foFrame != NULL_FRAME && scan.FrameAt(e.foFrame) >= 0)
      *maxNamed = std::max<uint64_t>(*maxNamed, e.dwUid);
  std::set<uint32_t> given;
  auto give = [&](int64_t at, uint32_t uid) {
    if (at < 0 || uid == 0 || uid == kNoUid || byFrame[at] || given.count(uid)) return;
    byFrame[at] = uid;
    given.insert(uid);
  };
  auto use = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const IndexEntry &e = scan.index[k];
      give(e.foFrame == NULL_FRAME ? -1 : scan.FrameAt(e.foFrame), e.dwUid);
    }
  };
  use(0, live);
  for (size_t k = 1; k < live; ++k) {
    const int64_t x = ReplacedAt(scan, k);
    if (x < 0) continue;
    give(x, scan.index[k].dwUid);
    if (byFrame[x] && *byFrame[x] == scan.index[k].dwUid) (*openReplacement)[static_cast<size_t>(x)] = 1;
  }
  const uint64_t bound = std::max<uint64_t>(scan.header.dwNextUid, *maxNamed + 1);
  for (size_t i = 0; i < scan.frames.size(); ++i) {
    const ScannedFrame &f = scan.frames[i];
    if (f.hasMsgHeader && CarriedSource(f.carried, static_cast<uint32_t>(std::min<uint64_t>(bound, kNoUid)), bound) != kNoUid)
      give(static_cast<int64_t>(i), f.carried);
  }
  use(live, scan.index.size());
  return byFrame;
}

const char *DropText(DropReason reason) {
  switch (reason) {
  case DropReason::BeingFreed: return "its removal had begun (the free chain's tail links to it)";
  case DropReason::BadLengths: return "its lengths do not fit its frame";
  }
  return "";
}

std::string UidText(const std::optional<uint32_t> &uid) {
  return uid ? " (UID " + Num(*uid) + ")" : std::string();
}

// One line for each message kept that neither end of the chain reached, or
// whose neighbours link past it, and one line that counts the recovered.
void NoteKeptMessages(const SquishScan &scan, const RecoveredChain &chain, const UidsOfFrames &uids,
                      Report &notes) {
  std::vector<uint8_t> recovered(scan.frames.size(), 0);
  for (size_t i : chain.recovered) recovered[i] = 1;
  for (size_t k = 0; k < chain.frames.size(); ++k) {
    const size_t i = chain.frames[k];
    const bool linkedPast = NeighboursLinkPast(scan, i);
    if (!recovered[i] && !linkedPast) continue;
    std::string text = "frame " + Num(scan.frames[i].offset) + UidText(uids[i]) + " kept as message " + Num(k + 1);
    if (recovered[i]) text += ": neither end of the message chain reached it";
    if (linkedPast)
      text += std::string(recovered[i] ? ";" : ":") +
              " the frames beside it link past it, so a program was removing (or adding) it when it stopped;"
              " if it is due, the next expiry run removes it";
    notes.Note(recovered[i] ? "recovered" : "linked past", text);
  }
  if (!chain.recovered.empty())
    notes.Note("recovered count", "recovered " + Num(chain.recovered.size()) +
                                      " intact message(s) that neither end of the message chain reached");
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

// The frame headers that link `order` into one chain, each with its frame
// id; on the free chain each frame also becomes kind 1 without message
// lengths. Only headers that change are listed for writing, in chain order:
// a repair stopped part way then leaves the frames written so far linked to
// each other, and the rest as they were.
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
    h.dwFrameId = ID_FRAME;
    const FrameHeader &o = frame.header;
    if (h.dwFrameId != o.dwFrameId || h.foPrevFrame != o.foPrevFrame || h.foNextFrame != o.foNextFrame || h.wFrameKind != o.wFrameKind ||
        h.dwMessageLen != o.dwMessageLen || h.dwControlLen != o.dwControlLen) {
      writes->push_back({frame.offset, h});
      ++*relinked;
    }
  }
}

} // namespace

RecoveredChain RecoverMessageChain(const SquishScan &scan, const UidsOfFrames &uids) {
  return ChainRecovery(scan, uids).Run();
}

namespace {

// Why the base cannot be rebuilt soundly; "" when it can.
std::string RefusalOf(const SquishScan &scan, bool tailHoldsFrames) {
  if (!scan.haveHeader)
    return "the data file is shorter than the 256-byte base header: there is nothing to rebuild from";
  if (!scan.framesWalked)
    return "cbFrameHeader " + Num(scan.header.cbFrameHeader) + " is below 28: the frames cannot be found";
  if (scan.walkBreak != WalkBreak::None && tailHoldsFrames)
    return "the frames stop tiling the data file at offset " + Num(scan.tiledEnd) +
           ", and frame ids occur further on: cutting the file there could lose messages";
  return "";
}

// The message chain from every intact message frame, with what it keeps,
// drops and mends noted.
void PlanChain(const SquishScan &scan, const UidsOfFrames &byFrame, RepairPlan &plan, Report &notes) {
  if (scan.tiledEnd < scan.dataLength)
    notes.Note("cut", "cut the " + Num(scan.dataLength - scan.tiledEnd) + " byte(s) from offset " +
                          Num(scan.tiledEnd) + " to the end of the data file: they hold no whole frame");
  plan.chain = RecoverMessageChain(scan, byFrame);
  for (const auto &[i, reason] : plan.chain.dropped)
    notes.Note("dropped", "frame " + Num(scan.frames[i].offset) + UidText(byFrame[i]) +
                              " taken off the message chain and freed: " + DropText(reason));
  for (const ScannedFrame &f : scan.frames)
    if (f.IdLost())
      notes.Note("frame id", "frame " + Num(f.offset) + ": dwFrameId " + Hex(f.header.dwFrameId) + " -> " +
                                 Hex(ID_FRAME) + " (its length and links agree with its neighbours)");
}

// The chain in the order of rule (c), with a UID for every message; false
// when there is no room for them below 0xFFFFFFFF. Every UID that changes,
// and every message that is given a new place, is noted.
bool PlanUids(const SquishScan &scan, const UidsOfFrames &byFrame, uint64_t maxNamed, RepairPlan &plan,
              Report &notes) {
  const std::vector<size_t> &frames = plan.chain.frames;
  const uint32_t n = static_cast<uint32_t>(frames.size());
  std::vector<int64_t> place(scan.frames.size(), -1);
  for (uint32_t k = 0; k < n; ++k) place[frames[k]] = k;
  std::vector<ChainCandidate> c(n);
  for (uint32_t k = 0; k < n; ++k) {
    const FrameHeader &h = scan.frames[frames[k]].header;
    const int64_t before = h.foPrevFrame == NULL_FRAME ? -1 : scan.FrameAt(h.foPrevFrame);
    const bool agrees = before >= 0 && place[before] >= 0 &&
                        scan.frames[static_cast<size_t>(before)].header.foNextFrame == scan.frames[frames[k]].offset;
    c[k] = {byFrame[frames[k]].value_or(0),
            agrees ? static_cast<uint32_t>(place[before]) : h.foPrevFrame == NULL_FRAME ? kChainStart : kNoPlace};
  }
  std::vector<uint32_t> order(n), uids(n), work(4 * static_cast<size_t>(n));
  uint64_t next = OrderChain(c.data(), n, std::max<uint64_t>(scan.header.dwNextUid, maxNamed + 1), order.data(),
                             uids.data(), work.data());
  if (next == 0) return false;
  std::vector<size_t> ordered(n);
  plan.uids.resize(n);
  for (uint32_t k = 0; k < n; ++k) {
    ordered[k] = frames[order[k]];
    plan.uids[k] = uids[order[k]];
    const std::optional<uint32_t> &old = byFrame[ordered[k]];
    if (old && *old == plan.uids[k]) continue;
    notes.Note("uid", "message " + Num(k + 1) + " (frame " + Num(scan.frames[ordered[k]].offset) + ")" +
                          (old ? ": its UID " + Num(*old) + " is named twice" : ": no index entry names it") +
                          ": new UID " + Num(plan.uids[k]));
  }
  plan.chain.frames = ordered;
  return true;
}

// Frame headers: the message chain as recovered, every other frame free.
// Returns the free frames in file order.
std::vector<size_t> PlanFrames(const SquishScan &scan, RepairPlan &plan, Report &notes) {
  std::vector<uint8_t> onChain(scan.frames.size(), 0);
  for (size_t i : plan.chain.frames) onChain[i] = 1;
  std::vector<size_t> freeFrames;
  for (size_t i = 0; i < scan.frames.size(); ++i)
    if (!onChain[i]) freeFrames.push_back(i);
  uint32_t relinked = 0;
  LinkFrames(scan, plan.chain.frames, true, &plan.frameWrites, &relinked);
  LinkFrames(scan, freeFrames, false, &plan.frameWrites, &relinked);
  if (relinked > 0)
    notes.Note("frames", "rewrote " + Num(relinked) + " frame header(s): links, frame ids, and kind 1 for free frames");
  return freeFrames;
}

// A message opened for replacement keeps its entry without a frame (rule
// f): its writer may still be at work.
void PlanIndex(const SquishScan &scan, const std::vector<uint8_t> &openReplacement, RepairPlan &plan,
               Report &notes) {
  for (size_t k = 0; k < plan.chain.frames.size(); ++k) {
    const size_t i = plan.chain.frames[k];
    const ScannedFrame &f = scan.frames[i];
    if (openReplacement[i]) plan.index.push_back({NULL_FRAME, plan.uids[k], 0xFFFFFFFFu});
    else plan.index.push_back({f.offset, plan.uids[k], f.indexHash});
  }
  notes.Note("index", "rebuilt the index: " + Num(plan.index.size()) + " entr" +
                          (plan.index.size() == 1 ? "y" : "ies") +
                          (scan.indexMissing ? std::string(" (there was no index file)")
                                             : " (the file held " + Num(scan.indexEntriesInFile) + ")"));
}

uint32_t OffsetOf(const SquishScan &scan, const std::vector<size_t> &frames, bool first) {
  if (frames.empty()) return NULL_FRAME;
  return scan.frames[first ? frames.front() : frames.back()].offset;
}

void PlanHeader(const SquishScan &scan, const std::vector<size_t> &freeFrames, RepairPlan &plan, Report &notes) {
  SquishBaseHeader h = scan.header;
  if (!KeepsHeaderRule(h, kBaseHeaderLength)) h.cbBaseHeader = kBaseHeaderSize;
  const uint32_t count = static_cast<uint32_t>(plan.chain.frames.size());
  h.dwMessageCount = h.dwHighestNumber = count;
  h.foFirst = OffsetOf(scan, plan.chain.frames, true);
  h.foLast = OffsetOf(scan, plan.chain.frames, false);
  h.foFreeHead = OffsetOf(scan, freeFrames, true);
  h.foFreeTail = OffsetOf(scan, freeFrames, false);
  h.foEndOfData = static_cast<uint32_t>(scan.tiledEnd);
  // Never lower dwNextUid: UIDs below it may have been handed out already.
  const uint64_t maxUid = plan.uids.empty() ? 0 : *std::max_element(plan.uids.begin(), plan.uids.end());
  uint64_t next = std::max<uint64_t>(h.dwNextUid, maxUid + 1);
  if (next > 0xFFFFFFFFu || static_cast<uint32_t>(next + 1) < count) next = maxUid + 1;
  h.dwNextUid = static_cast<uint32_t>(next);
  NoteHeaderChanges(scan.header, h, notes);
  plan.header = h;
}

} // namespace

RepairPlan PlanRepair(const SquishScan &scan, bool tailHoldsFrames, Report &notes) {
  RepairPlan plan;
  plan.refusal = RefusalOf(scan, tailHoldsFrames);
  if (!plan.refusal.empty()) return plan;
  plan.dataLength = scan.tiledEnd;
  uint64_t maxNamed = 0;
  std::vector<uint8_t> openReplacement;
  const UidsOfFrames byFrame = UidsByFrame(scan, &maxNamed, &openReplacement);
  PlanChain(scan, byFrame, plan, notes);
  if (!PlanUids(scan, byFrame, maxNamed, plan, notes)) {
    plan.refusal = "the messages cannot all get UIDs below 4294967295 in order";
    return plan;
  }
  NoteKeptMessages(scan, plan.chain, byFrame, notes);
  const std::vector<size_t> freeFrames = PlanFrames(scan, plan, notes);
  PlanIndex(scan, openReplacement, plan, notes);
  PlanHeader(scan, freeFrames, plan, notes);
  return plan;
}

} // namespace dvcheck
