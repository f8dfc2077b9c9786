/*
 * Plays a scripted job for tests, with no process behind it. WaitForJobEvent hands out the queued
 * events first, then the command's own end; StopJob looks up how the command answers a signal, and
 * ProcessKill finishes whatever is left. All three record the command's end in ended, and Over
 * turns that into an event once membersLeft is false as well. Signals and Count read back the
 * journal that StopJob, ProcessKill and others write.
 */
#include "tests/support/FakeJobControl.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace Testing {

std::string SignalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation == nullptr ? std::to_string(signal) : std::string("SIG") + abbreviation;
}

std::vector<std::string> FakeJobControl::Signals() const {
  std::vector<std::string> signals;
  for (const auto& entry : journal) {
    if (entry.rfind("signal ", 0) == 0) signals.push_back(entry.substr(7));
  }
  return signals;
}

int FakeJobControl::Count(const std::string& entry) const {
  return static_cast<int>(std::count(journal.begin(), journal.end(), entry));
}

// An ended command is not enough: while membersLeft is true the answer stays a default event,
// although ProcessWait already reports the exit.
Interfaces::JobEvent FakeJobControl::Over() const {
  if (!ended || membersLeft) return {};
  return {Interfaces::JobEventKind::Ended, ended->exitCode, ended->signal};
}

Interfaces::WaitResult FakeJobControl::ProcessWait(int, Interfaces::Deadline) const {
  return ended ? Interfaces::WaitResult{true, ended->exitCode} : Interfaces::WaitResult{false, 0};
}

bool FakeJobControl::ProcessShutdown(int pid, Interfaces::Deadline deadline) const {
  return StopJob(pid, SIGTERM, deadline).kind == Interfaces::JobEventKind::Ended;
}

bool FakeJobControl::ProcessKill(int) const {
  // Logged ahead of the failure check, so a kill that fails still shows in the journal.
  journal.push_back("signal SIGKILL");
  if (killFails) return false;
  // A command that already ended keeps that end, say 143 after SIGTERM, and the kill then clears
  // only the members. Otherwise the code is 128 + 9 = 137.
  if (!ended) ended = End{137, SIGKILL};
  membersLeft = false;
  return true;
}

int FakeJobControl::Fork() const { throw std::logic_error("the launcher forks jobs only"); }

int FakeJobControl::ForkJob() const {
  journal.push_back("fork");
  if (onFork) onFork();
  return childSide ? 0 : childPid;
}

Interfaces::JobEvent FakeJobControl::WaitForJobEvent(int, Interfaces::Deadline deadline) const {
  waitDeadlines.push_back(deadline);
  if (!events.empty()) {
    const auto event = events.front();
    events.pop_front();
    // Stored so that a later StopJob, AwaitJobEnd or ProcessWait agrees with this event.
    if (event.kind == Interfaces::JobEventKind::Ended) ended = End{event.exitCode, event.signal};
    return event;
  }
  if (endsOnItsOwn) {
    ended = endsOnItsOwn;
    return {Interfaces::JobEventKind::Ended, ended->exitCode, ended->signal};
  }
  // The job runs on until the deadline: really for the launcher's short looks, at once (as if
  // the time had passed) for the long waits of a run.
  if (deadline - std::chrono::steady_clock::now() < std::chrono::seconds(2)) {
    std::this_thread::sleep_until(deadline);
  }
  return {};
}

void FakeJobControl::FollowJobStop(int) const { journal.push_back("follow stop"); }

Interfaces::JobEvent FakeJobControl::StopJob(int, int signal, Interfaces::Deadline deadline) const {
  stopDeadlines.push_back(deadline);
  stopTimes.push_back(std::chrono::steady_clock::now());
  journal.push_back("signal " + SignalName(signal));
  journal.push_back("signal SIGCONT");
  const auto answer = answers.find(signal);
  // A signal sets the end only while there is none; later ones are just logged. With no entry in
  // answers, SIGTERM gives exit code 143 (128 + 15) and signal 15; an answer with exit code 3
  // gives 3 and signal 0.
  if (!ended && (answer == answers.end() || !answer->second.ignores)) {
    const bool ownCode = answer != answers.end() && answer->second.exitCode;
    ended = ownCode ? End{*answer->second.exitCode, 0} : End{128 + signal, signal};
    membersLeft = membersNeedKill;
  }
  return Over();
}

Interfaces::JobEvent FakeJobControl::AwaitJobEnd(int, Interfaces::Deadline) const { return Over(); }

void FakeJobControl::ReclaimTerminal(int) const { journal.push_back("reclaim terminal"); }

void FakeJobControl::EndBySignal(int signal) const {
  journal.push_back("end by " + SignalName(signal));
}

void FakeJobControl::PreventOrphanProcess() const { journal.push_back("prevent orphan"); }

void FakeJobControl::WaitForAnyEnd(const std::vector<int>&, Interfaces::Deadline) const {}

int FakeJobControl::GetCurrentPid() const { return ownPid; }

int FakeJobControl::GetParentPid() const { return parentPid; }

// Command sh with arguments -c and ls is logged as "execute sh -c|ls". Without executeError the
// call returns, unlike a real exec that succeeds.
void FakeJobControl::Execute(const std::string& command,
                             const std::vector<std::string>& arguments) const {
  std::string entry = "execute " + command;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    entry += (index == 0 ? " " : "|") + arguments[index];
  }
  journal.push_back(entry);
  if (executeError) std::rethrow_exception(executeError);
}

}  // namespace Testing
