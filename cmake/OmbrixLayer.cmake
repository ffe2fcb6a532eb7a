# Helpers that keep every layer one shape: a static library built from the .cc files of its
# folder, a GoogleTest executable from the *_test.cc files of its test folder.

# ombrix_add_layer(<name> LINKS <targets...>)
# Builds src/<name>/*.cc into the static library ombrix_<name>. A folder with no sources yet
# becomes an INTERFACE target so that layers above can already link it.
function(ombrix_add_layer name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(sources)
    add_library(ombrix_${name} STATIC ${sources})
    target_include_directories(ombrix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ombrix_${name} PUBLIC ${ARG_LINKS})
    target_compile_options(ombrix_${name} PRIVATE -Wall -Wextra)
  else()
    add_library(ombrix_${name} INTERFACE)
    target_include_directories(ombrix_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ombrix_${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# ombrix_add_layer_tests(<name> LINKS <targets...>)
# Builds tests/<name>/*_test.cc into ombrix_<name>_tests and registers its cases with CTest.
function(ombrix_add_layer_tests name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cc)
  if(OMBRIX_SANITIZE)
    list(APPEND helpers ${PROJECT_SOURCE_DIR}/tests/lsan_suppressions.cc)
  endif()
  add_executable(ombrix_${name}_tests ${sources} ${helpers})
  target_include_directories(ombrix_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ombrix_${name}_tests PRIVATE ombrix_${name} ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(ombrix_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
