# Helpers shared by every module: module discovery, tests, benchmarks, fuzzers.

# tellbox_add_modules(<glob>...): add each matching folder that has a
# CMakeLists.txt. A module's own tests/ folder is built by the module itself.
function(tellbox_add_modules)
  foreach(pattern IN LISTS ARGN)
    file(GLOB candidates LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${pattern})
    list(SORT candidates)
    foreach(dir IN LISTS candidates)
      get_filename_component(leaf ${dir} NAME)
      if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} AND NOT leaf STREQUAL "tests"
         AND EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${dir})
      endif()
    endforeach()
  endforeach()
endfunction()

# tellbox_add_test(<name> SOURCES <files> [LIBS <targets>] [LABELS <labels>]
#                  [TIMEOUT <s>] [RUN_SERIAL])
# One GoogleTest executable; every TEST becomes its own CTest case, run with
# the build's run/ folder as working directory. A test labelled "threads" joins
# the target threads_tests.
function(tellbox_add_test name)
  if(NOT TELLBOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # With no timings from an earlier run CTest starts the tests with the
  # highest cost first: the long end-to-end tests, which carry long timeouts,
  # then do not trail behind the quick ones.
  set(props TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT})
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # The tsan build makes only these (and what they depend on).
  if("threads" IN_LIST T_LABELS)
    add_dependencies(threads_tests ${name})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${TELLBOX_RUN_DIR}
                       DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Labels are set after discovery: passed through PROPERTIES, a list of
  # labels arrives as its first label and stray property names.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# tellbox_add_bench(<name> SOURCES <files> [LIBS <targets>]): a Google Benchmark
# program; never registered with CTest.
function(tellbox_add_bench name)
  if(NOT TELLBOX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tellbox_add_fuzz(<name> SOURCES <files> [LIBS <targets>] [CORPUS <dir>]):
# a libFuzzer target (built with clang only), plus a short CTest smoke run
# labelled "fuzz". `cmake --build --preset fuzz --target fuzz_all` builds them all.
function(tellbox_add_fuzz name)
  if(NOT TELLBOX_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # fuzz/ holds helpers shared by the targets (memfile.h)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  add_dependencies(fuzz_all ${name})
  # An input that runs 10 s is a hang: reported with its reproducer, not left to CTest's timeout.
  set(args -max_total_time=${TELLBOX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048)
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${name} ${args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
set(TELLBOX_FUZZ_SECONDS 20 CACHE STRING "Seconds of each fuzz smoke run under CTest")
