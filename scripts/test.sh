#!/usr/bin/env bash
# Checks the code's layering and formatting, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, runs the whole test suite and every benchmark
# once with token inputs, then reruns the threaded tests under ThreadSanitizer. Prints the wall
# time of each phase.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# ccache keys objects by paths relative to the checkout, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Wall time and the CPU time (user+sys) of the commands each phase ran. `times` must run
# in this shell, not in a command substitution, to see this shell's children.
phases=()
phase_start=0
phase_cpu=0
times_file=$(mktemp)
begin() {
  phase_start=$SECONDS
  times > "$times_file"
  phase_cpu=$(cpu_seconds_of_file)
  echo "== $1"
}
cpu_seconds_of_file() {
  awk 'END { split($1, u, /[ms]/); split($2, s, /[ms]/); print int(u[1] * 60 + u[2] + s[1] * 60 + s[2]) }' "$times_file"
}
end() {
  times > "$times_file"
  local cpu
  cpu=$(cpu_seconds_of_file)
  phases+=("$(printf '%-28s %5d s wall %6d s CPU' "$1" $((SECONDS - phase_start)) $((cpu - phase_cpu)))")
}
report() {
  echo "== wall time per phase"
  printf '%s\n' "${phases[@]}"
  rm -f "$times_file"
}
trap report EXIT

# Seconds: the folders' floors, Linux-only calls outside the platform layers, formatting.
begin "checks"
python3 scripts/check-floors.py
bash scripts/check-platform-calls.sh
bash scripts/check-format.sh
end "checks"

jobs=$(nproc)
build=${KORVI_TEST_BUILD_DIR:-build-test}
# fresh_if_other_compiler <tree> <c++ compiler>: a tree configured with another compiler would keep it, so
# that one starts afresh.
fresh_if_other_compiler() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\{0,1\}$2\$" "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}
# The ASan tree is built with clang 14 too: at -O0 under ASan and UBSan it compiles the test programs' units in a
# third to a half of GCC's time. The developers' trees build with GCC, so both compilers see every change.
asan_cc=clang-14 asan_cxx=clang++-14
begin "configure"
# Line tables are all a sanitizer report needs; full debug info costs a fifth of the compile time.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
fresh_if_other_compiler "$build" "$asan_cxx"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVI_WERROR=ON "${line_tables[@]}" \
      -DCMAKE_C_COMPILER="$asan_cc" -DCMAKE_CXX_COMPILER="$asan_cxx" \
      -DKORVI_SANITIZE=address,undefined -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=OFF
# What the tests need of the machine that no package gives: each is looked at once, now, and a test that skips
# for one of them later says so in the list at the end.
cmake --build "$build" --target korvi-machine-needs > /dev/null
machine_has=()
echo "== this run's tests need: root, FUSE, loop devices, btrfs, nats-server, Xvfb, AT-SPI, network namespaces"
while IFS=$'\t' read -r need why; do
  if [ -z "$why" ]; then
    machine_has+=("$need")
    printf '   %-16s yes\n' "$need"
  else
    printf '   %-16s MISSING: %s (its tests will skip)\n' "$need" "$why"
  fi
done < <("$build/core/korvi-machine-needs")
end "configure"

begin "ASan build"
cmake --build "$build" -j "$jobs"
end "ASan build"

# The threaded tests again under ThreadSanitizer. The tree compiles only the test files
# that hold them; GTEST_FILTER picks the suites inside those files.
tsan=${KORVI_TSAN_BUILD_DIR:-build-tsan}
tsan_programs=(core_pool_test core_log_test core_checksum_test engine_util_test engine_repository_test engine_workflow_test engine_suspend_resume_test
               engine_parallel_test engine_worker_test engine_module_test engine_reader_test
               client_utility_test client_cache_test client_protocol_test client_system_db_test client_log_test
               client_pipeline_test client_ipc_test client_mac-utils_test client_platform_linux_test client_state_test
               client_platform_test client_service_test client_scheduling_test client_event_list_test client_event_handlers_test
               client_threads_test client_service_handlers_test engine_api_test engine_restore_test
               engine_test_support_test client_daemon_test client_backup_test
               kext_device_test client_kext_test ui_agent_link_test client_image_backup_test core_remote_file_test)
