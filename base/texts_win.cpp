#include <windows.h>

#include "base/texts.h"

std::uint16_t ui_language_id() {
    return ::GetUserDefaultUILanguage();
}
