#include "cores/CpuBusyness.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The blank-separated fields of each line of text, for parsing without streams: a launch reads
// a line per CPU twice.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine onLine) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    fields.clear();
    while (!line.empty()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = std::min(line.find(' '), line.size());
      fields.push_back(line.substr(0, stop));
      line.remove_prefix(stop);
    }
    if (!fields.empty()) onLine(fields);
  }
}

template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The per-CPU lines of /proc/stat: "cpu<N> user nice system idle iowait irq softirq steal ...".
// Guest time is already part of user time, so the first eight fields are the whole time; a CPU
// waiting for input or output is idle.
std::optional<Sample> ParseProcStat(const std::string& text) {
  Sample sample;
  ForEachLine(text, [&](const std::vector<std::string_view>& fields) {
    if (fields[0] == "btime" && fields.size() > 1) {
      sample.bootTime = NumberOf<std::uint64_t>(fields[1]).value_or(0);
      return;
    }
    if (fields[0].size() <= 3 || fields[0].substr(0, 3) != "cpu") return;
    const auto cpu = NumberOf<std::uint32_t>(fields[0].substr(3));
    if (!cpu) return;
    CpuTimes times;
    for (std::size_t field = 1; field < fields.size() && field <= 8; ++field) {
      const auto value = NumberOf<std::uint64_t>(fields[field]).value_or(0);
      times.total += value;
      if (field == 4 || field == 5) times.idle += value;
    }
    sample.cpus[*cpu] = times;
  });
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
  bool sameBoot = false;
  ForEachLine(text, [&](const std::vector<std::string_view>& fields) {
    if (fields[0] == "btime") {
      sameBoot = fields.size() > 1 && NumberOf<std::uint64_t>(fields[1]) == bootTime;
      return;
    }
    if (!sameBoot || (fields[0] != "older" && fields[0] != "newer") || fields.size() != 4) return;
    const auto cpu = NumberOf<std::uint32_t>(fields[1]);
    const auto total = NumberOf<std::uint64_t>(fields[2]);
    const auto idle = NumberOf<std::uint64_t>(fields[3]);
    if (!cpu || !total || !idle) return;
    auto& sample = fields[0] == "older" ? samples.older : samples.newer;
    if (!sample) sample.emplace();
    sample->cpus[*cpu] = CpuTimes{*total, *idle};
  });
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
