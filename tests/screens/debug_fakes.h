// The diagnostics' parts as the debug screens' tests see them: a caches folder of the test's
// own, a log file that "recording" makes there, and a record of every call.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaryn/screens/debug_services.h"

namespace debug_test {

// Answers the diagnostics services' calls with values a test sets and notes in calls what it was
// asked to do, in order. Plain queries, such as the one for the log file, add no entry, so a test
// can compare the whole list exactly. Recording and clearing also touch a real file under the
// caches folder, which lets code that reads logs from disk run against it. The second class
// installs such an object as the current services and restores the earlier ones when its scope
// ends.
class RecordingServices final : public tessaryn::DiagnosticsServices {
 public:
  explicit RecordingServices(std::filesystem::path caches) : caches_(std::move(caches)) {}

  std::vector<tessaryn::HealthCheckRow> report;
  std::vector<std::string> calls;
  bool displayed = true;
  std::optional<std::filesystem::path> recording;
  std::optional<std::filesystem::path> store;

  std::vector<tessaryn::HealthCheckRow> diagnosticReport() override {
    calls.push_back("report");
    return report;
  }
  void launchVersionAlert(tessaryn::BuildConfiguration) override { calls.push_back("alert"); }
  bool alertDisplayed() override { return displayed; }
  void setAlertDisplayed(bool value) override {
    displayed = value;
    calls.push_back(value ? "displayed" : "not displayed");
  }
  void recordLogs() override {
    calls.push_back("record");
    std::filesystem::create_directories(caches_ / "Logs");
    recording = caches_ / "Logs" / "TessarynLogs_2026-01-02_03-04-05.log";
    // Append mode creates the file if it is missing and keeps the text of one already there. The
    // name is fixed, so recording twice continues one file.
    std::ofstream(*recording, std::ios::app) << "";
  }
  void stopRecordingLogs() override {
    calls.push_back("stop");
    recording.reset();
  }
  std::optional<std::filesystem::path> URLForLogFile() override { return recording; }
  void clearText() override {
    calls.push_back("clear");
    // Opening with trunc is what empties the file; with no recording, only the call is noted.
    if (recording) std::ofstream(*recording, std::ios::trunc) << "";
  }
  std::optional<std::filesystem::path> CachesDirectory() override { return caches_; }
  std::optional<std::filesystem::path> getSQLFilePath() override { return store; }
  DatabaseCopy moveSQLFile() override {
    calls.push_back("copy");
    if (!store) return {std::nullopt, "there is no database folder"};
    // Only a path is formed: Database/a.sqlite gives Database/DatabaseCopies/a.sqlite, and no file
    // is copied.
    return {store->parent_path() / "DatabaseCopies" / store->filename(), {}};
  }
  void sendDBFile(const std::filesystem::path& file) override {
    calls.push_back("send db " + file.filename().string());
  }
  void sendLogs(const std::optional<std::filesystem::path>& file) override {
    calls.push_back("send logs " + (file ? file->filename().string() : std::string("none")));
  }

 private:
  std::filesystem::path caches_;
};

// Installs the services for one scope and puts back what was there.
class ScopedServices {
 public:
  explicit ScopedServices(std::shared_ptr<tessaryn::DiagnosticsServices> services)
      : previous_(tessaryn::DiagnosticsServices::install(std::move(services))) {}
  ~ScopedServices() { tessaryn::DiagnosticsServices::install(previous_); }
  // A copy's destructor would install the previous services a second time, perhaps while another
  // scope is still open.
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  std::shared_ptr<tessaryn::DiagnosticsServices> previous_;
};

}  // namespace debug_test
