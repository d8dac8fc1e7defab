// squish_session.h - small test helpers around the public interface for the
// Squish engine's tests: the library started for one test, and an area that
// is closed when the test ends. Header-only: it uses nothing but dovaru.h.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dovaru/dovaru.h"

namespace testsupport {

// MsgOpenApi for the test's lifetime (hooks left as they are); ApiClose at
// the end closes any area a failing test left open.
class ApiSession {
 public:
  ApiSession() {
    ApiStartup startup{};
    startup.requiredVersion = 0;
    startup.defaultZone = 2;
    MsgOpenApi(&startup);
    shareLoaded_ = startup.shareLoaded;
  }
  ~ApiSession() { ApiClose(); }
  ApiSession(const ApiSession &) = delete;
  ApiSession &operator=(const ApiSession &) = delete;
  bool shareLoaded() const { return shareLoaded_ != 0; }

 private:
  uint16_t shareLoaded_ = 0;
};

// Opens message `number` of `area` in read mode and returns its subject (""
// on failure, with the error left in LastApiError); the area's position
// moves to it.
inline std::string ReadSubject(MsgArea *area, uint32_t number) {
  MsgHandle *h = area->ops->MessageOpen(area, OpenRead, number);
  if (!h) return "";
  MsgHeader header{};
  std::string subject;
  if (area->ops->MessageRead(h, &header, 0, 0, nullptr, 0, nullptr) != 0xFFFFFFFFu)
    subject.assign(header.subject, strnlen(header.subject, sizeof header.subject));
  area->ops->MessageClose(h);
  return subject;
}

// An open Squish area; closed on destruction unless closed already.
class SquishArea {
 public:
  explicit SquishArea(const std::string &path, uint16_t mode = AreaOpenExisting)
      : area_(AreaOpen(path.c_str(), mode, KindSquish)) {}
  ~SquishArea() { Close(); }
  SquishArea(const SquishArea &) = delete;
  SquishArea &operator=(const SquishArea &) = delete;

  MsgArea *get() const { return area_; }
  MsgArea *operator->() const { return area_; }
  explicit operator bool() const { return area_ != nullptr; }
  const AreaOps &ops() const { return *area_->ops; }

  int16_t Close() {
    int16_t r = 0;
    if (area_ && area_->magic == AREA_MAGIC) r = area_->ops->AreaClose(area_);
    area_ = nullptr;
    return r;
  }
  int16_t Lock() { return area_->ops->AreaLock(area_); }
  int16_t Unlock() { return area_->ops->AreaUnlock(area_); }
  int16_t Kill(uint32_t number) { return area_->ops->MessageKill(area_, number); }

  std::string Subject(uint32_t number) { return ReadSubject(area_, number); }

 private:
  MsgArea *area_;
};

} // namespace testsupport
