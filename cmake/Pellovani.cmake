include(GoogleTest)

# pellovani_library(NAME SOURCES... [LIBS ...]) : one static library per folder;
# headers are included by their path from the repository root.
function(pellovani_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# pellovani_test(NAME LABEL unit|integration|e2e SOURCES... LIBS... [TIMEOUT s])
# One GoogleTest executable; every test in it is registered with ctest under LABEL.
function(pellovani_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELLOVANI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PELLOVANI_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PELLOVANI_RESOURCE_DIR="${PELLOVANI_RESOURCE_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
