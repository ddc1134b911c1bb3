/*
 * Runs setup_main on the Windows host; its result becomes the exit code.
 */
#include <windows.h>

#include "setup/setup.h"
#include "setup/setup_win.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    auto host = make_windows_setup_host();
    return setup_main(*host, load_embedded_payload());
}
