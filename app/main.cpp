/*
 * Answers a missing command, --version and --help directly, before any service is built. Otherwise
 * the factory assembles the launcher, whose RunApplication result becomes the exit status. A
 * failed assembly is shown on standard error, recorded through a logger, and ends with 1.
 */
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/FailureReport.h"
#include "app/Help.h"
#include "app/Terminal.h"
#include "app/VantrelFactory.h"
#include "app/Version.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    App::WriteToTerminal(STDERR_FILENO, "Usage: " + programName + " <command> [args...]\n");
    return 1;
  }
  // Only the first argument is compared, so "vantrel ls --help" passes --help on to ls.
  if (std::string_view(argv[1]) == "--version") {
    App::WriteToTerminal(STDOUT_FILENO, std::string("vantrel ") + App::kVersion + "\n");
    return 0;
  }
  if (std::string_view(argv[1]) == "--help") {
    App::WriteToTerminal(STDOUT_FILENO, App::HelpText(argv[0] != nullptr ? argv[0] : "vantrel"));
    return 0;
  }

  std::unique_ptr<Interfaces::IVantrel> launcher;
  try {
    App::VantrelFactory factory;
    launcher = factory.Create();
  } catch (const std::exception& error) {
    // Above all an invalid configuration value: no child has been started.
    App::ReportFailure(error.what());
    App::RecordAssemblyFailure(error.what());
    return 1;
  }
  return launcher->RunApplication(argc, argv);
}
