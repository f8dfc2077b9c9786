#pragma once

#include <string>

#include "interfaces/IVantrelFactory.h"

namespace App {

// The only place that names the concrete services.
class VantrelFactory final : public Interfaces::IVantrelFactory {
 public:
  VantrelFactory() = default;
  ~VantrelFactory() override = default;

  std::unique_ptr<Interfaces::IVantrel> Create() override;
};

// Writes one error record for a failure that stopped Create, after its services were released.
void RecordAssemblyFailure(const std::string& text);

}  // namespace App
