// Kludge blocks <-> control information, the address kludges, and the
// address and word parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"

namespace {

// Owns a string returned by the control functions and frees it with ControlFree when it leaves
// scope.
struct ControlPtr {
  char *p;
  explicit ControlPtr(char *q) : p(q) {}
  ~ControlPtr() { ControlFree(p); }
  // Null is rendered as "<null>" so that a failed call shows up in the failure message instead of
  // being passed to the std::string constructor.
  std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// A version-1 record with only the zone set. Its null hooks keep the hooks already in place.
void StartWithZone(uint16_t zone) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = zone;
  MsgOpenApi(&startup);
}

// ---- cutting the kludge block ----------------------------------------------

struct BlockCase {
  const char *name;
  std::string text;
  std::string control;   // expected ControlInfo
  // An offset in bytes from the start of text.
  size_t blockBytes;     // where the text after the block starts
};

class KludgeBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(KludgeBlock, CutsTheBlockAndReportsItsEnd) {
  const BlockCase &c = GetParam();
  const char *end = nullptr;
  // A null length pointer makes the text's terminating NUL the only end of the scan.
  ControlPtr control(TextToControl(c.text.c_str(), &end, nullptr));
  ASSERT_NE(control.p, nullptr);
  EXPECT_EQ(control.str(), c.control);
  EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), c.blockBytes);
  // The measuring pass agrees with the writing pass: room for the text and
  // its NUL plus the separator that the last line drops.
  EXPECT_EQ(ScanControl(c.text.c_str(), nullptr, nullptr, nullptr), c.control.size() + 2);
}

