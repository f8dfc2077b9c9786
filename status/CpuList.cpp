/*
 * Converts between the kernel's CPU list text and vectors of CPU numbers. Parsing splits the text
 * at commas, turns each entry into a range and collects the numbers in an ordered set, so
 * overlapping or unordered entries come out ascending and once; one bad entry rejects the whole
 * text. Formatting sorts and deduplicates a copy, then joins neighbouring numbers into ranges.
 */
#include "status/CpuList.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace Status {

namespace {

// Digits only: the kernel writes no signs and no blanks inside a list.
std::optional<std::uint32_t> CpuNumber(const std::string& text) {
  // UINT32_MAX has ten digits, so this limit keeps the 64-bit sum from overflowing before the
  // range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char character : text) {
    if (std::isdigit(static_cast<unsigned char>(character)) == 0) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(character - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> ParseCpuList(const std::string& text) {
  std::set<std::uint32_t> cpus;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string entry = text.substr(start, comma - start);
    start = comma + 1;
    const std::size_t hyphen = entry.find('-');
    // Without a hyphen, substr gets npos as its length and returns the whole entry, so "8" becomes
    // the range 8 to 8.
    const auto first = CpuNumber(entry.substr(0, hyphen));
    const auto last = hyphen == std::string::npos ? first : CpuNumber(entry.substr(hyphen + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    // A list from a file of this host names at most a few thousand CPUs.
    if (*last - *first > 65536) return std::nullopt;
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after UINT32_MAX and never
    // end the loop.
    for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) {
      cpus.insert(static_cast<std::uint32_t>(cpu));
    }
  }
  return std::vector<std::uint32_t>(cpus.begin(), cpus.end());
}

std::string FormatCpuList(const std::vector<std::uint32_t>& cpus) {
  std::vector<std::uint32_t> sorted = cpus;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text;
  for (std::size_t index = 0; index < sorted.size();) {
    // For {0,1,2,3,8}, end runs from 0 to 3 and gives "0-3"; the next round starts at index 4 and
    // adds ",8".
    std::size_t end = index;
    while (end + 1 < sorted.size() && sorted[end + 1] == sorted[end] + 1) ++end;
    if (!text.empty()) text += ',';
    text += std::to_string(sorted[index]);
    if (end > index) text += '-' + std::to_string(sorted[end]);
    index = end + 1;
  }
  return text;
}

}  // namespace Status
