#include "tools/cli_checks/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string_view>

namespace tool_cli {

Validator::Validator(std::function<std::string(std::string&)> check, std::string description)
    : validator_(std::make_shared<const CLI::Validator>(std::move(check), std::move(description))) {}

RequiredError::RequiredError(const std::string& name)
    : ParseError(std::make_exception_ptr(CLI::RequiredError(name))) {}

Option* Option::check(const Validator& validator) {
  // As a transform, so that the text a check rewrites is the one converted (CLI11's own check()
  // hands it a copy); each option has one check, so the order transforms run in does not show.
  option_->transform(*validator.validator_);
  return this;
}

Option* Option::capture_default_str() {
  option_->capture_default_str();
  return this;
}

Option* Option::needs(Option* other) {
  option_->needs(other->option_);
  return this;
}

Option* Option::delimiter(char separator) {
  option_->delimiter(separator);
  return this;
}

std::size_t Option::count() const { return option_->count(); }

std::string Option::get_name() const { return option_->get_name(); }

App::App(std::string description, std::string name)
    : app_(std::make_unique<CLI::App>(std::move(description), std::move(name))) {
  // Every program of the SDK, the example hosts that parse by hand among them, takes --help and
  // --version by their whole names alone: no -h, which the hosts never took.
  app_->set_help_flag("--help", "Print this help message and exit");
  // A refusal names the program, as the tools' other errors do ("vintra-case-sim: --profile:
  // ..."): in a script's output among other programs', "The following argument was not
  // expected" alone does not say whose line it was. An option given without its value is told
  // what the value is in its help's words: CLI11 says "--seconds: 1 required FLOAT:> 0 missing",
  // in its own names of the type and the check.
  // CLI11's other wordings of its own are said in the tools' words too: an option given twice
  // ("--port: At Most 1 required but received 2"), a value its type does not take ("Could
  // not convert: --port = 1.5"), one that needs another and one that must be given.
  app_->failure_message([](const CLI::App* app, const CLI::Error& error) {
    std::string message = CLI::FailureMessage::simple(app, error);
    const std::string said = error.what();
    if (!message.starts_with(said)) return app->get_name() + ": " + message;
    const auto colon = said.find(": ");
    const CLI::Option* option =
        colon == std::string::npos ? nullptr : app->get_option_no_throw(said.substr(0, colon));
    std::string ours;
    if (error.get_name() == "ArgumentMismatch" && option != nullptr) {
      const std::string name = said.substr(0, colon);
      const std::string_view atMost = "At Most 1 required but received ";
      if (said.ends_with(" missing") && said.find(" required ", colon) != std::string::npos) {
        ours = name + " needs a value: " + option->get_description();
      } else if (said.compare(colon + 2, atMost.size(), atMost) == 0) {
        ours = name + ": takes one value, given " + said.substr(colon + 2 + atMost.size()) + " times";
      }
    } else if (error.get_name() == "RequiresError" && said.find(" requires ") != std::string::npos) {
      const auto at = said.find(" requires ");
      ours = said.substr(0, at) + " needs " + said.substr(at + 10) + " beside it";
    } else if (error.get_name() == "RequiredError" && said.ends_with(" is required")) {
      const std::string name = said.substr(0, said.size() - 12);
      const CLI::Option* required = app->get_option_no_throw(name);
      ours = name + " must be given" +
             (required != nullptr ? ": " + required->get_description() : std::string());
    } else if (error.get_name() == "ConversionError") {
      const std::string_view prefix = "Could not convert: ";
      const auto equals = said.find(" = ");
      const CLI::Option* converted =
          said.starts_with(prefix) && equals != std::string::npos
              ? app->get_option_no_throw(said.substr(prefix.size(), equals - prefix.size()))
              : nullptr;
      if (converted != nullptr) {
        const std::string type = converted->get_type_name();
        ours = converted->get_name() + ": must be " +
               (type.starts_with("INT") || type.starts_with("UINT") ? "a whole number" : "a number") + ", not " +
               said.substr(equals + 3);
      }
    }
    if (!ours.empty()) message.replace(0, said.size(), ours);
    return app->get_name() + ": " + message;
  });
}

App::~App() = default;

void App::set_version_flag(std::string flag, std::string version, std::string help) {
  app_->set_version_flag(std::move(flag), version, help);
}

void App::footer(std::string text) { app_->footer(std::move(text)); }

Option* App::keep(CLI::Option* option) {
  options_.push_back(std::unique_ptr<Option>(new Option(option)));
  return options_.back().get();
}

Option* App::add_flag(std::string name, bool& value, std::string help) {
  return keep(app_->add_flag(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::string& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, int& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::int64_t& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, double& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::filesystem::path& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::optional<std::string>& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::optional<int>& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::optional<double>& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

Option* App::add_option(std::string name, std::vector<std::string>& value, std::string help) {
  return keep(app_->add_option(std::move(name), value, std::move(help)));
}

namespace {

// CLI11's refusal of arguments the program does not take, naming them in the order given (its
// own lists them last first).
ParseError notExpected(const std::vector<std::string>& arguments) {
  return ParseError(std::make_exception_ptr(
      CLI::ExtrasError(std::vector<std::string>(arguments.rbegin(), arguments.rend()))));
}

}  // namespace

void App::parse(int argc, char** argv) {
  try {
    app_->parse(argc, argv);
    // "--" ends the options of a program that takes operands; none of these takes any, so it
    // is refused as every argument a program does not take is, alone too (CLI11 would pass it
    // over), as the example hosts that read their line by hand refuse it.
    if (std::find(argv + 1, argv + argc, std::string_view("--")) != argv + argc) {
      throw notExpected({"--"});
    }
  } catch (const CLI::ExtrasError&) {
    throw notExpected(app_->remaining());
  } catch (const CLI::Success&) {
    // --help or --version, which CLI11 answers even beside an argument it refuses, beside the
    // other one, and as "--help=1". A line that holds one is answered only when the program
    // takes all of it, as the example hosts do: a script that passed something wrong learns so,
    // rather than reading help text as the program's output.
    std::vector<std::string> refused;
    for (int i = 1; i < argc; ++i) {
      const std::string_view argument = argv[i];
      const auto& remaining = app_->remaining();
      if (argument.starts_with("--help=") || argument.starts_with("--version=") ||
          std::find(remaining.begin(), remaining.end(), argument) != remaining.end()) {
        refused.emplace_back(argument);
      }
    }
    if (!refused.empty()) throw notExpected(refused);
    const CLI::Option* version = app_->get_option_no_throw("--version");
    if (app_->get_help_ptr()->count() > 0 && version != nullptr && version->count() > 0) {
      throw ParseError(std::make_exception_ptr(
          CLI::ArgumentMismatch("takes one of --help and --version at a time")));
    }
    throw ParseError(std::current_exception());
  } catch (const CLI::ParseError&) {
    throw ParseError(std::current_exception());
  }
}

int App::exit(const ParseError& error) const {
  try {
    std::rethrow_exception(error.error_);
  } catch (const CLI::Error& cliError) {
    return app_->exit(cliError);
  }
}

}  // namespace tool_cli
