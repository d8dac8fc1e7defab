// msg_builder.cpp - the *.MSG stored header written out from its own table.
#include "tests/support/msg_builder.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// The stored header's layout: offset, width and the MsgFile member.
struct TextField {
  // member points at the MsgFile string stored in this field, used through .* both when encoding
  // and when decoding.
  size_t offset, width;
  std::string MsgFile::*member;
};
struct WordField {
  size_t offset;
  uint16_t MsgFile::*member;
};

// The four text fields sit back to back over bytes 0 to 163 (36 + 36 + 72 + 20 = 164).
const TextField kTextFields[] = {
    {0, 36, &MsgFile::from},
    {36, 36, &MsgFile::to},
    {72, 72, &MsgFile::subject},
    {144, 20, &MsgFile::date},
};
// Thirteen 16-bit words follow from 164 to 189, ending exactly at kMsgStoredHeaderLen.
const WordField kWordFields[] = {
    {164, &MsgFile::origPoint},   {166, &MsgFile::destNode},    {168, &MsgFile::origNode},
    {170, &MsgFile::cost},        {172, &MsgFile::origNet},     {174, &MsgFile::destNet},
    {176, &MsgFile::writtenDate}, {178, &MsgFile::writtenTime}, {180, &MsgFile::arrivedDate},
    {182, &MsgFile::arrivedTime}, {184, &MsgFile::replyTo},     {186, &MsgFile::attributes},
    {188, &MsgFile::nextReply},
};

// Little-endian: 0x0164 is stored as 0x64 and then 0x01.
void PutWord(std::string &bytes, size_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

uint16_t GetWord(const std::string &bytes, size_t at) {
  // A word that reaches past the end of a short file decodes as 0.
  if (at + 2 > bytes.size()) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

} // namespace

std::string EncodeMsgFile(const MsgFile &m) {
  std::string bytes(kMsgStoredHeaderLen, '\0');
  for (const TextField &f : kTextFields) {
    const std::string &text = m.*f.member;
    // Replaces at most width bytes of the NUL-filled buffer with the same number of text bytes, so
    // the header stays 190 bytes: a 40-character name fills all 36 bytes with no NUL, and a
    // 3-character one leaves 33 NULs.
    bytes.replace(f.offset, std::min(text.size(), f.width), text.substr(0, f.width));
  }
  for (const WordField &f : kWordFields) PutWord(bytes, f.offset, m.*f.member);
  return bytes + m.body;
}

MsgFile DecodeMsgFile(const std::string &bytes) {
  MsgFile m;
  // EXPECT rather than ASSERT: the test is marked failed, but decoding goes on.
  EXPECT_GE(bytes.size(), kMsgStoredHeaderLen) << "not a *.MSG file";
  for (const TextField &f : kTextFields) {
    // In a short file, decoding stops at the first text field that starts past the end; substr
    // clips a field that is cut part way.
    if (f.offset >= bytes.size()) break;
    std::string field = bytes.substr(f.offset, f.width);
    // find answers npos when there is no NUL, and the whole field is kept.
    m.*f.member = field.substr(0, field.find('\0'));
  }
  for (const WordField &f : kWordFields) m.*f.member = GetWord(bytes, f.offset);
  if (bytes.size() > kMsgStoredHeaderLen) m.body = bytes.substr(kMsgStoredHeaderLen);
  return m;
}

MsgFile SimpleMsg(const std::string &from, const std::string &body) {
  MsgFile m;
  m.from = from;
  m.to = "All";
  m.subject = "Subject";
  m.date = "05 Jan 95  13:45:10";
  m.origNet = 100;
  m.origNode = 1;
  m.destNet = 200;
  m.destNode = 1;
  m.attributes = 0x0100;
  m.body = body;
  return m;
}

} // namespace testsupport
