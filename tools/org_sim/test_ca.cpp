#include "tools/org_sim/test_ca.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <sys/stat.h>

#include "tessaryn/platform/files.h"

namespace org_sim {
namespace {

constexpr const char* kOrganisation = "Tessaryn org-sim";

}  // namespace

std::shared_ptr<TestCa> TestCa::generate() {
  return std::make_shared<TestCa>(
      test_pki::Authority::generate(kOrganisation, "Tessaryn org-sim test CA"));
}

std::shared_ptr<TestCa> TestCa::load(const std::filesystem::path& certificate,
                                     const std::filesystem::path& privateKey) {
  return std::make_shared<TestCa>(
      test_pki::Authority::load(kOrganisation, certificate, privateKey));
}

std::string TestCa::certificatePem() const {
  return authority_.certificatePem();
}

std::string TestCa::privateKeyPem() const {
  return authority_.privateKeyPem();
}

void TestCa::write(const std::filesystem::path& folder, bool withKey) const {
  // A folder made here may hold the CA's key: owner-only, as the simulator's own temporary one.
  auto target = folder.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (!std::filesystem::exists(target)) {
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::filesystem::filesystem_error("cannot make the CA's folder", target,
                                              std::error_code(errno, std::generic_category()));
    }
  }
  std::ofstream(folder / "ca.pem") << certificatePem();
  if (withKey) {
    // Written owner-only from its first byte, also into a folder that was there before (a key
    // chmod-ed after its write could be read in between, or kept a wider file's mode).
    const auto path = folder / "ca-key.pem";
    if (const auto error = tessaryn::platform::writeFileAtomically(path, privateKeyPem())) {
      throw std::filesystem::filesystem_error("cannot write the CA's key", path, error);
    }
  }
}

test_pki::Identity TestCa::issueServerCertificate() const {
  return authority_.issueServer("127.0.0.1", "IP:127.0.0.1,IP:::1,DNS:localhost");
}

test_pki::Identity TestCa::issueClientCertificate(const std::string& commonName) const {
  return authority_.issueClient(commonName);
}

}  // namespace org_sim
