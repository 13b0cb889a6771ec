// Bounds on what the UPnP library does on its own when strangers press it.
#pragma once

namespace kv::upnpdmc {

// Attaches a socket filter that drops every packet to the library's TCP
// listeners on `port` (its web server, which a control point without event
// subscriptions never needs): no connection to it can be made, so none can
// hold the library's job threads. True when a listener was found. Any thread.
bool CloseLibraryWebServer(int port);

// The library prints "too many jobs" to stderr once for every job it drops,
// which a flood turns into megabytes. From the first call on, stderr (the C
// stream, not descriptor 2) goes through a filter that lets such a message
// through at most once a minute, with the number held back; everything else
// is written to descriptor 2 at once and unchanged. Idempotent.
void BoundLibraryStderr();

}  // namespace kv::upnpdmc
