/* A C program with a function of its own named NextMessage: with
 * DOVARU_NO_POSITION_NAMES the header leaves that name (and CurrentMessage,
 * PreviousMessage) to the program, and the values are there as MsgNext,
 * MsgCurrent and MsgPrevious. Compiled as strict C99 and C11. */
#define DOVARU_NO_POSITION_NAMES
#include "dovaru/dovaru.h"

/* The program's own walk step, under the name the header gave up. */
MsgHandle *NextMessage(MsgArea *area);
MsgHandle *NextMessage(MsgArea *area) { return area->ops->MessageOpen(area, OpenRead, MsgNext); }

int CountMessages(MsgArea *area);
int CountMessages(MsgArea *area) {
  int count = 0;
  MsgHandle *msg;
  while ((msg = NextMessage(area)) != NULL) {
    area->ops->MessageClose(msg);
    ++count;
  }
  return count + (MsgCurrent != 0xFFFFFFFFu) + (MsgPrevious != 0xFFFFFFFEu);
}
