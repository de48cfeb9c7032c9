#!/usr/bin/env bash
# A whole run past 46,341 sequences, every cell of the matrix checked as it
# streams out; nothing large is kept on disk but the small input.
set -euo pipefail
bin=$1 check=$2 n=${3:-46400}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$check" generate "$n" >"$work/big.fasta"
"$bin" -in "$work/big.fasta" -n-threads "$(nproc)" 2>"$work/err" | "$check" verify "$n"
grep -q "^ - $n sequences, length: 9 bp$" "$work/err"
! grep -q "Memory" "$work/err"
