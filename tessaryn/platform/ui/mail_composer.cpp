// The mail composer and its transport.
#include "tessaryn/platform/ui/mail_composer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "tessaryn/platform/ui/controls.h"
#include "tessaryn/platform/ui/lists.h"
#include "tessaryn/platform/ui/mail_outbox.h"

namespace tessaryn::platform::ui {

namespace {
// Guards the installed transport pointer, not the transport itself: it is held just long enough to
// copy or swap the pointer, so a slow send blocks no other caller. installedTransport() takes no
// lock, so its callers must hold this one.
std::mutex transportMutex;
// Until something else is installed, sent mail goes to the outbox folder. Never destroyed: a
// send still under way on another thread may read it while the process exits.
std::shared_ptr<MailTransport>& installedTransport() {
  static auto* installed =
      new std::shared_ptr<MailTransport>(std::make_shared<OutboxMailTransport>());
  return *installed;
}

// Returns a copy of the pointer made under the lock, so the caller shares ownership and the
// transport outlives a swap made meanwhile.
std::shared_ptr<MailTransport> transport() {
  std::lock_guard lock(transportMutex);
  return installedTransport();
}
}  // namespace

bool MailComposeViewController::canSendMail() { return transport() != nullptr; }

// Hands back the transport that was in place, so a caller can put it back later. Installing null
// is allowed: canSendMail() then answers false and send() finishes as failed.
std::shared_ptr<MailTransport> MailComposeViewController::installTransport(
    std::shared_ptr<MailTransport> transport) {
  std::lock_guard lock(transportMutex);
  return std::exchange(installedTransport(), std::move(transport));
}

std::vector<std::string> splitRecipients(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size(), where the search finds nothing and the last piece is empty.
  // For "a, b;" the pieces are "a", " b" and "", giving "a" and "b"; start then becomes 6, past
  // the size of 5, and the loop ends.
  while (start <= text.size()) {
    auto end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// A check of form only: exactly one @ with something before it, printable ASCII without spaces or
// the listed punctuation, and a domain with no empty label. So "a@b..c" fails, while "a@localhost"
// passes.
bool isMailAddress(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  for (const char c : address) {
    // Where char is signed, bytes from 0x80 up are negative; the cast makes the range test below
    // see their true value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
    if (std::string_view("\"(),:;<>[\\]").find(c) != std::string_view::npos) return false;
  }
  const auto domain = address.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  return domain.find("..") == std::string_view::npos;
}

void MailComposeViewController::setToRecipients(std::vector<std::string> recipients) {
  message_.toRecipients = std::move(recipients);
  if (toField_) {
    std::string to;
    // The separator is one that splitRecipients() cuts at, so takeEdits() reads the same list back
    // from the field.
    for (const auto& recipient : message_.toRecipients) to += (to.empty() ? "" : ", ") + recipient;
    toField_->setText(to);
  }
}

void MailComposeViewController::setMessageBody(std::string body, bool isHTML) {
  message_.body = std::move(body);
  message_.isHTML = isHTML;
  if (bodyView_) {
    bodyView_->setText(message_.body);
    selectPlaceholder();
  }
}

void MailComposeViewController::setBodyPlaceholder(std::string placeholder) {
  bodyPlaceholder_ = std::move(placeholder);
  if (bodyView_) selectPlaceholder();
}

// Callers must have checked that bodyView_ exists. The text has to be set first, as the search
// runs on what the view holds.
void MailComposeViewController::selectPlaceholder() {
  if (bodyPlaceholder_.empty()) return;
  const auto& text = bodyView_->text();
  const auto at = text.find(bodyPlaceholder_);
  if (at == std::string::npos) return;
  // find() counts bytes, but the selection is a start and a length in UTF-16 units. In "Hé NAME"
  // with the placeholder "NAME", the match is at byte 4, since é takes two bytes, and the range is
  // {3, 4}.
  bodyView_->setSelectedRange(
      {utf16Length(std::string_view(text).substr(0, at)), utf16Length(bodyPlaceholder_)});
}

// Once the view is loaded the fields hold the truth, and message_ is refreshed from them before
// each read or send. Before that both pointers are null and message_ keeps what the setters
// stored.
void MailComposeViewController::takeEdits() const {
  if (toField_) message_.toRecipients = splitRecipients(toField_->text());
  if (bodyView_) message_.body = bodyView_->text();
}

const MailMessage& MailComposeViewController::message() const {
  takeEdits();
  return message_;
}

void MailComposeViewController::addAttachmentData(std::string data, std::string mimeType,
                                                  std::string fileName) {
  // The attachment lines are built once, in loadView(), so attachments must be added before the
  // view loads to be listed there.
  message_.attachments.push_back({std::move(data), std::move(mimeType), std::move(fileName)});
}

void MailComposeViewController::send() {
  requireMainThread("MailComposeViewController::send");
  takeEdits();
  std::string problem;
  if (message_.toRecipients.empty()) {
    problem = "Enter the e-mail address to send this to.";
  } else {
    for (const auto& recipient : message_.toRecipients) {
      if (!isMailAddress(recipient)) {
        problem = "\"" + recipient + "\" is not an e-mail address.";
        break;
      }
    }
  }
  // A failed check returns without finish(), so the composer stays open and the user can correct
  // the field and send again.
  if (!problem.empty()) {
    auto alert = std::make_shared<AlertController>(
        message_.toRecipients.empty() ? "No recipient" : "Check the recipient", problem, AlertStyle::alert);
    alert->addAction(std::make_shared<AlertAction>("OK", AlertActionStyle::cancel));
    if (isViewLoaded() && !presentedViewController()) present(alert, false);
    return;
  }
  auto sender = transport();
  if (!sender) {
    finish(MailComposeResult::failed,
           NSError{"MFMailComposeErrorDomain", 1, "This device cannot send mail."});
    return;
  }
  // Runs on the main thread and returns when the transport does; no error means sent.
  const auto error = sender->send(message_);
  finish(error ? MailComposeResult::failed : MailComposeResult::sent, error);
}

void MailComposeViewController::cancel() {
  requireMainThread("MailComposeViewController::cancel");
  finish(MailComposeResult::cancelled, std::nullopt);
}

void MailComposeViewController::finish(MailComposeResult result, const std::optional<NSError>& error) {
  // The delegate may drop the last other reference to this controller in its callback; this one
  // keeps it alive until the call returns.
  const auto keep = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->mailComposeControllerDidFinish(*this, result, error);
}

void MailComposeViewController::loadView() {
  ViewController::loadView();
  auto root = view();
  root->setBackgroundColor(colors::white());
  const double width = root->bounds().width();
  // The controller owns the view and so the buttons; a strong pointer in their actions would close
  // a cycle and neither would be freed.
  std::weak_ptr<ViewController> weakSelf = weak_from_this();
  const auto button = [&](const char* title, const char* id, double x, auto action) {
    auto b = std::make_shared<Button>(Button::ButtonType::system, Rect(x, 4, 80, 44));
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
    // Estimates the wrapped lines from the text's full width: 700 points in a 288 point label is
    // 2.43, so 3 lines and a height of 66. The inner max avoids dividing by zero or less in a very
    // narrow view, the outer keeps one line for short text.
    const double lines = std::max(1.0, std::ceil(label->sizeThatFits({}).width / std::max(width - 32, 1.0)));
    label->setFrame({16, y, width - 32, 22 * lines});
    root->addSubview(label);
    y += 22 * lines + 4;
  };
  auto toLabel = std::make_shared<Label>(Rect(16, y + 11, 32, 22));
  toLabel->setText("To:");
  root->addSubview(toLabel);
  toField_ = std::make_shared<TextField>(Rect(52, y, width - 68, 44));
  toField_->setAccessibilityLabel("To");
  toField_->setPlaceholder("name@example.com");
  toField_->setAccessibilityIdentifier("mail-to");
  toField_->setBackgroundColor(UIColor(0.94, 0.94, 0.95, 1));
  toField_->setAutoresizingMask(flexibleWidth);
  root->addSubview(toField_);
  // Fills the new field from what was set before the view existed. Until this runs the field is
  // empty, and takeEdits() would overwrite the stored recipients with nothing.
  setToRecipients(message_.toRecipients);
  y += 50;
  line("Subject: " + message_.subject);
  for (const auto& attachment : message_.attachments) {
    line("Attachment: " + attachment.fileName + " (" + std::to_string(attachment.data.size()) + " bytes)");
  }
  // The room kept at the foot of the lists stays free here too, for a view floating over the
  // screens (the debug button) to rest in.
  const double foot = std::max(20.0, ScrollView::floatingBottomInset());
  // Takes the height left over. With y at 126 in a view 600 high and a foot of 20, it starts at
  // 130, is 450 high and ends at 580.
  bodyView_ = std::make_shared<TextView>(Rect(16, y + 4, width - 32, root->bounds().height() - y - 4 - foot));
  bodyView_->setAccessibilityIdentifier("mail-body");
  bodyView_->setAccessibilityLabel("Message");
  bodyView_->setAutoresizingMask(flexibleWidth | flexibleHeight);
  root->addSubview(bodyView_);
  // Must follow the creation of bodyView_, as it copies the stored body into it and selects the
  // placeholder.
  setMessageBody(message_.body, message_.isHTML);
}

}  // namespace tessaryn::platform::ui
