# kivo_library(NAME DEPS...): one static library from the folder's .cpp files.
function(kivo_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(kivo_${name} STATIC ${srcs})
  target_include_directories(kivo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kivo_${name} PRIVATE ${KIVO_WARNINGS})
  if(KIVO_UNITY_BUILD)
    set_target_properties(kivo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KIVO_UNITY_BATCH_SIZE})
    # A source included into a batch counts as a header for this warning, which
    # then fires on every class of the file that holds a file-local type.
    target_compile_options(kivo_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(kivo_${name} PUBLIC ${ARGN})
endfunction()

# kivo_test(NAME DEPS...): one GoogleTest executable from tests/NAME/*.cpp.
function(kivo_test name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs} ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_BINARY_DIR}/tests/generated)
  target_compile_options(${name}_tests PRIVATE ${KIVO_WARNINGS} ${KIVO_SUITE_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest GTest::gmock)
  # The suites compile file by file (their helpers share names across files);
  # GoogleTest, the JSON library and the standard headers are precompiled once
  # for all of them.
  if(TARGET kivo_test_pch)
    target_precompile_headers(${name}_tests REUSE_FROM kivo_test_pch)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# kivo_bench(NAME DEPS...): a benchmark program from bench/NAME.cpp.
function(kivo_bench name)
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(bench_${name} PRIVATE ${KIVO_WARNINGS})
  target_link_libraries(bench_${name} PRIVATE ${ARGN})
endfunction()
