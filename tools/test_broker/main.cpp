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
#include "tessaryn/version.h"
#include "tools/cli_checks/cli_checks.h"
#include "tools/test_broker/test_broker.h"

namespace {

// Counts stop requests: it starts at 0, onSignal posts to it, and main blocks on it until the
// first post arrives.
sem_t stopSignal;

// sem_post is one of the few calls POSIX allows inside a signal handler; printing or stopping the
// broker from here would not be, so the handler only wakes main.
void onSignal(int) { sem_post(&stopSignal); }

// Two hex digits per random byte, high half first: 0xA7 becomes "a7", and 12 bytes give a text of
// 24 characters.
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
  std::vector<std::string> publishers, subscribers;
  tool_cli::App app{"A mosquitto broker with mutual TLS on a free loopback port. Prints one JSON line "
               "with what a client needs and runs until SIGINT or SIGTERM.",
               "tessaryn-test-broker"};
  app.set_version_flag("--version", "tessaryn-test-broker " + std::string(tessaryn::version()),
                       "print the SDK's version and exit");
  // Checked after the parse rather than marked required: CLI11 checks required options before
  // it refuses unknown ones, so a mistyped flag would be reported as a missing --dir.
  auto* dirOption =
      app.add_option("--dir", options.folder, "where the configuration, certificates and log go (required)");
  auto* caCertOption =
      app.add_option("--ca-cert", caCert,
                     "the CA that signs the broker's and the clients' certificates (default: a fresh one)")
          ->check(tool_cli::existingFile());
  auto* caKeyOption = app.add_option("--ca-key", caKey, "that CA's private key")->check(tool_cli::existingFile());
  // Each option needs the other, so a certificate without its key ends in a parse error. That is
  // why testing caCert alone is enough further down.
  caCertOption->needs(caKeyOption);
  caKeyOption->needs(caCertOption);
  app.add_option("--publisher", publishers, "a client CN that may publish on the framework's topics");
  app.add_option("--subscriber", subscribers, "a client CN that may subscribe to every topic");
  app.add_option("--client", clients,
                 "write a client identity for CN: DIR/CN.p12 and its pass phrase in DIR/CN.pass "
                 "(both owner-only)");
  const auto status = tool_cli::parse(app, argc, argv, [&] {
    if (dirOption->count() == 0) throw tool_cli::RequiredError(dirOption->get_name());
  });
  // A value here is the exit code of a run that ends at the parse; no folder or process has been
  // made yet.
  if (status) return *status;
  // A publisher gets write access topic by topic, one entry for each case of CRRTopics, and no
  // read access.
  for (const auto& name : publishers) {
    test_broker::AclEntry entry{name, {}, {}};
    for (const auto& topic : tessaryn::TextEnumCases<tessaryn::CRRTopics>::all) {
      entry.write.emplace_back(topic.rawValue);
    }
    options.acl.push_back(std::move(entry));
  }
  // "#" is MQTT's multi-level wildcard; the empty list before it leaves a subscriber without write
  // access.
  for (const auto& name : subscribers) options.acl.push_back({name, {}, {"#"}});
  try {
    // Made here rather than left to the broker's constructor, because the loop below issues the
    // client identities from the same CA that mosquitto checks clients against.
    options.clientCa = caCert.empty() ? test_broker::CertificateAuthority::generate()
                                      : test_broker::CertificateAuthority::load(caCert, caKey);
    // The semaphore and handlers come before the broker: a signal during its start is then
    // remembered and ends the wait at once, instead of killing this process and leaving mosquitto
    // behind.
    sem_init(&stopSignal, 0, 0);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    test_broker::TestBroker broker(options);
    nlohmann::json identities = nlohmann::json::object();
    // A name given twice is issued twice; the later files and JSON entry replace the earlier ones,
    // so the pair still matches.
    for (const auto& name : clients) {
      const auto passphrase = randomPassphrase();
      const auto bytes = options.clientCa->issueClientPkcs12(name, passphrase);
      const auto p12 = broker.folder() / (name + ".p12");
      const auto pass = broker.folder() / (name + ".pass");
      for (const auto& path : {p12, pass}) {
        // Created empty and narrowed to the owner before any secret goes in; the writes below
        // truncate the file but keep its mode.
        std::ofstream(path).close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
      }
      std::ofstream(p12, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
      std::ofstream(pass) << passphrase;
      identities[name] = {{"p12", p12.string()}, {"passphraseFile", pass.string()}};
    }
    // Printed only after the constructor has seen mosquitto listen and the identities are on disk,
    // so a reader may connect at once. std::endl flushes it through a pipe while the process keeps
    // running.
    std::cout << nlohmann::json{{"brokerUrl", "ssl://127.0.0.1:" + std::to_string(broker.port())},
                                {"port", broker.port()},
                                {"caFile", broker.serverCaFile().string()},
                                {"clients", identities}}
                     .dump()
              << std::endl;
    // sem_wait fails with EINTR when a signal interrupts it, so only a return of 0 counts as a
    // stop request. Leaving the block then destroys the broker, which stops mosquitto.
    while (sem_wait(&stopSignal) != 0) {
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "tessaryn-test-broker: " << error.what() << "\n";
    return 1;
  }
}
