# One static library per top-level folder: public headers in include/<folder>/, sources in src/,
# tests in tests/. Sources are globbed so that adding a module needs no edit here.
#
# Build time: sources compile in unity batches (TABRIX_UNITY_BUILD, on by default; turn it off
# for a one-file-at-a-time edit loop) and every target precompiles the headers that nearly all of
# its files include. Files in one batch share a translation unit, so helpers in anonymous
# namespaces must have names of their own within a folder.

option(TABRIX_UNITY_BUILD "Compile sources in unity batches" ON)
set(TABRIX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# Standard and third-party headers that nearly every file of ours includes.
set(TABRIX_COMMON_PCH
    <algorithm> <array> <chrono> <cstddef> <cstdint> <expected> <functional> <map> <memory>
    <optional> <span> <string> <string_view> <type_traits> <utility> <variant> <vector>
    <fmt/format.h>)
# For the libraries whose operations are coroutines: the Asio headers that their files share.
set(TABRIX_ASYNC_PCH
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/use_awaitable.hpp> <boost/asio/detached.hpp>)

function(tabrix_build_speed target)
  cmake_parse_arguments(ARG "NO_UNITY" "" "PCH" ${ARGN})
  if(TABRIX_UNITY_BUILD AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${TABRIX_UNITY_BATCH_SIZE})
    # Coroutine frames of functions in anonymous namespaces have internal linkage; in a batch
    # g++ no longer sees them as the main file's own and warns for every one.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_precompile_headers(${target} PRIVATE ${TABRIX_COMMON_PCH} ${ARG_PCH})
endfunction()

function(tabrix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tabrix_warnings(${name})
  tabrix_build_speed(${name} PCH ${ARG_PCH})
endfunction()

function(tabrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Every *_test.cpp under tests/ becomes part of one test binary per library.
function(tabrix_tests name)
  if(NOT TABRIX_BUILD_TESTS)
    return()
  endif()
  # Arguments: the libraries the tests link besides their own, then optionally PCH and headers.
  cmake_parse_arguments(ARG "" "" "PCH" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_UNPARSED_ARGUMENTS} tabrix-testing GTest::gtest GTest::gtest_main
                                              GTest::gmock)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name}_tests PRIVATE
    TABRIX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  tabrix_warnings(${name}_tests)
  tabrix_build_speed(${name}_tests NO_UNITY PCH <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
endfunction()
