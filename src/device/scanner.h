// The scanner object: the sixteen depth sensors behind one interface.
//
// One object serves the whole process; it is published in the shared state
// by utils::init_scanner and taken afresh from there for each use. Calls may
// come from the main loop, event threads and the portal's serving thread at
// the same time; an implementation orders its own work.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace zembra::device {

// Its methods, with their contracts, are those of the list in
// device/device_calls.def.
class Scanner {
 public:
  virtual ~Scanner() = default;

#define ZEMBRA_SCANNER_CALL(name, parameters, ...) virtual __VA_ARGS__ name parameters = 0;
#include "device/device_calls.def"
};

}  // namespace zembra::device
