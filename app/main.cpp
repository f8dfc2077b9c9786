/*
 * Turns the parsed command line into either an immediate answer or a supervised run. Usage,
 * version and help return before any service is built, so they do not depend on a valid
 * configuration. A run assembles the launcher, and its result becomes the exit status.
 */
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/FailureReport.h"
#include "app/Help.h"
#include "app/Terminal.h"
#include "app/VantrelFactory.h"
#include "app/Version.h"

int main(int argc, char** argv) {
  const auto line = App::ParseCommandLine(argc, argv);
  const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "vantrel";
  switch (line.action) {
    case App::CommandLine::Action::Usage:
      App::WriteToTerminal(STDERR_FILENO, "Usage: " + programName + " <command> [args...]\n");
      return 1;
    case App::CommandLine::Action::UnrecognizedOption:
      App::WriteToTerminal(STDERR_FILENO, App::UnrecognizedOptionText(line.option));
      return 1;
    case App::CommandLine::Action::Version:
      return App::WriteResult("vantrel", std::string("vantrel ") + App::kVersion + "\n") ? 0 : 1;
    case App::CommandLine::Action::Help:
      return App::WriteResult("vantrel", App::HelpText(programName)) ? 0 : 1;
    case App::CommandLine::Action::Run:
      break;
  }
  // Comes before Create because a file opened while descriptor 0, 1 or 2 is free would take that
  // number.
  App::HoldClosedStandardStreams();

  std::unique_ptr<Interfaces::IVantrel> launcher;
  try {
    App::VantrelFactory factory;
    launcher = factory.Create();
  } catch (const std::exception& error) {
    // Above all an invalid configuration value: no child has been started.
    App::ReportFailure(error.what(), App::HintsFor(error));
    App::RecordAssemblyFailure(error.what());
    return 1;
  }
  // The launcher gets the parsed arguments, not argv; line owns the array and outlives the call.
  return launcher->RunApplication(static_cast<int>(line.runArguments.size()),
                                  line.runArguments.data());
}
