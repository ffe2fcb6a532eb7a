// device_tests.cu compiled for the host, against the runtime stand-in.
#include <cuda_runtime_api.h>

#include "gpu/device_tests.cu"
