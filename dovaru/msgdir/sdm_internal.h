// sdm_internal.h - the *.MSG engine's per-area data, its message handle and
// the prototypes shared by its files (sdm_area, sdm_highwater, sdm_numbers,
// sdm_msg, sdm_read, sdm_write).
#pragma once
#if !defined(DOVARU_INTERNALS)
#error "a private header of the DovARU library: programs use <dovaru/dovaru.h>, dvcheck the interface <dovaru/sys/*.h>"
#endif

#include <climits>
#include <cstdint>

#include "core/core.h"
#include "dovaru/dovaru.h"
#include "dovaru/sys/platform.h"
#include "msgdir/sdm_engine.h"
#include "dovaru/sys/sdm_format.h"

namespace dovaru {

constexpr uint32_t kNumbersStep = 256;        // entries added at each growth
constexpr uint32_t kUnknown = 0xFFFFFFFFu;    // a length or mark not yet known
constexpr uint32_t kFirstReadSize = 512;      // body bytes the first read takes
constexpr size_t kDirectorySize = PATH_MAX;   // directory with its '/' and NUL
constexpr size_t kFileNameSize = kDirectorySize + 16;

// One entry of MsgDirData::numbers: the message number shifted left by 3,
// and in the low 3 bits the letter case of the file's ".msg" as the
// directory spells it (NameForm), so that the file is opened and removed by
// its exact name. Entries sort by number.
using NumberEntry = uint32_t;
inline uint32_t EntryNumber(NumberEntry e) { return e >> 3; }
inline uint32_t EntryForm(NumberEntry e) { return e & 7u; }
inline NumberEntry MakeEntry(uint32_t number, uint32_t form) { return number << 3 | form; }

struct MsgDirData {
  char directory[kDirectorySize]; // the area path with '/' appended
  NumberEntry *numbers;           // ascending, no number twice
  uint32_t capacity;              // entries allocated (kNumbersStep steps)
  uint16_t highWaterChanged;      // the mark must be written at close
  uint16_t openMessages;          // live handles of this area
  uint16_t readOnly;              // AreaOpenReadOnly: changes fail (ErrWrongMode)
  const PlatformOps *ops;         // the table in force when the area was opened
};

struct MsgDirHandle {
  MsgHandle common;
  uint32_t controlLength;   // ControlInfo length with NUL; kUnknown until cut
  char *control;            // ControlInfo cut from the body, or null
  uint32_t bodyLength;      // file length - 190; kUnknown until needed
  uint32_t textStart;       // bytes of the kludge block at the body's start
  uint16_t generatedLength; // INTL/FMPT/TOPT bytes written behind the header
  int file;
  bool createdEmpty;        // opened with OpenCreate: the file was emptied
  // Zones and points that the kludges gave the first header read; later
  // header reads get the same (the kludges have left `control` by then).
  bool haveKludgeAddresses;
  NetAddress kludgeOrigin;
  NetAddress kludgeDestination;
};

inline MsgDirData *DirData(MsgArea *area) { return static_cast<MsgDirData *>(area->engineData); }
// The table of the area a message file belongs to.
inline const PlatformOps &AreaPlatform(MsgArea *area) { return *DirData(area)->ops; }
inline MsgDirHandle *DirHandle(MsgHandle *handle) { return reinterpret_cast<MsgDirHandle *>(handle); }

// `return Fail(code);` sets LastApiError to code and gives the caller's
// result type its failure value: false for a check, kUnknown for a length
// or count, -1 for a slot's status.
class Fail {
public:
  explicit Fail(uint16_t code) { SetError(code); }
  operator bool() const { return false; }
  operator uint32_t() const { return kUnknown; }
  operator int16_t() const { return -1; }
};

// ---- file names (sdm_area.cpp) ----------------------------------------------
// "<directory><number>.msg" with the ".msg" spelled as form says. False when
// the name does not fit.
bool MessageFileName(const MsgDirData *dir, uint32_t number, uint32_t form,
                     char out[kFileNameSize]);
// Rebuilds numbers and messageCount from the directory; highestNumber only
// rises. On failure (ErrNoMemory, or ErrBadFile when the directory cannot
// be listed to its end) the old list stays.
bool ScanDirectory(MsgArea *area);

// ---- the high-water message (sdm_highwater.cpp) -----------------------------
// Writes the mark into message 1 at close. Message 1 is replaced only when
// it is missing or is itself the high-water message; failures go unreported.
void WriteHighWaterMessage(MsgArea *area);

// ---- the number list (sdm_numbers.cpp) --------------------------------------
// Index of the first entry whose number is >= number (messageCount if none).
uint32_t LowerBound(MsgArea *area, uint32_t number);
// Index of number's entry, or -1.
int64_t FindNumber(MsgArea *area, uint32_t number);
// Adds number in order (nothing when present); grows the list by
// kNumbersStep when full. False (ErrNoMemory) without memory.
bool InsertNumber(MsgArea *area, uint32_t number, uint32_t form);
void RemoveEntryAt(MsgArea *area, uint32_t index);

// ---- AreaOps slots of the *.MSG engine ---------------------------------------
int16_t SdmAreaClose(MsgArea *area);
MsgHandle *SdmMessageOpen(MsgArea *area, uint16_t mode, uint32_t number);
int16_t SdmMessageClose(MsgHandle *handle);
uint32_t SdmMessageRead(MsgHandle *handle, MsgHeader *header, uint32_t offset, uint32_t textSize,
                        char *text, uint32_t controlSize, char *control);
int16_t SdmMessageWrite(MsgHandle *handle, uint16_t append, const MsgHeader *header,
                        const char *text, uint32_t textLength, uint32_t totalTextLength,
                        uint32_t controlLength, const char *control);
int16_t SdmMessageKill(MsgArea *area, uint32_t number);
int16_t SdmAreaLock(MsgArea *area);
int16_t SdmAreaUnlock(MsgArea *area);
int16_t SdmPositionSet(MsgHandle *handle, uint32_t position);
uint32_t SdmPositionGet(MsgHandle *handle);
uint32_t SdmNumberToUid(MsgArea *area, uint32_t number);
uint32_t SdmUidToNumber(MsgArea *area, uint32_t uid, uint16_t matchKind);
uint32_t SdmHighWaterGet(MsgArea *area);
int16_t SdmHighWaterSet(MsgArea *area, uint32_t number);
uint32_t SdmTextLength(MsgHandle *handle);
uint32_t SdmControlLength(MsgHandle *handle);
uint32_t SdmNextUid(MsgArea *area);

} // namespace dovaru
