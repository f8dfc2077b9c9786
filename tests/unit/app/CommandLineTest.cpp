/*
 * Checks how an argument vector is split between the launcher's own options and the command to
 * run, and the text shown for an option it does not know. A table pairs each vector with the
 * expected action, arguments and option, and one loop parses and compares them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

using Action = App::CommandLine::Action;

struct Case {
  std::vector<const char*> argv;
  Action action;
  // For Run: what RunApplication gets; for UnrecognizedOption: the option.
  std::vector<std::string> run;
  std::string option;
};

TEST(ParseCommandLine, OnlyTheArgumentsBeforeTheCommandAreTheLaunchers) {
  // Only the first "--" before the command is dropped: {"--", "--", "x"} runs "--" with "x". Any
  // word that starts with a dash in the launcher's place is an option, even "-" alone, while an
  // empty string counts as a command.
  const std::vector<Case> cases = {
      {{"vantrel"}, Action::Usage, {}, ""},
      {{"vantrel", "--"}, Action::Usage, {}, ""},
      {{"vantrel", "true"}, Action::Run, {"vantrel", "true"}, ""},
      {{"vantrel", "--", "true"}, Action::Run, {"vantrel", "true"}, ""},
      {{"vantrel", "--", "--", "x"}, Action::Run, {"vantrel", "--", "x"}, ""},
      {{"vantrel", "--", "-x"}, Action::Run, {"vantrel", "-x"}, ""},
      {{"vantrel", "ls", "-l", "--", "--help"},
       Action::Run,
       {"vantrel", "ls", "-l", "--", "--help"},
       ""},
      {{"vantrel", "--help"}, Action::Help, {}, ""},
      {{"vantrel", "--help", "x"}, Action::Help, {}, ""},
      {{"vantrel", "--version"}, Action::Version, {}, ""},
      {{"vantrel", "--", "--version"}, Action::Run, {"vantrel", "--version"}, ""},
      {{"vantrel", "-h"}, Action::UnrecognizedOption, {}, "-h"},
      {{"vantrel", "--bogus", "true"}, Action::UnrecognizedOption, {}, "--bogus"},
      {{"vantrel", "--help=x"}, Action::UnrecognizedOption, {}, "--help=x"},
      {{"vantrel", "-"}, Action::UnrecognizedOption, {}, "-"},
      {{"/usr/bin/vantrel", "", "x"}, Action::Run, {"/usr/bin/vantrel", "", "x"}, ""},
  };
  for (const auto& testCase : cases) {
    std::string shown;
    // The brackets keep empty arguments and word boundaries visible in a failure message.
    for (const auto* argument : testCase.argv) shown += std::string("[") + argument + "]";
    SCOPED_TRACE(shown);
    // Unlike the argv of main, this array has no null pointer at its end, so the parser must stop
    // at the count.
    const auto line =
        App::ParseCommandLine(static_cast<int>(testCase.argv.size()), testCase.argv.data());
    EXPECT_EQ(line.action, testCase.action);
    EXPECT_EQ(std::vector<std::string>(line.runArguments.begin(), line.runArguments.end()),
              testCase.run);
    EXPECT_EQ(line.option, testCase.option);
  }
}

TEST(UnrecognizedOptionText, NamesTheOptionAndTheHelp) {
  EXPECT_EQ(App::UnrecognizedOptionText("--bogus"),
            "vantrel: unrecognized option '--bogus'\n"
            "Try 'vantrel --help' for more information.\n");
}

}  // namespace
