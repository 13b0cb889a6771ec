// The install prompt CInstallDialog: shown by the start-up sequence when no
// virtual audio cable exists; its one button installs the cable. Also the
// drawing of both sound card prompts from their templates.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <map>

#include "audio/sound_card_prompts.h"

namespace kv {

// Pixels of one horizontal and vertical dialog unit at 96 dpi.
inline constexpr double kDialogUnitX = 1.5;
inline constexpr double kDialogUnitY = 1.625;

// Lays `t` out on `dialog` (caption, size, controls, a font whose cell is
// `font_height` pixels high, the application's icon); the buttons by id go
// to `buttons`, the edit fields to `edits`. A text too long for its box with
// the fonts at hand makes the box and the dialog taller instead of being cut
// off.
void BuildPromptDialog(QDialog* dialog, const PromptTemplate& t, double scale, int font_height,
                       std::map<int, QPushButton*>* buttons,
                       std::map<int, QLineEdit*>* edits = nullptr);

class CInstallDialog : public QDialog {
  Q_OBJECT
 public:
  // `scale` is the display scale factor; `install` runs when the button is
  // pressed (the dialog then closes as with OK).
  CInstallDialog(uint16_t ui_language, double scale, std::function<void()> install,
                 QWidget* parent = nullptr);

  const PromptTemplate& prompt() const { return template_; }
  QPushButton* button(int id) const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void OnConfirm();
  PromptTemplate template_;
  std::function<void()> install_;
  std::map<int, QPushButton*> buttons_;
};

// Shows the install prompt modally (main thread). Returns QDialog::Accepted
// when the button was pressed.
int RunInstallDialog(uint16_t ui_language, double scale, std::function<void()> install,
                     QWidget* parent = nullptr);

}  // namespace kv
