# qel_library(NAME SOURCES ... [DEPS ...] [CYCLE_DEPS ...] [INCLUDES ...] [LIBS ...])
# Builds NAME as a static library and NAME_shared as a shared library
# (libNAME.a and libNAME.so). DEPS name other qel libraries by their base
# name; the shared build links their shared builds. CYCLE_DEPS close a
# dependency cycle between libraries (the common and management client
# libraries call each other): only the static build records them, the shared
# build leaves those symbols to be bound when the program loads both.
function(qel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;CYCLE_DEPS;INCLUDES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  add_library(${name}_shared SHARED ${A_SOURCES})
  set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${name})
  foreach(t ${name} ${name}_shared)
    target_include_directories(${t} PUBLIC ${A_INCLUDES})
    target_link_libraries(${t} PUBLIC qel_include Threads::Threads ${CMAKE_DL_LIBS} ${A_LIBS})
  endforeach()
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PUBLIC ${d})
    target_link_libraries(${name}_shared PUBLIC ${d}_shared)
  endforeach()
  foreach(d ${A_CYCLE_DEPS})
    target_link_libraries(${name} PUBLIC ${d})
  endforeach()
endfunction()

# qel_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable; each test case becomes a CTest test.
function(qel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qel_bench(NAME SOURCES ... [DEPS ...])
function(qel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
