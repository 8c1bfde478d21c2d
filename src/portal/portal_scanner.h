// The scanner object as the portal's handlers take it: afresh from the
// shared state right before each call.
#pragma once

#include <memory>

#include "device/scanner.h"

namespace zembra::portal {

// The published scanner; throws std::runtime_error while none is published
// (init_scanner has not brought one up).
std::shared_ptr<device::Scanner> current_scanner();

}  // namespace zembra::portal
