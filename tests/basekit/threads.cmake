# Logging from many threads: first registrations and level changes.
orvex_test(basekit_thread_tests
  SOURCES thread_test.cpp
  LIBS basekit_static
  LABELS tsan
  PROPERTIES ENVIRONMENT BASEKIT_LOG_LEVEL=1)
target_include_directories(basekit_thread_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)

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
