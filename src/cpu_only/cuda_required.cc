/*
 * Defines ThrowCudaRequired out of line: one std::runtime_error, always the same text.
 */
#include "cpu_only/cuda_required.h"

#include <stdexcept>

namespace ombrix::internal::cpu_only {

void ThrowCudaRequired() { throw std::runtime_error(kCudaRequiredMessage); }

}  // namespace ombrix::internal::cpu_only
