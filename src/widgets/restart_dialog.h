// The restart prompt CRestartDlg: asks whether to restart the computer so
// that replaced components take effect. OK starts the restart and leaves the
// dialog open; Cancel ends the program at once with exit code 0.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <map>

#include "audio/sound_card_prompts.h"

namespace kv {

// Starts "systemctl reboot" without waiting for it.
void RestartComputer();

class CRestartDlg : public QDialog {
  Q_OBJECT
 public:
  // `restart` runs on OK (RestartComputer when empty); `quit` on Cancel
  // (std::exit(0) when empty: no further shutdown steps run).
  explicit CRestartDlg(uint16_t ui_language, std::function<void()> restart = {},
                       std::function<void()> quit = {}, QWidget* parent = nullptr);

  const PromptTemplate& prompt() const { return template_; }
  QPushButton* button(int id) const;

  // Escape and the window's close button count as Cancel.
  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  PromptTemplate template_;
  std::function<void()> restart_;
  std::function<void()> quit_;
  std::map<int, QPushButton*> buttons_;
};

}  // namespace kv
