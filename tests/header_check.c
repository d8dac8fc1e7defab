/* Compiled as strict C11: the public header must serve C programs. */
#include "dovaru/dovaru.h"

static int UsesEveryKind(MsgArea *area) {
  MsgHeader header;
  ApiStartup startup = {1, 2, 0, 0, 0, 0, 0, 0, 0};
  (void)header;
  MsgOpenApi(&startup);
  if (AreaHandleCheck(area) != 0) return LastApiError;
  return area->ops->AreaClose(area) + ApiClose();
}

int header_check_entry(MsgArea *area);
int header_check_entry(MsgArea *area) { return UsesEveryKind(area); }
