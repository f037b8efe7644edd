// tessaryn-test-broker: a mosquitto broker with mutual TLS on a free loopback port, for the
// example and for trying the framework by hand. Writes its configuration, certificates and the
// client identities asked for into --dir, prints one JSON line with what a client needs, and
// runs until SIGINT or SIGTERM.
#include <semaphore.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "tessaryn/crr/crr_topics.h"
#include "tools/test_broker/test_broker.h"

namespace {

sem_t stopSignal;

void onSignal(int) { sem_post(&stopSignal); }

int usage() {
  std::cerr << "usage: tessaryn-test-broker --dir DIR [--ca-cert FILE --ca-key FILE]\n"
               "                            [--publisher CN]... [--subscriber CN]... [--client CN]...\n"
               "  --dir DIR        where the configuration, certificates and log go\n"
               "  --ca-cert/--ca-key  the CA that signs the broker's and the clients'\n"
               "                   certificates (default: a fresh one, written to DIR)\n"
               "  --publisher CN   the client CN may publish on the framework's topics\n"
               "  --subscriber CN  the client CN may subscribe to every topic\n"
               "  --client CN      write a client identity for CN: DIR/CN.p12 and its pass\n"
               "                   phrase in DIR/CN.pass (both owner-only)\n";
  return 2;
}

std::string randomPassphrase() {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  test_broker::TestBroker::Options options;
  std::string caCert, caKey;
  std::vector<std::string> clients;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--dir") {
      options.folder = value;
    } else if (arg == "--ca-cert") {
      caCert = value;
    } else if (arg == "--ca-key") {
      caKey = value;
    } else if (arg == "--publisher") {
      test_broker::AclEntry entry{value, {}, {}};
      for (const auto& topic : tessaryn::TextEnumCases<tessaryn::CRRTopics>::all) {
        entry.write.emplace_back(topic.rawValue);
      }
      options.acl.push_back(std::move(entry));
    } else if (arg == "--subscriber") {
      options.acl.push_back({value, {}, {"#"}});
    } else if (arg == "--client") {
      clients.push_back(value);
    } else {
      return usage();
    }
  }
  if (options.folder.empty() || caCert.empty() != caKey.empty()) return usage();
  try {
    options.clientCa = caCert.empty() ? test_broker::CertificateAuthority::generate()
                                      : test_broker::CertificateAuthority::load(caCert, caKey);
    sem_init(&stopSignal, 0, 0);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    test_broker::TestBroker broker(options);
    nlohmann::json identities = nlohmann::json::object();
    for (const auto& name : clients) {
      const auto passphrase = randomPassphrase();
      const auto bytes = options.clientCa->issueClientPkcs12(name, passphrase);
      const auto p12 = broker.folder() / (name + ".p12");
      const auto pass = broker.folder() / (name + ".pass");
      for (const auto& path : {p12, pass}) {
        std::ofstream(path).close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
      }
      std::ofstream(p12, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
      std::ofstream(pass) << passphrase;
      identities[name] = {{"p12", p12.string()}, {"passphraseFile", pass.string()}};
    }
    std::cout << nlohmann::json{{"brokerUrl", "ssl://127.0.0.1:" + std::to_string(broker.port())},
                                {"port", broker.port()},
                                {"caFile", broker.serverCaFile().string()},
                                {"clients", identities}}
                     .dump()
              << std::endl;
    while (sem_wait(&stopSignal) != 0) {
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tessaryn-test-broker: " << error.what() << "\n";
    return 1;
  }
}
