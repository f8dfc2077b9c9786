/*
 * Composes the help and version texts and returns them as strings; writing them out is left to the
 * caller. The program's name is a parameter of both, so the usage and version lines show whatever
 * name is passed.
 */
#include "app/Help.h"

#include "app/Version.h"
#include "configuration/Configuration.h"

namespace App {

std::string HelpText(const std::string& programName) {
  // The seven spaces match the width of "Usage: ", so both forms line up. The statuses 124 and 1
  // in the text repeat kStoppedAfterTimeout and kLauncherFailure of app/Vantrel.cpp and must
  // change with them.
  return "Usage: " + programName + " [--] <command> [args...]\n" + "       " + programName +
         " --help | --version\n"
         "\n"
         "Runs the command as a supervised child: pinned to one CPU core chosen across all\n"
         "launchers of the host, or, with a CPU quota configured, in a quota cgroup of its own\n"
         "below vantrelset; stopped at the execution time-out. Exits with the command's status,\n"
         "124 when the time-out stopped it, 1 when the launcher itself failed.\n"
         "Arguments after the command are the command's; \"--\" before a command that begins\n"
         "with '-' ends the launcher's options.\n"
         "\n"
         "Settings: " +
         Configuration::Configuration::DefaultPath +
         ", read at start-up (check a file with\n"
         "          vantrel-status --check FILE)\n"
         "Records:  the system log, identity Vantrel, facility user (journalctl -t Vantrel); a\n"
         "          failure of the launcher also goes to standard error as \"vantrel: ...\"\n"
         "See vantrel(1) and vantrel-status(1).\n";
}

std::string VersionText(const std::string& program) {
  // The chain starts from a std::string, which is what lets + join the literals that follow.
  return program + " (Vantrel) " + kVersion +
         "\n"
         "License Apache-2.0: Apache License, Version 2.0 "
         "<https://www.apache.org/licenses/LICENSE-2.0>.\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace App
