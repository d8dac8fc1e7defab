// Compiled as strict C++ (-pedantic -Werror): the public header's constants
// are no macros, so a C++ program may name its own functions after them in
// its own namespace or class, and the constants mix with the header's
// integer fields without enumeration warnings.
#include "dovaru/dovaru.h"

namespace reader {

// A free function of the program's own, named as a library constant.
MsgHandle *NextMessage(MsgArea *area) {
  return area->ops->MessageOpen(area, OpenRead, ::NextMessage);
}

class Walk {
public:
  explicit Walk(MsgArea *area) : area_(area) {}
  MsgHandle *NextMessage() { return reader::NextMessage(area_); }
  bool Read(const MsgHeader &header) const { return (header.attributes & AttrRead) != 0; }

private:
  MsgArea *area_;
};

} // namespace reader

// Constant expressions in C++: case labels and compile-time checks.
static_assert(NextMessage == 0xFFFFFFFDu && CurrentMessage == 0xFFFFFFFFu, "special numbers");
static_assert((AttrPrivate | AttrRead | AttrSent | AttrLocal) == 0x10Du, "attribute bits");

int HeaderCheckCpp(MsgArea *area, bool unread, uint32_t number) {
  MsgHeader header{};
  header.attributes = unread ? 0 : AttrRead; // no enumeration/integer mix warning
  reader::Walk walk(area);
  switch (number) {
  case PreviousMessage: return 1;
  case NextMessage: return walk.NextMessage() != nullptr;
  default: return walk.Read(header);
  }
}
