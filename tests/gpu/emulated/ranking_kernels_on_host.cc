// ranking_kernels.cu compiled for the host, against the runtime stand-in.
#include <cuda_runtime_api.h>

#include "gpu/ranking_kernels.cu"