# One alternation group: CMake's regular expressions allow only nine.
tsan_paths=(
  pool/pipeline pool/critical_section log/logger checksum/scoped_checksum_fd util/chunk_bytes
  repository/index/index_concurrency repository/composition/composition_unlink repository/index/hot_manager
  repository/composition/composition_execute workflow/unlink_file_index suspend_resume/suspend_resume cache/store
  parallel/queue parallel/job_chain parallel/thread_pool parallel/performance worker/client worker/server
  module/sampling_buffer module/stream_keep_alive module/stream_state module/window_candidates module/deduping
  module/chunk_transform module/uploading reader/backup_file_reader reader/chunk_reader reader/file_read
  worker/control_session worker/worker worker/worker_session_write worker/worker_checkpoint
  protocol/connection_manager protocol/api_service pipeline/pipeline ipc/domain_ipc
  mac-utils/executor mac-utils/network_callback mac-utils/asr_cmd_runner mac-utils/log_cmd_runner
  platform/linux/reachability platform/mac_event_monitor
  utility/pobject utility/tmp_name_gen utility/utility system_db/system_db_store log/log_db
  state/backup_data_manager scheduling/schedule scheduling/backup_window
  event_list/async_event state/thread_communicator event_handlers/async_handler event_handlers/schedule_handlers
  threads/thread_manager scheduling/backup_trigger utility/notify_client event_handlers/task_result_handler
  service_handlers/logout_handlers service/backup_service
  event_handlers/long_poll_handler event_handlers/service_check_handlers event_handlers/update_agent_handler
  api/stream api/dedup_file restore/restore_stream restore/restore_pipeline restore/fuse_data_reader
  test_support/test_helpers restore/restorer api/ra_dedup_file api/end_to_end
  daemon/request_loop daemon/daemon_program backup/backup_context_threads
  device/registry device/device_stress kext/io_connect kext/io_controller image_backup/backup_mac_iocall_worker
  link/daemon_link link/notification_server remote_file/remote_downloader
)
tsan_files="/($(IFS='|'; echo "${tsan_paths[*]}"))_test\\.cpp\$"
tsan_tests='PipelineTest.*:CriticalSectionTest.*:LoggerTest.*:IndexConcurrency.*:CompositionExecuteTest.*'
tsan_tests+=':CompositionUnlinkTest.*:UnlinkFileIndexTest.*:HotManagerTest.Concurrent*:HotManagerTest.FlushWhile*'
tsan_tests+=':RecorderTest.*:KVServiceTest.Threads*:JsonUtilsTest.Threads*:TmpNameGenTest.Threads*'
tsan_tests+=':UtilityFileTest.MkPathRacing*:ConnectionManagerTest.Threads*:SettingsTableTest.Threads*:LogDBTest.Threads*'
tsan_tests+=':QueueTest.*:NotifyTest.*:JobChainTest.*:ThreadPoolTest.*:PerformanceTest.FourWriters*:ClientTest.*:ServerTest.*'
tsan_tests+=':SamplingBuffer.Concurrent*:StreamKeepAlive.Stop*:StreamStateTest.Progress*'
tsan_tests+=':WindowCandidates.LookupsRace*:DedupingTest.LookupsRace*:ReaderReportsTest.*:ReaderCloudTest.*'
tsan_tests+=':ChunkTransformTest.*:UploadingTest.AThreads*:ScopedChecksumFdWithHeader.DigestsMadeLater*'
tsan_tests+=':ChunkBufferPoolTest.Threads*'
tsan_tests+=':BackupServiceTest.*'
tsan_tests+=':CheckpointTest.TwoStreams*:CheckpointTest.AClientLeaving*:CheckpointTest.AStageError*'
tsan_tests+=':ChunkReaderTest.KeepsTen*:ChunkReaderTest.RunsCallbacks*:FileReadMapsTest.SendFile*'
tsan_tests+=':ControlSessionTest.Statistics*:ControlSessionTest.Failed*:ControlSessionTest.AClient*'
tsan_tests+=':WorkerTest.TheControlSocket*:WorkerTest.APoolFailure*:WorkerTest.AStreamWhose*'
# The write path's concurrent cases; its refusals of bad input are single-threaded and run under ASan only.
tsan_tests+=':WorkerSessionWriteTest.ASecondRead*:WorkerSessionWriteTest.AReadRightAfter*'
tsan_tests+=':WorkerSessionWriteTest.TheSpeedQuery*:WorkerSessionWriteTest.WritesAreAnswered*'
tsan_tests+=':BlockingQueueTest.PopEnds*:BlockingQueueTest.AnAborted*:GenericPipelineTest.*:DomainIpcTest.*'
tsan_tests+=':ExecutorTest.Abort*:NetworkCallbackTest.*:ReachabilityWatchTest.*:ApiServiceTest.Threads*'
tsan_tests+=':MacEventMonitorTest.ALogout*:MacEventMonitorTest.ALockWhile*:MacEventMonitorTest.ARefused*'
tsan_tests+=':MacEventMonitorTest.Deinitialize*'
tsan_tests+=':BackupDataManagerTest.Threads*:BackupDataManagerTest.CodeUnder*:ScheduleTest.Threads*'
tsan_tests+=':BackupWindowNowTest.Threads*:PodRestartTest.*:RestorerTest.*'
tsan_tests+=':AsyncEventListTest.Threads*:ThreadCommunicatorTest.*:LogReportHandlerTest.Drains*'
tsan_tests+=':ASRCmdRunnerTest.Abort*:LogCmdRunnerTest.Abort*'
tsan_tests+=':ThreadManagerTest.*:BackupTriggerTest.Concurrent*'
tsan_tests+=':NotifyClientTest.*:TaskResultTest.DoneIds*'
tsan_tests+=':BackupWindowLoopTest.*:LogoutHandlerTest.*'
tsan_tests+=':LongPollTest.*:UserRoleTest.ASignIn*:AgentUpdateTest.ABackupThat*'
tsan_tests+=':StreamTest.*:DedupFileTest.*:RADedupFileTest.*:EndToEndTest.*'
tsan_tests+=':RestoreStreamTest.*:RestorePipelineTest.*:RestoreSlideWindowTest.*:FuseDataReaderTest.Concurrent*'
tsan_tests+=':StopSignalsTest.*:DaemonProgramTest.StartLogoutStop*:ConnectedDaemonTest.ANewerBuild*'
tsan_tests+=':BackupContextThreadsTest.*:DeviceRegistryTest.*:DeviceStressTest.*'
tsan_tests+=':IOConnectTest.PollersAndPipelineCalls*:IOControllerTest.PipelineCallsAndBothPollers*'
# The image pipeline's intake and analysis stages on their threads.
tsan_tests+=':IntakeStagesTest.BatchesFlowThroughTheStages*'
# The desktop app's link, poller and notification-server threads.
tsan_tests+=':DaemonLinkTest.RequestsOnTheLinkThread*:DaemonLinkTest.AbortEnds*:DaemonLinkTest.ThePollerAsks*'
tsan_tests+=':NotificationServerTest.*'
# The remote-file cache's downloads, waiters and evictions.
tsan_tests+=':RemoteDownloaderTest.*'
# The ThreadSanitizer tree is the clang tree: it compiles the libraries anyway, so a break under clang (the
# compiler of the fuzz campaigns) fails CI for no more than this build costs.
tsan_cc=clang-14 tsan_cxx=clang++-14
build_tsan() {
  fresh_if_other_compiler "$tsan" "$tsan_cxx"
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVI_WERROR=ON "${line_tables[@]}" \
        -DCMAKE_C_COMPILER="$tsan_cc" -DCMAKE_CXX_COMPILER="$tsan_cxx" \
        -DKORVI_SANITIZE=thread -DKORVI_BUILD_TESTS=ON -DKORVI_BUILD_BENCHMARKS=OFF \
        -DKORVI_TEST_SOURCES_REGEX="$tsan_files"
  cmake --build "$tsan" -j "$jobs" --target "${tsan_programs[@]}"
}

