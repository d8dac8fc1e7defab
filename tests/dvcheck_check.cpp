// dvcheck checking Squish bases: every legal layout checks clean, each kind
// of damage gives exit 1 and a line naming it, files that cannot be read
// give exit 2, and garbage claims in a small file cost neither memory nor
// time.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/dvcheck_run.h"
#include "tests/support/squish_builder.h"

namespace {

using namespace testsupport;

// Plain substring test; every check below matches fragments of dvcheck's output rather than whole
// lines, except where a test compares exact lines.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// One line of output is about `path` and holds `part`.
bool HasLine(const std::string &output, const std::string &path, const std::string &part) {
  // rfind with position 0 only matches at the start, so this is a prefix test: the line must begin
  // with "path: " and also hold the part somewhere, so text about one base cannot match a line
  // about another.
  for (const std::string &line : OutputLines(output))
    if (line.rfind(path + ": ", 0) == 0 && Contains(line, part)) return true;
  return false;
}

// ---- clean bases -----------------------------------------------------------------------
struct CleanCase {
  // Label shown through SCOPED_TRACE, so a failure inside the loop says which layout broke.
  const char *name;
  // Builds the fixture anew on each call, so every case starts from its own unshared state.
  std::function<SquishFixture()> make;
};

// Frame indices follow the order of AddMessage and AddFree: a=0, free 64 is 1, b=2, free 300 is 3,
// c=4, d=5.
SquishFixture OutOfOrderWithFreeFrames() {
  SquishFixture fx;
  size_t a = fx.AddMessage(MakeHeader("Alice", "X", "S", AttrRead), "alpha", "\001MSGID: 1:1/1 1", 40);
  fx.AddFree(64);
  size_t b = fx.AddMessage(MakeHeader("Bob"), "", "", 0);
  fx.AddFree(300);
  size_t c = fx.AddMessage(MakeHeader("Carol"), std::string(1000, 'c'), "", 3);
  size_t d = fx.AddMessage(MakeHeader("Dave"), "dave", "\001X", 0);
  // Message chain 4, 0, 5, 2 by index, so chain order and file order differ.
  fx.messageChain = std::vector<size_t>{c, a, d, b};
  // Free chain runs from frame 3 (the 300-byte one) to frame 1, again against file order.
  fx.freeChain = std::vector<size_t>{3, 1}; // free chain out of file order too
  // One entry past the message count, then two blank entries; the clean verdict shows entries
  // beyond the count are not judged as damage.
  fx.extraIndex = {{700, 90, 5}, kSqBlankEntry, kSqBlankEntry};
  return fx;
}

// Each case must give exit 0 and the single line "no damage found", with no warnings.
const CleanCase kCleanCases[] = {
    {"empty base", [] { return SquishFixture{}; }},
    {"five plain messages", [] { return SimpleBase(5); }},
    {"chain out of file order, free frames, slack, stale and blank entries", OutOfOrderWithFreeFrames},
    {"UIDs with gaps", [] {
       SquishFixture fx = SimpleBase(3);
       // UIDs 7, 20, 21 rise along the chain and stay below dwNextUid 400; gaps and a distant next
       // UID are both legal.
       fx.frames[0].uid = 7;
       fx.frames[1].uid = 20;
       fx.frames[2].uid = 21;
       fx.header.dwNextUid = 400;
       return fx;
     }},
    {"only free frames", [] {
       SquishFixture fx;
       fx.AddFree(10);
       // A free frame with a zero-length body is legal too.
       fx.AddFree(0);
       return fx;
     }},
    {"frame header longer than 28 bytes", [] {
       SquishFixture fx = SimpleBase(3);
       // A frame header longer than the 28-byte one is legal; the walk steps by cbFrameHeader plus
       // dwFrameLen, so frames are found at the longer stride.
       fx.header.cbFrameHeader = 40;
       return fx;
     }},
};

TEST(DvcheckCheck, EveryLegalLayoutChecksClean) {
  for (const CleanCase &c : kCleanCases) {
    SCOPED_TRACE(c.name);
    // A fresh scratch directory per case, so no case sees another's files.
    SquishScratch dir;
    WrittenBase w = c.make().Write(dir.dir(), "area");
    ProgramResult r = RunDvcheck({w.path});
    EXPECT_EQ(r.status, 0) << r.output;
    // Exact comparison: any extra warning line would fail the clean case.
    EXPECT_EQ(OutputLines(r.output), std::vector<std::string>{w.path + ": no damage found"});
  }
}

TEST(DvcheckCheck, FindsTheFilesInAnyLetterCaseAndByTheirExtension) {
  SquishScratch dir;
  WrittenBase w = SimpleBase(2).Write(dir.dir(), "fido");
  // Rename both files to other letter cases, so dvcheck must find them without relying on the case
  // the builder used.
  ASSERT_EQ(std::rename(w.sqd.c_str(), dir.Path("FIDO.SQD").c_str()), 0);
  ASSERT_EQ(std::rename(w.sqi.c_str(), dir.Path("Fido.Sqi").c_str()), 0);
  // The base named without extension, with the lower-case .sqd extension, and in upper case all
  // check clean.
  EXPECT_EQ(RunDvcheck({dir.Path("fido")}).status, 0);
  EXPECT_EQ(RunDvcheck({dir.Path("fido.sqd")}).status, 0);
  EXPECT_EQ(RunDvcheck({dir.Path("FIDO")}).status, 0);
}

TEST(DvcheckCheck, MessageBeingReplacedAndStaleNameHashAreWarningsOnly) {
  SquishScratch dir;
  SquishFixture fx = SimpleBase(3);
  // The kind that marks a message as being replaced; this alone gives a warning, not damage.
  fx.frames[1].kind = kSqKindUpdating;
  WrittenBase w = fx.Write(dir.dir(), "area");
  // Index entries are 12 bytes; entry 3 starts at 24 and its dwNameHash field is at offset 8, here
  // set to the hash of a different name so it no longer matches the stored header.
  SetU32(w.sqi, 2 * 12 + 8, SqNameHash("Someone else") | 0x80000000u); // entry 3
  ProgramResult r = RunDvcheck({w.path});
  // Warnings leave the exit status at 0.
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines = OutputLines(r.output);
  // Two warning lines plus the verdict line that counts them.
  ASSERT_EQ(lines.size(), 3u) << r.output;
  EXPECT_TRUE(Contains(lines[0], "warning: message frame " + std::to_string(w.frameOffsets[1]) + " is marked as being replaced"));
  EXPECT_TRUE(Contains(lines[1], "warning: index entry 3: dwNameHash"));
  EXPECT_EQ(lines[2], w.path + ": no damage found, 2 warning(s)");
}

// ---- damage ------------------------------------------------------------------------------
// Damage is done to a base of five messages followed by one free frame.
struct Base {
  WrittenBase w;
  // Offset of message frame i (0 to 4) as the builder wrote it.
  uint32_t Frame(size_t i) const { return w.frameOffsets[i]; }
  // Index 5 is the free frame MakeStandard adds after the five messages.
  uint32_t Free() const { return w.frameOffsets[5]; }
};

// Five messages, one free frame of 40 bytes and one blank index entry, so the index holds 6
// entries (72 bytes).
Base MakeStandard(const std::string &dir) {
  SquishFixture fx = SimpleBase(5);
  fx.AddFree(40);
  fx.extraIndex = {kSqBlankEntry};
  return Base{fx.Write(dir, "area")};
}

// A damage case writes bytes into an already written base; it does not rebuild the fixture.
struct DamageCase {
  const char *name;
  std::function<void(const Base &)> damage;
  // A function of the base because most expected texts include frame offsets known only after
  // writing.
  std::function<std::string(const Base &)> expect; // a part of one output line
};

// For expected texts that name no offsets.
std::function<std::string(const Base &)> Says(const std::string &text) {
  return [text](const Base &) { return text; };
}

// Field is a byte offset within the base header at the start of the data file.
void SetHeader(const Base &b, uint32_t field, uint32_t value) { SetU32(b.w.sqd, field, value); }
// Field is a byte offset within the frame header, added to the frame's offset in the data file.
void SetFrame(const Base &b, uint32_t frame, uint32_t field, uint32_t value) { SetU32(b.w.sqd, frame + field, value); }
// The kind is 16 bits wide, unlike the 32-bit fields the other helpers write.
void SetKind(const Base &b, uint32_t frame, uint16_t kind) { SetU16(b.w.sqd, frame + sqoff::wFrameKind, kind); }
// n is 1-based: entry n starts at (n - 1) * 12. The cases use field 0 for the frame offset and
// field 4 for the UID; entry 2's frame field is at 12.
void SetEntry(const Base &b, uint32_t n, uint32_t field, uint32_t value) { SetU32(b.w.sqi, (n - 1) * 12 + field, value); }

// Each case breaks one rule of the standard base and expects one fragment of one line. With
// dwNextUid 2, count 5 exceeds 2 + 1. Truncating the index to 24 bytes leaves 2 entries. Cutting
// it to 6 * 12 + 5 = 77 bytes leaves a partial entry. An entry UID of 6 equals dwNextUid 6.
const DamageCase kDamageCases[] = {
    {"count differs from highest", [](const Base &b) { SetHeader(b, sqoff::dwHighestNumber, 4); },
     Says("dwMessageCount 5 differs from dwHighestNumber 4")},
    {"count above next UID + 1", [](const Base &b) { SetHeader(b, sqoff::dwNextUid, 2); },
     Says("is above dwNextUid + 1 (2 + 1)")},
    {"count above a million", [](const Base &b) {
       // Highest number and next UID are raised with the count, so only the million limit is
       // broken and not the other count rules.
       SetHeader(b, sqoff::dwMessageCount, 1000001);
       SetHeader(b, sqoff::dwHighestNumber, 1000001);
       SetHeader(b, sqoff::dwNextUid, 2000000);
     }, Says("dwMessageCount 1000001 is above 1000000")},
    {"base header length 255", [](const Base &b) { SetU16(b.w.sqd, sqoff::cbBaseHeader, 255); },
     Says("cbBaseHeader 255 is outside 256 to 1023")},
    {"base header length 1024", [](const Base &b) { SetU16(b.w.sqd, sqoff::cbBaseHeader, 1024); },
     Says("cbBaseHeader 1024 is outside 256 to 1023")},
    {"frame header length 20", [](const Base &b) { SetU16(b.w.sqd, sqoff::cbFrameHeader, 20); },
     Says("cbFrameHeader 20 is below the 28-byte frame header")},
    {"chain end past the end of data", [](const Base &b) { SetHeader(b, sqoff::foFreeTail, b.w.endOfData + 4); },
     [](const Base &b) { return "foFreeTail " + std::to_string(b.w.endOfData + 4) + " lies past foEndOfData"; }},
    {"end of data 0", [](const Base &b) { SetHeader(b, sqoff::foEndOfData, 0); }, Says("foEndOfData is 0")},
    {"end of data short of the file", [](const Base &b) { SetHeader(b, sqoff::foEndOfData, b.Free()); },
     [](const Base &b) { return "foEndOfData " + std::to_string(b.Free()) + " differs from the data file's length"; }},
    {"bytes behind the last frame", [](const Base &b) { Truncate(b.w.sqd, b.w.endOfData + 10); },
     [](const Base &b) { return "the last 10 byte(s), at offset " + std::to_string(b.w.endOfData) + ", are too few"; }},
    {"a frame id lost, the frame otherwise sound", [](const Base &b) { SetFrame(b, b.Frame(2), sqoff::dwFrameId, 0x12345678); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(2)) + " has dwFrameId 0x12345678 instead of 0xafae4453"; }},
    {"no frame id, and links that do not agree",
     [](const Base &b) {
       // The frame id alone lost is still accepted as a frame when its neighbours agree, as the
       // case before shows.
       SetFrame(b, b.Frame(2), sqoff::dwFrameId, 0x12345678);
       // Pointing the back link at frame 0 instead of frame 1 takes away that agreement, so the
       // offset is reported as holding no frame.
       SetFrame(b, b.Frame(2), sqoff::foPrevFrame, b.Frame(0));
     },
     [](const Base &b) { return "no frame at offset " + std::to_string(b.Frame(2)) + " (dwFrameId 0x12345678)"; }},
    {"frame runs past the end", [](const Base &b) { SetFrame(b, b.Free(), sqoff::dwFrameLen, 41); },
     [](const Base &b) { return "frame " + std::to_string(b.Free()) + " runs past the end of the data file (dwFrameLen 41)"; }},
    {"next link into the middle of a frame", [](const Base &b) { SetFrame(b, b.Frame(1), sqoff::foNextFrame, b.Frame(2) + 1); },
     [](const Base &b) { return "message chain: frame " + std::to_string(b.Frame(1)) + " links to " + std::to_string(b.Frame(2) + 1) + ", which is not the start of a frame"; }},
    {"first message not a frame", [](const Base &b) { SetHeader(b, sqoff::foFirst, 100); },
     Says("message chain: foFirst links to 100, which is not the start of a frame")},
    {"loop in the message chain", [](const Base &b) { SetFrame(b, b.Frame(3), sqoff::foNextFrame, b.Frame(1)); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(3)) + " links back to frame " + std::to_string(b.Frame(1)) + " (a loop)"; }},
    {"loop in the free chain", [](const Base &b) { SetFrame(b, b.Free(), sqoff::foNextFrame, b.Free()); },
     [](const Base &b) { return "free chain: frame " + std::to_string(b.Free()) + " links back to frame " + std::to_string(b.Free()); }},
    {"wrong back link", [](const Base &b) { SetFrame(b, b.Frame(2), sqoff::foPrevFrame, b.Frame(0)); },
     [](const Base &b) { return "message chain: frame " + std::to_string(b.Frame(2)) + " has foPrevFrame " + std::to_string(b.Frame(0)) + ", but frame " + std::to_string(b.Frame(1)) + " comes before it"; }},
    {"first frame with a back link", [](const Base &b) { SetFrame(b, b.Frame(0), sqoff::foPrevFrame, b.Frame(4)); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(0)) + " has foPrevFrame " + std::to_string(b.Frame(4)) + ", but it is the first frame (0)"; }},
    {"last message is not foLast", [](const Base &b) { SetHeader(b, sqoff::foLast, b.Frame(3)); },
     [](const Base &b) { return "message chain ends at frame " + std::to_string(b.Frame(4)) + ", but foLast is " + std::to_string(b.Frame(3)); }},
    {"free tail is not foFreeTail", [](const Base &b) { SetHeader(b, sqoff::foFreeTail, 0); },
     [](const Base &b) { return "free chain ends at frame " + std::to_string(b.Free()) + ", but foFreeTail is 0"; }},
    {"free frame on the message chain", [](const Base &b) { SetKind(b, b.Frame(2), kSqKindFree); },
     [](const Base &b) { return "message chain: frame " + std::to_string(b.Frame(2)) + " has kind 1 (free)"; }},
    {"message frame on the free chain", [](const Base &b) { SetKind(b, b.Free(), kSqKindMessage); },
     [](const Base &b) { return "free chain: frame " + std::to_string(b.Free()) + " has kind 0 (a message)"; }},
    {"unknown kind", [](const Base &b) { SetKind(b, b.Frame(4), 7); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(4)) + " has unknown kind 7"; }},
    {"message longer than its frame", [](const Base &b) { SetFrame(b, b.Frame(1), sqoff::dwMessageLen, 5000); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(1)) + ": dwMessageLen 5000 is above dwFrameLen"; }},
    {"control information past the message", [](const Base &b) { SetFrame(b, b.Frame(1), sqoff::dwControlLen, 100); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(1)) + ": dwMessageLen 244 cannot hold the 238-byte message header and dwControlLen 100"; }},
    {"free frame with message lengths", [](const Base &b) { SetFrame(b, b.Free(), sqoff::dwMessageLen, 3); },
     [](const Base &b) { return "frame " + std::to_string(b.Free()) + " is free but has dwMessageLen 3"; }},
    {"frame on neither chain", [](const Base &b) { SetHeader(b, sqoff::foFreeHead, 0); SetHeader(b, sqoff::foFreeTail, 0); },
     [](const Base &b) { return "frame " + std::to_string(b.Free()) + " (kind 1) is on neither chain"; }},
    {"frame on both chains", [](const Base &b) { SetHeader(b, sqoff::foFreeHead, b.Frame(4)); },
     [](const Base &b) { return "frame " + std::to_string(b.Frame(4)) + " is on both chains"; }},
    {"count below the chain", [](const Base &b) { SetHeader(b, sqoff::dwMessageCount, 4); SetHeader(b, sqoff::dwHighestNumber, 4); },
     Says("the message chain holds 5 frame(s), dwMessageCount is 4")},
    {"index shorter than the count", [](const Base &b) { Truncate(b.w.sqi, 24); }, Says("the index holds 2 entries for 5 messages")},
    {"index of a partial entry", [](const Base &b) { Truncate(b.w.sqi, 6 * 12 + 5); },
     Says("the index file's length 77 is not a whole number of 12-byte entries")},
    {"index entry naming another frame", [](const Base &b) { SetEntry(b, 2, 0, b.Frame(2)); },
     [](const Base &b) { return "index entry 2 names frame " + std::to_string(b.Frame(2)) + ", but message 2 is frame " + std::to_string(b.Frame(1)); }},
    {"index longer than the chain", [](const Base &b) { SetFrame(b, b.Frame(3), sqoff::foNextFrame, 0); SetHeader(b, sqoff::foLast, b.Frame(3)); },
     [](const Base &b) { return "index entry 5 names frame " + std::to_string(b.Frame(4)) + ", but the message chain holds only 4 message(s)"; }},
    {"UIDs out of order", [](const Base &b) { SetEntry(b, 4, 4, 2); }, Says("index entry 4: UID 2 is not above the UID 3 of the entry before it")},
    {"UID not below the next UID", [](const Base &b) { SetEntry(b, 5, 4, 6); }, Says("index entry 5: UID 6 is not below dwNextUid 6")},
    {"data file shorter than its header", [](const Base &b) { Truncate(b.w.sqd, 100); },
     Says("the data file is 100 byte(s) long, shorter than the 256-byte base header")},
};

