#include "cgroups/CpuList.h"

#include <algorithm>
#include <optional>

#include "exceptions/XRuntimeError.h"

namespace Cgroups {

namespace {

// The kernel's separators between entries: a comma or white space.
bool IsSeparator(char character) {
  return character == ',' || character == ' ' || character == '\t' || character == '\r' ||
         character == '\v' || character == '\f';
}

// One CPU range of an entry, with the kernel's stride: from first to last, the first `used` of
// every `group` CPUs.
struct Region {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t used = 1;
  std::uint64_t group = 1;
};

enum class Failure { None, Shape, Range, Size };

// Reads the decimal number at text[position...], moving position past it; nothing when no digit
// stands there. A value beyond 32 bits is kept as too large, the kernel's overflow.
std::optional<std::uint64_t> Number(std::string_view text, std::size_t& position) {
  const std::size_t start = position;
  std::uint64_t value = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[position] - '0'),
                                    std::uint64_t{1} << 33);
    ++position;
  }
  if (position == start) return std::nullopt;
  return value;
}

// The region of one entry, or why it is none, in the order the kernel finds it: its shape and
// numbers first, then the range, then the CPU count.
Failure ReadRegion(std::string_view entry, Region& region) {
  std::size_t position = 0;
  const auto first = Number(entry, position);
  if (!first) return Failure::Shape;
  region.first = region.last = *first;
  region.used = region.group = *first + 1;
  if (position < entry.size()) {
    if (entry[position] != '-') return Failure::Shape;
    ++position;
    const auto last = Number(entry, position);
    if (!last) return Failure::Shape;
    region.last = *last;
    region.used = region.group = *last + 1;
    if (position < entry.size()) {
      if (entry[position] != ':') return Failure::Shape;
      ++position;
      const auto used = Number(entry, position);
      if (!used || position >= entry.size() || entry[position] != '/') return Failure::Shape;
      ++position;
      const auto group = Number(entry, position);
      if (!group || position != entry.size()) return Failure::Shape;
      region.used = *used;
      region.group = *group;
    }
  }
  const std::uint64_t overflow = std::uint64_t{1} << 32;
  if (region.first >= overflow || region.last >= overflow || region.used >= overflow ||
      region.group >= overflow) {
    return Failure::Size;
  }
  if (region.first > region.last || region.group == 0 || region.used > region.group) {
    return Failure::Range;
  }
  if (region.last >= CpuNumberLimit) return Failure::Size;
  return Failure::None;
}

[[noreturn]] void Refuse(Failure failure, std::string_view entry) {
  const std::string quoted(entry);
  switch (failure) {
    case Failure::Range:
      throw Exceptions::XRuntimeError("Invalid CPU range: " + quoted);
    case Failure::Size:
      throw Exceptions::XRuntimeError("CPU list entry out of range: " + quoted);
    case Failure::None:
    case Failure::Shape:
      break;
  }
  throw Exceptions::XRuntimeError("Invalid CPU list entry: " + quoted);
}

}  // namespace

std::vector<std::uint32_t> ParseCpuList(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  std::vector<bool> listed;
  std::size_t position = 0;
  while (position < text.size()) {
    if (IsSeparator(text[position])) {
      ++position;
      continue;
    }
    std::size_t end = position;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const auto entry = text.substr(position, end - position);
    position = end;
    Region region;
    const Failure failure = ReadRegion(entry, region);
    if (failure != Failure::None) Refuse(failure, entry);
    if (listed.size() <= region.last) listed.resize(region.last + 1);
    for (std::uint64_t start = region.first; start <= region.last; start += region.group) {
      const std::uint64_t stop = std::min(region.last + 1, start + region.used);
      for (std::uint64_t cpu = start; cpu < stop; ++cpu) listed[cpu] = true;
    }
  }
  std::vector<std::uint32_t> cpus;
  for (std::size_t cpu = 0; cpu < listed.size(); ++cpu) {
    if (listed[cpu]) cpus.push_back(static_cast<std::uint32_t>(cpu));
  }
  return cpus;
}

std::string FormatCpuList(const std::vector<std::uint32_t>& cpus) {
  std::vector<std::uint32_t> sorted = cpus;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text;
  for (std::size_t index = 0; index < sorted.size();) {
    std::size_t end = index;
    while (end + 1 < sorted.size() && sorted[end + 1] == sorted[end] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(sorted[index]);
    if (end > index) text += '-' + std::to_string(sorted[end]);
    index = end + 1;
  }
  return text;
}

}  // namespace Cgroups
