// The two entry dialogs of the push paths, drawn from their templates:
// "Assigned URL Playback" (template 192) and "Password Required" (template
// 180). Each has a label, one edit field, Confirm and Cancel. Confirm sets
// the confirmed flag and closes; Cancel closes; what the closing means is the
// caller's affair (finished signal). Enter in the password dialog confirms;
// in the URL dialog Enter and Escape close without confirming.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <map>
#include <string>

#include "audio/sound_card_prompts.h"
#include "core/string_table.h"

namespace kv {

inline constexpr int kUrlDialogTemplate = 192;
inline constexpr int kUrlEdit = 1056;
inline constexpr int kUrlConfirmButton = 193;
inline constexpr int kUrlCancelButton = 194;
inline constexpr int kPasswordDialogTemplate = 180;
inline constexpr int kPasswordEdit = 1054;
inline constexpr int kPasswordConfirmButton = 100;
inline constexpr int kPasswordCancelButton = 101;

// The templates, with the texts of the string table.
PromptTemplate UrlDialogTemplate(const StringTable& strings);
PromptTemplate PasswordDialogTemplate(const StringTable& strings);

class CEntryDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Kind { kUrl, kPassword };
  // `scale`: the display scale factor (the font is 18 pixels times it).
  CEntryDialog(Kind kind, const StringTable& strings, double scale, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  bool confirmed() const { return confirmed_; }
  QLineEdit* field() const { return field_; }
  QPushButton* button(int id) const;
  // The field's text, UTF-8.
  std::string text() const;
  void SetCaption(const std::string& utf8);

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Confirm();
  Kind kind_;
  bool confirmed_ = false;
  QLineEdit* field_ = nullptr;
  std::map<int, QPushButton*> buttons_;
};

}  // namespace kv
