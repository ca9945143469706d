# Build helpers shared by every module.
#
# tavrik_module(NAME SOURCES a.cpp b.cpp [DEPS dep...] [PRIVATE_DEPS dep...] [INCLUDE dir])
#   A static library named after its folder. Its public header directory is INCLUDE, else the
#   module folder's include/ where there is one, else the module folder. With a public folder of
#   its own, the module folder is private: its *_i.h and other headers are the module's, and
#   only its own sources, tests and fuzz targets (its tests/ and fuzz/) see them. tools/include_check
#   keeps it so.
#
# tavrik_test(NAME SOURCES t.cpp... [DEPS dep...] [TIMEOUT seconds])
#   A GoogleTest executable registered with CTest, one CTest entry per test case (TIMEOUT each);
#   in the sanitized build one entry for the whole program.
#   Link the harness (tizo_testing) for tests that boot a kernel.
#
# tavrik_test_support(NAME SOURCES s.cpp... [DEPS dep...])
#   A fixture shared by several test programs, compiled once, as their test files are; a test
#   program names it in its DEPS. Its folder is on their include path.

# A module's tests and fuzz targets (its folder's tests/ and fuzz/) see the module's private
# headers.
function(tavrik_test_sees_module target)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(folder STREQUAL "tests" OR folder STREQUAL "fuzz")
    get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${target} PRIVATE ${module})
  endif()
endfunction()

