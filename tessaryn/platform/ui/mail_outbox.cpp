// The outbox transport and the MIME writer.
#include "tessaryn/platform/ui/mail_outbox.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "tessaryn/platform/base64.h"
#include "tessaryn/platform/calendar.h"
#include "tessaryn/platform/files.h"
#include "tessaryn/platform/log.h"
#include "tessaryn/platform/uuid.h"

namespace tessaryn::platform::ui {

namespace fs = std::filesystem;

namespace {

// Turns a composed message into MIME text and stores it as one file in an outbox folder. A send
// settles the folder, has mimeMessage() build the whole text in memory, writes it in one atomic
// step and only then notes the path. mimeMessage() checks the header fields before it writes
// anything, because most helpers here place their text in header lines unchecked. The body and the
// attachments travel as base64. The path of the last file is the state that sends share, and it is
// touched under the mutex.
constexpr std::string_view kCRLF = "\r\n";

// Base64 in lines of 76 characters.
std::string base64Lines(std::string_view data) {
  const auto encoded = base64Encode(data);
  std::string out;
  // The last line gets its CRLF too, so the boundary that follows starts a line of its own. 100
  // bytes encode to 136 characters and give lines of 76 and 60; empty data gives no line.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += kCRLF;
  }
  return out;
}

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    // A plain char may be signed: without the cast UTF-8 bytes from 0x80 up would be negative,
    // pass as below 0x20 and be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool isPlainAscii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// Splits UTF-8 text into pieces of at most `limit` bytes without cutting a character.
std::vector<std::string_view> utf8Pieces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + limit);
    // Steps back while the cut would fall on a continuation byte. If a two-byte character takes
    // bytes 44 and 45, a limit of 45 cuts at 44. Each piece keeps at least one byte, so the outer
    // loop ends even on malformed text.
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// RFC 2047: encoded words of at most 75 characters, folded onto continuation lines.
std::string encodedSubject(std::string_view subject) {
  // Long ASCII is encoded as well: a mail line may hold at most 998 characters, and only the
  // encoded form below is folded.
  if (isPlainAscii(subject) && subject.size() <= 900) return std::string(subject);
  std::string out;
  // 45 bytes become 60 base64 characters, and with the 12 around them a word has 72. Each word is
  // decoded by itself, so no character may be split between two.
  for (const auto piece : utf8Pieces(subject, 45)) {
    // The space marks a continuation; without it the next word would begin a new header line.
    if (!out.empty()) out += std::string(kCRLF) + " ";
    out += "=?UTF-8?B?" + base64Encode(piece) + "?=";
  }
  return out;
}

// The file-name parameter: quoted when plain ASCII, else RFC 2231 percent-encoded UTF-8.
std::string fileNameParameter(std::string_view name) {
  // A quote or backslash would need escaping inside the quotes, so such names take the percent
  // form: a"b.txt becomes a%22b.txt.
  const bool simple = isPlainAscii(name) && name.find_first_of("\"\\") == std::string_view::npos;
  if (simple) return "filename=\"" + std::string(name) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "filename*=UTF-8''";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool attributeChar = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                               (byte >= '0' && byte <= '9') ||
                               std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attributeChar) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// type/subtype of token characters only; anything else is sent as plain bytes.
