# qel_library(NAME SOURCES ... [DEPS ...] [CYCLE_DEPS ...] [INCLUDES ...] [LIBS ...]
#             [SHARED_SOURCES ...] [SHARED_IN other])
# Builds NAME as a static library and NAME_shared as a shared library
# (libNAME.a and libNAME.so). DEPS name other qel libraries by their base
# name; the shared build links their shared builds. CYCLE_DEPS close a
# dependency cycle between static libraries (the common and management client
# libraries call each other). A shared pair with such a cycle is built as one
# shared object, so that each name loads on its own: the library that holds the
# pair adds the other's sources with SHARED_SOURCES, and the other names it with
# SHARED_IN, which makes libNAME.so a second name of that object.
function(qel_library name)
  cmake_parse_arguments(A "" "SHARED_IN" "SOURCES;DEPS;CYCLE_DEPS;INCLUDES;LIBS;SHARED_SOURCES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set(targets ${name})
  if(A_SHARED_IN)
    add_library(${name}_shared INTERFACE)
    target_link_libraries(${name}_shared INTERFACE ${A_SHARED_IN}_shared)
    # The holder of the pair is built later; it makes the link (see qel_shared_alias).
  else()
    add_library(${name}_shared SHARED ${A_SOURCES} ${A_SHARED_SOURCES})
    set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${name})
    list(APPEND targets ${name}_shared)
  endif()
  foreach(t ${targets})
    target_include_directories(${t} PUBLIC ${A_INCLUDES})
    target_link_libraries(${t} PUBLIC qel_include Threads::Threads ${CMAKE_DL_LIBS} ${A_LIBS})
  endforeach()
  foreach(d ${A_DEPS})
    target_link_libraries(${name} PUBLIC ${d})
    if(NOT A_SHARED_IN)
      target_link_libraries(${name}_shared PUBLIC ${d}_shared)
    endif()
  endforeach()
  foreach(d ${A_CYCLE_DEPS})
    target_link_libraries(${name} PUBLIC ${d})
  endforeach()
endfunction()

# qel_shared_alias(HOLDER NAME): libNAME.so becomes a second name of libHOLDER.so.
function(qel_shared_alias holder name)
  add_custom_command(TARGET ${holder}_shared POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:${holder}_shared>/lib${name}.so
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${holder}_shared>
            $<TARGET_FILE_DIR:${holder}_shared>/lib${name}.so
    # Programs may link the second name by path: the build knows who makes it.
    BYPRODUCTS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/lib${name}.so)
endfunction()

# qel_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest executable; each test case becomes a CTest test.
function(qel_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE QEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT ${A_TIMEOUT})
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
