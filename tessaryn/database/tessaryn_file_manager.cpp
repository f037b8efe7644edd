// Folder lookup and creation for the app-group folders, with the log lines the support
// team searches for when a host's app group is misconfigured.
#include "tessaryn/database/tessaryn_file_manager.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "tessaryn/platform/files.h"
#include "tessaryn/link/log_print.h"

namespace tessaryn {

namespace {

// Creates the folder when nothing stands at `path`; whatever already stands there (even a
// plain file) is taken as it is.
bool ensureFolder(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::exists(path, ignored)) return true;
  if (auto error = tessaryn::platform::createOwnerOnlyDirectory(path)) {
    print(PrintCategory::Error, "Error while creating directory : " + error.message());
    return false;
  }
  return true;
}

std::mutex identifierSourceMutex;
// Never destroyed: a queue may still ask for the app group while the process exits.
AppGroupFolders::IdentifierSource& identifierSource() {
  static auto* source = new AppGroupFolders::IdentifierSource();
  return *source;
}

std::shared_ptr<AppGroupFolders> makeProcessFolders() {
  return std::make_shared<AppGroupFolders>([]() -> std::optional<std::string> {
    AppGroupFolders::IdentifierSource source;
    {
      std::lock_guard lock(identifierSourceMutex);
      source = identifierSource();
    }
    return source ? source() : std::nullopt;
  });
}

// Never destroyed: a queue may still read a folder while the process exits.
struct ProcessFolders {
  std::mutex mutex;
  std::shared_ptr<AppGroupFolders> folders;
};
ProcessFolders& processFoldersSlot() {
  static auto* slot = new ProcessFolders();
  return *slot;
}

// A copy of the pointer, so a reader keeps its folders even across a reset.
std::shared_ptr<AppGroupFolders> processFolders() {
  auto& slot = processFoldersSlot();
  std::lock_guard lock(slot.mutex);
  if (!slot.folders) slot.folders = makeProcessFolders();
  return slot.folders;
}

}  // namespace

AppGroupFolders::AppGroupFolders(IdentifierSource appGroupIdentifier)
    : appGroupIdentifier_(std::move(appGroupIdentifier)) {}

std::optional<std::string> AppGroupFolders::tessarynDirectory() {
  std::call_once(top_.flag, [this] {
    const auto identifier = appGroupIdentifier_ ? appGroupIdentifier_() : std::nullopt;
    const auto container =
        identifier ? tessaryn::platform::containerURL(*identifier) : std::optional<std::filesystem::path>();
    if (!container) {
      print(PrintCategory::Error,
            "Unable to retrieve container directory, please verify applicationGroupIdentifier. "
            "We are trying " +
                identifier.value_or(""));
      return;
    }
    const auto folder = *container / "Tessaryn";
    if (ensureFolder(folder)) top_.path = folder.string();
  });
  return top_.path;
}

std::optional<std::string> AppGroupFolders::subfolder(Once& once, std::string_view suffix) {
  std::call_once(once.flag, [&] {
    const auto top = tessarynDirectory();
    if (!top) return;
    std::string path = *top + std::string(suffix);
    if (ensureFolder(path)) once.path = std::move(path);
  });
  return once.path;
}

std::optional<std::string> AppGroupFolders::databaseDirectory() {
  return subfolder(database_, "/Database");
}

std::optional<std::string> AppGroupFolders::firmwareDirectory() {
  return subfolder(firmware_, "/Firmware");
}

std::optional<std::string> AppGroupFolders::certificateDirectory() {
  return subfolder(certificate_, "/Certificate");
}

std::optional<std::string> TessarynFileManager::TessarynDirectory() {
  return processFolders()->tessarynDirectory();
}

std::optional<std::string> TessarynFileManager::DatabaseDirectory() {
  return processFolders()->databaseDirectory();
}

std::optional<std::string> TessarynFileManager::FirmwareDirectory() {
  return processFolders()->firmwareDirectory();
}

std::optional<std::string> TessarynFileManager::CertificateDirectory() {
  return processFolders()->certificateDirectory();
}

void TessarynFileManager::resetForTesting() {
  auto& slot = processFoldersSlot();
  std::lock_guard lock(slot.mutex);
  slot.folders.reset();
}

void TessarynFileManager::setAppGroupIdentifierSource(AppGroupFolders::IdentifierSource source) {
  std::lock_guard lock(identifierSourceMutex);
  identifierSource() = std::move(source);
}

}  // namespace tessaryn
