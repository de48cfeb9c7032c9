#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from this build,
# its control fields and files, the programs run from an unpacked copy on
# the bundled example, its man page read, and lintian's verdict.
set -euo pipefail
build=$1
example=$2
expected=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null 2>&1
deb=$(ls "$work"/quillmere_*.deb)
status=0
fail() { echo "debian package: $*" >&2; status=1; }

info=$(dpkg-deb -I "$deb")
for field in "Package: quillmere" "Section: science" "Depends: .*libisal"; do
    grep -q "^ $field" <<<"$info" || fail "no control field matching '$field'"
done
files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for f in ./usr/bin/quillmere ./usr/share/man/man1/quillmere.1.gz ./usr/include/quillmere.h \
    ./usr/share/doc/quillmere/copyright ./usr/share/doc/quillmere/changelog.gz; do
    grep -qx -- "$f" <<<"$files" || fail "no $f"
done
grep -q '/libquillmere\.a$' <<<"$files" || fail "no library"

dpkg-deb -x "$deb" "$work/root"
if ! "$work/root/usr/bin/quillmere" -in "$example" 2>/dev/null | cmp -s - "$expected"; then
    fail "the packaged program does not write the example's matrix"
fi
LC_ALL=C.UTF-8 man -l "$work/root/usr/share/man/man1/quillmere.1.gz" 2>/dev/null | grep -q "quillmere-mpi" ||
    fail "the packaged man page does not read"

# The Python module, where the build has it, imports from the package.
module=$(grep -o 'usr/lib/python3/dist-packages/quillmere\..*\.so$' <<<"$files" || true)
if [ -n "$module" ]; then
    imported=$(PYTHONPATH="$work/root/usr/lib/python3/dist-packages" /usr/bin/python3 -c \
        "import quillmere; print(quillmere.__file__)" 2>/dev/null || true)
    [[ "$imported" == "$work/root/"* ]] || fail "the packaged Python module does not import"
fi

if command -v lintian >/dev/null; then
    errors=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep '^E:' || true)
    [ -z "$errors" ] || fail "lintian: $errors"
else
    fail "lintian is not installed"
fi
exit $status
