// Adapters from the lifecycle's owner interfaces to the web services.
#include "tessaryn/webservice/web_service_owners.h"

#include <memory>
#include <utility>

#include "tessaryn/webservice/device_setting_service.h"
#include "tessaryn/webservice/mqtt_certificate_service.h"
#include "tessaryn/webservice/registration_service.h"

namespace tessaryn {
namespace {

// Plugs the web services into the lifecycle: the two adapters turn interface calls into static
// service calls and hand the completion on by move, and addWebServiceOwners stores them, with a
// factory for the enrolment flow.
struct CertificateDownload final : MQTTCertificateOwner {
  void getSSLCerificate(ErrorCompletion completion) override {
    GetSLLCertificateService::getSSLCerificate(std::move(completion));
  }
};

struct SettingsFetch final : DeviceSettingsOwner {
  void getDeviceSettings(ErrorCompletion completion) override {
    DeviceSettingService::getDeviceSettings(std::move(completion));
  }
};

}  // namespace

void addWebServiceOwners(LifecycleServices& services) {
  // A factory, unlike the two shared adapters below: each call builds a fresh RegistrationService.
  services.makeRegistrationFlow = [] { return std::make_shared<RegistrationService>(); };
  services.mqttCertificate = std::make_shared<CertificateDownload>();
  services.deviceSettings = std::make_shared<SettingsFetch>();
}

}  // namespace tessaryn
