# orvane_library(<target> SOURCES ... DEPS ...)
# One static library per module folder; its public headers are included as
# "<folder relative to src>/<file>.h".
function(orvane_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORVANE_GENERATED_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE orvane_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# orvane_test(<name> SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...] [RESOURCE_LOCK name])
# One GoogleTest executable; every TEST becomes one CTest case. RESOURCE_LOCK
# keeps its cases from running beside other cases holding the same lock
# ("port9999" for tests that need the agent's fixed port).
function(orvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orvane_test_support GTest::gtest GTest::gmock GTest::gtest_main orvane_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # The ThreadSanitizer run builds only these (target concurrency_tests).
  if("concurrency" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY ORVANE_CONCURRENCY_TESTS ${name})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
