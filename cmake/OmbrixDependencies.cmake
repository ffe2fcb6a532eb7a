# Every outside library the layers link, found once here. All come from the system's packages
# except hiredis with TLS, which scripts/setup.sh builds into .deps/hiredis when the system's
# hiredis has no TLS library.

find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(Armadillo REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# OpenMP: the code is compiled with the compiler's own OpenMP (GCC's calls of the GOMP_* entry
# points, clang's __kmpc_* ones) and linked against LLVM's runtime, libomp, which provides both.
# GCC's runtime (libgomp) does not survive fork(): a child that starts a parallel region after the
# parent has used one waits for ever on the parent's worker threads, which the child does not
# have. libomp registers fork handlers and starts a new pool in the child.
find_library(OMBRIX_LIBOMP NAMES libomp.so.5 omp HINTS /usr/lib/llvm-14/lib REQUIRED)
add_library(ombrix_openmp INTERFACE)
target_compile_options(ombrix_openmp INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fopenmp>)
target_link_libraries(ombrix_openmp INTERFACE ${OMBRIX_LIBOMP})

add_library(ombrix_armadillo INTERFACE)
target_include_directories(ombrix_armadillo INTERFACE ${ARMADILLO_INCLUDE_DIRS})
target_compile_definitions(ombrix_armadillo INTERFACE ARMA_DONT_USE_WRAPPER ARMA_USE_BLAS ARMA_USE_LAPACK)
# Armadillo is used header-only (ARMA_DONT_USE_WRAPPER) straight over OpenBLAS, which also carries
# LAPACK. The pthreads build of OpenBLAS (Debian's libopenblas0-pthread) is the one that survives
# fork(); its OpenMP build would bring GCC's runtime back. The cpu layer keeps it on the calling
# thread (see cpu/distance.cc).
find_library(OMBRIX_OPENBLAS_PTHREADS NAMES libopenblas.so.0 openblas
             HINTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread NO_DEFAULT_PATH REQUIRED)
target_link_libraries(ombrix_armadillo INTERFACE ${OMBRIX_OPENBLAS_PTHREADS})

# hiredis 1.x with hiredis_ssl: the local prefix first, then the system.
set(OMBRIX_HIREDIS_PREFIX ${PROJECT_SOURCE_DIR}/.deps/hiredis CACHE PATH "hiredis with TLS")
find_path(HIREDIS_INCLUDE_DIR hiredis/hiredis.h HINTS ${OMBRIX_HIREDIS_PREFIX}/include NO_CACHE)
find_path(HIREDIS_SSL_INCLUDE_DIR hiredis/hiredis_ssl.h HINTS ${OMBRIX_HIREDIS_PREFIX}/include NO_CACHE)
find_library(HIREDIS_LIBRARY NAMES libhiredis.a hiredis
             HINTS ${OMBRIX_HIREDIS_PREFIX}/lib ${OMBRIX_HIREDIS_PREFIX}/lib64 NO_CACHE)
find_library(HIREDIS_SSL_LIBRARY NAMES libhiredis_ssl.a hiredis_ssl
             HINTS ${OMBRIX_HIREDIS_PREFIX}/lib ${OMBRIX_HIREDIS_PREFIX}/lib64 NO_CACHE)
if(NOT HIREDIS_SSL_INCLUDE_DIR OR NOT HIREDIS_SSL_LIBRARY)
  message(FATAL_ERROR "hiredis with TLS not found: run scripts/setup.sh")
endif()
add_library(ombrix_hiredis INTERFACE)
target_include_directories(ombrix_hiredis INTERFACE ${HIREDIS_INCLUDE_DIR})
target_link_libraries(ombrix_hiredis INTERFACE ${HIREDIS_SSL_LIBRARY} ${HIREDIS_LIBRARY} OpenSSL::SSL OpenSSL::Crypto)

if(OMBRIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(OMBRIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
