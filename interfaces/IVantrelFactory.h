#pragma once

#include <memory>

#include "interfaces/IVantrel.h"

namespace Interfaces {

// Builds every service and the launcher, wired together.
class IVantrelFactory {
 public:
  IVantrelFactory() = default;
  IVantrelFactory(const IVantrelFactory&) = delete;
  IVantrelFactory& operator=(const IVantrelFactory&) = delete;
  virtual ~IVantrelFactory() = default;

  // Errors of the services' constructors pass out unchanged.
  virtual std::unique_ptr<IVantrel> Create() = 0;
};

}  // namespace Interfaces
