# Helpers shared by every library, test, benchmark and fuzz target.
include(GNUInstallDirs)

# orvex_library(NAME SOURCES ... [DEPS lib ...] [LIBS extra ...])
# Builds NAME_obj (position-independent objects), NAME_static (what tests
# link, so internal entries are reachable) and NAME (the shared library,
# hidden visibility plus exports.map from the library's directory).
function(orvex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LIBS;PRIVATE_INCLUDES" ${ARGN})
  add_library(${name}_obj OBJECT ${A_SOURCES})
  set_target_properties(${name}_obj PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  # Internal headers every library shares (the C entries' guard); tests
  # read the internal headers too.
  target_include_directories(${name}_obj PUBLIC ${ORVEX_SRC_ROOT}/common)
  if(A_PRIVATE_INCLUDES)
    target_include_directories(${name}_obj PRIVATE ${A_PRIVATE_INCLUDES})
  endif()
  foreach(dep IN LISTS A_DEPS)
    target_link_libraries(${name}_obj PUBLIC ${dep}_obj)
  endforeach()
  target_link_libraries(${name}_obj PUBLIC ${A_LIBS})

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name}_static PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ORVEX_SRC_ROOT}/common)
  foreach(dep IN LISTS A_DEPS)
    target_link_libraries(${name}_static PUBLIC ${dep}_static)
  endforeach()
  target_link_libraries(${name}_static PUBLIC ${A_LIBS})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/orvex>)
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports.map
    # Installed side by side: each finds the kit's other libraries beside it.
    INSTALL_RPATH "\$ORIGIN")
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  if(NOT ORVEX_SANITIZE AND NOT ORVEX_FUZZ AND NOT ORVEX_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_LIBS})

  # Installation: the shared library with its SONAME links, its header
  # under include/orvex/, and what the package files need to know.
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${name}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvex)
  set_property(GLOBAL APPEND PROPERTY ORVEX_INSTALLED_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY ORVEX_DEPS_${name} ${A_DEPS})

  if(ORVEX_TESTS)
    add_test(NAME ${name}.exports
      COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/check_exports.sh
              $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
    set(dep_dirs)
    foreach(dep IN LISTS A_DEPS)
      list(APPEND dep_dirs ${ORVEX_SRC_ROOT}/${dep})
    endforeach()
    add_test(NAME ${name}.header
      COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/check_header.sh
              ${CMAKE_CURRENT_SOURCE_DIR}/${name}.h ${dep_dirs})
  endif()
endfunction()

# orvex_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; each test case becomes its own CTest test.
function(orvex_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  # ThreadSanitizer's runtime defines operator new itself, so a binary that
  # replaces it to fail allocations cannot link there; its own build runs it.
  if(ORVEX_TSAN AND A_SOURCES MATCHES "tests/common/fail_new\\.cpp")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props} ${A_PROPERTIES})
endfunction()

# orvex_bench(NAME SOURCES ... LIBS ...)
function(orvex_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# orvex_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer binary; fuzz/run.sh
# runs every binary named fuzz_* for a bounded time.
function(orvex_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
endfunction()
