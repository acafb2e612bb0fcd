# make run   — install what is needed, build the release binary, launch it
# make test  — install what is needed, build, run the whole test suite (CTest), the native unit
#   tests and the bounded fuzz runs under AddressSanitizer + UBSan (build/sanitize) included
# make bench — build, then measure a ride's CPU, memory and latency (a fresh and a 3-hour ride on
#   the test build's road) and start time, memory and CPU at rest against a bare two-view program
# make demo  — build, then play a workout ride and a route ride from a local service and phone
#   (headless without a display: screenshots in build/demo); DEMO_ARGS=... passes options on
# make install / make uninstall — the binary, its desktop entry (velmor:// links) and icons, for
#   this user by default; PREFIX=/usr/local for another prefix, DESTDIR=... to stage a tree
.PHONY: setup build sanitize run test bench demo clean install uninstall

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
DESTDIR ?=

setup:
	./scripts/setup

build: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/velmor

sanitize: setup
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)

# One ctest run for both trees: the release tree takes the sanitize tree's tests in.
test: build sanitize
	VELMOR_SANITIZE_TREE=$(CURDIR)/build/sanitize \
	  ctest --test-dir build/release --output-on-failure -j $(JOBS) --timeout 600

bench: build
	cmake --build build/release --target bench_bare bench_bare_hud bench_damage -j $(JOBS)
	./scripts/test-env -- python3 bench/run.py --velmor build/release/velmor-test --bare build/release/bench/bench_bare \
	  --bare-hud build/release/bench/bench_bare_hud --damage build/release/bench/bench_damage

demo: build
	./scripts/demo $(DEMO_ARGS)

install: build
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" BINARY=build/release/velmor ./scripts/install

uninstall:
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" ./scripts/install --uninstall

clean:
	rm -rf build web/dist
