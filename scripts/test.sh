#!/usr/bin/env bash
# Sets up, builds and runs every test.
#   scripts/test.sh              GCC build in build/
#   scripts/test.sh --sanitize   Clang build with AddressSanitizer and
#                                UndefinedBehaviorSanitizer in build-sanitize/ (no
#                                benchmarks: they are measured in the plain builds)
#   scripts/test.sh --arm        cross build for the device's 32-bit ARM processor
#                                (armhf) in build-arm/, its tests run under qemu (no
#                                benchmarks either)
# After the build's kind, --build-only sets up and builds without running the tests, and
# --test-only runs the tests of a tree built before.
# Each is a build for a test run (KOVE_TEST_RUN_BUILD): line tables only, test programs at -O0.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=
step=all
for arg in "$@"; do
    case "$arg" in
        --sanitize|--arm) mode=$arg ;;
        --build-only) step=build ;;
        --test-only) step=test ;;
        *) echo "usage: $0 [--sanitize|--arm] [--build-only|--test-only]" >&2; exit 2 ;;
    esac
done
if [[ "$step" != test ]]; then
    if [[ "$mode" == "--arm" ]]; then
        bash scripts/setup.sh --arm
    else
        bash scripts/setup.sh
    fi
fi

jobs=$(nproc)
common=(-G Ninja -DKOVE_TEST_RUN_BUILD=ON)
if [[ "$mode" == "--sanitize" ]]; then
    dir=${BUILD_DIR:-build-sanitize}
    configure=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOVE_SANITIZE=ON
               -DKOVE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [[ "$mode" == "--arm" ]]; then
    dir=${BUILD_DIR:-build-arm}
    configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DKOVE_BUILD_BENCH=OFF)
else
    dir=${BUILD_DIR:-build}
    configure=()
fi
if [[ "$step" != test ]]; then
    cmake -S . -B "$dir" "${common[@]}" "${configure[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
fi
if [[ "$step" != build ]]; then
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
fi
