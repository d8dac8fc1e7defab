// bench_message.h - one benchmark message written through the public
// interface: read, from one of 97 senders to All, with TEXT bytes of text,
// for the benchmark data makers.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "dovaru/dovaru.h"

// Text of `bytes` bytes in echomail's shape (lines ending in CR).
inline std::string BenchText(long bytes) {
  std::string text;
  while (text.size() < static_cast<size_t>(bytes)) text += "Benchmark message text.\r";
  text.resize(static_cast<size_t>(bytes));
  return text;
}

// Appends message `number` written at `written`; false when the library
// refused (LastApiError tells why).
inline bool WriteBenchMessage(MsgArea *area, long number, MsgStamp written, const std::string &text) {
  MsgHeader h;
  std::memset(&h, 0, sizeof h);
  h.attributes = AttrRead;
  std::snprintf(h.fromName, sizeof h.fromName, "Sender %ld", number % 97);
  std::snprintf(h.toName, sizeof h.toName, "All");
  std::snprintf(h.subject, sizeof h.subject, "Message %ld", number);
  h.writtenAt = h.arrivedAt = written;
  MsgHandle *msg = area->ops->MessageOpen(area, OpenCreate, 0);
  if (msg == nullptr) return false;
  const uint32_t length = static_cast<uint32_t>(text.size());
  const bool written_ok = area->ops->MessageWrite(msg, 0, &h, text.data(), length, length, 0, nullptr) == 0;
  return area->ops->MessageClose(msg) == 0 && written_ok;
}
