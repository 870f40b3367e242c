# One static library per top-level folder: public headers in include/<folder>/, sources in src/,
# tests in tests/. Sources are globbed so that adding a module needs no edit here.
#
# Build time: sources and tests compile in unity batches (TABRIX_UNITY_BUILD, on by default; turn
# it off for a one-file-at-a-time edit loop). Files in one batch share a translation unit, so
# helpers in anonymous namespaces must have names of their own within a library; helpers that
# several test files need live in tabrix-testing. Precompiled headers were tried twice and left
# out: with g++'s large debug-info headers they cost more CPU in a parallel build than they save,
# and a header of the standard library, GoogleTest, fmt and Asio made a sanitized API test batch
# no faster (130 s against 127 s): two thirds of a batch is code generation, not parsing.
# Batches are large because most of a file's compile cost is what every file repeats (the standard
# library, Asio and the test framework parsed, their templates instantiated and emitted again; a
# third of the code in the objects of core, query and engine is the same instance emitted by
# several batches): 24 files a batch took the sanitized build from about 2,240 to 1,700
# CPU-seconds against 8; two sanitized batches of 24 made into one of 48 took 27 % less CPU for
# the API's tests and 18 % less for the API library, and four test batches made into one of 96
# about two fifths less. The asan preset takes those sizes (48 for libraries, 96 for test
# programs: up to about 5 GB to compile, which scripts/test plans its jobs by); the edit loop
# keeps 24, so that a changed file recompiles a small batch.

