/* A program with a function of its own named ParseAddress, linked with
 * libdovaru32.so. The library must keep calling its own ParseAddress when it
 * reads the INTL and FMPT lines of a *.MSG message, so the zones and points
 * come back as written; the program's calls reach the program's function;
 * and LastApiError, data shared between the two, reads the library's value.
 * Exit status 0 when all of that holds. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dovaru/dovaru.h"

static int ownCalls;

/* Takes nothing from the text: had the library called it, the INTL line's
 * zones would be lost. */
void ParseAddress(const char *text, uint16_t *zone, uint16_t *net, uint16_t *node,
                  uint16_t *point) {
  (void)text, (void)zone, (void)net, (void)node, (void)point;
  ++ownCalls;
}

static int failures;

static void Expect(int condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "own_parse_address: %s\n", what);
    ++failures;
  }
}

static void WriteMessage(const char *directory) {
  MsgArea *area = AreaOpen(directory, AreaOpenExisting, KindMsgDirectory);
  MsgHeader header;
  MsgHandle *msg;
  static const char text[] = "Hello.\r";
  Expect(area != NULL, "the area does not open");
  if (area == NULL) return;
  memset(&header, 0, sizeof header);
  strcpy(header.fromName, "Sender");
  strcpy(header.subject, "Zones");
  /* Zone 1 in a library started with zone 2: the write adds INTL and FMPT. */
  header.origin.zone = 1, header.origin.net = 100, header.origin.node = 1, header.origin.point = 3;
  header.destination.zone = 1, header.destination.net = 200, header.destination.node = 5;
  msg = area->ops->MessageOpen(area, OpenCreate, 0);
  Expect(msg != NULL, "no new message");
  if (msg != NULL) {
    Expect(area->ops->MessageWrite(msg, 0, &header, text, sizeof text - 1, sizeof text - 1, 0,
                                   NULL) == 0,
           "the write fails");
    area->ops->MessageClose(msg);
  }
  area->ops->AreaClose(area);
}

static void ReadMessage(const char *directory) {
  MsgArea *area = AreaOpen(directory, AreaOpenExisting, KindMsgDirectory);
  MsgHeader header;
  MsgHandle *msg;
  Expect(area != NULL, "the area does not open again");
  if (area == NULL) return;
  msg = area->ops->MessageOpen(area, OpenRead, 1);
  Expect(msg != NULL, "the message does not open");
  if (msg != NULL) {
    Expect(area->ops->MessageRead(msg, &header, 0, 0, NULL, 0, NULL) == 0, "the read fails");
    Expect(header.origin.zone == 1 && header.origin.net == 100 && header.origin.node == 1 &&
               header.origin.point == 3,
           "origin is not 1:100/1.3");
    Expect(header.destination.zone == 1 && header.destination.net == 200 &&
               header.destination.node == 5,
           "destination is not 1:200/5");
    area->ops->MessageClose(msg);
  }
  area->ops->AreaClose(area);
}

int main(void) {
  char directory[] = "/tmp/own-parse-address.XXXXXX";
  char file[sizeof directory + 16];
  ApiStartup startup;
  uint16_t zone = 0;
  if (mkdtemp(directory) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  memset(&startup, 0, sizeof startup);
  startup.requiredVersion = 1;
  startup.defaultZone = 2;
  MsgOpenApi(&startup);

  WriteMessage(directory);
  ReadMessage(directory);
  Expect(ownCalls == 0, "the library called the program's ParseAddress");
  ParseAddress("3:1/1", &zone, NULL, NULL, NULL);
  Expect(ownCalls == 1 && zone == 0, "the program's own call did not reach its ParseAddress");

  Expect(AreaOpen("/nonexistent/base", AreaOpenExisting, KindSquish) == NULL, "a missing base opens");
  Expect(LastApiError == ErrNotFound, "LastApiError does not read the library's 5");
  ApiClose();

  snprintf(file, sizeof file, "%s/1.msg", directory);
  remove(file);
  rmdir(directory);
  return failures == 0 ? 0 : 1;
}
