// Secrets kept in the store (client secret, secret key, access and refresh tokens) are sealed
// with AES-256-GCM under a key held in the keychain, so the store file never holds them as
// plain text. A sealed value is text: a version prefix and base64 of nonce, ciphertext and tag.
// The attribute's name is bound into each seal, so a value moved to another column fails to
// open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

// Thread safety: any thread. The key comes from the keychain (made on first use): read once,
// and again whenever the keychain's file has changed since (another app of the group may
// replace it) or the keychain is another one (the root folder moved). A key made while the
// keychain cannot be written (a full disk) is kept in memory for the process, never anywhere
// in the clear, and offered to the keychain again before each seal and at most every 5 s as
// values are opened, until it is stored. Should the process end first, what it sealed does not open at a later launch: that
// launch's enrolment asks the server for the case's credentials again and logs in anew.
class SealedText {
 public:
  // The sealed form of `plain` for the attribute `attribute`; nothing when no key could be
  // had from the keychain (logged): the caller then stores nothing rather than plain text.
  static std::optional<std::string> seal(std::string_view plain, std::string_view attribute);
  // The plain text; nothing for a value that does not open under the key (logged).
  static std::optional<std::string> open(std::string_view sealed, std::string_view attribute);
  // Whether `stored` has the form seal() writes.
  static bool isSealed(std::string_view stored);

  // The keychain item that holds the key.
  static constexpr std::string_view kKeychainService = "TessarynDatabase";
  static constexpr std::string_view kKeychainAccount = "CredentialSealingKey";
};

}  // namespace tessaryn
