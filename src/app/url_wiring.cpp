/*
 * Connects the media pushes and tray commands to photo preparation, stored renderer passwords and
 * two entry dialogs. AddPushHooks may run before Attach, but PasteUrlTo and OnPasswordNeeded do
 * nothing until Attach has supplied the push and built the password prompt. Each dialog's finished
 * signal hands its result to UrlDialogState or PasswordPrompt.
 */
#include "app/url_wiring.h"

#include <QGuiApplication>
#include <QScreen>

#include "core/log.h"
#include "widgets/entry_dialogs.h"

namespace kv {

UrlWiring::UrlWiring(AppContext& ctx) : ctx_(ctx), photo_folder_(PreparedPhotoFolder::Open()) {}

UrlWiring::~UrlWiring() = default;

void UrlWiring::AddPushHooks(MediaPushOptions* options) {
  // Both run on the pushing thread under the push lock.
  options->prepare_photo = [this](const std::string& path, int64_t size, int angle) {
    return PreparePhoto(path, size, angle, photo_folder_.get());
  };
  options->password = [this](const std::string& renderer) { return passwords_.Lookup(renderer); };
}

void UrlWiring::Attach(RendererController& controller, MediaPush& push) {
  push_ = &push;
  prompt_ = std::make_unique<PasswordPrompt>(ctx_.state, controller, passwords_, push, *ctx_.conv);
}

double UrlWiring::Scale() const {
  double dpi = 96;
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    // Logical DPI replaces 96 only when the screen reports a physical DPI above 1.
    if (s->physicalDotsPerInchX() > 1) dpi = s->logicalDotsPerInchX();
  }
  return DisplayScaleFactor(2, dpi);
}

void UrlWiring::PasteUrlTo(const std::string& renderer) {
  if (!push_) return;
  const std::string caption = UrlDialogCaption(ctx_.strings, *ctx_.conv, renderer);
  // Open is false while a dialog is already open, so only that dialog's caption changes.
  if (!url_state_.Open(renderer)) {
    if (url_dialog_) url_dialog_->SetCaption(caption);  // retargeted
    return;
  }
  // Modeless, so the tray menu can retarget it while it is open; the push
  // happens when it closes.
  url_dialog_ = std::make_unique<CEntryDialog>(CEntryDialog::Kind::kUrl, ctx_.strings, Scale());
  url_dialog_->SetCaption(caption);
  CEntryDialog* dialog = url_dialog_.get();
  // With the dialog as context, destroying it when url_dialog_ is replaced also drops this
  // connection.
  QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog](int) {
    PushOutcome r = url_state_.Close(dialog->confirmed(), dialog->text(), *push_);
    if (dialog->confirmed()) KV_LOG(0, "URL dialog: push result %d\n", static_cast<int>(r));
  });
  dialog->show();
}

void UrlWiring::OnPasswordNeeded() {
  if (!prompt_ || !prompt_->OnPasswordNeeded()) return;
  password_dialog_ =
      std::make_unique<CEntryDialog>(CEntryDialog::Kind::kPassword, ctx_.strings, Scale());
  CEntryDialog* dialog = password_dialog_.get();
  dialog->setModal(true);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [this, dialog](int) { prompt_->OnClosed(dialog->confirmed(), dialog->text()); });
  dialog->show();
}

}  // namespace kv
