// fake_area.cpp - see fake_area.h.
#include "tests/support/fake_area.h"

#include <cerrno>

#include <algorithm>

namespace testsupport {

namespace fakelib {
uint16_t lastApiError = 0;
int lastSystemError = 0;
} // namespace fakelib

namespace {

void SetError(uint16_t code) { fakelib::lastApiError = code; }

} // namespace

// common must be the first member. From(MsgHandle *) reinterpret_casts the pointer the caller
// holds back to the Handle that MessageOpen allocated.
struct FakeArea::Handle {
  MsgHandle common;
  uint32_t number;
};

void FakeArea::Add(const MsgHeader &header, uint32_t key) {
  // A key of 0 becomes one above the largest key so far, or 1 when the area is empty. Keys 3 and 7
  // give 8.
  if (key == 0) {
    key = 1;
    for (const Entry &e : messages_) key = std::max(key, e.key + 1);
  }
  messages_.push_back({key, header});
  Recount();
}

std::vector<uint32_t> FakeArea::Numbers() const {
  std::vector<uint32_t> numbers;
  for (size_t i = 0; i < messages_.size(); ++i) numbers.push_back(NumberAt(i));
  return numbers;
}

uint32_t FakeArea::NumberAt(size_t index) const {
  // Under Positions a number is the 1-based index, so a kill moves every later message down one.
  // Under FileNumbers it is the stored key, and gaps stay.
  return numbering_ == Numbering::Positions ? static_cast<uint32_t>(index + 1)
                                            : messages_[index].key;
}

// A linear search that returns the first match. It returns -1 when no message has the number, for
// example number 0 under Positions.
int FakeArea::IndexOf(uint32_t number) const {
  for (size_t i = 0; i < messages_.size(); ++i)
    if (NumberAt(i) == number) return static_cast<int>(i);
  return -1;
}

void FakeArea::Recount() {
  area_.messageCount = static_cast<uint32_t>(messages_.size());
  // highestNumber is the number of the last entry. Under FileNumbers that is the largest number
  // only because Add requires increasing keys. An empty area gives 0.
  area_.highestNumber = messages_.empty() ? 0 : NumberAt(messages_.size() - 1);
}

MsgArea *FakeArea::Open(uint16_t kind) {
  // Each open resets the whole MsgArea. Reopening clears the magic 0 left by an earlier close, and
  // also clears currentNumber.
  area_ = MsgArea{};
  area_.magic = AREA_MAGIC;
  area_.commonSize = sizeof(MsgArea);
  area_.kind = kind & ~KindEcho;
  area_.headerSize = MSG_HEADER_SIZE;
  // ops_ is a copy of kOps held in this object. engineData is how the static slot functions find
  // this FakeArea again through From.
  ops_ = kOps;
  area_.ops = &ops_;
  area_.engineData = this;
  Recount();
  return &area_;
}

int16_t FakeArea::LimitsGet(MsgArea *area, uint32_t *messageLimit, uint16_t *keepFirst,
                            uint16_t *auxLimit) {
  FakeArea *fake = From(area);
  if (fake == nullptr) return -1;
  fake->Log("limits");
  if (messageLimit != nullptr) *messageLimit = fake->storedLimit_;
  if (keepFirst != nullptr) *keepFirst = fake->storedKeepFirst_;
  if (auxLimit != nullptr) *auxLimit = fake->storedAux_;
  return 0;
}

FakeArea *FakeArea::From(MsgArea *area) {
  // AreaClose sets magic to 0. After that, every call on the area fails here with ErrBadHandle.
  if (area == nullptr || area->magic != AREA_MAGIC) {
    SetError(ErrBadHandle);
    return nullptr;
  }
  return static_cast<FakeArea *>(area->engineData);
}

FakeArea::Handle *FakeArea::From(MsgHandle *handle) {
  // A handle is valid only while its own magic is set and its area is still open. A handle kept
  // past AreaClose fails here.
  if (handle == nullptr || handle->magic != MESSAGE_MAGIC || From(handle->area) == nullptr) {
    SetError(ErrBadHandle);
    return nullptr;
  }
  return reinterpret_cast<Handle *>(handle);
}

int16_t FakeArea::AreaClose(MsgArea *area) {
  FakeArea *self = From(area);
  if (self == nullptr) return -1;
  self->Log("areaclose");
  // The close always takes effect. failClose_ only decides the return value and what lastApiError
  // is set to, which is 0 when no fault is armed.
  area->magic = 0;
  SetError(self->failClose_);
  return self->failClose_ != 0 ? -1 : 0;
}

MsgHandle *FakeArea::MessageOpen(MsgArea *area, uint16_t mode, uint32_t number) {
  FakeArea *self = From(area);
  if (self == nullptr) return nullptr;
  self->Log("open " + std::to_string(number));
  // Only OpenRead is accepted. Any other mode fails before the armed faults are checked and before
  // the lookup.
  if (mode != OpenRead) {
    SetError(ErrBadArgument);
    return nullptr;
  }
  // The armed fault is checked before existence, so it fires even for a number that has no
  // message.
  if (auto f = self->failOpen_.find(number); f != self->failOpen_.end()) {
    SetError(f->second);
    return nullptr;
  }
  if (self->IndexOf(number) < 0) {
    SetError(ErrNotFound);
    return nullptr;
  }
  // The caller owns the handle until MessageClose deletes it. openHandles_ counts the handles
  // still open.
  auto *h = new Handle{};
  h->common.area = area;
  h->common.magic = MESSAGE_MAGIC;
  h->number = number;
  area->currentNumber = number;
  ++self->openHandles_;
  SetError(ErrNone);
  return &h->common;
}

int16_t FakeArea::MessageClose(MsgHandle *handle) {
  Handle *h = From(handle);
  if (h == nullptr) return -1;
  FakeArea *self = From(handle->area);
  self->Log("close " + std::to_string(h->number));
  h->common.magic = 0;
  --self->openHandles_;
  delete h;
  SetError(ErrNone);
  return 0;
}

uint32_t FakeArea::MessageRead(MsgHandle *handle, MsgHeader *header, uint32_t, uint32_t,
                               char *, uint32_t, char *) {
  Handle *h = From(handle);
  // 0xFFFFFFFF means failure. On success only the header is copied and 0 is returned; the offset,
  // sizes and buffers are ignored.
  if (h == nullptr) return 0xFFFFFFFFu;
  FakeArea *self = From(handle->area);
  self->Log("read " + std::to_string(h->number));
  if (auto f = self->failRead_.find(h->number); f != self->failRead_.end()) {
    SetError(f->second);
    return 0xFFFFFFFFu;
  }
  // The lookup uses the number stored at open time. Under Positions, a kill of an earlier message
  // makes the handle read the message that moved into that position. If no message has the number
  // any more, the read fails with ErrDeleted.
  int index = self->IndexOf(h->number);
  if (index < 0) {
    SetError(ErrDeleted);
    return 0xFFFFFFFFu;
  }
  if (header != nullptr) *header = self->messages_[static_cast<size_t>(index)].header;
  SetError(ErrNone);
  return 0;
}

int16_t FakeArea::MessageKill(MsgArea *area, uint32_t number) {
  FakeArea *self = From(area);
  if (self == nullptr) return -1;
  self->Log("kill " + std::to_string(number));
  if (auto f = self->failKill_.find(number); f != self->failKill_.end()) {
    SetError(f->second);
    return -1;
  }
  int index = self->IndexOf(number);
  if (index < 0) {
    SetError(ErrNotFound);
    return -1;
  }
  // A kill done without the lock, or while any handle is open, is counted but still performed.
  if (self->lockDepth_ == 0 || self->openHandles_ != 0) ++self->unguardedKills_;
  self->messages_.erase(self->messages_.begin() + index);
  self->Recount();
  // afterKill_ runs after Recount, so it sees the area without the killed message.
  if (self->afterKill_) self->afterKill_(number);
  SetError(ErrNone);
  return 0;
}

int16_t FakeArea::AreaLock(MsgArea *area) {
  FakeArea *self = From(area);
  if (self == nullptr) return -1;
  self->Log("lock");
  if (self->failLock_ != 0) {
    SetError(self->failLock_);
    return -1;
  }
  ++self->lockDepth_;
  SetError(ErrNone);
  return 0;
}

int16_t FakeArea::AreaUnlock(MsgArea *area) {
  FakeArea *self = From(area);
  if (self == nullptr) return -1;
  self->Log("unlock");
  // An unlock without a matching lock fails with ErrNotLocked, and the depth stays 0.
  if (self->lockDepth_ == 0) {
    SetError(ErrNotLocked);
    return -1;
  }
  --self->lockDepth_;
  // As with the close, the unlock takes effect, and failUnlock_ only sets the reported result.
  SetError(self->failUnlock_);
  return self->failUnlock_ != 0 ? -1 : 0;
}

uint32_t FakeArea::UidToNumber(MsgArea *area, uint32_t uid, uint16_t matchKind) {
  FakeArea *self = From(area);
  if (self == nullptr) return 0;
  self->Log("uid " + std::to_string(uid) + " " + std::to_string(matchKind));
  const auto &m = self->messages_;
  for (size_t i = 0; i < m.size(); ++i) {
    // The first pass returns the first entry in order whose key equals uid. Under UidAtOrAbove it
    // also takes the first key above uid: keys 2, 5, 9 and uid 6 give the number of key 9, which
    // is position 3.
    bool exact = m[i].key == uid;
    bool above = matchKind == UidAtOrAbove && m[i].key > uid;
    if (exact || above) return self->NumberAt(i);
  }
  // UidAtOrBelow scans from the end for the last key below uid: keys 2, 5, 9 and uid 6 give
  // position 2. Under UidExact, a miss falls through to ErrNotFound and 0.
  if (matchKind == UidAtOrBelow) {
    for (size_t i = m.size(); i-- > 0;)
      if (m[i].key < uid) return self->NumberAt(i);
  }
  SetError(ErrNotFound);
  return 0;
}

namespace {

// Slots a reader of headers never needs: they fail with ErrBadArgument.
template <typename R, typename... A>
R Unexpected(A...) {
  SetError(ErrBadArgument);
  // For an unsigned R, -1 converts to the all-ones value, 0xFFFFFFFF for uint32_t.
  return static_cast<R>(-1);
}

} // namespace

// Designated initializers must follow the member order of AreaOps.
const AreaOps FakeArea::kOps = {
    .AreaClose = &FakeArea::AreaClose,
    .MessageOpen = &FakeArea::MessageOpen,
    .MessageClose = &FakeArea::MessageClose,
    .MessageRead = &FakeArea::MessageRead,
    .MessageWrite = &Unexpected<int16_t, MsgHandle *, uint16_t, const MsgHeader *, const char *,
                                uint32_t, uint32_t, uint32_t, const char *>,
    .MessageKill = &FakeArea::MessageKill,
    .AreaLock = &FakeArea::AreaLock,
    .AreaUnlock = &FakeArea::AreaUnlock,
    .PositionSet = &Unexpected<int16_t, MsgHandle *, uint32_t>,
    .PositionGet = &Unexpected<uint32_t, MsgHandle *>,
    .NumberToUid = &Unexpected<uint32_t, MsgArea *, uint32_t>,
    .UidToNumber = &FakeArea::UidToNumber,
    .HighWaterGet = &Unexpected<uint32_t, MsgArea *>,
    .HighWaterSet = &Unexpected<int16_t, MsgArea *, uint32_t>,
    .TextLength = &Unexpected<uint32_t, MsgHandle *>,
    .ControlLength = &Unexpected<uint32_t, MsgHandle *>,
    .NextUid = &Unexpected<uint32_t, MsgArea *>,
};

// ---- the fake library entries ----------------------------------------------
namespace fakelib {
namespace {
// g_areas holds pointers this code never deletes. A registered FakeArea must stay alive until it
// is no longer opened, or until Reset is called.
std::map<std::string, FakeArea *> g_areas;
struct OpenFault {
  uint16_t error;
  int systemError;
  int16_t presence;
};
std::map<std::string, OpenFault> g_openFaults;
std::vector<std::string> g_opened;
} // namespace

void Reset() {
  g_areas.clear();
  g_openFaults.clear();
  g_opened.clear();
  lastApiError = 0;
  lastSystemError = 0;
}

void Register(const std::string &path, FakeArea *area) { g_areas[path] = area; }
void FailAreaOpen(const std::string &path, uint16_t error, int systemError, int16_t presence) {
  g_openFaults[path] = OpenFault{error, systemError, presence};
}
const std::vector<std::string> &OpenedPaths() { return g_opened; }

MsgArea *AreaOpen(const char *path, uint16_t, uint16_t kind) {
  // The path is recorded before the fault check, so failed opens appear in OpenedPaths too.
  g_opened.push_back(path);
  lastSystemError = 0;
  // An armed fault wins over an area registered at the same path.
  if (auto f = g_openFaults.find(path); f != g_openFaults.end()) {
    SetError(f->second.error);
    lastSystemError = f->second.systemError;
    return nullptr;
  }
  auto a = g_areas.find(path);
  if (a == g_areas.end()) {
    SetError(ErrNotFound);
    lastSystemError = ENOENT;
    return nullptr;
  }
  SetError(ErrNone);
  // Open returns the same MsgArea each time and rebuilds it. A second open of a path therefore
  // resets the first opening.
  return a->second->Open(kind);
}

int16_t MsgOpenApi(ApiStartup *) { return 0; }
int16_t ApiClose() { return 0; }

int16_t AreaPresence(uint16_t, const char *path) {
  // The armed presence is answered even when an area is registered at the path.
  if (auto f = g_openFaults.find(path); f != g_openFaults.end()) return f->second.presence;
  return g_areas.count(path) != 0 ? AreaComplete : AreaMissing;
}

} // namespace fakelib

} // namespace testsupport
