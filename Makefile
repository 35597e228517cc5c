# Thin front for the README's commands; the real build lives in CMakePresets.json.
PRESET ?= default
JOBS ?= 2

.PHONY: deps build test run bench asan tsan clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j$(JOBS)

test: build
	./scripts/run-tests.sh $(PRESET)

run: deps
	./scripts/run-agent.sh

bench: deps
	cmake --preset release
	cmake --build --preset release -j$(JOBS)
	./scripts/run-bench.sh build/release

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

clean:
	rm -rf build
