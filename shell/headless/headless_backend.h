#pragma once
// A backend without a display: the page is whoever writes JSON lines on standard input, and
// everything the page would see (answers, events) goes back as JSON lines on standard output.
// The window and the tray are models whose state can be asked for. See README.md beside
// this file for the protocol.

#include <memory>

#include "shell/framework.h"

namespace shell {

std::unique_ptr<Backend> make_headless_backend();

}  // namespace shell
