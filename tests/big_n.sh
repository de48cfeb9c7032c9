#!/usr/bin/env bash
# A whole run past 46,341 sequences, every cell of the matrix checked as it
# streams out; nothing large is kept on disk but the small input.
#   big_n.sh QUILLMERE BIG_N_CHECK [N]
# Every check below ends the script with a message when it fails; none
# relies on set -e, which skips a failed command in some positions.
set -uo pipefail

fail() {
    echo "big_n: $*" >&2
    exit 1
}

[ $# -ge 2 ] || fail "usage: big_n.sh QUILLMERE BIG_N_CHECK [N]"
bin=$1 check=$2 n=${3:-46400}
[[ "$n" =~ ^[1-9][0-9]*$ ]] || fail "N must be a positive whole number, not \"$n\""
[ -x "$bin" ] || fail "no program \"$bin\""
[ -x "$check" ] || fail "no checker \"$check\""
work=$(mktemp -d) || fail "no temporary folder"
trap 'rm -rf "$work"' EXIT

"$check" generate "$n" >"$work/big.fasta" || fail "generating the input failed"
records=$(grep -c '^>' "$work/big.fasta")
[ "$records" = "$n" ] || fail "the input has $records records, not $n"

"$bin" -in "$work/big.fasta" -n-threads "$(nproc)" 2>"$work/err" | "$check" verify "$n" >"$work/verify"
status=("${PIPESTATUS[@]}")
[ "${status[0]}" -eq 0 ] || { cat "$work/err" >&2; fail "quillmere exited with ${status[0]}"; }
[ "${status[1]}" -eq 0 ] || fail "the matrix is not the expected one (checker exited with ${status[1]})"
grep -qx "all $n x $n cells as expected" "$work/verify" || fail "the checker did not check every cell"

grep -qx " - $n sequences, length: 9 bp" "$work/err" || fail "no line \" - $n sequences, length: 9 bp\" on standard error"
if grep -q "Memory" "$work/err"; then
    fail "memory report on standard error: $(grep "Memory" "$work/err")"
fi
tail -n 1 "$work/err" | grep -qE '^Seconds elapsed: [0-9]+$' || fail "standard error does not end with the elapsed seconds"
echo "big_n: $n x $n matrix as expected"
