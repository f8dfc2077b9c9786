/*
 * Turns a command line into one action, its output and an exit status. The arguments are first
 * parsed into either a Request or a UsageError, and nothing is read from the host until that has
 * succeeded. A report then loads the settings, gathers the facts and renders them, while a check
 * examines one configuration file. Results go to out and failures to err, and an exception from
 * any action ends as a message with StatusUsage.
 */
#include "status/StatusProgram.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Help.h"
#include "configuration/Configuration.h"
#include "status/ConfigurationCheck.h"
#include "status/Escape.h"
#include "status/GatherFacts.h"
#include "status/JsonReport.h"
#include "status/Settings.h"
#include "status/TextReport.h"

namespace Status {

namespace {

const char* const Program = "vantrel-status";

const char* const Usage =
    "Usage: vantrel-status [--json]\n"
    "       vantrel-status --check [--strict] [FILE]\n"
    "       vantrel-status --help | --version\n";

const char* const HelpText =
    "Shows what the vantrel launchers have placed where: the managed cgroup vantrelset, the\n"
    "settings the launcher runs with, the commands on each core and the CPU-quota holders,\n"
    "each with its cgroup: its processes, CPU time and memory, and its memory and task limits.\n"
    "It only reads: no registry file or cgroup is created, changed or removed.\n"
    "\n"
    "  --json          the same facts as one JSON document (see vantrel-status(1))\n"
    "  --check [FILE]  read FILE (default /etc/quorvane.d/agent.conf) as the launcher does and\n"
    "                  print each finding as FILE:LINE: level: text: the records the launcher\n"
    "                  would write, the form a bad value should have, and hints about what it\n"
    "                  would silently take otherwise than written\n"
    "  --strict        with --check: exit status 1 on any error or hint, for deployment scripts\n"
    "  --help          this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 done, 1 the checked file stops the launcher (with --strict: has an error\n"
    "or a hint), 2 wrong usage or a failure of the program (output that could not be written\n"
    "included), 3 the host is not ready for launches (the report tells why).\n"
    "Run as root to see every user's processes.\n";

// What the command line asks for.
struct Request {
  // Report is the default, so an empty command line prints the text report.
  enum class Action { Report, Check, Help, Version } action = Action::Report;
  bool json = false;
  bool strict = false;
  std::optional<std::string> file;
};

// A command line that is not understood: the reason, as GNU programs word it.
struct UsageError {
  std::string reason;
};

// Collects flags and operands in one pass and judges their combinations only afterwards, so order
// does not matter: "FILE --check" means the same as "--check FILE". An unknown option is the
// exception: it ends the pass at once, so "--help --bogus" is an error and not a request for help.
std::variant<Request, UsageError> ParseRequest(const std::vector<std::string>& arguments) {
  Request request;
  bool check = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> operands;
  bool optionsEnded = false;
  for (const auto& argument : arguments) {
    // An empty argument and a lone "-" count as operands; testing for empty first also keeps
    // front() off an empty string. After "--" everything is an operand, so "--check -- -x.conf"
    // checks a file named "-x.conf".
    if (optionsEnded || argument.empty() || argument.front() != '-' || argument == "-") {
      operands.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--json") {
      request.json = true;
    } else if (argument == "--check") {
      check = true;
    } else if (argument == "--strict") {
      request.strict = true;
    } else if (argument == "--help") {
      help = true;
    } else if (argument == "--version") {
      version = true;
    } else {
      return UsageError{"unrecognized option '" + argument + "'"};
    }
  }
  // Help, then version, win over the combination rules below: "--help --json --check" prints the
  // help, and stray operands are ignored.
  if (help) {
    request.action = Request::Action::Help;
    return request;
  }
  if (version) {
    request.action = Request::Action::Version;
    return request;
  }
  if (check && request.json) return UsageError{"--check and --json cannot be combined"};
  if (request.strict && !check) return UsageError{"--strict goes with --check"};
  if (!check) {
    // Operands have a meaning only as the FILE of --check; a report takes none.
    if (!operands.empty()) return UsageError{"unexpected argument '" + operands.front() + "'"};
    return request;
  }
  if (operands.size() > 1) return UsageError{"--check takes one FILE at most"};
  request.action = Request::Action::Check;
  // Without an operand file stays empty, which Check reads as the default path and also as leave
  // for that file to be absent.
  if (!operands.empty()) request.file = operands.front();
  return request;
}

// Why a launch on this host would fail whatever the command, one sentence each; empty when the
// host is ready.
std::vector<std::string> NotReadyReasons(const StatusFacts& facts) {
  // Report uses only whether this list is empty; the sentences themselves are not printed by it.
  std::vector<std::string> reasons;
  // The cgroup tests run from the most basic to the most specific and give one reason at most,
  // since a missing file system makes the later questions pointless.
  if (!facts.cgroup.version) {
    reasons.push_back("no cgroup file system");
  } else if (!facts.cgroup.exists) {
    reasons.push_back("no " + facts.cgroup.name);
  } else if (!facts.cgroup.problems.empty()) {
    reasons.push_back(facts.cgroup.name + " could not be read");
  }
  if (!facts.settings.refusal.empty()) reasons.push_back("the launcher refuses its settings");
  // Only Unreadable counts. A Missing registry is normal before the first launch, and a Locked one
  // is merely in use by a launcher, so neither changes the exit status.
  const auto unreadable = [](const RegistryFacts& registry) {
    return registry.state == RegistryState::Unreadable;
  };
  bool registries = unreadable(facts.quota.registry);
  for (const auto& core : facts.cores) registries = registries || unreadable(core.registry);
  if (registries) reasons.push_back("a registry could not be read");
  return reasons;
}

// Gathers and renders everything before the first write, so an exception on the way leaves out
// without half a report. A host that is not ready still gets its full report; only the exit status
// differs.
int Report(const ProgramServices& services, bool json, std::ostream& out) {
  const std::filesystem::path path = Configuration::Configuration::DefaultPath;
  const auto loaded = LoadSettings(services.fileSystem, path);
  const auto settings = DescribeSettings(*services.fileSystem, path, loaded);
  const StatusServices reading{*services.fileSystem,     *services.cgroupPaths,
                               *services.cpuAffinity,    *services.processIdentity,
                               *services.processDetails, *services.jobCgroups};
  const auto facts = GatherFacts(reading, settings);
  out << (json ? RenderJson(facts) : RenderText(facts));
  return NotReadyReasons(facts).empty() ? StatusOk : StatusNotReady;
}

int Check(const ProgramServices& services, const Request& request, std::ostream& out,
          std::ostream& err) {
  const std::filesystem::path path =
      request.file ? *request.file : Configuration::Configuration::DefaultPath;
  const auto result =
      CheckConfiguration(services.fileSystem, *services.cgroupPaths, *services.cpuAffinity, path);
  // A file named on the command line that is not there is a mistyped name, not a file of
  // defaults.
  if (request.file && !result.fileExists) {
    err << Program << ": cannot read " << EscapeForTerminal(path.string())
        << ": No such file or directory\n";
    return StatusUsage;
  }
  out << RenderCheck(result);
  // A refusal gives status 1 with or without --strict; --strict only adds the findings that
  // FailsStrictCheck counts.
  if (!result.refusal.empty()) return StatusRefused;
  return request.strict && FailsStrictCheck(result) ? StatusRefused : StatusOk;
}

}  // namespace

int RunStatus(int argc, const char* const* argv, const ProgramServices& services, std::ostream& out,
              std::ostream& err) {
  // Skips the program name, but only when there is one: with argc 0 both ends of the range are
  // argv and the list is empty.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = ParseRequest(arguments);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    // The reason quotes the user's own argument, so it is escaped before it reaches the terminal.
    err << Program << ": " << EscapeForTerminal(usage->reason) << "\n"
        << "Try '" << Program << " --help' for more information.\n";
    return StatusUsage;
  }
  const auto& request = std::get<Request>(parsed);
  try {
    switch (request.action) {
      case Request::Action::Help:
        out << Usage << "\n" << HelpText;
        return StatusOk;
      case Request::Action::Version:
        out << App::VersionText(Program);
        return StatusOk;
      case Request::Action::Check:
        return Check(services, request, out, err);
      case Request::Action::Report:
        return Report(services, request.json, out);
    }
  } catch (const std::exception& error) {
    err << Program << ": " << EscapeForTerminal(error.what()) << "\n";
  }
  // Reached after a caught exception, which shares its status with a wrong command line.
  return StatusUsage;
}

}  // namespace Status
