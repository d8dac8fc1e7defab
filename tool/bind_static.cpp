// bind_static.cpp - kelvo: the library is linked in, bind its entries by name.
#include "tool/tool.h"

LibraryApi Lib{};

bool BindLibrary(const char *) {
  Lib.AreaOpen = &AreaOpen;
  Lib.MsgOpenApi = &MsgOpenApi;
  Lib.ApiClose = &ApiClose;
  Lib.lastApiError = &LastApiError;
  Lib.lastSystemError = &LastSystemError;
  Lib.AreaPresence = &AreaPresence;
  Lib.AreaLimitsGet = &AreaLimitsGet;
  Lib.AreaPack = &AreaPack;
  return true;
}
