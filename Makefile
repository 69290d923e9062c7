# Quick entry points; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DLUSTRIX_WERROR=ON
PREFIX ?= /usr/local

.PHONY: deps configure build runtime test demo install bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The command and the example plug-ins only, not the tests and benchmarks.
runtime: configure
	@cmake --build $(BUILD) -j $(JOBS) --target lustrix_runtime

demo: runtime
	@bash scripts/demo.sh $(BUILD)

install: runtime
	@cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