// Splits such as "\x01" "FMPT" stop hex digits from joining the escape. In IntlFmptArea the block
// is 22+8+11 = 41 bytes: the INTL, FMPT and AREA lines with their \r. The AREA line gains an \x01
// in the control and loses its \r.
INSTANTIATE_TEST_SUITE_P(
    Texts, KludgeBlock,
    ::testing::Values(
        BlockCase{"NoKludges", "Hello\r", "", 0},
        BlockCase{"LeadingEmptyLinesBelongToTheBlock", "\r\n\x8D\rHello", "", 4},
        BlockCase{"IntlFmptArea",
                  "\x01INTL 2:200/1 2:100/1\r\x01" "FMPT 3\rAREA:LOCAL\rHello\r",
                  "\x01INTL 2:200/1 2:100/1\x01" "FMPT 3\x01" "AREA:LOCAL", 41},
        BlockCase{"LowerCaseAreaIsText", "area:LOCAL\rHello", "", 0},
        BlockCase{"AreaAfterTextIsText", "Hello\rAREA:X\r", "", 0},
        BlockCase{"SoftLineEndsAndLf", "\x01MSGID: 1\x8D\x01PID: x\n\nBody",
                  "\x01MSGID: 1\x01PID: x", 19},
        BlockCase{"EmptyKludgeLine", "\x01\r\x01TZUTC: 0100\rX", "\x01\x01TZUTC: 0100", 15},
        BlockCase{"BlockToTheEndOfText", "\x01" "CHRS: LATIN-1 2", "\x01" "CHRS: LATIN-1 2", 16}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// The length runs over "\x01FMPT 3\r" (8 bytes) plus "Hi" (2 bytes), which is 10. end lands after
// the \r and the length drops by 8 to the 2 bytes left.
TEST(KludgeBlock, LengthBoundsTheScanAndIsReducedByTheBlock) {
  // A buffer read from a file carries no NUL: the length is the only end.
  const char raw[] = {'\x01', 'F', 'M', 'P', 'T', ' ', '3', '\r', 'H', 'i', '\x01', 'X'};
  uint16_t length = 10; // stops before the stray ^A behind the text
  const char *end = nullptr;
  ControlPtr control(TextToControl(raw, &end, &length));
  ASSERT_NE(control.p, nullptr);
  EXPECT_EQ(control.str(), "\x01" "FMPT 3");
  EXPECT_EQ(end, raw + 8);
  EXPECT_EQ(length, 2);

  // A length that ends inside a line ends that line there.
  uint16_t shortLength = 4;
  // A length of 4 cuts inside the first line, which yields "\x01FMP". All 4 bytes are used,
  // leaving 0.
  ControlPtr cut(TextToControl(raw, nullptr, &shortLength));
  EXPECT_EQ(cut.str(), "\x01" "FMP");
  EXPECT_EQ(shortLength, 0);
}

// Each line is 40 bytes, so 1750 of them make 70000, more than a uint16_t can count. The expected
// size stays above 60000 but within 16 bits, and the control stays shorter than that size.
TEST(KludgeBlock, HugeBlockStaysWithinSixteenBitCounts) {
  std::string text;
  while (text.size() < 70000) text += "\x01SEEN: 1234567890 1234567890 1234567890\r";
  uint16_t size = ScanControl(text.c_str(), nullptr, nullptr, nullptr);
  ControlPtr control(TextToControl(text.c_str(), nullptr, nullptr));
  ASSERT_NE(control.p, nullptr);
  EXPECT_LT(std::strlen(control.p), size_t{size});
  EXPECT_GT(size, 60000);
}

// ---- back to kludge text ------------------------------------------------------

TEST(ControlText, PartsBecomeCrLinesAndAreaLosesItsSoh) {
  // Every part that starts with \x01 becomes a line ended by \r. A string that does not start with
  // \x01 yields an empty text.
  ControlPtr text(ControlToText("\x01INTL 2:200/1 2:100/1\x01" "AREA:LOCAL\x01MSGID: 2:100/1 1"));
  EXPECT_EQ(text.str(), "\x01INTL 2:200/1 2:100/1\rAREA:LOCAL\r\x01MSGID: 2:100/1 1\r");
  ControlPtr empty(ControlToText(""));
  EXPECT_EQ(empty.str(), "");
  ControlPtr noSoh(ControlToText("INTL 1:1/1 1:1/1"));
  EXPECT_EQ(noSoh.str(), "");
}

// An AREA line without \x01 goes into the control and comes back out byte for byte.
TEST(ControlText, RoundTripThroughTextKeepsTheBlock) {
  const char *block = "\x01" "PID: X 1\rAREA:FOO\r\x01" "FLAGS DIR\r";
  ControlPtr control(TextToControl(block, nullptr, nullptr));
  ControlPtr text(ControlToText(control.p));
  EXPECT_EQ(text.str(), block);
}

TEST(ControlValueAndRemove, FindsRemovesAndCounts) {
  char control[] = "\x01PID: INTLTOSS 1\x01INTL 1:2/3 4:5/6\x01INTLX y\x01" "FMPT 3";
  ControlPtr v(ControlValue(control, "INTL"));
  // A name that occurs inside an earlier part does not hide the real part.
  EXPECT_EQ(v.str(), "INTL 1:2/3 4:5/6");
  ControlPtr last(ControlValue(control, "FMPT"));
  EXPECT_EQ(last.str(), "FMPT 3");
  EXPECT_EQ(ControlValue(control, "TOPT"), nullptr);
  EXPECT_EQ(ControlValue(nullptr, "INTL"), nullptr);
  // Four parts are counted, one for each \x01.
  EXPECT_EQ(ControlCount(control), 4);

  ControlRemove(control, "INTL"); // a prefix match: INTLX goes too
  EXPECT_STREQ(control, "\x01PID: INTLTOSS 1\x01" "FMPT 3");
  ControlRemove(control, "FMPT");
  EXPECT_STREQ(control, "\x01PID: INTLTOSS 1");
  // The value is released through ControlValueFree instead of a ControlPtr.
  ControlValueFree(ControlValue(control, "PID"));
}

// ---- kludges <-> header addresses -------------------------------------------

struct AddrCase {
  const char *name;
  const char *control;
  NetAddress origin, destination;           // before
  NetAddress wantOrigin, wantDestination;   // after
  const char *wantControl;                  // what stays
};

class KludgeAddresses : public ::testing::TestWithParam<AddrCase> {};

TEST_P(KludgeAddresses, MovesMatchingKludgesIntoTheAddresses) {
  const AddrCase &c = GetParam();
  // A writable copy that keeps its NUL, because ControlToAddresses removes the kludges it uses
  // from the block in place.
  std::vector<char> control(c.control, c.control + std::strlen(c.control) + 1);
  NetAddress origin = c.origin, destination = c.destination;
  ControlToAddresses(control.data(), &origin, &destination);
  // memcmp compares the whole struct, point included. On failure the address is printed as
  // zone:net/node.point.
  EXPECT_EQ(std::memcmp(&origin, &c.wantOrigin, sizeof origin), 0)
      << origin.zone << ":" << origin.net << "/" << origin.node << "." << origin.point;
  EXPECT_EQ(std::memcmp(&destination, &c.wantDestination, sizeof destination), 0)
      << destination.zone << ":" << destination.net << "/" << destination.node << "."
      << destination.point;
  EXPECT_STREQ(control.data(), c.wantControl);
}

// INTL names the destination first, then the origin. It is applied, zones and points included,
// only when each net/node matches the header. On any mismatch the addresses and the kludge stay as
// they are. FMPT sets the origin point and TOPT the destination point; a bare FMPT sets the point
// to 0.
INSTANTIATE_TEST_SUITE_P(
    Kludges, KludgeAddresses,
    ::testing::Values(
        AddrCase{"IntlMatching", "\x01INTL 3:200/1 4:100/1\x01MSGID: x", {2, 100, 1, 0},
                 {2, 200, 1, 0}, {4, 100, 1, 0}, {3, 200, 1, 0}, "\x01MSGID: x"},
        AddrCase{"IntlWithPoints", "\x01INTL 3:200/1.7 4:100/1.9", {2, 100, 1, 0}, {2, 200, 1, 0},
                 {4, 100, 1, 9}, {3, 200, 1, 7}, ""},
        AddrCase{"IntlNetDisagrees", "\x01INTL 3:201/1 4:100/1", {2, 100, 1, 0}, {2, 200, 1, 0},
                 {2, 100, 1, 0}, {2, 200, 1, 0}, "\x01INTL 3:201/1 4:100/1"},
        AddrCase{"IntlOriginNodeDisagrees", "\x01INTL 3:200/1 4:100/2", {2, 100, 1, 0},
                 {2, 200, 1, 0}, {2, 100, 1, 0}, {2, 200, 1, 0}, "\x01INTL 3:200/1 4:100/2"},
        AddrCase{"FmptWithoutIntl", "\x01" "FMPT 3\x01PID: y", {2, 100, 1, 0}, {2, 200, 1, 0},
                 {2, 100, 1, 3}, {2, 200, 1, 0}, "\x01PID: y"},
        AddrCase{"ToptAndFmpt", "\x01TOPT 12\x01" "FMPT 3", {2, 100, 1, 0}, {2, 200, 1, 0},
                 {2, 100, 1, 3}, {2, 200, 1, 12}, ""},
        AddrCase{"BareFmptIsPointZero", "\x01" "FMPT", {2, 100, 1, 5}, {2, 200, 1, 0},
                 {2, 100, 1, 0}, {2, 200, 1, 0}, ""}),
    [](const ::testing::TestParamInfo<AddrCase> &info) { return std::string(info.param.name); });

// Appends exactly length bytes of each line to the std::string passed as context.
void CollectLine(void *context, const char *line, uint16_t length) {
  static_cast<std::string *>(context)->append(line, length);
}

// With zone 2 as the default, matching zones and no points call for no kludges at all. A different
// origin zone and two points call for INTL, FMPT and TOPT. The return value is the number of bytes
// emitted.
TEST(AddressKludges, GeneratesOnlyWhatTheAddressesCallFor) {
  StartWithZone(2);
  MsgHeader header{};
  header.origin = {2, 100, 1, 0};
  header.destination = {2, 200, 1, 0};
  std::string lines;
  EXPECT_EQ(AddressesToKludges(&header, CollectLine, &lines), 0);
  EXPECT_EQ(lines, "");

  header.origin = {1, 100, 1, 3};
  header.destination = {2, 200, 5, 9};
  uint16_t n = AddressesToKludges(&header, CollectLine, &lines);
  EXPECT_EQ(lines, "\x01INTL 2:200/5 1:100/1\r\x01" "FMPT 3\r\x01TOPT 9\r");
  EXPECT_EQ(n, lines.size());

  // The generated lines read back into the same addresses.
  ControlPtr control(TextToControl(lines.c_str(), nullptr, nullptr));
  // The starting addresses lack the header's origin zone and both points. Only the generated
  // kludges can supply them, and every kludge must be used up.
  NetAddress origin{2, 100, 1, 0}, destination{2, 200, 5, 0};
  ControlToAddresses(control.p, &origin, &destination);
  EXPECT_EQ(std::memcmp(&origin, &header.origin, sizeof origin), 0);
  EXPECT_EQ(std::memcmp(&destination, &header.destination, sizeof destination), 0);
  EXPECT_STREQ(control.p, "");
}

// ---- ParseAddress and NthWord -----------------------------------------------

struct ParseCase {
  const char *text;
  // The fields start at 9, so an expected 9 means the parser left that field alone.
  uint16_t zone, net, node, point; // expected, starting from 9, 9, 9, 9
};

class ParseAddressTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAddressTable, ReadsThePartsPresent) {
  const ParseCase &c = GetParam();
  uint16_t zone = 9, net = 9, node = 9, point = 9;
  ParseAddress(c.text, &zone, &net, &node, &point);
  EXPECT_EQ(zone, c.zone);
  EXPECT_EQ(net, c.net);
  EXPECT_EQ(node, c.node);
  EXPECT_EQ(point, c.point);
}

// A trailing dot sets the point to 0, and a number before a dot with no slash is the node. Spaces
// after the separators are skipped. The zone 65537 arrives as 1, its value modulo 65536. Empty
// text changes nothing.
INSTANTIATE_TEST_SUITE_P(Addresses, ParseAddressTable,
                         ::testing::Values(ParseCase{"2:200/1.5", 2, 200, 1, 5},
                                           ParseCase{"2:200/1", 2, 200, 1, 9},
                                           ParseCase{"200/1", 9, 200, 1, 9},
                                           ParseCase{".5", 9, 9, 9, 5},
                                           ParseCase{"2:200/1.", 2, 200, 1, 0},
                                           ParseCase{"1.7", 9, 9, 1, 7},
                                           ParseCase{" 3: 7/ 2", 3, 7, 2, 9},
                                           ParseCase{"65537:1/1", 1, 1, 1, 9},
                                           ParseCase{"", 9, 9, 9, 9}));

// A field given as a null pointer is skipped, while the other fields are still read.
TEST(ParseAddress, NullFieldsAreSkipped) {
  uint16_t net = 0, point = 0;
  ParseAddress("2:200/1.5", nullptr, &net, nullptr, &point);
  EXPECT_EQ(net, 200);
  EXPECT_EQ(point, 5);
}

struct WordCase {
  const char *text;
  const char *delimiters;
  uint16_t n;
  // The offset is counted from the start of text.
  int offset; // -1 = none
};

class NthWordTable : public ::testing::TestWithParam<WordCase> {};

TEST_P(NthWordTable, FindsTheWordStart) {
  const WordCase &c = GetParam();
  const char *p = NthWord(c.text, c.delimiters, c.n);
  if (c.offset < 0)
    EXPECT_EQ(p, nullptr);
  else
    EXPECT_EQ(p, c.text + c.offset);
}

// Words are counted from 1, and runs of delimiters count as one separator. So in "  a  b c" the
// third word starts at 7, and in "a,;b" the second starts at 3. A word number past the end, n of
// 0, and text made only of delimiters all give null.
INSTANTIATE_TEST_SUITE_P(Words, NthWordTable,
                         ::testing::Values(WordCase{"2:200/1", ":", 2, 2},
                                           WordCase{"2:200/1", ":", 1, 0},
                                           WordCase{"2:200/1", ":", 3, -1},
                                           WordCase{"  a  b c", " ", 1, 2},
                                           WordCase{"  a  b c", " ", 3, 7},
                                           WordCase{"a b ", " ", 3, -1},
                                           WordCase{"a,;b", ",;", 2, 3},
                                           WordCase{"", " ", 1, -1},
                                           WordCase{"   ", " ", 1, -1},
                                           WordCase{"a", " ", 0, -1}));

// ---- out of memory ----------------------------------------------------------

int g_allocsLeft = 0;
// The post-decrement means a count of 0 fails the very first request, and a count of n lets
// exactly n succeed.
void *FailingAlloc(size_t size) { return g_allocsLeft-- > 0 ? std::malloc(size) : nullptr; }

TEST(ControlMemory, OutOfMemoryLeavesEverythingAsItWas) {
  ApiStartup startup{};
  startup.requiredVersion = 1;
  startup.defaultZone = 2;
  startup.allocHook = FailingAlloc;
  MsgOpenApi(&startup);
  // The count is reset after MsgOpenApi, so every allocation made by the calls below fails.
  g_allocsLeft = 0;
  EXPECT_EQ(TextToControl("\x01X", nullptr, nullptr), nullptr);
  EXPECT_EQ(ControlToText("\x01X"), nullptr);
  EXPECT_EQ(ControlValue("\x01X", "X"), nullptr);
  char control[] = "\x01INTL 3:200/1 4:100/1\x01" "FMPT 3";
  NetAddress origin{2, 100, 1, 0}, destination{2, 200, 1, 0};
  // The addresses and the control block are expected to come through unchanged when memory runs
  // out.
  ControlToAddresses(control, &origin, &destination);
  EXPECT_EQ(origin.zone, 2);
  EXPECT_EQ(origin.point, 0);
  EXPECT_STREQ(control, "\x01INTL 3:200/1 4:100/1\x01" "FMPT 3");
  // Without memory for its search pattern ControlRemove removes nothing.
  g_allocsLeft = 0;
  char fmpt[] = "\x01" "FMPT 3";
  ControlRemove(fmpt, "FMPT");
  EXPECT_STREQ(fmpt, "\x01" "FMPT 3");
  // A captureless lambda converts to the hook's function pointer type. Installing a working hook
  // again keeps the failing one from reaching the tests that follow.
  startup.allocHook = [](size_t size) { return std::malloc(size); };
  MsgOpenApi(&startup);
}

} // namespace
