// What the simulated server hands an enrolled case for its MQTT connection: a PKCS#12 file
// with a client certificate of the test CA and its key, the file's pass phrase and the
// broker address. Also the settings document it serves until a test sets another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/org_sim/test_ca.h"

namespace org_sim {

struct MqttMaterial {
  std::vector<std::uint8_t> pkcs12;
  std::string password;
  std::string brokerUrl;  // "ssl://127.0.0.1:8883"
};

// A PKCS#12 file of a fresh client certificate named `commonName`, protected with
// `password`: with the current ciphers (AES-256), or with `legacyCiphers` the older RC2 and
// 3DES (and a SHA-1 MAC) that many issued files still use. Throws std::runtime_error when
// OpenSSL refuses.
std::vector<std::uint8_t> makeClientPkcs12(const TestCa& ca, const std::string& commonName,
                                           const std::string& password, bool legacyCiphers = false);

// A complete, valid settings document (the example host app's server serves it).
nlohmann::json defaultDeviceSettings();

}  // namespace org_sim
