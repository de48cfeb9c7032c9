#!/usr/bin/env bash
# Set-up, build and checks of quillmere on Debian.
#   ./build.sh run     install what is missing, build, run the bundled example
#   ./build.sh test    install what is missing, build, run the whole test suite
#   ./build.sh big     the same set-up, then the run past 46,341 sequences (long)
#   ./build.sh bench   install what is missing, build, run the benchmarks (QUICK=1: small)
#   ./build.sh asan    the whole test suite built with AddressSanitizer and UBSan
#   ./build.sh fuzz [SECONDS]  libFuzzer on the reader and the whole run (60 s)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc 2>/dev/null || echo 2)

# Installs only the packages that are missing, refreshing the lists first.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

base_packages=(g++ cmake make pkg-config libisal-dev)
test_packages=(libgtest-dev libgmock-dev zlib1g-dev valgrind quicktree phylip)

build_release() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build build -j "$jobs"
}

# The tests compare the programs' standard error byte for byte, so the
# sanitizers write their reports to files instead; any error report fails.
# Failed huge allocations must return null: the program reports them itself.
sanitizer_options() {
    local log=$1
    export ASAN_OPTIONS="log_path=$log:abort_on_error=1:allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="log_path=$log:print_stacktrace=1:halt_on_error=1:abort_on_error=1"
}

sanitizer_reports() {
    local found=0 f
    for f in "$1"/report.*; do
        [ -e "$f" ] || continue
        grep -qE 'ERROR:|runtime error' "$f" || continue
        echo "== $f" >&2
        cat "$f" >&2
        found=1
    done
    return $found
}

run_asan() {
    local logs=build-asan/sanitizer-reports status=0
    rm -rf "$logs"
    mkdir -p "$logs"
    sanitizer_options "$PWD/$logs/report"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DQUILLMERE_SANITIZE=ON -DQUILLMERE_TESTS=ON >/dev/null
    cmake --build build-asan -j "$jobs" || status=1
    [ $status -eq 0 ] && { ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE big || status=1; }
    sanitizer_reports "$logs" || status=1
    return $status
}

run_fuzz() {
    local seconds=$1 work=build-fuzz/run
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DQUILLMERE_FUZZ=ON -DQUILLMERE_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_run
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/crashes"
    cp tests/fuzz/corpus/* "$work/corpus/"
    if ! build-fuzz/tests/fuzz/fuzz_run -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -artifact_prefix="$work/crashes/" -print_final_stats=1 "$work/corpus"; then
        echo "fuzz: failure; the input is in $work/crashes/ (rerun: build-fuzz/tests/fuzz/fuzz_run FILE)" >&2
        return 1
    fi
}

case "${1:-}" in
run)
    need_packages "${base_packages[@]}"
    build_release -DQUILLMERE_TESTS=OFF
    build/quillmere -in examples/example.fasta
    ;;
test)
    need_packages "${base_packages[@]}" "${test_packages[@]}"
    build_release -DQUILLMERE_TESTS=ON
    ctest --test-dir build --output-on-failure -j "$jobs" -LE big
    ;;
bench)
    need_packages "${base_packages[@]}" python3
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=ON >/dev/null
    cmake --build build-bench -j "$jobs"
    bench/run_benchmarks.sh build-bench
    ;;
big)
    need_packages "${base_packages[@]}" "${test_packages[@]}"
    build_release -DQUILLMERE_TESTS=ON
    ctest --test-dir build --output-on-failure -L big
    ;;
asan)
    need_packages "${base_packages[@]}" "${test_packages[@]}"
    run_asan
    ;;
fuzz)
    seconds=${2:-60}
    [[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz: SECONDS must be a whole number" >&2; exit 2; }
    need_packages "${base_packages[@]}" clang libclang-rt-14-dev libomp-14-dev
    run_fuzz "$seconds"
    ;;
*)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
