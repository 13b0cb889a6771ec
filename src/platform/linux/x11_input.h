// Input injection on an X display through XTest: absolute and relative
// pointer motion, buttons, and characters typed as key presses.
//
// A character is typed with a key of the current keyboard map that gives its
// keysym (with Shift when it is the key's shifted symbol). A character that no
// key gives is typed with a spare keycode (one the map leaves empty) mapped to
// its keysym for the moment. The spare keeps that symbol for `spare_hold_ms`
// after its last use, so that clients which look the key up when they handle
// the event still find it, and is then restored to its empty mapping (on a
// later call, on Idle(), and at the latest when the injector is destroyed).
//
// Every request waits for the server with a time limit; a server that does
// not answer drops the connection, and a later call connects again.
#pragma once

#include <memory>
#include <string>

#include "platform/input.h"

namespace kv {

// `display` is an X display name such as ":1"; empty means $DISPLAY. Never
// null: without a reachable server (or without XTest) every call returns
// false until one can be reached.
std::unique_ptr<InputInjector> MakeX11InputInjector(std::string display = {},
                                                    int spare_hold_ms = 1000);

}  // namespace kv
