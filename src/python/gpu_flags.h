// The Python `GPUConfig` object: one owned byte of GPU operation bits. It exists because the
// native bits are an enumeration, which cannot carry Python properties and methods itself.
//
// Thread-safety: a plain value.
#pragma once

#include "core/types.h"

namespace ombrix::python {

struct GPUFlags {
  GPUConfig value = GPUConfig::NONE;
};

}  // namespace ombrix::python
