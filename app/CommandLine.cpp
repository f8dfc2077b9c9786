/*
 * Sorts the launcher's own leading argument from the command to run, and words the message for an
 * unknown option. At most one argument is examined, so in "--version --help" the second goes
 * unread.
 */
#include "app/CommandLine.h"

#include <string_view>

namespace App {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  if (argc < 1 || argv[0] == nullptr) return line;
  int first = 1;
  if (first < argc) {
    const std::string_view argument = argv[first];
    if (argument == "--help") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (argument == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    if (argument == "--") {
      ++first;
    } else if (!argument.empty() && argument.front() == '-') {
      line.action = CommandLine::Action::UnrecognizedOption;
      line.option = std::string(argument);
      return line;
    }
  }
  // No argument, or a lone "--", keeps the default action, Usage.
  if (first >= argc) return line;
  line.action = CommandLine::Action::Run;
  // For "vantrel -- ls -l" first is 2, which gives vantrel, ls, -l. The pointers are argv's own,
  // so argv must outlive the result.
  line.runArguments.push_back(argv[0]);
  line.runArguments.insert(line.runArguments.end(), argv + first, argv + argc);
  return line;
}

std::string UnrecognizedOptionText(const std::string& option) {
  return "vantrel: unrecognized option '" + option +
         "'\n"
         "Try 'vantrel --help' for more information.\n";
}

}  // namespace App
