# Events per second through the server link to the simulator (needs node).
orvane_bench(link_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link/link_bench.cpp
  DEPS orvane_orvanenet orvane_agent_event orvane_parameter orvane_stats orvane_db)
target_compile_definitions(link_bench PRIVATE ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
