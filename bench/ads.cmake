orvane_bench(ads_bench SOURCES ads/ads_bench.cpp DEPS orvane_ads Boost::headers)
