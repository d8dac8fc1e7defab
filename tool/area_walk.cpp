// area_walk.cpp - see area_walk.h.
#include "tool/area_walk.h"

#include <cstring>

#include "tool/area_kinds.h"

namespace {

// The sender of a *.MSG area's high-water message, as the tosser writes it.
constexpr char kHighWaterSender[] = "-=|\xFFSquishMail\xFF|=-";

} // namespace

AreaWalk::AreaWalk(MsgArea *area, uint16_t kind, uint32_t start)
    : area_(area), fileNumbers_(KindRow(kind).numbersAreFiles), number_(start),
      highestAtStart_(area->highestNumber) {
  if (fileNumbers_ && start != 0) SeekExisting(start);
}

bool IsTosserMark(const MsgArea *area, uint32_t number, const MsgHeader &header) {
  return number == 1 && KindRow(area->kind).tosserMarksOne &&
         std::strncmp(header.fromName, kHighWaterSender, sizeof header.fromName) == 0;
}

bool IsRepairableDamage(const MsgArea *area, uint16_t error) {
  return KindRow(area->kind).repairable && (error == ErrBadFile || error == ErrDeleted);
}

bool AreaWalk::Done() const { return exhausted_ || number_ > area_->highestNumber; }

void AreaWalk::Next() {
  ++visited_;
  if (fileNumbers_)
    SeekExisting(number_ + 1);
  else if (++number_ == 0)
    exhausted_ = true;
}

void AreaWalk::NextAfterKill() {
  ++visited_;
  if (fileNumbers_) SeekExisting(number_ + 1);
  // Squish: the next message now has this number.
}

void AreaWalk::EndAtCurrent() {
  ++visited_;
  exhausted_ = true;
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
