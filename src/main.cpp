// Wrenlet Popup: a notification-area companion for the browser extension.
#include "shell/companion.hpp"

int main() { return wrenlet::run_companion(); }
