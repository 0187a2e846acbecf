# kestrel_label_tests(LIST LABEL...): gives the tests that
# gtest_discover_tests listed in LIST (its TEST_LIST variable) the labels
# LABEL... Labels passed through gtest_discover_tests' PROPERTIES reach CTest
# flattened into single words (LABELS "e2e;devsim" sets the label e2e and a
# property named devsim), so discovered tests get theirs here, when CTest
# reads the discovered list.
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)
function(kestrel_label_tests list)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${list}_labels.cmake)
  kestrel_write_if_changed(${script}
    "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES LABELS \"${ARGN}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kestrel_e2e_test(NAME PREFIX TIMEOUT SOURCES... [LIBS libs...] [SLOW tests...]):
# an end-to-end test executable that runs build/kestrel against
# kestrel-devsim with the shared harness; its tests carry the label "e2e".
# The tests named in SLOW ("Suite.Test") also carry the label "slow":
# scripts/test leaves them out unless asked for everything (CI runs them).
include(GoogleTest)

# The harness is compiled once for all of them (it costs as much as a test
# file), on the first call: only then do kestrel and kestrel-devsim exist.
function(kestrel_e2e_harness)
  if(TARGET kestrel_e2e_harness)
    return()
  endif()
  add_library(kestrel_e2e_harness STATIC
    ${PROJECT_SOURCE_DIR}/tests/e2e/devsim/devsim_harness.cpp)
  target_include_directories(kestrel_e2e_harness PUBLIC ${PROJECT_SOURCE_DIR}/tests/e2e/devsim)
  target_link_libraries(kestrel_e2e_harness PUBLIC Threads::Threads)
  target_compile_definitions(kestrel_e2e_harness PRIVATE
    DEVSIM_EXE="$<TARGET_FILE:kestrel-devsim>"
    KESTREL_EXE="$<TARGET_FILE:kestrel>")
endfunction()

function(kestrel_e2e_test name prefix timeout)
  cmake_parse_arguments(E2E "" "" "LIBS;SLOW" ${ARGN})
  kestrel_e2e_harness()
  add_executable(${name} ${E2E_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${E2E_LIBS} kestrel_e2e_harness GTest::gtest_main
    GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    DEVSIM_EXE="$<TARGET_FILE:kestrel-devsim>"
    KESTREL_EXE="$<TARGET_FILE:kestrel>")
  add_dependencies(${name} kestrel kestrel-devsim)
  set(filter "")
  if(E2E_SLOW)
    list(JOIN E2E_SLOW ":" slow)
    set(filter TEST_FILTER "-${slow}")
    gtest_discover_tests(${name}
      TEST_PREFIX "${prefix}." TEST_FILTER "${slow}" TEST_LIST ${name}_slow_tests
      PROPERTIES TIMEOUT ${timeout})
    kestrel_label_tests(${name}_slow_tests e2e slow)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${prefix}." ${filter} TEST_LIST ${name}_tests
    PROPERTIES TIMEOUT ${timeout})
  kestrel_label_tests(${name}_tests e2e)
endfunction()