# The ThreadSanitizer tree builds beside the ASan tests at the lowest priority: the tests leave cores idle while
# they wait on sockets, children and timers, and at nice 19 the compiler takes little from a test that is running.
tsan_log=$(mktemp)
(renice -n 19 -p "$BASHPID" > /dev/null && build_tsan) > "$tsan_log" 2>&1 &
tsan_build_pid=$!

# GCC at the developers' Release flags warns where clang at -O0 cannot (its optimiser's -Wstringop-overflow,
# -Warray-bounds, -Wmaybe-uninitialized): every library and program of that build (tests and benchmarks off)
# compiles and links so, warnings as errors. About 12 CPU minutes with ccache off: it runs below even the
# ThreadSanitizer build (the idle scheduling class), on what the tests and that build leave of the cores; the run
# waits for the rest at its end.
gcc_check=${KORVI_GCC_CHECK_BUILD_DIR:-build-gcc-check}
gcc_check_build() {
  fresh_if_other_compiler "$gcc_check" g++
  cmake -S . -B "$gcc_check" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVI_WERROR=ON \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKORVI_BUILD_TESTS=OFF -DKORVI_BUILD_BENCHMARKS=OFF
  ninja -C "$gcc_check" -j "$jobs"
}
gcc_check_log=$(mktemp)
(chrt --idle -p 0 "$BASHPID" && gcc_check_build) > "$gcc_check_log" 2>&1 &
gcc_check_pid=$!
kill_tree() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2> /dev/null); do kill_tree "$child"; done
  kill "$1" 2> /dev/null || true
}
stop_background_builds() {
  kill_tree "$tsan_build_pid"
  kill_tree "$gcc_check_pid"
  rm -f "$tsan_log" "$gcc_check_log"
}
trap 'stop_background_builds; rm -f "${lsan_supp:-}"; report' EXIT

