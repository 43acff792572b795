// Wrenlet Popup: a notification-area companion for the browser extension.
#include "desktop/companion.hpp"

int main() { wrenlet::run_companion(); }
