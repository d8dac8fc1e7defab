// show_header.h - the header of a due message, as the expiry pass shows it.
#pragma once

#include <cstdint>

#include "dovaru/dovaru.h"

// One line: "#nnnn *RT dd.mm.yy From:  'Subject'".
void ShowShortHeader(const MsgHeader &header, uint32_t number);
// Attribute labels, names and subject, written and arrived stamps, with
// `why` the line "Due: <why>", then an empty line.
void ShowLongHeader(const MsgHeader &header, uint32_t number, const char *why = nullptr);