# One process per test program or shard; benchmarks run once each with token inputs. Half as many tests again as
# cores: many tests spend seconds waiting on workers, daemons and the stand-in (on 2 cores with one spare test, the
# cores stood idle over a quarter of the phase), and the spare ones fill those waits.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Leaks inside the system libraries under Qt (their own caches), suppressed by library name.
# The console user's programs under test read the file too, and a checkout may be private: a copy every user reads.
lsan_supp=$(mktemp -p /tmp korvi-lsan-XXXXXX.supp)
cp scripts/lsan.supp "$lsan_supp"
chmod 0644 "$lsan_supp"
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$lsan_supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every skipped test appends its name, need and reason here (core/testing/src/test_main.cpp).
export KORVI_TEST_SKIP_LOG="$PWD/$build/skipped-tests.txt"
: > "$KORVI_TEST_SKIP_LOG"
# .ci/run asks for every test to run: there any skip fails the run. Elsewhere a skip fails it only when the machine
# has what the test skipped for.
judge_skips() {
  local program test need reason unexpected=0
  if [ ! -s "$KORVI_TEST_SKIP_LOG" ]; then
    echo "== skipped tests: none"
    return 0
  fi
  echo "== skipped tests"
  while IFS=$'\t' read -r program test need reason; do
    local verdict="machine lacks it"
    if [ "${KORVI_REQUIRE_EVERY_TEST:-0}" = 1 ]; then
      verdict="every test must run here"
      unexpected=1
    elif [ "$need" = unknown ]; then
      # Not through the testing layers' helpers (tolvkit/testing/machine_needs.h), which name a need.
      verdict="names no need: a fault"
      unexpected=1
    elif [[ " ${machine_has[*]} " == *" $need "* ]]; then
      verdict="the machine has $need: a fault"
      unexpected=1
    fi
    printf '   %s %s (%s): %s\n' "$program" "$test" "$verdict" "$reason"
  done < <(sort -u "$KORVI_TEST_SKIP_LOG")
  if [ "$unexpected" = 1 ]; then
    echo "== tests skipped that must run here (above)" >&2
    return 1
  fi
}

begin "ASan tests (TSan builds beside)"
asan_status=0
(cd "$build" && ctest -j "$((jobs + jobs / 2 + 1))" --output-on-failure --test-output-size-failed 4000000 --no-tests=error) ||
  asan_status=$?
end "ASan tests (TSan builds beside)"
if [ "$asan_status" != 0 ]; then
  judge_skips || true
  exit "$asan_status"
fi

begin "TSan build rest and tests"
if ! wait "$tsan_build_pid"; then
  cat "$tsan_log"
  exit 1
fi
build_tsan > /dev/null
programs=$(IFS='|'; echo "${tsan_programs[*]}")
tsan_supp="$PWD/scripts/tsan.supp"
tsan_status=0
(cd "$tsan" && TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$tsan_supp} GTEST_FILTER="$tsan_tests" \
   ctest -j "$jobs" --output-on-failure --test-output-size-failed 4000000 --no-tests=error -R "^($programs)(/|$)") ||
  tsan_status=$?
end "TSan build rest and tests"
begin "GCC Release check rest"
gcc_check_status=0
wait "$gcc_check_pid" || gcc_check_status=$?
end "GCC Release check rest"
if [ "$gcc_check_status" != 0 ]; then
  cat "$gcc_check_log"
  echo "== the Release build does not compile warning-free with GCC (above)" >&2
fi
# The list of skips ends every run that ran tests, a failed one too.
if [ "$tsan_status" != 0 ]; then
  judge_skips || true
  exit "$tsan_status"
fi
if [ "$gcc_check_status" != 0 ]; then
  judge_skips || true
  exit "$gcc_check_status"
fi
judge_skips
