// The per-case rows the enrolment, the login and the settings hub keep: the credential row
// (client credentials from enrolment, access and refresh tokens from login) and the settings
// row (the server's settings document as JSON text). Both are found through their case's
// serial number. The credential row's secrets are sealed in the store (sealed_text.h); the
// accessors below give and take them as plain text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaryn/platform/clock.h"
#include "tessaryn/platform/store/managed_object_context.h"
#include "tessaryn/database/tessaryn_managed_object.h"
#include "tessaryn/model/device_settings.h"

namespace tessaryn {

// What enrolment hands the credential row: the decrypted client credentials.
struct EnrolmentCredentials {
  std::optional<std::string> clientId;
  std::optional<std::string> secretKey;
  std::optional<std::string> clientSecret;
};

// What a login or token renewal hands the credential row.
struct SessionTokens {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
};

// Thread safety: the class operations may be called from any thread (they work on the view
// context, whose accesses are locked); a row is as safe as tessaryn::platform::store::ManagedObject.
class MOAuthToken : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MOAuthToken";

  std::optional<std::string> accessToken() const;
  void setAccessToken(const std::optional<std::string>& value);
  std::optional<std::string> clientId() const;
  void setClientId(const std::optional<std::string>& value);
  std::optional<std::string> clientSecret() const;
  void setClientSecret(const std::optional<std::string>& value);
  std::optional<std::string> refreshToken() const;
  void setRefreshToken(const std::optional<std::string>& value);
  std::optional<std::string> secretKey() const;
  void setSecretKey(const std::optional<std::string>& value);
  tessaryn::platform::Date createdAt() const;
  tessaryn::platform::Date updatedAt() const;

  static std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> saveContext();

  // The current case's credential row, inserted (unsaved, and linked to the case) when it has
  // none; nothing without a current case row or when the lookup fails.
  static std::shared_ptr<MOAuthToken> getAuthToken();
  // Stores the enrolment credentials (an absent value clears its attribute), links the row to
  // the current case, stamps both dates and saves. The tokens are left as they are.
  static std::shared_ptr<MOAuthToken> saveAuthToken(const EnrolmentCredentials& details);
  // Stores the access and refresh tokens and saves; false when there is no row to hold them
  // or the save failed, so a renewal is never reported as stored when it is not. With
  // `credentials`, they are written in the same save, as saveAuthToken() writes them.
  static bool updateAuthToken(const SessionTokens& token,
                              const EnrolmentCredentials* credentials = nullptr);
  // Clears all five texts and saves; the row and its link to the case stay.
  static void resetAuthToken();
};

// Thread safety: as MOAuthToken.
class MODeviceSettings : public TessarynManagedObject {
 public:
  static constexpr std::string_view entityName = "MODeviceSettings";

  std::string settingObject() const;
  tessaryn::platform::Date createdAt() const;
  tessaryn::platform::Date updatedAt() const;

  static std::shared_ptr<tessaryn::platform::store::ManagedObjectContext> saveContext();

  // Stores the document's JSON on the current case's settings row and saves; nothing without
  // a current case row.
  static void saveDeviceSettings(const DeviceSettings& settings);
  // The settings row of that serial number, inserted when there is none.
  static std::shared_ptr<MODeviceSettings> getDeviceSettings(std::string_view serialNumber);
  // The connected case's settings row; never inserts one. Nothing without a connected case.
  static std::shared_ptr<MODeviceSettings> fetchDeviceSettings();
  // The connected case's stored document; nothing when there is none or it does not decode
  // (logged), the row then being left as it is.
  static std::optional<DeviceSettings> getDeviceSettings();
  // Deletes the connected case's settings row and saves; nothing when there is none.
  static void resetDeviceSettings();
};

}  // namespace tessaryn
