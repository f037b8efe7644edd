// One vintra-case-sim process for a whole test, in the accessory folder its child hosts share:
// started with the simulator's own command line (a profile, a scan, ...) and killed at the end.
#pragma once

#ifdef VINTRA_CASE_SIM_EXECUTABLE

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

class CaseSimProcess {
 public:
  // Runs `vintra-case-sim --accessory-dir FOLDER --name case --quiet ARGUMENTS...`, its
  // standard error silenced.
  CaseSimProcess(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {VINTRA_CASE_SIM_EXECUTABLE, "--accessory-dir", folder.string(),
                                      "--name", "case", "--quiet"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~CaseSimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CaseSimProcess(const CaseSimProcess&) = delete;
  CaseSimProcess& operator=(const CaseSimProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e

#endif  // VINTRA_CASE_SIM_EXECUTABLE
