/*
 * Asks the user, without blocking, to allow or deny a viewer, and ends the question by itself
 * after a countdown. A one-second timer drives Tick, which updates the countdown label or gives
 * up. Every way the dialog can end leads to Finish, which delivers exactly one reply and stops the
 * timer. The dialog deletes itself when closed.
 */
#include "widgets/consent_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {
namespace {

QString Text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

ConsentDialog::ConsentDialog(const StringTable& strings, const std::string& host,
                             const std::string& name,
                             std::function<void(ViewerConsent::Reply)> reply, int timeout_s,
                             QWidget* parent)
    : QDialog(parent), strings_(strings), reply_(std::move(reply)), seconds_left_(timeout_s) {
  setWindowTitle(Text(strings.Get("IDS_CONSENTTITLE")));
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  // The dialog frees itself on close, so the owner must not keep a pointer to it after the reply
  // arrives.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  auto* question =
      new QLabel(Text(ViewerConsent::PromptText(strings.Get("IDS_CONSENTASK"), host, name)), this);
  question->setTextFormat(Qt::PlainText);  // the name comes from the network
  question->setWordWrap(true);
  layout->addWidget(question);
  countdown_ = new QLabel(this);
  layout->addWidget(countdown_);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* allow =
      buttons->addButton(Text(strings.Get("IDS_CONSENTALLOW")), QDialogButtonBox::AcceptRole);
  QPushButton* deny =
      buttons->addButton(Text(strings.Get("IDS_CONSENTDENY")), QDialogButtonBox::RejectRole);
  allow->setObjectName("allow");
  deny->setObjectName("deny");
  // Turning off autoDefault on Allow and making Deny the default means a stray Enter denies.
  allow->setAutoDefault(false);
  deny->setDefault(true);
  deny->setFocus();
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  setMinimumWidth(420);
  connect(&timer_, &QTimer::timeout, this, &ConsentDialog::Tick);
  timer_.start(1000);
  ShowCountdown();
}

void ConsentDialog::Tick() {
  --seconds_left_;
  // With the default of 30 seconds, the first tick shows 29 and the 30th tick ends the dialog. A
  // timeout of 1 or less ends it at the first tick.
  if (seconds_left_ <= 0) {
    // Finish runs before close(), so the no-answer reply is the one delivered. Any done() that
    // closing triggers later finds finished_ set and sends nothing.
    Finish(ViewerConsent::Reply::kNoAnswer);
    close();
    return;
  }
  ShowCountdown();
}

void ConsentDialog::ShowCountdown() {
  // Reuses PromptText with the remaining seconds in place of the host and an empty name.
  countdown_->setText(Text(ViewerConsent::PromptText(strings_.Get("IDS_CONSENTAUTODENY"),
                                                     std::to_string(seconds_left_), "")));
}

void ConsentDialog::Finish(ViewerConsent::Reply reply) {
  // The guard keeps the reply to one call, even though both Tick and done can reach this method.
  if (finished_) return;
  finished_ = true;
  timer_.stop();
  if (reply_) reply_(reply);
}

void ConsentDialog::done(int r) {
  // Anything other than Accepted counts as a deny, including Escape and the window's close button.
  Finish(r == QDialog::Accepted ? ViewerConsent::Reply::kAllow : ViewerConsent::Reply::kDeny);
  QDialog::done(r);
}

}  // namespace kv
