#!/usr/bin/env bash
# Builds every libFuzzer target (tests/fuzz/NAME_fuzz.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a while.
# Not part of CI.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]     # default: 60 seconds, all targets
#
# The library is built with clang into build-fuzz/lib (a separate CMake
# tree, instrumented for coverage); each target is linked against it into
# build-fuzz/NAME_fuzz. Corpora persist in build-fuzz/corpus/NAME, so later
# runs go on from what earlier ones found; crashes are written to
# build-fuzz/artifacts/. Reproduce one with
#   build-fuzz/NAME_fuzz build-fuzz/artifacts/NAME-crash-...
#
# Environment: VORN_FUZZ_BUILD_DIR (default build-fuzz), VORN_FUZZ_JOBS
# (compile jobs, default 2), VORN_FUZZ_ARGS (extra libFuzzer arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD=${VORN_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${VORN_FUZZ_JOBS:-2}
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

case "$SECONDS_PER_TARGET" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [NAME...]" >&2; exit 2 ;;
esac

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    name=${name%_fuzz}
    [ -f "tests/fuzz/${name}_fuzz.cpp" ] || { echo "no fuzz target tests/fuzz/${name}_fuzz.cpp" >&2; exit 2; }
    targets+=("$name")
  done
else
  for src in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

command -v clang++ >/dev/null || { echo "clang++ is needed for fuzzing" >&2; exit 1; }

# The library, instrumented for coverage but without libFuzzer's main.
cmake -S . -B "$BUILD/lib" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCHMARKS=OFF -DVORN_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SANITIZE" >/dev/null
ninja -C "$BUILD/lib" -j"$JOBS" vornlib

# The libraries vornlib links against (see CMakeLists.txt).
# shellcheck disable=SC2207
LIBS=($(pkg-config --libs liblz4 libzstd liblzma libxxhash libdeflate libacl fuse3 libarchive libpcre2-8 libpcre2-32) -lcrypto -lz -pthread)

mkdir -p "$BUILD/artifacts"
for name in "${targets[@]}"; do
  src="tests/fuzz/${name}_fuzz.cpp"
  bin="$BUILD/${name}_fuzz"
  if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ] || [ "$BUILD/lib/libvornlib.a" -nt "$bin" ]; then
    echo "== building $bin"
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer $SANITIZE \
      -DMSGPACK_NO_BOOST -DVORN_DATA_DIR="\"$PWD/data\"" -Isrc \
      "$src" "$BUILD/lib/libvornlib.a" "${LIBS[@]}" -o "$bin"
  fi
done

status=0
for name in "${targets[@]}"; do
  corpus="$BUILD/corpus/$name"
  mkdir -p "$corpus"
  echo "== fuzzing $name for ${SECONDS_PER_TARGET}s (corpus $corpus)"
  # shellcheck disable=SC2086
  if ! "$BUILD/${name}_fuzz" "$corpus" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/${name}-" ${VORN_FUZZ_ARGS:-}; then
    echo "== $name: finding, see $BUILD/artifacts/" >&2
    status=1
  fi
done
exit $status
