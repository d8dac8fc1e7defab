// msg_builder.h - writes *.MSG message files byte by byte from the 190-byte
// stored header layout, and decodes the files the engine leaves behind,
// without any of the engine's code (nothing here may include dovaru/msgdir/).
//
//   MsgFile m;                       // every field 0, empty texts
//   m.from = "Joe"; m.origNet = 100; m.origNode = 1; m.body = "Hello";
//   dir.WriteFile("area/3.msg", EncodeMsgFile(m));
//   MsgFile back = DecodeMsgFile(dir.ReadFile("area/3.msg"));
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

constexpr size_t kMsgStoredHeaderLen = 190;

// The stored header, field by field as on disk, and the body behind it.
struct MsgFile {
  std::string from, to, subject, date; // NUL-padded text fields (36, 36, 72, 20)
  uint16_t origPoint = 0;  // 164 (FTS-0001 times-read)
  uint16_t destNode = 0;   // 166
  uint16_t origNode = 0;   // 168
  uint16_t cost = 0;       // 170 (the complement of origPoint when that is a point)
  uint16_t origNet = 0;    // 172
  uint16_t destNet = 0;    // 174
  uint16_t writtenDate = 0, writtenTime = 0; // 176
  uint16_t arrivedDate = 0, arrivedTime = 0; // 180
  uint16_t replyTo = 0;    // 184
  uint16_t attributes = 0; // 186
  uint16_t nextReply = 0;  // 188
  std::string body;        // kludge block and text, as stored
};

// 190 header bytes followed by the body. Text fields longer than their
// field are cut without a NUL (to test the reader's forced terminators).
std::string EncodeMsgFile(const MsgFile &m);
// The inverse; text fields end at their first NUL. A file shorter than 190
// bytes fails the test and decodes as far as it goes.
MsgFile DecodeMsgFile(const std::string &bytes);
// A message with the given sender and body, other fields plain.
MsgFile SimpleMsg(const std::string &from, const std::string &body = "Text\r");

} // namespace testsupport
