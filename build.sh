#!/usr/bin/env bash
# Set-up, build and checks of quillmere on Debian.
#   ./build.sh run     install what is missing, build, run the bundled example
#   ./build.sh test    install what is missing, build, run the whole test suite
#   ./build.sh big     the same set-up, then the run past 46,341 sequences (long)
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
big)
    need_packages "${base_packages[@]}" "${test_packages[@]}"
    build_release -DQUILLMERE_TESTS=ON
    ctest --test-dir build --output-on-failure -L big
    ;;
*)
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