TEST(DvcheckCheck, EachDamageIsNamedAndExitsOne) {
  for (const DamageCase &c : kDamageCases) {
    SCOPED_TRACE(c.name);
    SquishScratch dir;
    Base b = MakeStandard(dir.dir());
    // The base must check clean before the damage, so the exit 1 below comes from the damage
    // alone.
    ASSERT_EQ(RunDvcheck({b.w.path}).status, 0);
    c.damage(b);
    ProgramResult r = RunDvcheck({b.w.path});
    EXPECT_EQ(r.status, 1) << r.output;
    // expect is called after the damage; it reads offsets from the WrittenBase, not from the
    // damaged file.
    EXPECT_TRUE(HasLine(r.output, b.w.path, c.expect(b))) << "expected: " << c.expect(b) << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, b.w.path + ": damaged: ")) << r.output;
    // Every damaged verdict must point the user to the repair command for that same path.
    EXPECT_TRUE(Contains(r.output, "dvcheck --repair " + b.w.path)) << r.output;
  }
}

TEST(DvcheckCheck, ManyProblemsOfOneKindAreCappedInOneClosingLine) {
  SquishScratch dir;
  SquishFixture fx;
  // Thirty free frames of 4 bytes each.
  for (int i = 0; i < 30; ++i) fx.AddFree(4);
  // An explicitly empty free chain links none of them. The default used by the "only free frames"
  // case checks clean, so it evidently does link them. Here each frame is on no chain: 30 problems
  // of one kind.
  fx.freeChain = std::vector<size_t>{};
  WrittenBase w = fx.Write(dir.dir(), "area");
  ProgramResult r = RunDvcheck({w.path});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = OutputLines(r.output);
  // Only the first 20 problems of a kind get their own line.
  ASSERT_EQ(lines.size(), 22u) << r.output; // 20 lines, the closing one, the verdict
  // The remaining 30 - 20 = 10 are summed up in one line naming the kind.
  EXPECT_EQ(lines[20], w.path + ": ... and 10 more of this kind: no chain");
  // The verdict still counts all 30, not just the lines printed.
  EXPECT_EQ(lines[21], w.path + ": damaged: 30 problem(s); repair it with: dvcheck --repair " + w.path);
}

