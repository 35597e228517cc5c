orvane_bench(agent_api_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_api/agent_api_bench.cpp
  DEPS orvane_agent_api orvane_db)
