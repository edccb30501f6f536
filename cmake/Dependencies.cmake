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
