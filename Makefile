# The two commands of the README: `make run` and `make test`. `make bench` runs the benchmarks,
# `make proof` the long forms of the fault runs and of the fuzzing, and the overload and soak runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
TEST_BUILD := build/asan
PROFILING_BUILD := build/profiling
RELEASE_BUILD := build/release

.PHONY: deps test run bench proof release fuzz format clean

deps:
	@scripts/install-deps.sh

# The sanitizers' reports name functions, files and lines (inlined frames included) from the line
# tables of -g1; the variables and types of full -g are for a debugger, and cost a fifth of the
# compile time and half the object size.
$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DACTION_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

# Heap profiles need tcmalloc, which the sanitized build goes without: the profiling tests also
# run in a tree without sanitizers. What they check does not depend on optimisation, so that tree
# is compiled unoptimised, in a fifth less time than the Release one.
$(PROFILING_BUILD)/build.ninja: | deps
	cmake -S . -B $(PROFILING_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0"

$(RELEASE_BUILD)/build.ninja: | deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

# Only what the tests run is built (the benchmarks are not).
test: deps $(TEST_BUILD)/build.ninja $(PROFILING_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target test_programs
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake --build $(PROFILING_BUILD) -j $(JOBS) --target profiling_tests
	cd $(PROFILING_BUILD) && ctest --output-on-failure -L profiling -j $(JOBS)
	JOBS=$(JOBS) scripts/fuzz.sh

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

run: release
	scripts/run.sh $(RELEASE_BUILD)

bench: release
	bench/run.sh $(RELEASE_BUILD)

# The overload, soak and fleet runs measure the Release build of the service and of the callers.
proof: deps $(TEST_BUILD)/build.ninja $(RELEASE_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS) --target service_faults_test
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target action actionctl bench_load_client bench_mariadb
	JOBS=$(JOBS) bench/proof.sh $(TEST_BUILD) $(RELEASE_BUILD)

fuzz: deps
	JOBS=$(JOBS) scripts/fuzz.sh

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
