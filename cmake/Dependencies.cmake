# Imported targets for the system libraries that ship no CMake package of
# their own. Each module links only what it uses.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# Asio is header-only (standalone, no Boost).
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# Small helper so every test folder registers its binaries the same way.
function(velmora_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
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
