// Wires the viewer consent into the program: when a host that is not agreed
// asks for the mirroring stream, the prompt opens on the main thread with
// the name of the renderer at that address, if one is known; the user's
// answer goes back to the consent. The tray's "Allowed viewers" window too.
#pragma once

#include <QObject>

#include "app/app_context.h"

namespace kv {

// `main_thread` is an object of the main thread that lives as long as the
// servers that ask (the main window); prompts are posted to it.
void InstallConsentPrompt(AppContext& ctx, QObject* main_thread);
// The "Allowed viewers" window (modal). Main thread.
void ShowAllowedViewers(AppContext& ctx);

}  // namespace kv
