// The mail composer and its transport.
#include "tessaryn/platform/ui/mail_composer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/mail_outbox.h"

namespace tessaryn::platform::ui {

namespace {
std::mutex transportMutex;
// Until something else is installed, sent mail goes to the outbox folder.
std::shared_ptr<MailTransport> installedTransport = std::make_shared<OutboxMailTransport>();

std::shared_ptr<MailTransport> transport() {
  std::lock_guard lock(transportMutex);
  return installedTransport;
}
}  // namespace

bool MailComposeViewController::canSendMail() { return transport() != nullptr; }

std::shared_ptr<MailTransport> MailComposeViewController::installTransport(
    std::shared_ptr<MailTransport> transport) {
  std::lock_guard lock(transportMutex);
  return std::exchange(installedTransport, std::move(transport));
}

void MailComposeViewController::setMessageBody(std::string body, bool isHTML) {
  message_.body = std::move(body);
  message_.isHTML = isHTML;
}

void MailComposeViewController::addAttachmentData(std::string data, std::string mimeType,
                                                  std::string fileName) {
  message_.attachments.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
}

void MailComposeViewController::send() {
  requireMainThread("MailComposeViewController::send");
  auto sender = transport();
  if (!sender) {
    finish(MailComposeResult::failed,
           NSError{"MFMailComposeErrorDomain", 1, "This device cannot send mail."});
    return;
  }
  const auto error = sender->send(message_);
  finish(error ? MailComposeResult::failed : MailComposeResult::sent, error);
}

void MailComposeViewController::cancel() {
  requireMainThread("MailComposeViewController::cancel");
  finish(MailComposeResult::cancelled, std::nullopt);
}

void MailComposeViewController::finish(MailComposeResult result, const std::optional<NSError>& error) {
  const auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->mailComposeControllerDidFinish(*this, result, error);
}

void MailComposeViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(colors::white());
  const double width = root->bounds().width();
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  const auto button = [&](const char* title, const char* id, double x, auto action) {
    auto b = std::make_shared<Button>(Button::ButtonType::system, Rect(x, 8, 80, 34));
    b->setTitle(std::string(title), stateNormal);
    b->setAccessibilityIdentifier(id);
    b->addTarget(
        [weakSelf, action](Control&) {
          if (auto self = std::static_pointer_cast<MailComposeViewController>(weakSelf.lock())) action(*self);
        },
        touchUpInside);
    root->addSubview(b);
  };
  button("Cancel", "mail-cancel", 8, [](MailComposeViewController& c) { c.cancel(); });
  button("Send", "mail-send", width - 88, [](MailComposeViewController& c) { c.send(); });
  double y = 50;
  // A long subject or file name wraps onto further lines instead of running off the screen.
  const auto line = [&](const std::string& text) {
    auto label = std::make_shared<Label>(Rect(16, y, width - 32, 22));
    label->setText(text);
    label->setNumberOfLines(0);
    const double lines = std::max(1.0, std::ceil(label->sizeThatFits({}).width / std::max(width - 32, 1.0)));
    label->setFrame({16, y, width - 32, 22 * lines});
    root->addSubview(label);
    y += 22 * lines + 4;
  };
  std::string to;
  for (const auto& recipient : message_.toRecipients) to += (to.empty() ? "" : ", ") + recipient;
  line("To: " + to);
  line("Subject: " + message_.subject);
  for (const auto& attachment : message_.attachments) {
    line("Attachment: " + attachment.fileName + " (" + std::to_string(attachment.data.size()) + " bytes)");
  }
  auto body = std::make_shared<TextView>(Rect(16, y + 4, width - 32, root->bounds().height() - y - 20));
  body->setText(message_.body);
  body->setEditable(false);
  body->setAutoresizingMask(flexibleWidth | flexibleHeight);
  root->addSubview(body);
}

}  // namespace tessaryn::platform::ui
