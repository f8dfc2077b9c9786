/*
 * Writes and reads the cgroup names that identify running commands. ForCore and ForQuota encode
 * the program with EncodeProgram and let Format join the parts with '-'; Parse takes such a name
 * apart again and leaves the program encoded, so two names can be compared without decoding.
 * DecodeProgram serves display only. The spelling is shared between launchers, so a change to the
 * escaping, the cut or the hash would make equal programs look different.
 */
#include "cores/CommandCgroup.h"

#include <charconv>
#include <string_view>

namespace Cores::CommandCgroup {

namespace {

constexpr std::string_view CorePrefix = "core";
constexpr std::string_view QuotaPrefix = "quota";
constexpr char Separator = '-';
constexpr char Escape = '%';
constexpr char CutMark = '~';
constexpr const char* HexDigits = "0123456789ABCDEF";
// The longest placement, pid and start time ("core4294967295-2147483647-<20 digits>-") take 47
// bytes of the file system's 255; the program keeps the rest, with room to spare.
constexpr std::size_t MostProgramBytes = 200;
constexpr std::size_t HashDigits = 16;

// '%' and '~' are not kept, so in an encoded name a '%' starts an escape and a '~' marks a cut.
bool KeptAsIs(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '+' || byte == '-';
}

// FNV-1a: stable across builds and hosts, which the name must be, as every launcher compares it.
std::uint64_t Hash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char byte : text) {
    // Where char is signed, a byte above 127 would otherwise be sign-extended and change the upper
    // bits of the hash.
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  return hash;
}

// Accepts capital hex digits only, as EncodeProgram writes them; "%2f" therefore stays undecoded.
int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// Plain decimal digits only, as launchers write them; nothing for anything else.
template <typename Number>
std::optional<Number> Decimal(std::string_view text) {
  // from_chars would accept a minus sign for a signed Number, so the first character must be a
  // digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a number too large for Number as well as one with trailing characters, such as "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string EncodeProgram(const std::string& registryName) {
  std::string encoded;
  encoded.reserve(registryName.size());
  for (const char character : registryName) {
    // The unsigned byte keeps the two table look-ups below within 0 to 15. A space, for example,
    // becomes "%20".
    const auto byte = static_cast<unsigned char>(character);
    if (KeptAsIs(byte)) {
      encoded.push_back(character);
    } else {
      encoded.push_back(Escape);
      encoded.push_back(HexDigits[byte >> 4]);
      encoded.push_back(HexDigits[byte & 0xF]);
    }
  }
  // An empty name (a command given as a path ending in '/') still gives the cgroup a program.
  if (encoded.empty()) encoded = "%00";
  if (encoded.size() <= MostProgramBytes) return encoded;
  // Leaves 183 bytes of the program, so that with the mark and 16 hash digits the result is at
  // most 200 bytes.
  std::size_t keep = MostProgramBytes - HashDigits - 1;
  // Never cut inside an escape.
  if (keep >= 1 && encoded[keep - 1] == Escape) keep -= 1;
  // If the last two bytes kept are '%' and one digit, both go: 183 becomes 181.
  if (keep >= 2 && encoded[keep - 2] == Escape) keep -= 2;
  encoded.resize(keep);
  encoded.push_back(CutMark);
  const std::uint64_t hash = Hash(registryName);
  // Writes the highest four bits first and keeps leading zeros, so the hash always takes 16
  // digits.
  for (std::size_t digit = HashDigits; digit > 0; --digit) {
    encoded.push_back(HexDigits[(hash >> ((digit - 1) * 4)) & 0xF]);
  }
  return encoded;
}

std::string DecodeProgram(const std::string& encoded) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t index = 0; index < encoded.size(); ++index) {
    // The length test leaves a '%' with fewer than two characters after it as it stands.
    if (encoded[index] == Escape && index + 2 < encoded.size() &&
        HexValue(encoded[index + 1]) >= 0 && HexValue(encoded[index + 2]) >= 0) {
      decoded.push_back(
          static_cast<char>(HexValue(encoded[index + 1]) * 16 + HexValue(encoded[index + 2])));
      index += 2;
    } else {
      decoded.push_back(encoded[index]);
    }
  }
  return decoded;
}

// Expects name.program to be encoded already and adds it unchanged. Core 3, pid 812, start time
// 907 and "sleep" give "core3-812-907-sleep".
std::string Format(const Name& name) {
  std::string placement = name.IsQuota() ? std::string(QuotaPrefix)
                                         : std::string(CorePrefix) + std::to_string(name.core);
  return placement + Separator + std::to_string(name.pid) + Separator +
         std::to_string(name.startTime) + Separator + name.program;
}

std::string ForCore(std::uint32_t core, std::int32_t pid, std::uint64_t startTime,
                    const std::string& registryName) {
  return Format(Name{core, pid, startTime, EncodeProgram(registryName)});
}

std::string ForQuota(std::int32_t pid, std::uint64_t startTime, const std::string& registryName) {
  return Format(Name{QuotaPlacement, pid, startTime, EncodeProgram(registryName)});
}

// Only the first three separators count, as the program may contain '-' itself:
// "quota-812-907-python3-config" yields the program "python3-config". "812-907" has a single
// separator and is refused.
std::optional<Name> Parse(const std::string& cgroupName) {
  const std::string_view text = cgroupName;
  const auto first = text.find(Separator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(Separator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto third = text.find(Separator, second + 1);
  // An empty program is refused too; EncodeProgram never produces one.
  if (third == std::string_view::npos || third + 1 == text.size()) return std::nullopt;

  Name name;
  const auto placement = text.substr(0, first);
  // For a quota name, core keeps its default, QuotaPlacement. That number is refused as a written
  // core below, or "core4294967295" would pass for a quota holder.
  if (placement != QuotaPrefix) {
    if (!placement.starts_with(CorePrefix)) return std::nullopt;
    const auto core = Decimal<std::uint32_t>(placement.substr(CorePrefix.size()));
    if (!core || *core == QuotaPlacement) return std::nullopt;
    name.core = *core;
  }
  const auto pid = Decimal<std::int32_t>(text.substr(first + 1, second - first - 1));
  const auto startTime = Decimal<std::uint64_t>(text.substr(second + 1, third - second - 1));
  if (!pid || *pid < 1 || !startTime) return std::nullopt;
  name.pid = *pid;
  name.startTime = *startTime;
  name.program = std::string(text.substr(third + 1));
  return name;
}

}  // namespace Cores::CommandCgroup
