# Segment records, segment writing and reading, and the sequence codec.
find_package(ZLIB REQUIRED)

orvex_test(segvault_sdc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdc_test.cpp
  LIBS segvault_static)
target_include_directories(segvault_sdc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)

orvex_test(segvault_seg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seg_record_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/seg_write_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/seg_read_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pad_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/readahead_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gather_test.cpp
  LIBS segvault_testkit)

orvex_test(segvault_flag_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flag_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dump_test.cpp
  LIBS segvault_testkit)
