# kestrel_e2e_test(NAME PREFIX TIMEOUT SOURCES... [LIBS libs...]): an
# end-to-end test executable that runs build/kestrel against kestrel-devsim
# with the shared harness; its tests carry the label "e2e" and PREFIX.
include(GoogleTest)

function(kestrel_e2e_test name prefix timeout)
  cmake_parse_arguments(E2E "" "" "LIBS" ${ARGN})
  add_executable(${name} ${E2E_UNPARSED_ARGUMENTS}
    ${PROJECT_SOURCE_DIR}/tests/e2e/devsim/devsim_harness.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/devsim)
  target_link_libraries(${name} PRIVATE ${E2E_LIBS} GTest::gtest_main GTest::gmock
    Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    DEVSIM_EXE="$<TARGET_FILE:kestrel-devsim>"
    KESTREL_EXE="$<TARGET_FILE:kestrel>")
  add_dependencies(${name} kestrel kestrel-devsim)
  gtest_discover_tests(${name}
    TEST_PREFIX "${prefix}."
    PROPERTIES LABELS "e2e" TIMEOUT ${timeout})
endfunction()
