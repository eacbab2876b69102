#!/usr/bin/env bash
# ./build.sh demo   build, then show the system at work on a bundled sample
# ./build.sh test   build, then run every test with CTest
# ./build.sh build  build only
# ./build.sh fuzz   build the libFuzzer targets with clang (build-fuzz/) and
#                   run each for FUZZ_SECONDS (default 60)
# ./build.sh crash  build, then the store crash test with 10,000 kills
# ./build.sh tsan   build with ThreadSanitizer (in build-tsan), then run the
#                   tests whose names match TSAN_TESTS (default: all)
# Environment: BUILD_DIR (default build), SANITIZE=1 for ASan+UBSan,
# JOBS (default: all cores).
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev
          libbenchmark-dev liblz4-dev libsnappy-dev zlib1g-dev flex bison locales)

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "-- installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "** missing packages; install them with:" >&2
    echo "   sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

build() {
  install_deps
  local dir=${BUILD_DIR:-build}
  local extra=()
  if [ "${SANITIZE:-0}" = 1 ]; then
    extra+=(-DTVR_SANITIZE=ON -DTVR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  fi
  if [ "${TSAN:-0}" = 1 ]; then
    extra+=(-DTVR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
            "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
            "-DCMAKE_C_FLAGS=-fsanitize=thread"
            -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
            -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread)
  fi
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "${JOBS:-$(nproc)}"
}

# Why tests skipped (the reasons they gave), once each.
report_skips() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  grep -ho 'shared data not found: .*' "$log" | sort -u | sed 's/^/-- skipped: /' || true
}

cmd=${1:-build}
case "$cmd" in
  build) build ;;
  test)
    build
    dir=${BUILD_DIR:-build}
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    rc=0
    ctest --test-dir "$dir" -j "${JOBS:-$(nproc)}" --output-on-failure --timeout 900 || rc=$?
    report_skips "$dir"
    exit $rc
    ;;
  tsan)
    export TSAN=1 BUILD_DIR=${BUILD_DIR:-build-tsan}
    build
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ctest --test-dir "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --output-on-failure --timeout 900 \
      -R "${TSAN_TESTS:-.}"
    ;;
  fuzz)
    PACKAGES+=(clang)
    install_deps
    dir=${BUILD_DIR:-build-fuzz}
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTVR_BUILD_FUZZ=ON -DTVR_SANITIZE=ON \
      -DTVR_BUILD_TESTS=OFF -DTVR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build "$dir" -j "${JOBS:-$(nproc)}"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    for f in "$dir"/fuzz/*_fuzz; do
      echo "-- fuzzing $(basename "$f") for ${FUZZ_SECONDS:-60}s"
      corpus="$dir/corpus/$(basename "$f")"
      mkdir -p "$corpus"
      seeds=()
      for s in tests/*/corpus/"$(basename "$f")"; do [ -d "$s" ] && seeds+=("$s"); done
      "$f" -max_total_time="${FUZZ_SECONDS:-60}" -close_fd_mask=2 "$corpus" "${seeds[@]}" 2>&1 | tail -3
    done
    ;;
  crash)
    build
    TVR_CRASH_KILLS=${TVR_CRASH_KILLS:-10000} "${BUILD_DIR:-build}/tests/store_crash"
    ;;
  demo)
    build
    bash samples/demo.sh "${BUILD_DIR:-build}"
    ;;
  *) echo "usage: $0 [build|test|tsan|demo|fuzz|crash]" >&2; exit 1 ;;
esac
