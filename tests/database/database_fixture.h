// A fresh store for each test: the framework's model in a temporary folder, installed as the
// database manager's container, a manual clock, no connected case, no current case row,
// and the log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/platform/store/persistent_container.h"
#include "support/main_loop_fixture.h"
#include "support/temp_home.h"
#include "tessaryn/database/connected_case.h"
#include "tessaryn/database/primary_core_data_synchroniser.h"
#include "tessaryn/database/ts_database_manager.h"
#include "tessaryn/link/log_print.h"
#include "tessaryn/settings/tessaryn_settings_access.h"

namespace database_test {

class DatabaseFixture : public test_support::MainLoopFixture {
 protected:
  void SetUp() override {
    MainLoopFixture::SetUp();
    previousCategories_ = tessaryn::printCategory.load();
    tessaryn::printCategory = tessaryn::PrintCategory::all;
    tessaryn::setLogWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    tessaryn::setConnectedSerialNumberSource([this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return connected_;
    });
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    installStore(home_.path() / "Database" / std::string(tessaryn::DatabaseFileName));
  }

  void TearDown() override {
    // Samples still in the live-sample writer's window go to this test's store, not the next.
    tessaryn::PrimaryCoreDataSynchroniser::shared().flushAndWait();
    tessaryn::TessarynSettingsAccess::setVevezIrodMO(nullptr);
    tessaryn::setConnectedSerialNumberSource(nullptr);
    tessaryn::setLogWriter(nullptr);
    tessaryn::printCategory = previousCategories_;
    MainLoopFixture::TearDown();
  }

  // Installs a container over `directory` as the manager's; it loads on first use.
  std::shared_ptr<tessaryn::platform::store::PersistentContainer> installStore(
      const std::filesystem::path& directory) {
    auto container = std::make_shared<tessaryn::platform::store::PersistentContainer>(
        "Tessaryn", tessaryn::TSDatabaseManager::shared().managedObjectModel(), directory);
    tessaryn::TSDatabaseManager::shared().setPersistentContainer(container);
    return container;
  }

  void connect(std::optional<std::string> serialNumber) {
    std::lock_guard lock(mutex_);
    connected_ = std::move(serialNumber);
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many captured lines contain `text`.
  std::size_t logged(const std::string& text) {
    const auto lines = logLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const auto& line) { return line.find(text) != std::string::npos; }));
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  test_support::TempHome home_;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<std::string> connected_;
  tessaryn::PrintCategory previousCategories_;
};

}  // namespace database_test
