#include "base/texts.h"

// The native tree has no Windows interface language; it answers as an English (United States)
// interface would.
std::uint16_t ui_language_id() {
    return 0x0409;
}
