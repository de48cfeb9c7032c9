# Debian package step shared by build.sh and the benchmark script; source it.
#   need_packages NAME...     installs those of NAME... that are missing
#   need_architecture ARCH    lets packages of ARCH (NAME:ARCH) be fetched
#   unpack_packages DIR NAME...  unpacks NAME... into DIR without installing
#   mpi_packages              the MPI packages, installed with the base set
#   python_packages           the Python module's, installed with the base set
#   python_test_packages      what its tests need besides, with the test set

# Open MPI, for quillmere-mpi (built beside quillmere wherever MPI is found)
# and its tests.
mpi_packages=(openmpi-bin libopenmpi-dev)

# The Python module (built wherever pybind11 and numpy are found) for
# Debian's interpreter, and its tests, which check the condensed vector
# against scipy's.
python_packages=(python3 python3-dev pybind11-dev python3-numpy)
python_test_packages=(python3-pytest python3-scipy)

# Root installs directly, anyone else through sudo; no question is asked.
apt_get() {
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    # Another apt run on the same machine holds the lock for a while.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@" </dev/null
}

# Installs only the packages that are missing, refreshing the lists first.
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    apt_get update
    apt_get install -y --no-install-recommends "${missing[@]}"
}

need_architecture() {
    dpkg --print-foreign-architectures | grep -qx "$1" && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo dpkg --add-architecture "$1"
    apt_get update
}

# For libraries that cannot be installed beside the host's own version.
unpack_packages() {
    local dir=$1 deb
    shift
    [ -e "$dir/.unpacked" ] && [ "$(cat "$dir/.unpacked")" = "$*" ] && return 0
    rm -rf "$dir"
    mkdir -p "$dir/debs"
    (cd "$dir/debs" && apt-get download "$@" </dev/null)
    for deb in "$dir"/debs/*.deb; do
        dpkg-deb -x "$deb" "$dir"
    done
    echo "$*" >"$dir/.unpacked"
}
