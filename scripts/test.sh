#!/usr/bin/env bash
# Sets everything up, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite; then builds with
# ThreadSanitizer and runs the tests that drive the worker threads of the
# backup, restore and check pipelines, which must give no report at all.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD=${VORN_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BUILD_TESTS=ON
ninja -C "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$BUILD" && ctest --output-on-failure -j2 --timeout 900)

# A short fuzzing run (libFuzzer, with ASan and UBSan) of the RPC server's
# request handling and the client's answer handling: what a hostile peer
# sends must never crash either side.
bash scripts/fuzz.sh 20 rpc_server rpc_client

# ThreadSanitizer: a data race in these paths would corrupt backups
# silently. Any report ends the process with a non-zero exit (66), which
# fails its test; the programs the end-to-end tests run are built with it too.
TSAN_BUILD=${VORN_TEST_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BUILD_TESTS=ON
ninja -C "$TSAN_BUILD"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:second_deadlock_stack=1}
# Chunk store, read-ahead (file-system processors, the walk's small files),
# downloads, the ordered executor, extraction, verify-data, the per-thread
# keyed hash states, the segment reads of the repository check and the
# end-to-end create, extract, check, list and delete tests.
PIPELINE_TESTS='^(Threads/ChunkStorePipelineTest|DownloadPipelineTest|OrderedExecutor|FsProcessorsTest|CachedHash'
PIPELINE_TESTS+='|FileReadAheadTest|WalkReadAheadTest'
PIPELINE_TESTS+='|ExtractItemTest|ExtractTest|CheckTest|Check/[A-Za-z]+|CreateTest|ArchiveTest|ListTest'
PIPELINE_TESTS+='|ItemFormatterTest|ManageCommandsTest|ArchiveDeleteTest|UsableCpus[A-Za-z]*|CryptoHash|CryptoBlake2b'
PIPELINE_TESTS+='|SegmentLogTest|RepositoryTest)\.'
cd "$TSAN_BUILD"
ctest --output-on-failure -j4 --timeout 900 --no-tests=error -R "$PIPELINE_TESTS"
