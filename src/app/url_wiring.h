// Wires photo preparation, the stored renderer passwords and the two entry
// dialogs ("Paste media URL to" and "Password Required") into the main
// window. Main thread, except the two push hooks, which run inside pushes on
// the pushing thread (UI or shell channel).
#pragma once

#include <memory>
#include <string>

#include "app/app_context.h"
#include "dlna/media_push.h"
#include "dlna/photo_prep.h"
#include "dlna/url_password.h"

namespace kv {

class CEntryDialog;

class UrlWiring {
 public:
  explicit UrlWiring(AppContext& ctx);
  ~UrlWiring();

  // The prepare_photo and password hooks of the pushes.
  void AddPushHooks(MediaPushOptions* options);
  // Once the pushes exist.
  void Attach(RendererController& controller, MediaPush& push);

  // Tray command 7000+i with name i of the menu snapshot: opens the URL
  // dialog for it, or retargets the open one.
  void PasteUrlTo(const std::string& renderer);
  // Message 0x410: a renderer asks for a password.
  void OnPasswordNeeded();

  CEntryDialog* url_dialog() const { return url_dialog_.get(); }
  CEntryDialog* password_dialog() const { return password_dialog_.get(); }
  const PreparedPhotoFolder* photo_folder() const { return photo_folder_.get(); }

 private:
  double Scale() const;

  AppContext& ctx_;
  std::unique_ptr<PreparedPhotoFolder> photo_folder_;
  PasswordStore passwords_;
  MediaPush* push_ = nullptr;
  UrlDialogState url_state_;
  std::unique_ptr<PasswordPrompt> prompt_;
  std::unique_ptr<CEntryDialog> url_dialog_;
  std::unique_ptr<CEntryDialog> password_dialog_;
};

}  // namespace kv
