#include "app/update_wiring.h"

#include <QCoreApplication>
#include <cstdlib>
#include <sstream>

#include "core/log.h"
#include "platform/process.h"
#include "update/component_replace.h"
#include "update/package_extract.h"
#include "update/update_checker.h"
#include "update/update_policy.h"
#include "update/update_prompt.h"
#include "widgets/restart_dialog.h"
#include "widgets/update_dialog.h"

namespace kv {
namespace {

constexpr char kVersion[] = "1.0.0_R160101_B0001";
constexpr char kUpdaterName[] = "KorvelPcUpdate";

}  // namespace

void ReplaceComponentsAtStart(const AppContext& ctx) {
  const std::string dir = ctx.path.directory;
  if (dir.empty()) return;
  ComponentHooks hooks;
  hooks.run_register = [dir](const std::string& verb) {
    Spawn(dir + kShellRegisterCommand, {verb}, dir, true);
  };
  const uint16_t lang = ctx.locale.ui_language;
  hooks.restart_prompt = [lang] {
    CRestartDlg dlg(lang);
    dlg.exec();
  };
  ReplaceDeliveredComponents(dir, hooks);
}

UpdateWiring::UpdateWiring(AppContext& ctx, std::function<void()> shutdown)
    : ctx_(ctx), shutdown_(std::move(shutdown)) {}

UpdateWiring::~UpdateWiring() {
  Stop();
}

void UpdateWiring::Start() {
  if (checker_) return;
  // A package-managed (system-wide) installation is updated by the package
  // manager; a per-user one needs a folder it can write.
  if (!ctx_.layout.updates_allowed() || !SelfUpdateAllowed(ctx_.path.directory)) {
    KV_LOG(0, "UpdateCheck: self-update is off for this installation\n");
    return;
  }
  UpdateChecker::Options opt;
  opt.endpoint =
      ChooseUpdateEndpoint(std::getenv("KV_UPDATE_ENDPOINT"), std::getenv("KV_UPDATE_CA"));
  opt.program_dir = ctx_.path.directory;
  opt.own_version = kVersion;
  // The offer goes to the main thread; the checker thread ends right after.
  checker_ = std::make_unique<UpdateChecker>(std::move(opt), [this](const UpdateOffer& offer) {
    QMetaObject::invokeMethod(
        &context_, [this, offer] { Offer(offer); }, Qt::QueuedConnection);
  });
  checker_->Start();
}

void UpdateWiring::Stop() {
  if (checker_) checker_->Stop();
}

void UpdateWiring::Offer(const UpdateOffer& offer) {
  if (ctx_.state.exiting()) return;
  const std::string text =
      UpdateOfferText(ctx_.strings, ctx_.locale.ui_language, ctx_.locale.code_page, offer);
  CUpdateDialog dlg(ctx_.strings, text);
  const int answer = dlg.exec();
  KV_LOG(0, "UpdateCheck: offer of %s %s\n", offer.server_version.c_str(),
         answer == QDialog::Accepted ? "accepted" : "declined");
  // Cancel: the verified package stays and is offered again at the next start.
  if (answer != QDialog::Accepted || ctx_.state.exiting()) return;
  // The updater of the new release does the upgrade.
  const std::string dir = ctx_.path.directory;
  const ExtractRequest x{"l", offer.package_path, kUpdaterName, dir, false};
  std::ostringstream out;
  ExtractPackage(x, &out);
  shutdown_();
  if (SpawnDetached(dir + kUpdaterName, {offer.package_path}, dir) < 0) {
    // Nobody would end this process: it ends by itself.
    KV_LOG(0, "UpdateCheck: can not start %s\n", kUpdaterName);
    QCoreApplication::exit(0);
  }
  // The process stays, without tray icon, until the updater ends it.
}

}  // namespace kv
