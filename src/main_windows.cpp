// Wrenlet Popup on Windows: a windowed program (no console); its arguments are ignored.
#include <windows.h>

#include "desktop/companion.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wrenlet::run_companion();
    return 0;
}
