#pragma once

#include <string>
#include <vector>

#include "interfaces/ILogger.h"

namespace Status {

// One record the launcher would send to the system log.
struct Record {
  std::string level;
  std::string text;
  bool operator==(const Record&) const = default;
};

// Keeps the records instead of sending them, so a report can show what the launcher would
// write without writing to the system log itself.
class CapturingLogger final : public Interfaces::ILogger {
 public:
  void Info(const std::string& message) const override { records.push_back({"info", message}); }
  void Warning(const std::string& message) const override {
    records.push_back({"warning", message});
  }
  void Error(const std::string& message) const override { records.push_back({"error", message}); }

  const std::vector<Record>& Records() const { return records; }

 private:
  mutable std::vector<Record> records;
};

}  // namespace Status