function(tavrik_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  if(NOT M_INCLUDE AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include)
    set(M_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(M_INCLUDE)
    target_include_directories(${name} PUBLIC ${M_INCLUDE})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
  if(M_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${M_PRIVATE_DEPS})
  endif()
  tavrik_test_sees_module(${name})
endfunction()

# The test files' options: the code under test is optimised as it ships; the test files
# themselves, mostly GoogleTest's expansions, compile in well under half the time unoptimised.
set(TAVRIK_TEST_COMPILE_OPTIONS -O0)
# No fuzz target links a test file: the fuzzer's coverage feedback there would only cost (about a
# sixth of a sanitized test file's compile).
if(TAVRIK_FUZZ)
  list(APPEND TAVRIK_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
endif()

# ccache caches a compilation with a precompiled header only when told that the header's macros
# and __DATE__/__TIME__ are not its concern; the test files use neither. The header is ~100 MB,
# which ccache would hash again for every test file (that alone ate what the header saves on a
# cold cache): its inode cache hashes it once per build.
if(CCACHE_PROGRAM)
  set(TAVRIK_TEST_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=true
    ${TAVRIK_COMPILER_ENV} ${CCACHE_PROGRAM})
endif()

# tavrik_test_pch: GoogleTest's headers cost each test file about 3 s of parsing. They are parsed
# once per build tree into the precompiled header of this object library (cmake/test_pch.h), and
# every test program reuses it, which needs the test files' own options.
function(tavrik_test_pch)
  if(TARGET tavrik_test_pch)
    return()
  endif()
  add_library(tavrik_test_pch OBJECT ${TAVRIK_ROOT}/cmake/test_pch.cpp)
  target_link_libraries(tavrik_test_pch PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_options(tavrik_test_pch PRIVATE ${TAVRIK_TEST_COMPILE_OPTIONS})
  target_precompile_headers(tavrik_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TAVRIK_ROOT}/cmake/test_pch.h>)
  if(TAVRIK_TEST_LAUNCHER)
    set_target_properties(tavrik_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${TAVRIK_TEST_LAUNCHER}")
  endif()
endfunction()

# tavrik_test_compile(TARGET): a target's files compiled as test files are, with their options
# and the shared precompiled header. (GCC's sanitized test files took about a third longer with
# the header than without it; clang's take a quarter less.)
function(tavrik_test_compile target)
  target_compile_options(${target} PRIVATE ${TAVRIK_TEST_COMPILE_OPTIONS})
  if(TAVRIK_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  tavrik_test_pch()
  target_precompile_headers(${target} REUSE_FROM tavrik_test_pch)
  if(TAVRIK_TEST_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${TAVRIK_TEST_LAUNCHER}")
  endif()
endfunction()

# Tests of screens, checked against golden pictures on the GUI's test displays, that the sanitized
# run leaves to the plain one: the settings applications' (applications/settings), the Mivo
# widgets', the apps menu's, the system screens', the update progress screen's and the clock's.
# Their code lays out the graphics library's widgets and takes no outside input; the sanitized run
# keeps the library's and the GUI service's own tests (graphics_test, gui_test), and boots the
# whole firmware in its system tests.
set(TAVRIK_SCREEN_TESTS mivo_widgets_test apps_menu_test system_screens_test update_ui_test clock_test)

function(tavrik_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  tavrik_test_sees_module(${name})
  tavrik_test_compile(${name})
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}" "${TAVRIK_ROOT}/applications/settings/" in_settings)
  if(TAVRIK_SANITIZE AND (name IN_LIST TAVRIK_SCREEN_TESTS OR in_settings EQUAL 0))
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(TAVRIK_SANITIZE)
    # A sanitized program takes a good part of a second to start, about what a case takes:
    # the sanitized run starts each test program once for all its cases.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

function(tavrik_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${S_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  tavrik_test_sees_module(${name})
  target_link_libraries(${name} PUBLIC ${S_DEPS} GTest::gtest Threads::Threads)
  tavrik_test_compile(${name})
endfunction()

# tavrik_bench(NAME SOURCES b.cpp... [DEPS dep...]): a benchmark program run by ./tavrik bench.
#   The sanitized and fuzz builds make a bench only when asked for by name.
function(tavrik_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(TAVRIK_SANITIZE)
    add_executable(bench-${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(bench-${name} ${B_SOURCES})
  endif()
  target_link_libraries(bench-${name} PRIVATE ${B_DEPS} Threads::Threads)
endfunction()

# tavrik_fuzz(NAME SOURCES f.cpp... [DEPS dep...] [CORPUS dir] [UNDER_TEST dir])
#   A fuzz target: SOURCES define LLVMFuzzerTestOneInput(data, size). UNDER_TEST (default: the
#   folder above the calling fuzz/ folder) is the code it tests, whose coverage alone ./tavrik
#   fuzz counts (its tests/ and fuzz/ left out); NONE for a target whose parser is a Debian
#   library, which is not instrumented. CORPUS (default: the folder
#   NAME beside the CMakeLists.txt that calls this) holds the seed inputs, and ./tavrik fuzz saves
#   the inputs that crash there too (crash-*, timeout-*, leak-*). Every build makes the test
#   "fuzz.NAME", which runs every file of CORPUS through the entry function once, so a saved
#   crash fails the tests until it is fixed; the sanitized build (clang, TAVRIK_FUZZ) makes the
#   libFuzzer program fuzz-NAME instead, which its "fuzz.NAME" runs over CORPUS once.
function(tavrik_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;UNDER_TEST" "SOURCES;DEPS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  endif()
  if(NOT F_UNDER_TEST)
    get_filename_component(F_UNDER_TEST ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    file(RELATIVE_PATH F_UNDER_TEST ${TAVRIK_ROOT} ${F_UNDER_TEST})
  endif()
  if(TAVRIK_FUZZ)
    add_executable(fuzz-${name} ${F_SOURCES})
    target_link_libraries(fuzz-${name} PRIVATE ${F_DEPS} Threads::Threads)
    tavrik_test_sees_module(fuzz-${name})
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz fuzz-${name})
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${F_CORPUS}\n")
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.under_test "${F_UNDER_TEST}\n")
    # libFuzzer's own replay (-runs=0: every input of the folder once, each in a block of its
    # size) does what the replay program does, under the same sanitizers: the tree compiles
    # each target once. What a crash writes goes to the build's folder, not beside the seeds.
    add_test(NAME fuzz.${name} COMMAND fuzz-${name} -runs=0 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/replay- ${F_CORPUS})
    set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120)
    return()
  endif()
  # The replay's main, compiled once for every replay program.
  if(NOT TARGET tavrik_fuzz_replay_main)
    add_library(tavrik_fuzz_replay_main STATIC ${TAVRIK_ROOT}/tests/fuzz/replay_main.cpp)
  endif()
  add_executable(fuzz-replay-${name} ${F_SOURCES})
  target_link_libraries(fuzz-replay-${name} PRIVATE ${F_DEPS} tavrik_fuzz_replay_main Threads::Threads)
  tavrik_test_sees_module(fuzz-replay-${name})
  add_test(NAME fuzz.${name} COMMAND fuzz-replay-${name} ${F_CORPUS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120)
endfunction()
