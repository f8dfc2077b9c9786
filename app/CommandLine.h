#pragma once

#include <string>
#include <vector>

namespace App {

// What the launcher's own arguments ask for, read before anything is assembled.
struct CommandLine {
  enum class Action { Run, Help, Version, Usage, UnrecognizedOption };
  Action action = Action::Usage;
  // For Run: the program's name followed by the command and its arguments, the launcher's own
  // options and "--" taken out, ready for RunApplication.
  std::vector<const char*> runArguments;
  // For UnrecognizedOption: the argument as given.
  std::string option;
};

// Reads "vantrel [--] <command> [args...]", "vantrel --help" and "vantrel --version". Only the
// arguments before the command are the launcher's: once the command is found, everything after
// it is the command's, dashes or not. A command that itself begins with '-' follows "--".
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The lines that tell the user an argument was not understood, as GNU programs word them.
std::string UnrecognizedOptionText(const std::string& option);

}  // namespace App
