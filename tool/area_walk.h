// area_walk.h - the order in which a pass visits the messages of an area.
//
// Squish: numbers are positions 1..messageCount without gaps, and a kill
// moves every later message down one, so the walk stays on a number after a
// kill and otherwise steps by one.
// *.MSG: numbers are file numbers with gaps, and a kill leaves a gap, so the
// walk visits the numbers that exist, in order, asking the area for the next
// existing number at or above a given one (UidToNumber with UidAtOrAbove;
// UID == number in these areas).
//
// Either walk ends when the number passes the area's highestNumber, read
// afresh at every step.
#pragma once

#include <cstdint>

#include "dovaru/dovaru.h"

class AreaWalk {
public:
  // Starts at `start`. In a *.MSG area a start of 0 (a last-read UID that is
  // not in the area) is kept as it is, so the pass reports it as a message
  // that cannot be opened instead of silently starting from the top.
  AreaWalk(MsgArea *area, uint16_t kind, uint32_t start);

  bool Done() const;
  uint32_t Number() const { return number_; }
  // Moves on after the current message was kept (or only listed).
  void Next();
  // Moves on after the current message was killed.
  void NextAfterKill();
  // Ends the walk at the current message, counting it: the pass tried it
  // (a kill that failed) and goes no further.
  void EndAtCurrent();
  // The messages the area held as far as the walk can tell: a Squish area's
  // highest number when the walk began; in a *.MSG area the highest number
  // counts the gaps too, so the messages the walk has moved past.
  uint32_t MessagesInArea() const { return fileNumbers_ ? visited_ : highestAtStart_; }

private:
  void SeekExisting(uint32_t from);

  MsgArea *area_;
  bool fileNumbers_;
  bool exhausted_ = false;
  uint32_t number_;
  uint32_t highestAtStart_;
  uint32_t visited_ = 0;
};

// Message 1 of a *.MSG area may be the tosser's high-water message, which
// carries the area's scan mark rather than mail: never due.
bool IsTosserMark(const MsgArea *area, uint32_t number, const MsgHeader &header);

// A failure code that, met in an area this program holds locked, means the
// base is damaged in a way the base repair program mends (Squish bases: a
// frame that is broken or already freed where the index or chain names a
// message).
bool IsRepairableDamage(const MsgArea *area, uint16_t error);
