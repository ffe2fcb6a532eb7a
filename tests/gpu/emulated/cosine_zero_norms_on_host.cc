// cosine_zero_norms.cu compiled for the host, against the runtime stand-in.
#include <cuda_runtime_api.h>

#include "gpu/cosine_zero_norms.cu"
