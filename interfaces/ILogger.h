#pragma once

#include <string>

namespace Interfaces {

// Records one line each in the system log. Abstract so tests can record the lines instead.
class ILogger {
 public:
  ILogger() = default;
  ILogger(const ILogger&) = delete;
  ILogger& operator=(const ILogger&) = delete;
  virtual ~ILogger() = default;

  // Informational priority. Never throws.
  virtual void Info(const std::string& message) const = 0;
  // Warning priority. Never throws.
  virtual void Warning(const std::string& message) const = 0;
  // Error priority. Never throws.
  virtual void Error(const std::string& message) const = 0;
};

}  // namespace Interfaces
