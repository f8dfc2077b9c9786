#pragma once

#include <string>

#include "interfaces/IVantrelFactory.h"

namespace App {

// Assembles the launcher from the concrete services; vantrel-status assembles its own from the
// same classes (status/ProgramServices.cpp).
class VantrelFactory final : public Interfaces::IVantrelFactory {
 public:
  VantrelFactory() = default;
  ~VantrelFactory() override = default;

  std::unique_ptr<Interfaces::IVantrel> Create() override;
};

// Writes one error record for a failure that stopped Create, after its services were released.
void RecordAssemblyFailure(const std::string& text);

}  // namespace App
