# The three commands of the README: `make run`, `make test`, `make demo`.
BUILD ?= build
# Compilers at once (bounded by free memory, see scripts/jobs); tests at once.
JOBS ?= $(shell ./scripts/jobs)
CTEST_JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_ARGS ?=

PREFIX ?= /usr/local
PACKAGE_BUILD ?= build-package

.PHONY: deps build test run demo install package clean

deps:
	./scripts/install-deps

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j$(CTEST_JOBS) $(CTEST_ARGS)

run: deps build
	mkdir -p run
	[ -f run/settings.yml ] || cp settings.example.yml run/settings.yml
	[ -d run/static ] || cp -R examples/static run/static
	cd run && $(abspath $(BUILD))/overlayfeed

# The mock of Twitch and the daemon, built alone, then scripts/demo (Ctrl-C stops both).
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target overlayfeed twitch-mock
	BUILD=$(abspath $(BUILD)) ./scripts/demo

# The daemon, its pages, the settings template and the systemd user unit below PREFIX
# (default /usr/local); DESTDIR stages the whole tree elsewhere.
install: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS) --target overlayfeed
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# A Debian package (installing below /usr) in $(PACKAGE_BUILD)/, built without tests.
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DOF_BUILD_TESTS=OFF -DOF_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j$(JOBS) --target overlayfeed
	cd $(PACKAGE_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)