std::string mimeTypeOrDefault(std::string_view type) {
  const auto slash = type.find('/');
  const auto token = [](std::string_view part) {
    if (part.empty()) return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  // The subtype is all that follows the first slash. A second slash or a parameter, as in
  // "text/plain; charset=utf-8", is no token, so the default is used.
  if (slash == std::string_view::npos || !token(type.substr(0, slash)) ||
      !token(type.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return std::string(type);
}

// "Sun, 13 Dec 2026 04:31:50 +0000", English names whatever the locale.
std::string rfc5322Date(Date date) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto parts = components(date, TimeZone::utc());
  // Weekday 1 gives index 0, Sun; weekday 7 gives 13 % 7 = 6, Sat.
  const auto day = std::string(kDays[static_cast<std::size_t>((parts.weekday + 6) % 7)]);
  return day + ", " + formatDate(date, "dd", TimeZone::utc()) + " " +
         std::string(kMonths[static_cast<std::size_t>(parts.month - 1)]) + " " +
         formatDate(date, "yyyy HH:mm:ss", TimeZone::utc()) + " +0000";
}

}  // namespace

std::optional<std::string> mimeMessage(const MailMessage& message, Date date,
                                       const std::string& boundary, NSError* error) {
  const auto refuse = [error](std::string what) -> std::optional<std::string> {
    if (error)
      *error = NSError{std::string(kMailErrorDomain), 2, what + " holds a control character."};
    return std::nullopt;
  };
  if (hasControlCharacter(message.subject)) return refuse("The subject");
  for (const auto& recipient : message.toRecipients) {
    // Recipients have no encoded form here, so non-ASCII text is refused too, under the same
    // message.
    if (hasControlCharacter(recipient) || !isPlainAscii(recipient)) return refuse("A recipient");
  }
  for (const auto& attachment : message.attachments) {
    if (hasControlCharacter(attachment.fileName)) return refuse("An attachment's file name");
    if (hasControlCharacter(attachment.mimeType)) return refuse("An attachment's type");
  }

  std::string out;
  const auto header = [&out](std::string_view name, std::string_view value) {
    out += std::string(name) + ": " + std::string(value) + std::string(kCRLF);
  };
  header("MIME-Version", "1.0");
  header("Date", rfc5322Date(date));
  header("Message-ID", "<" + makeUUIDString() + "@tessaryn.invalid>");
  if (!message.toRecipients.empty()) {
    std::string to;
    for (const auto& recipient : message.toRecipients) to += (to.empty() ? "" : ", ") + recipient;
    header("To", to);
  }
  header("Subject", encodedSubject(message.subject));
  // The caller must pass a boundary that no part contains. The one from send() has underscores,
  // which base64 lines never hold.
  header("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  // The empty line ends the headers; each part below needs its own.
  out += kCRLF;

  out += "--" + boundary + std::string(kCRLF);
  header("Content-Type",
         std::string(message.isHTML ? "text/html" : "text/plain") + "; charset=UTF-8");
  header("Content-Transfer-Encoding", "base64");
  out += kCRLF;
  out += base64Lines(message.body);
  for (const auto& attachment : message.attachments) {
    out += "--" + boundary + std::string(kCRLF);
    header("Content-Type", mimeTypeOrDefault(attachment.mimeType));
    header("Content-Disposition", "attachment; " + fileNameParameter(attachment.fileName));
    header("Content-Transfer-Encoding", "base64");
    out += kCRLF;
    out += base64Lines(attachment.data);
  }
  out += "--" + boundary + "--" + std::string(kCRLF);
  return out;
}

OutboxMailTransport::OutboxMailTransport(std::optional<fs::path> folder)
    : folder_(std::move(folder)) {}

std::optional<fs::path> OutboxMailTransport::defaultFolder() {
  const auto home = homeDirectory();
  if (!home) return std::nullopt;
  return *home / "Outbox";
}

std::optional<NSError> OutboxMailTransport::send(const MailMessage& message) {
  const auto folder = folder_ ? folder_ : defaultFolder();
  if (!folder) return NSError{std::string(kMailErrorDomain), 1, "There is no outbox folder."};
  if (const auto failure = createOwnerOnlyDirectory(*folder)) {
    return NSError{std::string(kMailErrorDomain), 1,
                   "The outbox cannot be made: " + failure.message()};
  }
  // One id serves the boundary and the file name, where its first 8 characters tell apart messages
  // sent within the same second.
  const auto id = makeUUIDString();
  NSError refused;
  const auto text = mimeMessage(message, now(), "=_tessaryn_" + id, &refused);
  if (!text) return refused;
  const auto file = *folder / (formatDate(now(), "yyyyMMdd'T'HHmmss'Z'", TimeZone::utc()) + "-" +
                               id.substr(0, 8) + ".eml");
  if (const auto failure = writeFileAtomically(file, *text)) {
    return NSError{std::string(kMailErrorDomain), 1,
                   "The message cannot be written: " + failure.message()};
  }
  {
    // Reached only after a successful write, so a failed send leaves the earlier path. The lock is
    // not held during disk work.
    std::lock_guard lock(mutex_);
    last_ = file;
  }
  NSLog("Mail saved to the outbox: " + file.string());
  return std::nullopt;
}

std::optional<fs::path> OutboxMailTransport::lastMessagePath() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace tessaryn::platform::ui
