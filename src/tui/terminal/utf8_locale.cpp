#include "tui/terminal/utf8_locale.hpp"

#include <langinfo.h>
#include <clocale>
#include <cstring>
#include <initializer_list>

namespace tarnwell::tui {

namespace {

bool ctype_is_utf8() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

}  // namespace

bool use_environment_locale_with_utf8() {
  std::setlocale(LC_ALL, "");
  if (ctype_is_utf8()) return true;
  // Only the character type changes: messages, numbers and dates keep the user's choice.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr && ctype_is_utf8()) return true;
  }
  return false;
}

}  // namespace tarnwell::tui
