// fake_area.h - an in-memory message area with its own AreaOps table, for
// testing callers of the library (the expiry tool) without any engine.
//
// The fake keeps the contracts a caller relies on: handle checks with
// ErrBadHandle, ErrNotFound for a missing message, Squish-style numbering
// (positions 1..n; a kill moves later messages down) or *.MSG-style file
// numbers (gaps; a kill leaves a gap; UID == number), a nested lock. Faults
// can be armed to fail the open, read or kill of a chosen message, the lock,
// the unlock, the close, or the open of the area, each with a chosen
// LastApiError.
//
// Every call is logged ("lock", "open 3", "read 3", "close 3", "kill 3",
// "unlock", "areaclose", "uid 7 0" = UidToNumber(7, UidExact)) so a test can
// check the order in which a caller used the area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dovaru/dovaru.h"

namespace testsupport {

class FakeArea {
public:
  enum class Numbering { Positions, FileNumbers };

  struct Entry {
    uint32_t key; // Positions: the message's UID; FileNumbers: its number
    MsgHeader header;
  };

  explicit FakeArea(Numbering numbering = Numbering::Positions) : numbering_(numbering) {}
  FakeArea(const FakeArea &) = delete;
  FakeArea &operator=(const FakeArea &) = delete;

  // Appends a message. Positions: `key` is its UID (0: the next UID after
  // the largest so far). FileNumbers: `key` is its file number (0: one
  // above the largest so far); keys must be added in increasing order.
  void Add(const MsgHeader &header, uint32_t key = 0);

  // Arms a fault: the open / read / kill of message `number` fails with
  // `error` (every time it is tried).
  void FailOpen(uint32_t number, uint16_t error) { failOpen_[number] = error; }
  void FailRead(uint32_t number, uint16_t error) { failRead_[number] = error; }
  void FailKill(uint32_t number, uint16_t error) { failKill_[number] = error; }
  void FailLock(uint16_t error) { failLock_ = error; }
  // The unlock / close does its work but reports failure with `error`.
  void FailUnlock(uint16_t error) { failUnlock_ = error; }
  void FailClose(uint16_t error) { failClose_ = error; }
  // The limits the area stores (AreaLimitsGet); all 0 unless set.
  void SetStoredLimits(uint32_t messageLimit, uint16_t keepFirst, uint16_t auxLimit) {
    storedLimit_ = messageLimit;
    storedKeepFirst_ = keepFirst;
    storedAux_ = auxLimit;
  }
  // Called at the end of every successful kill with the killed number.
  void AfterKill(std::function<void(uint32_t)> call) { afterKill_ = std::move(call); }

  // Builds the area's MsgArea (the fake library's AreaOpen calls this).
  MsgArea *Open(uint16_t kind);
  // The fake library's AreaLimitsGet: the stored limits of an open area
  // ("limits" in the log).
  static int16_t LimitsGet(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                           uint16_t *auxLimit);

  // ---- observations ----
  const std::vector<Entry> &Messages() const { return messages_; }
  // Numbers of the messages that exist, in order.
  std::vector<uint32_t> Numbers() const;
  const std::vector<std::string> &Log() const { return log_; }
  int LockDepth() const { return lockDepth_; }
  int OpenHandles() const { return openHandles_; }
  bool IsOpen() const { return area_.magic == AREA_MAGIC; }
  // Kills done while the lock was not held, or while a message was open.
  int UnguardedKills() const { return unguardedKills_; }

private:
  struct Handle;
  static FakeArea *From(MsgArea *area);
  static Handle *From(MsgHandle *handle);
  static const AreaOps kOps;

  int IndexOf(uint32_t number) const;
  uint32_t NumberAt(size_t index) const;
  void Recount();
  void Log(const std::string &line) { log_.push_back(line); }

  static int16_t AreaClose(MsgArea *area);
  static MsgHandle *MessageOpen(MsgArea *area, uint16_t mode, uint32_t number);
  static int16_t MessageClose(MsgHandle *handle);
  static uint32_t MessageRead(MsgHandle *handle, MsgHeader *header, uint32_t offset,
                              uint32_t textSize, char *text, uint32_t controlSize,
                              char *control);
  static int16_t MessageKill(MsgArea *area, uint32_t number);
  static int16_t AreaLock(MsgArea *area);
  static int16_t AreaUnlock(MsgArea *area);
  static uint32_t UidToNumber(MsgArea *area, uint32_t uid, uint16_t matchKind);

  Numbering numbering_;
  std::vector<Entry> messages_;
  std::map<uint32_t, uint16_t> failOpen_, failRead_, failKill_;
  uint16_t failLock_ = 0, failUnlock_ = 0, failClose_ = 0;
  uint32_t storedLimit_ = 0;
  uint16_t storedKeepFirst_ = 0, storedAux_ = 0;
  std::function<void(uint32_t)> afterKill_;
  MsgArea area_{};
  AreaOps ops_{};
  std::vector<std::string> log_;
  int lockDepth_ = 0;
  int openHandles_ = 0;
  int unguardedKills_ = 0;
};

// ---- the fake library entries (AreaOpen, MsgOpenApi, ApiClose,
// AreaPresence, and AreaLimitsGet: FakeArea::LimitsGet) ---------------------
// AreaOpen finds the area registered under the path; an unknown path fails
// with ErrNotFound and ENOENT and is AreaMissing (no area was ever made
// there); a path armed with FailAreaOpen fails in every mode with the
// chosen error and system error, and answers the chosen presence.
namespace fakelib {
extern uint16_t lastApiError;
extern int lastSystemError;
void Reset(); // forgets every area and fault, clears the errors and the log
void Register(const std::string &path, FakeArea *area);
void FailAreaOpen(const std::string &path, uint16_t error, int systemError = 0,
                  int16_t presence = AreaComplete);
// Paths given to AreaOpen, in order.
const std::vector<std::string> &OpenedPaths();
MsgArea *AreaOpen(const char *path, uint16_t mode, uint16_t kind);
int16_t MsgOpenApi(ApiStartup *startup);
int16_t ApiClose();
int16_t AreaPresence(uint16_t kind, const char *path);
} // namespace fakelib

} // namespace testsupport
