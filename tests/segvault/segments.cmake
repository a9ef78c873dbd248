# Segment records, segment writing and reading, and the sequence codec.
orvex_test(segvault_sdc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdc_test.cpp
  LIBS segvault_static)
target_include_directories(segvault_sdc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
