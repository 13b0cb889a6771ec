#include "app/consent_prompt.h"

#include <QMetaObject>
#include <cstring>

#include "widgets/consent_dialog.h"
#include "widgets/viewers_dialog.h"

namespace kv {

void InstallConsentPrompt(AppContext& ctx, QObject* main_thread) {
  // Runs on a mirror server thread: takes the renderer-list lock alone.
  ctx.consent.SetNameLookup([&ctx](const std::string& host) -> std::string {
    std::lock_guard<std::mutex> g(ctx.state.renderer_list_lock);
    if (!ctx.renderers.renderers) return {};
    for (const DeviceData& d : *ctx.renderers.renderers) {
      if (host == d.ip()) return d.name();
    }
    return {};
  });
  // Runs on a mirror server thread: only posts, the server waits for the
  // answer with a time limit of its own.
  ctx.consent.SetAsker([&ctx, main_thread](const std::string& host, const std::string& name) {
    QMetaObject::invokeMethod(
        main_thread,
        [&ctx, host, name] {
          auto* dialog = new ConsentDialog(ctx.strings, host, name,
                                           [&ctx, host](ViewerConsent::Reply reply) {
                                             ctx.consent.Answer(host, reply);
                                           });
          dialog->show();
          dialog->raise();
          dialog->activateWindow();
        },
        Qt::QueuedConnection);
  });
}

void ShowAllowedViewers(AppContext& ctx) {
  ViewersDialog dialog(ctx.strings, ctx.consent);
  dialog.exec();
}

}  // namespace kv
