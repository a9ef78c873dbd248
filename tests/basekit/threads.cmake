# The save journal's writer thread.
orvex_test(basekit_journal_tests
  SOURCES journal_test.cpp
  LIBS basekit_static
  LABELS tsan
  TIMEOUT 180)
target_include_directories(basekit_journal_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)

# The timer service.
orvex_test(basekit_timer_tests
  SOURCES timer_test.cpp
  LIBS basekit_static
  LABELS tsan
  TIMEOUT 180)
target_include_directories(basekit_timer_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common
                                                       ${PROJECT_SOURCE_DIR}/src/frameworks/lib/orvex/basekit)
