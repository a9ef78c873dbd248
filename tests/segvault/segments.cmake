# Segment records, segment writing and reading, and the sequence codec.
orvex_test(segvault_sdc_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdc_test.cpp
  LIBS segvault_static)
target_include_directories(segvault_sdc_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)

find_package(ZLIB REQUIRED)
orvex_test(segvault_seg_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seg_record_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kit/seg_decode.cpp
  LIBS segvault_static ZLIB::ZLIB)
target_include_directories(segvault_seg_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/common ${CMAKE_CURRENT_LIST_DIR}/kit)
