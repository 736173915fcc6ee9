if(TAVOLIN_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tavolin_gtest(NAME SOURCES ... [LIBS ...] [TIMEOUT s] [LOCKS ...])
# One GoogleTest program; its tests are discovered when CTest runs and each
# gets a timeout, so a hung event loop fails its test instead of the run.
# The timeout is TIMEOUT (60 s unless given) plus the ceiling of one wait of
# the tests (kHangMs in tests/fixtures/Waits.h), so that a wait that never
# ends reports itself before CTest stops the test.
set(TAVOLIN_WAIT_CEILING_S 120)
function(tavolin_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} + ${TAVOLIN_WAIT_CEILING_S}")
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCKS)
    list(JOIN T_LOCKS "," locks)
    list(APPEND props RESOURCE_LOCK ${locks})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES ${props})
endfunction()
