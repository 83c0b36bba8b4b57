# The two set-up commands of the README:
#   make run   install, build and start the server in the foreground on its default data root
#   make test  install, build (ASan + UBSan) and run every test
# The test build links its programs against the server's libraries as shared
# objects: about 1.5 GB of disk where static copies took 17 GB.
# `make build` builds the release binary without starting it. Run again, each
# target redoes only what changed: install-deps.sh runs apt only for a missing
# package and npm only when package.json or package-lock.json changed.
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan run test clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_TESTS=OFF
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_TESTS=ON -DQOR_SHARED_LIBS=ON
	cmake --build build-asan -j $(JOBS)

run: build
	./build/QorMailServer --svc

test: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

clean:
	rm -rf build build-asan