option(TABRIX_UNITY_BUILD "Compile sources in unity batches" ON)
set(TABRIX_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch of a library")
set(TABRIX_TEST_UNITY_BATCH_SIZE 24 CACHE STRING "Sources per unity batch of a test program")

# Further flags for the test programs' own sources (the asan preset sets them).
set(TABRIX_TEST_FLAGS "" CACHE STRING "Further compile flags of the test programs' own sources")
separate_arguments(TABRIX_TEST_FLAG_LIST UNIX_COMMAND "${TABRIX_TEST_FLAGS}")

function(tabrix_build_speed target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH ${TABRIX_UNITY_BATCH_SIZE})
  endif()
  if(TABRIX_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    # Coroutine frames of functions in anonymous namespaces have internal linkage; in a batch
    # g++ no longer sees them as the main file's own and warns for every one.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Numbers the unity batches of `target`'s sources in order, `UNITY_BUILD_BATCH_SIZE` to a batch,
# leaving out the sources listed after `target` and those marked SKIP_UNITY_BUILD_INCLUSION:
# the batches that `tabrix_unity_group` and `tabrix_unity_beside` keep the rest in.
function(tabrix_unity_numbered target)
  get_target_property(all ${target} SOURCES)
  get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
  get_filename_component(base ${CMAKE_CURRENT_SOURCE_DIR} ABSOLUTE)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(count 0)
  set(number 0)
  foreach(source ${all})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${base})
    get_source_file_property(skip ${full} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(full IN_LIST ARGN OR skip OR NOT full MATCHES "\\.cpp$")
      continue()
    endif()
    set_source_files_properties(${full} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${number})
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      set(count 0)
      math(EXPR number "${number} + 1")
    endif()
  endforeach()
endfunction()

# Puts `sources` of `target` into a unity batch of their own, named `group`, apart from the
# target's other batches (which keep their sizes): for sources whose headers must not reach the
# others' batches but that share those headers among themselves. The other sources stay in
# batches of the target's size; sources marked SKIP_UNITY_BUILD_INCLUSION stay alone.
function(tabrix_unity_group target group)
  if(NOT TABRIX_UNITY_BUILD)
    return()
  endif()
  get_filename_component(base ${CMAKE_CURRENT_SOURCE_DIR} ABSOLUTE)
  set(grouped)
  foreach(source ${ARGN})
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${base})
    list(APPEND grouped ${full})
  endforeach()
  # In group mode only grouped sources are batched: the rest go into numbered groups of the size
  # the batches had.
  tabrix_unity_numbered(${target} ${grouped})
  set_source_files_properties(${grouped} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
endfunction()

# Keeps the pieces of a source split in several in the unity batch of the source they came from:
# `BESIDE origin piece...`, any number of times. The batches are numbered as the target's other
# sources fill them, the pieces left out of the count: each batch holds the sources it held
# before the split, beside the same neighbours, so that neither its build time nor what the
# compiler inlines within it moves.
function(tabrix_unity_beside target)
  if(NOT TABRIX_UNITY_BUILD)
    return()
  endif()
  get_filename_component(base ${CMAKE_CURRENT_SOURCE_DIR} ABSOLUTE)
  set(pieces)
  set(origin)
  foreach(arg ${ARGN})
    if(arg STREQUAL "BESIDE")
      set(origin "")
    elseif(origin STREQUAL "")
      get_filename_component(origin ${arg} ABSOLUTE BASE_DIR ${base})
    else()
      get_filename_component(piece ${arg} ABSOLUTE BASE_DIR ${base})
      list(APPEND pieces ${piece})
      set(origin_of_${piece} ${origin})
    endif()
  endforeach()
  tabrix_unity_numbered(${target} ${pieces})
  foreach(piece ${pieces})
    set(origin ${origin_of_${piece}})
    get_source_file_property(group ${origin} TARGET_DIRECTORY ${target} UNITY_GROUP)
    if(NOT group)
      message(FATAL_ERROR "${piece}: its origin ${origin} is no source of ${target} in a unity batch")
    endif()
    set_source_files_properties(${piece} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

function(tabrix_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tabrix_warnings(${name})
  tabrix_build_speed(${name})
endfunction()

function(tabrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test program registered with ctest as `shards` slices of its tests (GoogleTest's own sharding,
# round robin in registration order). Not one ctest test per GoogleTest test: starting a sanitized
# program of 50-160 MB and scanning its heap for leaks at exit cost about 0.8 CPU-s per start, nine
# tenths of what running the tests cost. A failing slice prints the failing tests by name; run
# `<program> --gtest_filter=...` for one.
#
# Suites named Slow* read or write gigabytes; the slices leave them out, and a program given SLOW
# runs them as one more test, `<program>.slow`, labelled "slow" (`ctest -L slow` runs it alone,
# `ctest -LE slow` everything else). Likewise suites named Durability* (crash points over the write
# paths, crash_points.hpp) in a program given DURABILITY: one more test, `<program>.durability`,
# labelled "durability", so that the suite's share of the test run can be run and timed alone and
# scripts/durability can add up its summary lines. A program of no slices (`shards` 0) is that
# test alone.
function(tabrix_register_tests target shards)
  cmake_parse_arguments(ARG "SLOW;DURABILITY" "" "" ${ARGN})
  set(left_out "Slow*.*")
  if(ARG_DURABILITY)
    string(APPEND left_out ":Durability*.*")
  endif()
  if(shards GREATER 0)
    math(EXPR last "${shards} - 1")
    foreach(i RANGE 0 ${last})
      add_test(NAME ${target}.${i} COMMAND ${target} --gtest_brief=1 --gtest_filter=-${left_out})
      set_tests_properties(${target}.${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endif()
  if(ARG_SLOW)
    add_test(NAME ${target}.slow COMMAND ${target} --gtest_brief=1 --gtest_filter=Slow*.*)
    set_tests_properties(${target}.slow PROPERTIES LABELS slow)
  endif()
  if(ARG_DURABILITY)
    add_test(NAME ${target}.durability COMMAND ${target} --gtest_brief=1 --gtest_filter=Durability*.*)
    set_tests_properties(${target}.durability PROPERTIES LABELS durability)
  endif()
endfunction()

# Every *_test.cpp under tests/ becomes part of one test binary per library, run as SHARDS slices
# (default 4): more for programs whose tests run long, so that a few slices do not keep the others
# waiting. SLOW: the program has Slow* suites (see tabrix_register_tests). COMPUTING: the tests' own
# code does long computations (reference implementations run over generated cases), so it compiles
# at -Og rather than -O0 (see tabrix_test_program). DURABILITY: the program has Durability* suites.
function(tabrix_tests name)
  cmake_parse_arguments(ARG "SLOW;COMPUTING;DURABILITY" "SHARDS" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  set(flags)
  if(ARG_SLOW)
    list(APPEND flags SLOW)
  endif()
  if(ARG_DURABILITY)
    list(APPEND flags DURABILITY)
  endif()
  if(ARG_COMPUTING)
    list(APPEND flags COMPUTING)
  endif()
  tabrix_test_program(${name} ${name}_tests tests ${ARG_SHARDS} ${flags} LINK ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# Tests against real servers (databases, TLS peers) that the tests start themselves: every
# *_test.cpp under FOLDER (default server-tests/) becomes `<name>_server_tests`, a program of its
# own so that each process starts at most one server of a kind, on first use, and its few SHARDS
# (default 1) each start their own on free ports.
function(tabrix_server_tests name)
  cmake_parse_arguments(ARG "" "SHARDS;FOLDER" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER server-tests)
  endif()
  tabrix_test_program(${name} ${name}_server_tests ${ARG_FOLDER} ${ARG_SHARDS} LINK ${ARG_UNPARSED_ARGUMENTS})
endfunction()

# The durability suites of a library kept in a program of their own: every *_test.cpp under
# durability-tests/ (suites named Durability*) becomes `<name>_durability_tests`, linked with the
# crash-point harness and run as the one test `<program>.durability` (label "durability"), so that
# the edit loop of a write path rebuilds this program alone and the test command can run or leave
# out the whole suite by its label.
function(tabrix_durability_tests name)
  tabrix_test_program(${name} ${name}_durability_tests durability-tests 0 DURABILITY
                      LINK tabrix-testing-crash-points ${ARGN})
endfunction()

# How a test program's own sources compile: at -O0 (-Og when COMPUTING) with the test flags,
# warnings as errors and the test programs' unity batches. Programs made with add_executable of
# their own (the browser and GUI tests) take it too: the browser tests' eleven files compiled one
# by one at the libraries' level cost 78 CPU-seconds of the sanitized build.
function(tabrix_test_code program)
  cmake_parse_arguments(ARG "COMPUTING" "" "" ${ARGN})
  # Test sources are mostly one-off code (fixtures, tables of cases, template instances run a few
  # times); the libraries they test keep the build's optimisation. Where the tests compute for long
  # the unoptimised code is what runs: an inline function or template instance that both a test
  # batch and a library emit is linked from the test's object, which comes first, so -O0 copies of
  # small functions (std::forward, a variant's index) then run the library's inner loops too. At
  # -Og the query tests compiled with 14-44 % more CPU and ran in 150 CPU-seconds instead of 423, the
  # formula tests compiled in the same time and ran in 48 instead of 81; the engine's, the core's and
  # the API's saved less in their run than the compile cost them, so they stay at -O0.
  set(test_level -O0)
  if(ARG_COMPUTING)
    set(test_level -Og)
  endif()
  target_compile_options(${program} PRIVATE ${test_level} ${TABRIX_TEST_FLAG_LIST})
  tabrix_warnings(${program})
  tabrix_build_speed(${program} BATCH ${TABRIX_TEST_UNITY_BATCH_SIZE})
endfunction()

function(tabrix_test_program name program folder shards)
  if(NOT TABRIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SLOW;COMPUTING;DURABILITY" "" "LINK" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${program} ${tests})
  target_link_libraries(${program} PRIVATE ${name} ${ARG_LINK} tabrix-testing GTest::gtest GTest::gtest_main
                                           GTest::gmock)
  # Fixtures that tests of several folders share are included by their path under tests/.
  target_include_directories(${program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_compile_definitions(${program} PRIVATE
    TABRIX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  set(level)
  if(ARG_COMPUTING)
    set(level COMPUTING)
  endif()
  tabrix_test_code(${program} ${level})
  set(kinds)
  if(ARG_SLOW)
    list(APPEND kinds SLOW)
  endif()
  if(ARG_DURABILITY)
    list(APPEND kinds DURABILITY)
  endif()
  tabrix_register_tests(${program} ${shards} ${kinds})
endfunction()
