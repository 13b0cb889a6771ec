// The About box: version, developer, feedback and web site, and a link to
// the help file in the program directory.
#pragma once

#include <QDialog>
#include <string>

#include "core/string_table.h"

namespace kv {

class AboutBox : public QDialog {
  Q_OBJECT
 public:
  AboutBox(const StringTable& strings, std::string help_path, QWidget* parent = nullptr);

 private:
  void OpenHelp();
  const StringTable& strings_;
  std::string help_path_;
};

}  // namespace kv
