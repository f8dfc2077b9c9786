#include "app/VantrelFactory.h"

namespace App {

std::unique_ptr<Interfaces::IVantrel> VantrelFactory::Create() { return nullptr; }

}  // namespace App
