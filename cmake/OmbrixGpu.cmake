# The GPU build: nvcc from the CUDA toolkit ($CUDA_HOME, else /usr/local/cuda), and cuVS, RAFT and RMM with the CUDA
# libraries they need (cuBLAS, cuSOLVER, cuSPARSE, cuRAND, nvJitLink, NVRTC, NCCL, KvikIO, the
# RAPIDS logger) from the Python wheels that scripts/setup.sh installs when OMBRIX_GPU=1.
#
# OMBRIX_GPU_ARCHITECTURES: the compute capabilities to build device code for ("all" = every one
# that the toolkit accepts; CUDA 13 accepts sm_75 and newer).

set(OMBRIX_GPU_ARCHITECTURES "all" CACHE STRING "CUDA architectures of the GPU build (all, or a CMake list such as 75)")
if(OMBRIX_GPU_ARCHITECTURES STREQUAL "all")
  # Real code for every architecture CUDA 13 builds, plus PTX of the newest for later devices.
  set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 87-real 88-real 89-real 90-real 100-real 103-real
      110-real 120-real 121)
else()
  set(CMAKE_CUDA_ARCHITECTURES ${OMBRIX_GPU_ARCHITECTURES})
endif()
set(cuda_home /usr/local/cuda)
if(DEFINED ENV{CUDA_HOME})
  set(cuda_home $ENV{CUDA_HOME})
endif()
if(NOT CMAKE_CUDA_COMPILER AND EXISTS ${cuda_home}/bin/nvcc)
  set(CMAKE_CUDA_COMPILER ${cuda_home}/bin/nvcc)
endif()
enable_language(CUDA)
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)

# Where pip put the wheels: the folder on the import path of the interpreter that the build uses
# that holds cuVS. In the set-up's virtual environment that is its own site-packages or, when the
# interpreter it was made from had them already, that interpreter's.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python_EXECUTABLE} -c
                  "import os, sys; print(next((p for p in sys.path if os.path.isdir(os.path.join(p, 'libcuvs', 'lib64', 'cmake', 'cuvs'))), ''))"
                OUTPUT_VARIABLE OMBRIX_GPU_SITE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT OMBRIX_GPU_SITE)
  message(FATAL_ERROR "cuVS not found for ${Python_EXECUTABLE}: run OMBRIX_GPU=1 scripts/setup.sh")
endif()
set(OMBRIX_GPU_CUDA_LIBS ${OMBRIX_GPU_SITE}/nvidia/cu13)
# Each wheel keeps its CMake packages in lib64/cmake/<name>, which the search of this platform
# (lib/<arch>) does not visit: point at each package directly.
file(GLOB package_dirs LIST_DIRECTORIES true ${OMBRIX_GPU_SITE}/*/lib64/cmake/*)
foreach(dir ${package_dirs})
  get_filename_component(name ${dir} NAME)
  set(${name}_DIR ${dir})
endforeach()

# The math libraries come as versioned shared objects only, which find_library does not match by
# name: name them for FindCUDAToolkit, whose CUDA:: targets cuVS and RAFT link.
foreach(library cublas:13 cublasLt:13 cusolver:12 cusparse:12 curand:10 nvJitLink:13 nvrtc:13)
  string(REPLACE ":" ";" parts ${library})
  list(GET parts 0 name)
  list(GET parts 1 version)
  set(CUDA_${name}_LIBRARY ${OMBRIX_GPU_CUDA_LIBS}/lib/lib${name}.so.${version} CACHE FILEPATH "")
endforeach()
find_package(CUDAToolkit REQUIRED)
# KvikIO opens cuFile at run time when it is there; its CMake package only asks for the target.
if(NOT TARGET CUDA::cuFile)
  add_library(CUDA::cuFile INTERFACE IMPORTED)
endif()
find_package(cuvs CONFIG REQUIRED)

# The shared libraries load each other by name from their own folders: record every folder in the
# programs' and the module's RPATH (not RUNPATH, which would not reach the indirect ones).
add_library(ombrix_gpu_runtime INTERFACE)
target_include_directories(ombrix_gpu_runtime SYSTEM INTERFACE ${OMBRIX_GPU_CUDA_LIBS}/include)
target_link_libraries(ombrix_gpu_runtime INTERFACE cuvs::cuvs CUDA::cudart)
set(rpath ${OMBRIX_GPU_CUDA_LIBS}/lib ${OMBRIX_GPU_SITE}/nvidia/nccl/lib)
foreach(package libcuvs libraft librmm libkvikio rapids_logger)
  list(APPEND rpath ${OMBRIX_GPU_SITE}/${package}/lib64)
endforeach()
list(JOIN rpath ":" rpath)
target_link_options(ombrix_gpu_runtime INTERFACE "LINKER:--disable-new-dtags" "LINKER:-rpath,${rpath}")
