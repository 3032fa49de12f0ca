# Our own code builds with every warning as an error; generated code does not.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Werror
  # GCC 12's flow analysis at -O2/-O3 reports uninitialised reads and overlapping copies inside
  # libstdc++'s own string and regex code; they stay visible as warnings but do not fail a build.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=maybe-uninitialized -Wno-error=restrict>)

# Every test binary ctest runs, with what the tests start; `make test` builds only these.
add_custom_target(test_programs)

# A unit test binary beside its unit, run by ctest. LABELS marks tests that need a real server.
# COST (about the seconds the test takes) makes a parallel ctest start the long tests first.
function(action_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main project_warnings)
  # The sanitized build compiles the tests' own code unoptimised, which halves the time a test file
  # takes; the units under test keep their libraries' flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  add_test(NAME ${name} COMMAND ${name})
  add_dependencies(test_programs ${name})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
endfunction()
