if(TARGET orvane_agent_event AND TARGET orvane_httpqueue)
  orvane_bench(telemetry_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/telemetry/telemetry_bench.cpp
    DEPS orvane_agent_event orvane_httpqueue SQLite::SQLite3)
  # The loopback HTTP server of the queue's tests.
  target_include_directories(telemetry_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent/httpqueue)
endif()
