# Segment writing, reading and time seeks, each against its baseline.
orvex_bench(segvault_seg_write_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/seg_write_bench.cpp
  LIBS segvault_static)
orvex_bench(segvault_seg_read_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/seg_read_bench.cpp
  LIBS segvault_static)
orvex_bench(segvault_seg_seek_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/seg_seek_bench.cpp
  LIBS segvault_static)
