orvane_bench(logger_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger/logger_bench.cpp DEPS orvane_common)
