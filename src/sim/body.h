// The simulated scanner's captures: a generated human body.
#pragma once

#include <cstdint>

#include "device/mesh.h"

namespace zembra::device {

// A closed, human-sized body (about 1.75 m tall, z up, metres) of roughly
// `rings` x `segments` vertices, with a little noise from `seed` so that no
// two captures are alike.
Mesh make_body(int rings, int segments, std::uint32_t seed);

}  // namespace zembra::device
