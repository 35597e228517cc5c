# Codec rates beside raw zlib level 9, and the round trip of "/status" over
# loopback TLS (needs the tests' WebSocket server).
if(TARGET orvanenet_test_server)
  orvane_bench(orvanenet_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/orvanenet_bench.cpp
    DEPS orvane_orvanenet orvanenet_test_server orvane_test_support orvane_parameter orvane_stats ZLIB::ZLIB)
endif()
