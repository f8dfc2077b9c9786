#pragma once

namespace Interfaces {

// The launcher: runs argv[1] with the arguments after it under supervision.
class IVantrel {
 public:
  IVantrel() = default;
  IVantrel(const IVantrel&) = delete;
  IVantrel& operator=(const IVantrel&) = delete;
  virtual ~IVantrel() = default;

  // Called once per program run with the program's own arguments; returns the exit status.
  virtual int RunApplication(int argc, const char* const* argv) = 0;
};

}  // namespace Interfaces
