/*
 * list_area - lists every message of a FidoNet message area: number,
 * sender, subject and the date it was written.
 *
 *   list_area AREA
 *
 * AREA is a Squish base (the path without ".sqd"/".sqi") or a directory of
 * *.MSG files. Exit status 0 when the whole area was listed, 1 when it could
 * not be opened or a message could not be read, 2 for a usage error.
 *
 * Build against an installed DovARU:
 *   cc list_area.c $(pkg-config --cflags --libs dovaru) -o list_area
 * or in CMake: find_package(DovARU) and link DovARU::dovaru.
 */
#include <stdio.h>
#include <string.h>

#include <dovaru/dovaru.h>

/* Prints a packed MsgStamp as YYYY-MM-DD HH:MM:SS; a zero stamp as "-". */
static void PrintStamp(MsgStamp stamp) {
  if (stamp.date == 0) {
    printf("-");
    return;
  }
  printf("%04u-%02u-%02u %02u:%02u:%02u", 1980u + (stamp.date >> 9), (stamp.date >> 5) & 15u,
         stamp.date & 31u, stamp.time >> 11, (stamp.time >> 5) & 63u, (stamp.time & 31u) * 2u);
}

/* Lists one message, the one the open handle stands for. */
static int ListMessage(MsgArea *area, MsgHandle *msg) {
  MsgHeader header;
  if (area->ops->MessageRead(msg, &header, 0, 0, NULL, 0, NULL) == 0xFFFFFFFFu) {
    fprintf(stderr, "list_area: can't read message %lu (error %u)\n",
            (unsigned long)area->currentNumber, (unsigned)LastApiError);
    return 0;
  }
  /* The name fields are NUL-terminated by the library; the precision only
   * keeps the columns. */
  printf("%5lu  %-36.36s  %-40.40s  ", (unsigned long)area->currentNumber, header.fromName,
         header.subject);
  PrintStamp(header.writtenAt);
  printf("\n");
  return 1;
}

/* The walk: open NextMessage until the open fails. ErrNotFound then means
 * the end of the area; numbers are not counted from 1 to messageCount,
 * since a *.MSG area's numbers have gaps. */
static int ListArea(MsgArea *area) {
  MsgHandle *msg;
  while ((msg = area->ops->MessageOpen(area, OpenRead, NextMessage)) != NULL) {
    int listed = ListMessage(area, msg);
    area->ops->MessageClose(msg);
    if (!listed) return 0;
  }
  if (LastApiError != ErrNotFound) {
    fprintf(stderr, "list_area: can't open the message after %lu (error %u)\n",
            (unsigned long)area->currentNumber, (unsigned)LastApiError);
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  ApiStartup startup;
  MsgArea *area;
  uint16_t kind;
  int ok;

  if (argc != 2) {
    fprintf(stderr, "usage: list_area AREA\n");
    return 2;
  }
  memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 1; /* hooks NULL: the library's own allocator */
  startup.defaultZone = 2;
  MsgOpenApi(&startup);

  kind = AreaExists(KindSquish, argv[1]) ? KindSquish : KindMsgDirectory;
  area = AreaOpen(argv[1], AreaOpenExisting, kind);
  if (area == NULL) {
    fprintf(stderr, "list_area: can't open %s (error %u)\n", argv[1], (unsigned)LastApiError);
    ApiClose();
    return 1;
  }
  printf("%s: %lu message(s)\n", argv[1], (unsigned long)area->messageCount);
  ok = ListArea(area);
  area->ops->AreaClose(area);
  ApiClose();
  return ok ? 0 : 1;
}
