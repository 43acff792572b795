// Wrenlet Popup: a notification-area companion for the browser extension.
#include "shell/companion.hpp"

int main() { wrenlet::run_companion(); }
