# Thin front for the README's commands; the real build lives in CMakePresets.json.
PRESET ?= default
JOBS ?= 2

.PHONY: deps build test run bench asan tsan fuzz load soak clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j$(JOBS)

test: build
	./scripts/run-tests.sh $(PRESET)

run: deps
	./scripts/run-agent.sh

# BENCH_IDLE_SECONDS=60 make bench shortens the footprint period (default 300 s).
bench: deps
	cmake --preset bench
	nice cmake --build --preset bench -j$(JOBS) --target benchmarks agent watchdog
	./scripts/run-bench.sh build/bench

# ASan+UBSan over the whole suite; TSan over the tests labelled "concurrency".
asan: deps
	./scripts/run-sanitizers.sh asan

tsan: deps
	./scripts/run-sanitizers.sh tsan

# Every libFuzzer target for FUZZ_SECONDS each (clang build in build/fuzz).
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	nice cmake --build --preset fuzz -j$(JOBS) --target fuzz_targets
	./scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The local API under wrk (LOAD_CONNECTIONS=200 for LOAD_SECONDS=60 per route),
# and the whole agent and watchdog under realistic traffic for SOAK_MINUTES,
# against the simulator; figures in build/bench/{load,soak}-run/.
SOAK_MINUTES ?= 30
soak load: deps  # not "load ...": make would read a line starting with "load" as its load directive
	cmake --preset bench
	nice cmake --build --preset bench -j$(JOBS) --target agent watchdog
	SOAK_MINUTES=$(SOAK_MINUTES) ./scripts/run-reliability.sh $@ build/bench

clean:
	rm -rf build
