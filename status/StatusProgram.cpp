#include "status/StatusProgram.h"

#include <exception>
#include <string>
#include <vector>

#include "configuration/Configuration.h"
#include "status/ConfigurationCheck.h"
#include "status/GatherFacts.h"
#include "status/JsonReport.h"
#include "status/Settings.h"
#include "status/TextReport.h"

namespace Status {

namespace {

const char* const Usage =
    "Usage: vantrel-status [--json]\n"
    "       vantrel-status --check [FILE]\n"
    "       vantrel-status --help\n";

const char* const Help =
    "Shows what the vantrel launchers have placed where: the managed cgroup vantrelset, the\n"
    "settings the launcher runs with, the commands on each core and the CPU-quota holders.\n"
    "It only reads: no registry file or cgroup is created, changed or removed.\n"
    "\n"
    "  --json          the same facts as one JSON document (see vantrel-status(1))\n"
    "  --check [FILE]  read FILE (default /etc/quorvane.d/agent.conf) as the launcher does,\n"
    "                  print the records it would write and hints about what it would\n"
    "                  silently take otherwise than written; exit status 1 when the launcher\n"
    "                  would refuse to start with the file\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 done, 1 the checked file stops the launcher, 2 wrong usage or failure.\n"
    "Run as root to see every user's processes.\n";

int Report(const ProgramServices& services, bool json, std::ostream& out) {
  const std::filesystem::path path = Configuration::Configuration::DefaultPath;
  const auto loaded = LoadSettings(services.fileSystem, path);
  const auto settings = DescribeSettings(*services.fileSystem, path, loaded);
  const StatusServices reading{*services.fileSystem, *services.cgroupPaths, *services.cpuAffinity,
                               *services.processIdentity, *services.processDetails};
  const auto facts = GatherFacts(reading, settings);
  out << (json ? RenderJson(facts) : RenderText(facts));
  return StatusOk;
}

int Check(const ProgramServices& services, const std::vector<std::string>& files, std::ostream& out,
          std::ostream& err) {
  const bool named = !files.empty();
  const std::filesystem::path path =
      named ? files.front() : Configuration::Configuration::DefaultPath;
  const auto result =
      CheckConfiguration(services.fileSystem, *services.cgroupPaths, *services.cpuAffinity, path);
  // A file named on the command line that is not there is a mistyped name, not a file of
  // defaults.
  if (named && !result.fileExists) {
    err << "vantrel-status: no such file: " << path.string() << "\n";
    return StatusUsage;
  }
  out << RenderCheck(result);
  return result.refusal.empty() ? StatusOk : StatusRefused;
}

}  // namespace

int RunStatus(int argc, const char* const* argv, const ProgramServices& services, std::ostream& out,
              std::ostream& err) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (arguments.empty()) return Report(services, false, out);
    const std::string& option = arguments.front();
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (option == "--help" && rest.empty()) {
      out << Usage << "\n" << Help;
      return StatusOk;
    }
    if (option == "--json" && rest.empty()) return Report(services, true, out);
    if (option == "--check" && rest.size() <= 1) return Check(services, rest, out, err);
  } catch (const std::exception& error) {
    err << "vantrel-status: " << error.what() << "\n";
    return StatusUsage;
  }
  err << Usage;
  return StatusUsage;
}

}  // namespace Status
