orvane_bench(cache_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_bench.cpp
  DEPS orvane_cache)
target_include_directories(cache_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/agent/cache)
