// The tools' command lines, parsed by CLI11 compiled once (command_line.cpp) rather than in every
// program's main: CLI11 is all inline, and a main that includes it spends more of its compile
// on the parser than on itself. The names follow CLI11's, so a main reads as it would with it.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace tool_cli {

// A check of an option's value: gives the empty string to take the text (which it may rewrite
// first), else why it is refused. `description` is what --help shows beside the option.
class Validator {
 public:
  Validator(std::function<std::string(std::string&)> check, std::string description);

 private:
  friend class Option;
  std::shared_ptr<const CLI::Validator> validator_;
};

// What App::parse throws for a line it does not take, --help and --version included;
// App::exit prints it and gives the exit status.
class ParseError {
 public:
  explicit ParseError(std::exception_ptr error) : error_(std::move(error)) {}

 private:
  friend class App;
  std::exception_ptr error_;
};

// An option the line must hold, thrown from a check after the parse.
class RequiredError : public ParseError {
 public:
  explicit RequiredError(const std::string& name);
};

class Option {
 public:
  Option* check(const Validator& validator);
  Option* capture_default_str();
  Option* needs(Option* other);
  Option* delimiter(char separator);
  std::size_t count() const;
  std::string get_name() const;

 private:
  friend class App;
  explicit Option(CLI::Option* option) : option_(option) {}
  CLI::Option* option_;
};

class App {
 public:
  explicit App(std::string description = "", std::string name = "");
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void set_version_flag(std::string flag, std::string version, std::string help);
  // Text --help prints after the options.
  void footer(std::string text);
  Option* add_flag(std::string name, bool& value, std::string help);
  Option* add_option(std::string name, std::string& value, std::string help);
  Option* add_option(std::string name, int& value, std::string help);
  Option* add_option(std::string name, std::int64_t& value, std::string help);
  Option* add_option(std::string name, double& value, std::string help);
  Option* add_option(std::string name, std::filesystem::path& value, std::string help);
  Option* add_option(std::string name, std::optional<std::string>& value, std::string help);
  Option* add_option(std::string name, std::optional<int>& value, std::string help);
  Option* add_option(std::string name, std::optional<double>& value, std::string help);
  Option* add_option(std::string name, std::vector<std::string>& value, std::string help);

  // Throws ParseError.
  void parse(int argc, char** argv);
  // Prints what `error` says (help and version on standard output, faults on standard error)
  // and gives the exit status CLI11 gives for it: 0 after --help and --version.
  int exit(const ParseError& error) const;

 private:
  Option* keep(CLI::Option* option);
  std::unique_ptr<CLI::App> app_;
  std::vector<std::unique_ptr<Option>> options_;
};

}  // namespace tool_cli