// Huge counts, lengths and offsets in a small file: the check must end and
// stay small. The limit of 100 MB of address space would be far exceeded by
// anything sized from the claims. AddressSanitizer reserves terabytes of
// address space for itself, so a sanitized build runs without the limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char *kAddressLimit = "";
#else
// ulimit -v takes kilobytes: 100000 is about 100 MB of address space for the shell, and exec keeps
// that limit for dvcheck.
constexpr const char *kAddressLimit = "ulimit -v 100000; ";
#endif

TEST(DvcheckCheck, GarbageClaimsCostNeitherMemoryNorTime) {
  SquishScratch dir;
  Base b = MakeStandard(dir.dir());
  // Every claim here is far beyond the file's real size: end of data, counts of a million, a next
  // UID near the top, a next link far past the file, and a frame length of 0xFFFFFFF0.
  SetHeader(b, sqoff::foEndOfData, 0xFFFFFFFFu);
  SetHeader(b, sqoff::dwMessageCount, 1000000);
  SetHeader(b, sqoff::dwHighestNumber, 1000000);
  SetHeader(b, sqoff::dwNextUid, 0xFFFFFFF0u);
  SetFrame(b, b.Frame(0), sqoff::foNextFrame, 0xFFFFFFF0u);
  SetFrame(b, b.Frame(3), sqoff::dwFrameLen, 0xFFFFFFF0u);
  // Both the check and the repair must finish under the limit.
  for (const char *option : {"", "--repair"}) {
    SCOPED_TRACE(option);
    // The shell applies the limit, then exec replaces the shell with dvcheck, which runs under it.
    std::string command = std::string(kAddressLimit) + "exec " + DVCHECK_BIN + " " + option + " " + b.w.path;
    ProgramResult r = RunProgram("/bin/sh", {"-c", command});
    EXPECT_EQ(r.status, 1) << r.output;
    // 0xFFFFFFF0 printed in decimal is 4294967280; frame 3's length is judged against the real
    // file length.
    EXPECT_TRUE(Contains(r.output, "runs past the end of the data file (dwFrameLen 4294967280)")) << r.output;
  }
}

