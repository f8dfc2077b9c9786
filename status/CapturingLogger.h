#pragma once

#include <string>
#include <vector>

#include "interfaces/ILogger.h"

namespace Status {

// One record the launcher would send to the system log.
struct Record {
  std::string level;
  std::string text;
  // The line of the configuration file being read when it was written; 0 for none.
  std::size_t line = 0;
  bool operator==(const Record&) const = default;
};

// Keeps the records instead of sending them, so a report can show what the launcher would
// write without writing to the system log itself.
class CapturingLogger final : public Interfaces::ILogger {
 public:
  void Info(const std::string& message) const override {
    records.push_back({"info", message, line});
  }
  void Warning(const std::string& message) const override {
    records.push_back({"warning", message, line});
  }
  void Error(const std::string& message) const override {
    records.push_back({"error", message, line});
  }

  const std::vector<Record>& Records() const { return records; }
  // The records from now on are about this line of the configuration file.
  void SetLine(std::size_t lineNumber) { line = lineNumber; }

 private:
  mutable std::vector<Record> records;
  std::size_t line = 0;
};

}  // namespace Status
