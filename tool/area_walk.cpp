// area_walk.cpp - see area_walk.h.
#include "tool/area_walk.h"

AreaWalk::AreaWalk(MsgArea *area, uint16_t kind, uint32_t start)
    : area_(area), fileNumbers_(IsFileNumberedKind(kind)), number_(start) {
  if (fileNumbers_ && start != 0) SeekExisting(start);
}

bool AreaWalk::Done() const { return exhausted_ || number_ > area_->highestNumber; }

void AreaWalk::Next() {
  if (fileNumbers_)
    SeekExisting(number_ + 1);
  else if (++number_ == 0)
    exhausted_ = true;
}

void AreaWalk::NextAfterKill() {
  if (fileNumbers_) SeekExisting(number_ + 1);
  // Squish: the next message now has this number.
}

void AreaWalk::SeekExisting(uint32_t from) {
  if (from == 0) { // wrapped past the largest number
    exhausted_ = true;
    return;
  }
  uint32_t found = area_->ops->UidToNumber(area_, from, UidAtOrAbove);
  if (found == 0 || found == 0xFFFFFFFFu || found < from)
    exhausted_ = true;
  else
    number_ = found;
}
