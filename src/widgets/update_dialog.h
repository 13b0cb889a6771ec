// The offer dialog CUpdateDialog "Upgrade KorvelPcSender": the version and
// release notes, the question whether to exit and upgrade now, OK and
// Cancel. Brought to the foreground when shown; closing it is Cancel.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <map>
#include <string>

#include "audio/sound_card_prompts.h"
#include "core/string_table.h"

namespace kv {

class CUpdateDialog : public QDialog {
  Q_OBJECT
 public:
  // `text` is the version and notes text (UTF-8).
  CUpdateDialog(const StringTable& strings, const std::string& text, QWidget* parent = nullptr);

  const PromptTemplate& prompt() const { return template_; }
  QPushButton* button(int id) const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  PromptTemplate template_;
  std::map<int, QPushButton*> buttons_;
};

}  // namespace kv
