#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer, warnings as
# errors, runs the whole test suite, reruns the threaded tests under ThreadSanitizer,
# then checks that the Release benchmarks build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# ccache keys objects by paths relative to the checkout, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

jobs=$(nproc)
build=${KORVI_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVI_WERROR=ON \
      -DKORVI_SANITIZE=address,undefined -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest -j "$jobs" --output-on-failure --no-tests=error)

# The threaded tests again under ThreadSanitizer. Only the programs that hold them
# are built, in one folder shared by every such test; -R picks the suites.
tsan=${KORVI_TSAN_BUILD_DIR:-build-tsan}
tsan_programs=(core_pool_test core_log_test engine_repository_test engine_workflow_test engine_suspend_resume_test
               client_utility_test client_cache_test)
tsan_tests='^(PipelineTest|CriticalSectionTest|LoggerTest|IndexConcurrency|CompositionExecuteTest|CompositionUnlinkTest|UnlinkFileIndexTest|RecorderTest)\.|^HotManagerTest\.(Concurrent|FlushWhile)'
tsan_tests+='|^(KVServiceTest\.Threads|JsonUtilsTest\.Threads|TmpNameGenTest\.Threads|UtilityFileTest\.MkPathRacing)'
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVI_WERROR=ON \
      -DKORVI_SANITIZE=thread -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=OFF
cmake --build "$tsan" -j "$jobs" --target "${tsan_programs[@]}"
(cd "$tsan" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
   ctest -j "$jobs" --output-on-failure --no-tests=error -R "$tsan_tests")

bench=${KORVI_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_WERROR=ON \
      -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=ON
cmake --build "$bench" -j "$jobs"
