# Imported targets for the system libraries that ship no CMake package of
# their own. Each module links only what it uses.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Asio is header-only (standalone, no Boost).
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# Small helper so every test folder registers its binaries the same way:
#   velmora_add_test(name sources... [TEST_PROPERTIES key value ...])
# TEST_PROPERTIES go to every discovered test (e.g. RESOURCE_LOCK port8787).
function(velmora_add_test name)
  cmake_parse_arguments(ARG "" "" "TEST_PROPERTIES" ${ARGN})
  # While several people work in one tree, a test folder may name a file that
  # is not written yet; -DVELMORA_SKIP_INCOMPLETE_TESTS=ON skips such a binary.
  if(VELMORA_SKIP_INCOMPLETE_TESTS)
    foreach(src IN LISTS ARG_UNPARSED_ARGUMENTS)
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        message(WARNING "skipping ${name}: ${src} is missing")
        add_executable(${name} ${PROJECT_SOURCE_DIR}/cmake/skipped_test_main.cpp)
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  # Every test may use the shared fixtures of tests/support.
  target_link_libraries(${name} PRIVATE velmora_test_main GTest::gmock test_support)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_TEST_PROPERTIES})
endfunction()

# Adds every direct sub-folder of the current source folder that carries a
# CMakeLists.txt. Modules, test folders and benchmarks join the build by
# existing; no shared list has to be edited.
function(velmora_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Modules loaded on first use (platform/module.h): shared objects that carry a
# heavy library, found beside the program. In the build folder they are
# written beside the program too (src/main), so a run from the build folder
# finds them as an installed program does; other executables of the build
# (tests, the invoke harness, benchmarks) find them at the path the build
# gave them (velmora_use_module).
set(VELMORA_MODULE_DIR ${PROJECT_BINARY_DIR}/src/main)
function(velmora_add_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "lib" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        LIBRARY_OUTPUT_DIRECTORY ${VELMORA_MODULE_DIR})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# `target`'s code loads `module`: <MODULE>_MODULE (the path this build gave
# it) and <MODULE>_MODULE_NAME (its file name) for platform::module_table, and
# the module is built first.
function(velmora_use_module target module)
  string(TOUPPER ${module} upper)
  target_compile_definitions(${target} PRIVATE ${upper}_MODULE="$<TARGET_FILE:${module}>"
                             ${upper}_MODULE_NAME="$<TARGET_FILE_NAME:${module}>")
  add_dependencies(${target} ${module})
endfunction()
