# Build helpers shared by every module.
#
# tavrik_module(NAME SOURCES a.cpp b.cpp [DEPS dep...] [PRIVATE_DEPS dep...] [INCLUDE dir])
#   A static library named after its folder. Its public header directory is the
#   module folder unless INCLUDE names another one.
#
# tavrik_test(NAME SOURCES t.cpp... [DEPS dep...])
#   A GoogleTest executable registered with CTest, one CTest entry per test case.
#   Link the harness (tizo_testing) for tests that boot a kernel.

function(tavrik_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  if(M_INCLUDE)
    target_include_directories(${name} PUBLIC ${M_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_DEPS)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
  if(M_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${M_PRIVATE_DEPS})
  endif()
endfunction()

function(tavrik_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# tavrik_bench(NAME SOURCES b.cpp... [DEPS dep...]): a benchmark program run by ./tavrik bench.
function(tavrik_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench-${name} ${B_SOURCES})
  target_link_libraries(bench-${name} PRIVATE ${B_DEPS} Threads::Threads)
endfunction()
