// Small helpers over xcb shared by the X11 screen grabber and screen info:
// an owned connection, replies waited for with a time limit, and the primary
// output's rectangle from RandR.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/screen.h"

namespace kv::x11 {

// Replies and errors of xcb are malloc'ed.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// How long any one reply may take before the connection counts as broken.
inline constexpr int kReplyTimeoutMs = 3000;

// Connects to `display` (empty: $DISPLAY). Returns null when the server
// cannot be reached; *screen_number gets the default screen.
ConnectionPtr Connect(const std::string& display, int* screen_number);

// The screen record of `screen_number`, or null.
xcb_screen_t* ScreenOf(xcb_connection_t* c, int screen_number);

// Flushes and waits at most `timeout_ms` for the reply of request `sequence`.
// Returns the reply (cast it to the request's reply type), or null on an X
// error (*error filled when error is not null), a broken connection or a
// time-out. After a time-out the caller must drop the connection.
void* WaitReply(xcb_connection_t* c, unsigned int sequence, int timeout_ms,
                xcb_generic_error_t** error = nullptr);

template <typename T>
Reply<T> Wait(xcb_connection_t* c, unsigned int sequence, xcb_generic_error_t** error = nullptr) {
  return Reply<T>(static_cast<T*>(WaitReply(c, sequence, kReplyTimeoutMs, error)));
}

// Waits until the server has processed every request sent so far and returns
// the error of the checked void request `cookie`, if any (null: success).
// Sets *ok to false when the server did not answer in time.
Reply<xcb_generic_error_t> CheckVoid(xcb_connection_t* c, xcb_void_cookie_t cookie, bool* ok);

// Prepares RandR for this connection (version query). False without RandR.
bool InitRandr(xcb_connection_t* c);

// The primary output's rectangle (RandR primary output; else the first
// output that has a CRTC; else the whole root window), clipped to the root
// window. All zero when the server does not answer.
Rect QueryPrimaryRect(xcb_connection_t* c, xcb_window_t root, bool has_randr);

}  // namespace kv::x11