// ---- what cannot be read ---------------------------------------------------------------
TEST(DvcheckCheck, MissingFilesAndBadCommandLinesExitTwo) {
  SquishScratch dir;
  WrittenBase w = SimpleBase(1).Write(dir.dir(), "area");
  // A second base that stays clean, used for the cases that mix a good base with bad arguments.
  WrittenBase clean = SimpleBase(1).Write(dir.dir(), "clean");
  ASSERT_EQ(std::remove(w.sqi.c_str()), 0);
  // Without its index the base is damaged, not missing: the repair rebuilds it.
  ProgramResult missingIndex = RunDvcheck({w.path});
  // A missing index gives exit 1 (damage), while a missing data file below gives exit 2.
  EXPECT_EQ(missingIndex.status, 1);
  EXPECT_TRUE(Contains(missingIndex.output, w.path + ": the index file is missing")) << missingIndex.output;
  // With both files now gone the base does not exist.
  ASSERT_EQ(std::remove(w.sqd.c_str()), 0);
  ProgramResult missingData = RunDvcheck({w.path});
  EXPECT_EQ(missingData.status, 2);
  EXPECT_TRUE(Contains(missingData.output, w.path + ": no such base: " + w.path + ".sqd not found")) << missingData.output;
  EXPECT_EQ(RunDvcheck({dir.Path("nothing")}).status, 2);
  // The worst status of several bases wins.
  EXPECT_EQ(RunDvcheck({clean.path, dir.Path("nothing")}).status, 2);
  // No base named at all is a command-line error.
  EXPECT_EQ(RunDvcheck({}).status, 2);
  // An option dvcheck does not know is refused, and the clean base after it is not checked.
  ProgramResult unknown = RunDvcheck({"--fix", clean.path});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(Contains(unknown.output, "dvcheck: unknown option --fix")) << unknown.output;
}

TEST(DvcheckCheck, HelpSaysWhenToUseIt) {
  ProgramResult r = RunDvcheck({"--help"});
  EXPECT_EQ(r.status, 0);
  // Fragments the help text must hold: the usage line, the repair option, the events after which
  // to use it, the backup names, and what repair does with a missing index and with intact
  // messages.
  for (const char *part : {"usage: dvcheck BASE...", "--repair", "kill -9", "power loss",
                           "whenever kelvo reports a damaged base", "BASE.sqd.bak", "BASE.sqd.bak.2",
                           "A missing BASE.sqi is", "It keeps every intact message"})
    EXPECT_TRUE(Contains(r.output, part)) << part;
}

} // namespace
