# Update download and SHA-256 rates for a 200 MB file served from loopback,
# beside curl and sha256sum on the same file.
add_executable(check_bench ${CMAKE_CURRENT_LIST_DIR}/check/check_bench.cpp)
target_link_libraries(check_bench PRIVATE orvane_check orvane_httpserver orvane_warnings)
set_property(GLOBAL APPEND PROPERTY ORVANE_BENCHMARKS check_bench)
