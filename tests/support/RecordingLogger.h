#pragma once

#include <string>
#include <vector>

#include "interfaces/ILogger.h"

namespace Testing {

// Keeps every record in order as "info: ...", "warning: ..." or "error: ...".
class RecordingLogger : public Interfaces::ILogger {
 public:
  void Info(const std::string& message) const override { records.push_back("info: " + message); }
  void Warning(const std::string& message) const override {
    records.push_back("warning: " + message);
  }
  void Error(const std::string& message) const override { records.push_back("error: " + message); }

  mutable std::vector<std::string> records;
};

}  // namespace Testing
