#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "interfaces/ILogger.h"
#include "interfaces/Types.h"

namespace Configuration::Internal {

// Process or group name to the cores it may run on, in the configured order.
using CoreDistributionMap = std::unordered_map<std::string, std::vector<std::uint32_t>>;

// Both read "name:item,item;name:item" and log each problem as an error. A value with any
// error yields an empty map, so a half-read list never restricts placement.
CoreDistributionMap ParseCoreDistribution(const std::string& value,
                                          const Interfaces::ILogger& logger);
Interfaces::ApplicationGroupMap ParseApplicationGroups(const std::string& value,
                                                       const Interfaces::ILogger& logger);

}  // namespace Configuration::Internal
