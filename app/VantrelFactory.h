#pragma once

#include "interfaces/IVantrelFactory.h"

namespace App {

// The only place that names the concrete services.
class VantrelFactory final : public Interfaces::IVantrelFactory {
 public:
  VantrelFactory() = default;
  ~VantrelFactory() override = default;

  std::unique_ptr<Interfaces::IVantrel> Create() override;
};

}  // namespace App
