# The Python interpreter and pybind11 that the extension modules are built with, found once for
# every folder that builds one. pybind11 comes from pip: the interpreter tells where its CMake
# files are (scikit-build-core also puts them on the prefix path).
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(COMMAND ${Python_EXECUTABLE} -m pybind11 --cmakedir
                OUTPUT_VARIABLE pybind11_cmake_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
find_package(pybind11 3 CONFIG REQUIRED HINTS ${pybind11_cmake_dir})
