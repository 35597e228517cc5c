if(TARGET orvane_db)
  orvane_bench(db_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/db/db_bench.cpp DEPS orvane_db)
endif()
