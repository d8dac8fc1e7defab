// squish_check.cpp - see squish_check.h.
//
// Damage is anything the format forbids or the library would refuse or
// misread. Two things are warnings only: a message frame marked as being
// replaced (kind 3), which another program may be doing right now (its
// index entry then names no frame, which is no damage either); and an
// index name hash that does not match its message, which only slows a
// search by addressee (other programs mark messages read without updating
// the hash's read bit).
#include "dvcheck/squish_check.h"

#include <algorithm>
#include <vector>

namespace dvcheck {

using namespace dovaru;

namespace {

// Wording for a header link that lies beyond the data the header claims, for example "foFirst 5000
// lies past foEndOfData 4096".
std::string PastEndOfData(const char *field, uint32_t value, const SquishBaseHeader &h) {
  return std::string(field) + " " + Num(value) + " lies past foEndOfData " + Num(h.foEndOfData);
}

// What a broken header rule (the library's own, see sq_format.h) says.
std::string BrokenRuleText(HeaderRule rule, const SquishBaseHeader &h) {
  // One sentence per HeaderRule, quoting the fields it involves. kHeaderRuleCount is the number of
  // rules, not a rule, and yields an empty text.
  switch (rule) {
  case kCountIsHighest:
    return "dwMessageCount " + Num(h.dwMessageCount) + " differs from dwHighestNumber " + Num(h.dwHighestNumber);
  case kCountWithinNextUid:
    return "dwMessageCount " + Num(h.dwMessageCount) + " or dwHighestNumber " + Num(h.dwHighestNumber) +
           " is above dwNextUid + 1 (" + Num(h.dwNextUid) + " + 1)";
  case kCountWithinLimit: return "dwMessageCount " + Num(h.dwMessageCount) + " is above " + Num(kMaxMessageCount);
  case kBaseHeaderLength:
    return "cbBaseHeader " + Num(h.cbBaseHeader) + " is outside " + Num(kBaseHeaderSize) + " to " +
           Num(kBaseHeaderSizeBound - 1);
  case kFrameHeaderLength:
    return "cbFrameHeader " + Num(h.cbFrameHeader) + " is below the 28-byte frame header: frames cannot be found";
  case kFirstWithinData: return PastEndOfData("foFirst", h.foFirst, h);
  case kLastWithinData: return PastEndOfData("foLast", h.foLast, h);
  case kFreeHeadWithinData: return PastEndOfData("foFreeHead", h.foFreeHead, h);
  case kFreeTailWithinData: return PastEndOfData("foFreeTail", h.foFreeTail, h);
  case kEndOfDataSet: return "foEndOfData is 0";
  case kHeaderRuleCount: break;
  }
  return "";
}

// Every rule of the library's, then the one the library cannot check at
// open: that the header's end of data is the file's.
void CheckHeader(const SquishScan &scan, Report &r) {
  const SquishBaseHeader &h = scan.header;
  // Tries the rules by their index from 0 up to kHeaderRuleCount - 1. Each broken rule gets its
  // own line, in the enum's order.
  for (int rule = 0; rule < kHeaderRuleCount; ++rule)
    if (!KeepsHeaderRule(h, static_cast<HeaderRule>(rule)))
      r.Damage("header", BrokenRuleText(static_cast<HeaderRule>(rule), h));
  // The header's end of data must equal the scanned length of the data file. A file shorter or
  // longer than the header claims is damage either way.
  if (h.foEndOfData != scan.dataLength)
    r.Damage("header", "foEndOfData " + Num(h.foEndOfData) + " differs from the data file's length " +
                           Num(scan.dataLength));
}

void CheckWalk(const SquishScan &scan, Report &r) {
  // tiledEnd is the offset the walk over frames reached, so dataLength - tiledEnd is the tail that
  // holds no frames found. For example, dataLength 5000 and tiledEnd 4990 with ShortHeader print
  // "the last 10 byte(s), at offset 4990".
  const uint64_t at = scan.tiledEnd;
  const std::string rest = Num(scan.dataLength - at) + " byte(s) from there hold no frames that can be found";
  // breakValue is printed as the bad dwFrameId for BadId and as the dwFrameLen for PastEnd. The
  // other cases do not use it.
  switch (scan.walkBreak) {
  case WalkBreak::None: return;
  case WalkBreak::ShortHeader:
    r.Damage("tiling", "the last " + Num(scan.dataLength - at) + " byte(s), at offset " + Num(at) +
                           ", are too few for a frame header");
    return;
  case WalkBreak::BadId:
    r.Damage("tiling", "no frame at offset " + Num(at) + " (dwFrameId " + Hex(scan.breakValue) + "): " + rest);
    return;
  case WalkBreak::PastEnd:
    r.Damage("tiling", "frame " + Num(at) + " runs past the end of the data file (dwFrameLen " +
                           Num(scan.breakValue) + "): " + rest);
    return;
  case WalkBreak::TooFar:
    r.Damage("tiling", "frame " + Num(at) + " would end past 2 GiB, where no link can name a frame: " + rest);
    return;
  }
}

// Looks at every frame the walk found, whether or not a chain reaches it. A lost frame id is
// reported on top of anything else. The kind and length tests are exclusive: at most one of them
// reports per frame, the first that applies. The order is a free frame with non-zero lengths, an
// unknown kind, a message longer than its frame, then lengths too small for the header and control
// data.
void CheckFrameLengths(const SquishScan &scan, Report &r) {
  for (const ScannedFrame &f : scan.frames) {
    const FrameHeader &h = f.header;
    const std::string name = "frame " + Num(f.offset);
    if (f.IdLost())
      r.Damage("frame id", name + " has dwFrameId " + Hex(h.dwFrameId) + " instead of " + Hex(ID_FRAME) +
                               ": its length and links agree with its neighbours, but no program reads it");
    if (h.wFrameKind == FRAME_KIND_FREE) {
      if (h.dwMessageLen != 0 || h.dwControlLen != 0)
        r.Damage("free frame lengths", name + " is free but has dwMessageLen " + Num(h.dwMessageLen) +
                                           " and dwControlLen " + Num(h.dwControlLen) + " (0 expected)");
    } else if (!IsChainKind(h.wFrameKind)) {
      r.Damage("frame kind", name + " has unknown kind " + Num(h.wFrameKind));
    } else if (h.dwMessageLen > h.dwFrameLen) {
      r.Damage("message lengths", name + ": dwMessageLen " + Num(h.dwMessageLen) + " is above dwFrameLen " +
                                      Num(h.dwFrameLen));
    } else if (!MessageLengthsFit(h)) {
      r.Damage("message lengths", name + ": dwMessageLen " + Num(h.dwMessageLen) +
                                      " cannot hold the 238-byte message header and dwControlLen " +
                                      Num(h.dwControlLen));
    }
  }
}

// The per-frame mark written by the chain walks. A frame holds one owner at a time.
enum Owner : uint8_t { kNoChain = 0, kMessageChain = 1, kFreeChain = 2 };

// What sets the two chains apart: their names, their ends in the header,
// and the frame kinds they may hold.
struct ChainSpec {
  const char *name;      // "message chain", "free chain"
  const char *headField; // the header field that names the first frame
  const char *tailField; // and the last
  // Copied from the header when the spec is built, so the walk reads the header ends only through
  // the spec.
  uint32_t head, tail;
  // The mark the walk writes into owner. It also decides which frame kinds the chain may hold.
  Owner owner;
  bool messages() const { return owner == kMessageChain; }
};

ChainSpec MessageChainOf(const SquishBaseHeader &h) {
  return {"message chain", "foFirst", "foLast", h.foFirst, h.foLast, kMessageChain};
}
ChainSpec FreeChainOf(const SquishBaseHeader &h) {
  return {"free chain", "foFreeHead", "foFreeTail", h.foFreeHead, h.foFreeTail, kFreeChain};
}

// Names one end of a link in a message: an offset prints as "frame N", and NULL_FRAME prints as
// the given text, such as the name of a header field.
std::string FrameOrNone(uint32_t offset, const char *none) {
  return offset == NULL_FRAME ? std::string(none) : "frame " + Num(offset);
}

// On the message chain, kind 3 (being replaced) is only a warning, and any other kind that is not
// a message is damage. On the free chain, any kind that is not free is damage, marked "(a
// message)" when IsChainKind holds for it.
void CheckKindOnChain(const ChainSpec &c, uint32_t at, uint16_t kind, Report &r) {
  if (c.messages() && kind == FRAME_KIND_UPDATING) {
    r.Warning("updating", "message frame " + Num(at) + " is marked as being replaced (kind 3): it cannot be "
                          "opened until the program replacing it finishes");
  } else if (c.messages() && kind != FRAME_KIND_MESSAGE) {
    r.Damage("chain kind", "message chain: frame " + Num(at) + " has kind " + Num(kind) +
                               (kind == FRAME_KIND_FREE ? " (free)" : ""));
  } else if (!c.messages() && kind != FRAME_KIND_FREE) {
    r.Damage("chain kind", "free chain: frame " + Num(at) + " has kind " + Num(kind) +
                               (IsChainKind(kind) ? " (a message)" : ""));
  }
}

// Walks one chain from its head along foNextFrame, at most once around any
// loop, marking each frame as this chain's in owner. Returns the frames in
// chain order (positions in scan.frames).
std::vector<size_t> WalkChain(const SquishScan &scan, const ChainSpec &c, std::vector<uint8_t> &owner, Report &r) {
  const std::string chain = c.name;
  std::vector<size_t> order;
  uint32_t previous = NULL_FRAME;
  // The walk stops at NULL_FRAME, at a link that is not the start of a frame, or at a frame that
  // already carries this chain's mark (a loop).
  for (uint32_t at = c.head; at != NULL_FRAME;) {
    const int64_t found = scan.FrameAt(at);
    const std::string from = FrameOrNone(previous, c.headField);
    if (found < 0) {
      r.Damage("chain link", chain + ": " + from + " links to " + Num(at) + ", which is not the start of a frame");
      break;
    }
    const size_t i = static_cast<size_t>(found);
    // The mark is kept per chain, so reaching a frame the other chain marked is no loop. That
    // frame is reported as on both chains, re-marked for this chain, and followed on.
    if (owner[i] == c.owner) {
      r.Damage("chain link", chain + ": " + from + " links back to frame " + Num(at) + " (a loop)");
      break;
    }
    const FrameHeader &f = scan.frames[i].header;
    if (owner[i] != kNoChain) r.Damage("both chains", "frame " + Num(at) + " is on both chains");
    owner[i] = c.owner;
    order.push_back(i);
    CheckKindOnChain(c, at, f.wFrameKind, r);
    // Each frame's foPrevFrame must equal the frame the walk came from, and NULL_FRAME for the
    // head.
    if (f.foPrevFrame != previous)
      r.Damage("back link", chain + ": frame " + Num(at) + " has foPrevFrame " + Num(f.foPrevFrame) + ", but " +
                                (previous == NULL_FRAME ? std::string("it is the first frame (0)")
                                                        : "frame " + Num(previous) + " comes before it"));
    previous = at;
    at = f.foNextFrame;
  }
  // After a break, previous is the last frame walked, so a broken chain usually also reports a
  // wrong end. For example: head 256, frame 256 links to 900, which is not the start of a frame,
  // and foLast is 900. The line then says the chain ends at frame 256 while foLast is 900.
  if (previous != c.tail)
    r.Damage("chain end", chain + " ends at " + FrameOrNone(previous, "no frame (0)") + ", but " + c.tailField +
                              " is " + Num(c.tail));
  return order;
}

// Entry n, counted from 1, must name the nth frame of the message chain. Only the first
// min(dwMessageCount, entries read) entries are compared.
void CheckIndex(const SquishScan &scan, const std::vector<size_t> &chain, Report &r) {
  const SquishBaseHeader &h = scan.header;
  if (scan.indexLength % kIndexEntrySize != 0)
    r.Damage("index length", "the index file's length " + Num(scan.indexLength) +
                                 " is not a whole number of 12-byte entries");
  if (scan.indexEntriesInFile < h.dwMessageCount)
    r.Damage("index length", "the index holds " + Num(scan.indexEntriesInFile) + " entries for " +
                                 Num(h.dwMessageCount) + " messages");
  const uint64_t entries = std::min<uint64_t>(h.dwMessageCount, scan.index.size());
  for (uint64_t n = 1; n <= entries; ++n) {
    const IndexEntry &e = scan.index[n - 1];
    const std::string name = "index entry " + Num(n);
    const ScannedFrame *frame = nullptr;
    if (n <= chain.size()) {
      frame = &scan.frames[chain[n - 1]];
      if (e.foFrame == NULL_FRAME && frame->header.wFrameKind == FRAME_KIND_UPDATING) {
        frame = nullptr; // opened for replacement: its entry names no frame until the new copy is placed
      } else if (e.foFrame != frame->offset) {
        r.Damage("index frame", name + " names frame " + Num(e.foFrame) + ", but message " + Num(n) +
                                    " is frame " + Num(frame->offset));
        // Once the entry and the frame disagree, the frame's hash is not compared. One wrong link
        // gives one damage line and no extra hash warning.
        frame = nullptr;
      }
    } else {
      r.Damage("index frame", name + " names frame " + Num(e.foFrame) + ", but the message chain holds only " +
                                  Num(chain.size()) + " message(s)");
    }
    // UIDs must rise strictly, so two equal neighbours are damage too. Each UID must also stay
    // below dwNextUid: UID 10 with dwNextUid 10 is damage.
    if (n > 1 && e.dwUid <= scan.index[n - 2].dwUid)
      r.Damage("index uid", name + ": UID " + Num(e.dwUid) + " is not above the UID " +
                                Num(scan.index[n - 2].dwUid) + " of the entry before it");
    if (e.dwUid >= h.dwNextUid)
      r.Damage("index uid", name + ": UID " + Num(e.dwUid) + " is not below dwNextUid " + Num(h.dwNextUid));
    // The hash is compared only for a frame whose scan set hasMsgHeader, after the frame passed
    // the link test above.
    if (frame != nullptr && frame->hasMsgHeader && e.dwNameHash != frame->indexHash)
      r.Warning("name hash", name + ": dwNameHash " + Hex(e.dwNameHash) +
                                 " does not match the message's addressee and read flag (" +
                                 Hex(frame->indexHash) + ")");
  }
}

} // namespace

// The order of the checks matters. Without a base header nothing else is checked. Without a
// finished frame walk, only the header and the presence of the index file are checked. The message
// chain is walked first, so a frame on both chains is reported when the free chain reaches it, and
// it ends up marked free.
void CheckSquish(const SquishScan &scan, Report &r) {
  if (!scan.haveHeader) {
    r.Damage("header", "the data file is " + Num(scan.dataLength) + " byte(s) long, shorter than the " +
                           "256-byte base header");
    return;
  }
  CheckHeader(scan, r);
  // A missing index file is damage but does not stop the checks of the data file. Only the
  // comparison of the index is skipped.
  if (scan.indexMissing)
    r.Damage("index file", "the index file is missing: no program can open the base until a repair rebuilds it");
  if (!scan.framesWalked) return;
  CheckWalk(scan, r);
  CheckFrameLengths(scan, r);
  std::vector<uint8_t> owner(scan.frames.size(), kNoChain);
  std::vector<size_t> messages = WalkChain(scan, MessageChainOf(scan.header), owner, r);
  WalkChain(scan, FreeChainOf(scan.header), owner, r);
  // Counts the frames the message chain walk reached, which stops at a break or a loop, not the
  // frames whose kind is a message.
  if (messages.size() != scan.header.dwMessageCount)
    r.Damage("count", "the message chain holds " + Num(messages.size()) + " frame(s), dwMessageCount is " +
                          Num(scan.header.dwMessageCount));
  // A frame left without a mark after both walks is on neither chain, whatever its kind.
  for (size_t i = 0; i < scan.frames.size(); ++i)
    if (owner[i] == kNoChain)
      r.Damage("no chain", "frame " + Num(scan.frames[i].offset) + " (kind " +
                               Num(scan.frames[i].header.wFrameKind) + ") is on neither chain");
  if (!scan.indexMissing) CheckIndex(scan, messages, r);
}

} // namespace dvcheck
