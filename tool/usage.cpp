// usage.cpp - the banner and the usage text.
#include <cstdio>

#include "tool/options.h"
#include "tool/run_driver.h"

// Prints the banner and the usage text for the tool. ShowUsage reads a default-constructed
// RunOptions, so the numbers it prints always follow the struct's own initializers. The thread and
// unread defaults are not fields of their own but are worked out from the default readDays.
// ShowRetentionUsage prints only the retention block and is meant to follow ShowUsage.
void ShowBanner() { std::printf("%s %s\n\n", kProgramName, kVersionText); }

void ShowUsage() {
  // With readDays = 7 from tool.h, the -e line prints "default=7"; changing that initializer
  // changes the text with no edit here.
  const RunOptions defaults;
  std::printf("usage: kelvo [-u[<days>]][-d][-l][-e<days>] [-S<squish.cfg>] <area-tag>\n\n");
  std::printf("-e<d>\tkill all messages older than <d> days (default=%d)\n", defaults.readDays);
  std::printf("-t-\tDo no kill messages which are part of a thread! By default,\n");
  // Derived from readDays, not taken from threadDays, whose initializer is 0 and would print a
  // meaningless default.
  std::printf("\tKelvorn uses a expiry time of %d days for threads.\n", DerivedThreadDays(defaults.readDays));
  std::printf("-t<d>\tkill messages of a thread if they are older than <d> days!\n");
  std::printf("-u\tcheck unread messages too.\n");
  // Likewise derived from readDays, since unreadDays also starts at 0.
  std::printf("-u<d>\tkill all unread messages older than <d> days (default=%d)\n",
              DerivedUnreadDays(defaults.readDays));
  std::printf("-r<t>\tdefine how to detect a read message. Set <t> to 'r' for the READ or\n");
  std::printf("\t'x' for the XX2 attribute. Use 'f' for the FLEETSTREET V1.10 method.\n");
  std::printf("-l\tstart work at user's last read pointer (offset 0)\n");
  std::printf("-v\tverbose-mode: do not display header of killed message\n");
  std::printf("-d\tdump-mode: show all messages wich are expected to be expired\n");
  std::printf("-A\tanalyze message base. No messages are deleted.\n");
  std::printf("-S<cfg>\tpath to SQUISH.CFG. If this parm is missing, the environment\n");
  std::printf("\tvariable SQUISH_CFG must point to the SQUISH.CFG!\n");
  std::printf("\n");
  std::printf("Message bases are read and changed through DovARU, the Kelvorn message-base library.\n");
}

void ShowRetentionUsage() {
  std::printf("\n");
  // Retention covers only -c and -m; -x and -p below are listed in the same block, though they do
  // not switch Retention() on.
  std::printf("Retention (with -c or -m, -d+ shows which rule made each message due):\n");
  // The -$m, -$d and -$s letters are parts of an EchoArea line's -$ marker, which marks a Squish
  // base.
  std::printf("-c\tuse each area's own limits: -$m<n> keep at most n messages, -$d<n>\n");
  std::printf("\tkeep messages n days, -$s<n> never remove the first n; from its\n");
  std::printf("\tEchoArea line, else those stored in its Squish base. An area without\n");
  std::printf("\tany keeps the rules above.\n");
  std::printf("-m<n>\tkeep only the newest n messages of every area, besides the age rules.\n");
  std::printf("-x<pat>\tleave out the areas whose tag matches <pat>; may be given again.\n");
  std::printf("-p\tpack each Squish area after its pass, giving back the space of the\n");
  std::printf("\texpired messages (with -d: only tell how much).\n");
}
