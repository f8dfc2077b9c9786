#include "cores/CpuBusyness.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace Cores {

namespace {

// The kernel counts CPU time in ticks of 10 ms (USER_HZ); a shorter window says too little.
constexpr std::uint64_t MinimumWindowTicks = 25;

struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

// One reading of every CPU's times, and the boot it belongs to.
struct Sample {
  std::uint64_t bootTime = 0;
  std::map<std::uint32_t, CpuTimes> cpus;
};

// The per-CPU lines of /proc/stat: "cpu<N> user nice system idle iowait irq softirq steal ...".
// Guest time is already part of user time, so the first eight fields are the whole time; a CPU
// waiting for input or output is idle.
std::optional<Sample> ParseProcStat(const std::string& text) {
  Sample sample;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label == "btime") {
      fields >> sample.bootTime;
      continue;
    }
    if (label.size() <= 3 || label.compare(0, 3, "cpu") != 0) continue;
    std::uint32_t cpu = 0;
    const char* const labelEnd = label.data() + label.size();
    const auto [end, error] = std::from_chars(label.data() + 3, labelEnd, cpu);
    if (error != std::errc() || end != labelEnd) continue;
    CpuTimes times;
    std::uint64_t value = 0;
    for (int field = 0; field < 8 && fields >> value; ++field) {
      times.total += value;
      if (field == 3 || field == 4) times.idle += value;
    }
    sample.cpus[cpu] = times;
  }
  if (sample.cpus.empty()) return std::nullopt;
  return sample;
}

// The sample file: "btime <n>", then "<generation> <cpu> <total> <idle>" lines, generation
// "older" or "newer".
std::string FormatSamples(std::uint64_t bootTime, const Sample* older, const Sample& newer) {
  std::ostringstream out;
  out << "btime " << bootTime << "\n";
  const auto write = [&](const char* generation, const Sample& sample) {
    for (const auto& [cpu, times] : sample.cpus) {
      out << generation << ' ' << cpu << ' ' << times.total << ' ' << times.idle << "\n";
    }
  };
  if (older != nullptr) write("older", *older);
  write("newer", newer);
  return out.str();
}

struct Samples {
  std::optional<Sample> older;
  std::optional<Sample> newer;
};

// The samples of this boot in the file; none of another boot, whose counters started again.
Samples ParseSamples(const std::string& text, std::uint64_t bootTime) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  bool sameBoot = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label == "btime") {
      std::uint64_t recorded = 0;
      sameBoot = static_cast<bool>(fields >> recorded) && recorded == bootTime;
      continue;
    }
    std::uint32_t cpu = 0;
    CpuTimes times;
    if (!sameBoot || (label != "older" && label != "newer") ||
        !(fields >> cpu >> times.total >> times.idle)) {
      continue;
    }
    auto& sample = label == "older" ? samples.older : samples.newer;
    if (!sample) sample.emplace();
    sample->cpus[cpu] = times;
  }
  return samples;
}

// The ticks that passed between sample and now: those of the CPU that counted most.
std::uint64_t TicksSince(const Sample& sample, const Sample& now) {
  std::uint64_t ticks = 0;
  for (const auto& [cpu, times] : now.cpus) {
    const auto then = sample.cpus.find(cpu);
    if (then != sample.cpus.end() && times.total >= then->second.total) {
      ticks = std::max(ticks, times.total - then->second.total);
    }
  }
  return ticks;
}

}  // namespace

std::unordered_map<std::uint32_t, std::uint32_t> ReadCpuBusyness(
    const Interfaces::IFileSystem& fileSystem) {
  std::unordered_map<std::uint32_t, std::uint32_t> busyness;
  std::optional<Sample> now;
  try {
    if (const auto text = fileSystem.ReadKernelFileIfPresent("/proc/stat")) {
      now = ParseProcStat(*text);
    }
  } catch (const std::exception&) {
  }
  if (!now) return busyness;

  Samples samples;
  if (const auto text = fileSystem.ReadPrivateFile(CpuTimesSamplePath)) {
    samples = ParseSamples(*text, now->bootTime);
  }
  const Sample* base = nullptr;
  if (samples.newer && TicksSince(*samples.newer, *now) >= MinimumWindowTicks) {
    base = &*samples.newer;
    fileSystem.ReplacePrivateFile(CpuTimesSamplePath,
                                  FormatSamples(now->bootTime, &*samples.newer, *now));
  } else if (samples.older) {
    base = &*samples.older;
  } else if (samples.newer) {
    base = &*samples.newer;
  } else {
    fileSystem.ReplacePrivateFile(CpuTimesSamplePath, FormatSamples(now->bootTime, nullptr, *now));
  }

  for (const auto& [cpu, times] : now->cpus) {
    CpuTimes then;
    if (base != nullptr) {
      const auto found = base->cpus.find(cpu);
      if (found != base->cpus.end()) then = found->second;
    }
    if (times.total <= then.total || times.idle < then.idle) {
      busyness[cpu] = 0;
      continue;
    }
    const std::uint64_t total = times.total - then.total;
    const std::uint64_t idle = std::min(times.idle - then.idle, total);
    busyness[cpu] = static_cast<std::uint32_t>((total - idle) * 10 / total);
  }
  return busyness;
}

}  // namespace Cores
