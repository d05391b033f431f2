# Entry points for the README's two commands.
#   make run    install dependencies, build in Release, run the daemon (needs root)
#   make test   install dependencies, build in Release, run every test
#   make install    build, then install under /opt/tarvo with links in /usr/local (needs root)
#   make package    build, then the Debian package $(BUILD)/tarvo_<version>_amd64.deb
BUILD ?= build
SAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
# Tests run wider than the machine: the ones that keep a core busy queue behind two locks
# (tests/CMakeLists.txt), the others mostly wait.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))

FUZZ_BUILD ?= build-fuzz
# Line tables are all a sanitizer's report needs, and compile a quarter faster than full
# debug information.
SAN_DEBUG_INFO ?= -g1
FUZZ_SECONDS ?= 60

.PHONY: deps configure build run test install package sanitize-test tsan-test fuzz bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tarvo

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

# An existing configuration under /opt/tarvo/configs is kept.
install: build
	cmake --install $(BUILD)

package: build
	cd $(BUILD) && cpack -G DEB

# Unit tests under AddressSanitizer and UBSan (CI runs this too).
sanitize-test: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=address,undefined \
	  "-DCMAKE_CXX_FLAGS_DEBUG=$(SAN_DEBUG_INFO)" $(CMAKE_ARGS)
	cmake --build $(SAN_BUILD) -j $(JOBS) --target tarvo_tests tarvo
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# Unit tests under ThreadSanitizer (CI runs this too). tests/tsan.supp holds the reports
# on code outside ours that we accept, each with its reason; a report fails the test.
# -Wno-tsan: Asio brackets each handler call with fences, which TSan does not model; the
# handler queues' own locks order those calls, which TSan does see.
tsan-test: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=thread \
	  -DCMAKE_CXX_FLAGS=-Wno-tsan "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(SAN_DEBUG_INFO) -DNDEBUG" $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tarvo_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS, as many at once as
# there are cores. An input that takes over 2 s or 512 MB fails the run like a crash.
FUZZERS := decode rules config control dashboard
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	$(MAKE) --no-print-directory -j $(JOBS) $(addprefix fuzz-run-,$(FUZZERS))

fuzz-run-decode:
	mkdir -p $(FUZZ_BUILD)/corpus/decode
	$(FUZZ_BUILD)/fuzz/decode_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=2048 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/decode fuzz/seeds/decode

fuzz-run-%:
	mkdir -p $(FUZZ_BUILD)/corpus/$*
	$(FUZZ_BUILD)/fuzz/$*_fuzz -timeout=2 -rss_limit_mb=512 \
	  -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -artifact_prefix=$(FUZZ_BUILD)/ \
	  $(FUZZ_BUILD)/corpus/$* fuzz/seeds/$*

# Replay benchmark against the bare read on a generated corpus.
bench: build
	./bench/run-replay $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
