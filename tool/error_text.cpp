// error_text.cpp - see error_text.h.
#include "tool/error_text.h"

#include <cerrno>
#include <cstring>

std::string SystemErrorText(int systemError) {
  // Said of a file the line names: the directory part is rarely the matter.
  if (systemError == ENOENT) return "no such file";
  std::string text = std::strerror(systemError);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ShownText(std::string_view text) {
  constexpr size_t kShownLength = 40;
  std::string shown;
  for (char c : text.substr(0, kShownLength)) shown += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
  if (text.size() > kShownLength) shown += "...";
  return shown;
}
