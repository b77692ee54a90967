# The three commands of the README: `make run`, `make test`, `make demo`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_ARGS ?=

.PHONY: deps build test run demo clean

deps:
	./scripts/install-deps

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) $(CTEST_ARGS)

run: deps build
	mkdir -p run
	[ -f run/settings.yml ] || cp settings.example.yml run/settings.yml
	cd run && $(abspath $(BUILD))/overlayfeed

# The mock of Twitch and the daemon, built alone, then scripts/demo (Ctrl-C stops both).
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target overlayfeed twitch-mock
	BUILD=$(abspath $(BUILD)) ./scripts/demo

clean:
	rm -rf $(BUILD)
