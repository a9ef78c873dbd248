# The save journal's writer thread.
orvex_test(basekit_journal_tests
  SOURCES journal_test.cpp
  LIBS basekit_static
  LABELS tsan
  TIMEOUT 180)
target_include_directories(basekit_journal_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
