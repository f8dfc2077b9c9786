#pragma once

#include <string>

#include "interfaces/ILogger.h"

namespace Logging {

// Writes to the system log. The connection is per process: build one logger per run.
class Logger final : public Interfaces::ILogger {
 public:
  // An empty identity becomes "Vantrel".
  explicit Logger(const std::string& identity);
  ~Logger() override;

  void Info(const std::string& message) const override;
  void Warning(const std::string& message) const override;
  void Error(const std::string& message) const override;

 private:
  // openlog keeps a pointer to this string rather than a copy, so it lives as long as we do.
  std::string identity;
};

}  // namespace Logging
