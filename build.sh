#!/usr/bin/env bash
# Set-up, build and checks of quillmere on Debian.
#   ./build.sh run     install what is missing, build, install the Python module, run the bundled example
#   ./build.sh test    install what is missing, build, run the whole test suite
#   ./build.sh big     the same set-up, then the run past 46,341 sequences (long)
#   ./build.sh bench   install what is missing, build, run the benchmarks (QUICK=1: small, SCALE=1: large)
#   ./build.sh asan    the whole test suite built with AddressSanitizer and UBSan
#   ./build.sh fuzz [SECONDS]  libFuzzer on the reader and the whole run (60 s)
#   ./build.sh cross-arm64     cross build for 64-bit Arm, run under qemu
#   ./build.sh deb     the Debian package, build-deb/quillmere_VERSION_ARCH.deb
# JOBS=N caps the parallel build and test jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/packages.sh

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a positive whole number" >&2; exit 2; }

base_packages=(g++ cmake make pkg-config libisal-dev "${mpi_packages[@]}" "${python_packages[@]}")
test_packages=(libgtest-dev libgmock-dev zlib1g-dev valgrind quicktree phylip man-db lintian dpkg-dev
    "${python_test_packages[@]}")

# The module into Debian's python3 (/usr/local/lib/python3.X/dist-packages),
# through sudo when not root, as the packages are installed.
install_python_module() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo cmake --install build --component python
}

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

# A random alignment with invariant, two-state and many-state columns, runs
# of N and gaps: enough rows and columns for several tiles and blocks.
cross_check_input() {
    awk 'BEGIN {
        srand(7); n = 90; len = 7000
        for (c = 0; c < len; c++) { r = rand(); kind[c] = r < 0.5 ? 0 : (r < 0.8 ? 1 : 2); base[c] = substr("ACGT", c % 4 + 1, 1) }
        for (i = 0; i < n; i++) {
            printf ">s%d\n", i; line = ""
            for (c = 0; c < len; c++) {
                ch = base[c]
                if (kind[c] == 1 && rand() < 0.3) ch = "T"
                if (kind[c] == 2) ch = substr("ACGTN-acgtRY", int(rand() * 12) + 1, 1)
                line = line ch
            }
            print line
        }
    }'
}

# Same matrix from the Arm build under qemu as from the native build, with
# one and several threads; the Arm binary holds no AVX2 kernel.
run_cross_arm64() {
    local work=build-arm64/check isal=$PWD/build-arm64/isal t
    unpack_packages "$isal" libisal-dev:arm64 libisal2:arm64
    cmake --no-warn-unused-cli -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        -DARM64_ISAL_ROOT="$isal" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
    cmake --build build-arm64 -j "$jobs"
    cmake -S . -B build-arm64/native -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
    cmake --build build-arm64/native -j "$jobs" --target quillmere
    if ! readelf -h build-arm64/quillmere | grep -q 'Machine: *AArch64'; then
        echo "cross-arm64: build-arm64/quillmere is not an AArch64 program" >&2
        return 1
    fi
    if aarch64-linux-gnu-nm build-arm64/quillmere | grep -q avx2; then
        echo "cross-arm64: the Arm binary holds an AVX2 kernel" >&2
        return 1
    fi
    rm -rf "$work"
    mkdir -p "$work"
    cross_check_input >"$work/random.fasta"
    gzip -c "$work/random.fasta" >"$work/random.fasta.gz"
    # The cross C library first: an arm64 one installed beside it must not
    # be mixed with the cross loader.
    local libs=/usr/aarch64-linux-gnu/lib:$isal/usr/lib/aarch64-linux-gnu
    local arm=(timeout 300 qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH="$libs" build-arm64/quillmere)
    "${arm[@]}" -in tests/data/typical.fasta -out "$work/typical.phy" 2>/dev/null
    cmp tests/data/typical.phylip "$work/typical.phy"
    build-arm64/native/quillmere -in "$work/random.fasta" -out "$work/native.phy" 2>/dev/null
    for t in 1 3; do
        "${arm[@]}" -in "$work/random.fasta" -out "$work/arm_t$t.phy" -n-threads $t 2>/dev/null
        cmp "$work/native.phy" "$work/arm_t$t.phy"
    done
    "${arm[@]}" -in "$work/random.fasta.gz" -out "$work/arm_gz.phy" 2>/dev/null
    cmp "$work/native.phy" "$work/arm_gz.phy"
    echo "cross-arm64: build-arm64/quillmere (AArch64, portable kernel) writes the native matrices"
}

case "${1:-}" in
run)
    need_packages "${base_packages[@]}"
    build_release -DQUILLMERE_TESTS=OFF
    install_python_module
    build/quillmere -in examples/example.fasta
    ;;
test)
    need_packages "${base_packages[@]}" "${test_packages[@]}"
    build_release -DQUILLMERE_TESTS=ON -DQUILLMERE_BENCH=ON  # benchmarks built too, so they cannot rot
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
deb)
    need_packages "${base_packages[@]}" dpkg-dev
    cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build build-deb -j "$jobs"
    (cd build-deb && cpack >/dev/null)
    ls build-deb/quillmere_*.deb
    ;;
cross-arm64)
    need_architecture arm64
    need_packages "${base_packages[@]}" g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user
    run_cross_arm64
    ;;
*)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
