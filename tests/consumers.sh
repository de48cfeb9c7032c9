#!/usr/bin/env bash
# Feeds the matrix to the tree builders that read it downstream and checks
# that they accept it and keep the leaf names.
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() {
    if [ "$2" = "$3" ]; then
        echo "ok: $1"
    else
        echo "FAIL: $1"
        echo "  expected: $2"
        echo "  got:      $3"
        failures=$((failures + 1))
    fi
}

# Leaf names of a Newick tree, sorted, one line.
leaves() { tr -d '\n' <"$1" | grep -o '[(,][^(),:;]*:' | sed 's/^[(,]//; s/:$//' | sort | tr '\n' ' '; }

names_of() { grep '^>' "$1" | sed 's/^>//' | sort | tr '\n' ' '; }

# The matrix of an alignment; a failed run is a failure of its own, so no
# check below can pass on a missing matrix.
matrix() {
    if ! "$bin" -in "$1" -out "$2" 2>"$2.err"; then
        echo "FAIL: quillmere -in $1 -out $2"
        cat "$2.err"
        failures=$((failures + 1))
    fi
}

alignment() {
    printf '>%s\nACGTACGTAAGT\n>%s\nACGTTCGTAAGT\n>%s\nAC-TACGNAAGA\n>%s\nacgtACGTAAGT\n>%s\nTCGTACGTTAGT\n' "$@"
}

if command -v quicktree >/dev/null; then
    alignment a1 sample_with_a_long_name MN908947.3 Wuhan/WH04/2020 b_2 >"$work/long.fasta"
    matrix "$work/long.fasta" "$work/long.phy"
    quicktree -in m "$work/long.phy" >"$work/long.tree" 2>"$work/long.err"
    check "quicktree reads names longer than 10 characters" "$(names_of "$work/long.fasta")" "$(leaves "$work/long.tree")"

    # quicktree splits a row at white space, so a name with a space is not
    # read back whole: the known limit written in the README.
    alignment "with space" b c d e >"$work/space.fasta"
    matrix "$work/space.fasta" "$work/space.phy"
    quicktree -in m "$work/space.phy" >"$work/space.tree" 2>/dev/null
    if [ "$(leaves "$work/space.tree")" = "$(names_of "$work/space.fasta")" ]; then
        check "quicktree still cuts names at spaces (README says so)" "cut" "kept whole"
    else
        echo "ok: quicktree cuts names at spaces, as the README says"
    fi
else
    echo "FAIL: quicktree is not installed"
    failures=$((failures + 1))
fi

neighbor_tree() {
    (cd "$1" && rm -f outfile outtree && printf 'Y\n' | timeout 60 phylip neighbor >log 2>&1)
}

if command -v phylip >/dev/null; then
    mkdir -p "$work/nb"
    alignment a1 b2 MN908947.3 W_H04 b_2 >"$work/short.fasta"
    matrix "$work/short.fasta" "$work/nb/infile"
    neighbor_tree "$work/nb"
    check "neighbor reads names of up to 10 characters" "$(names_of "$work/short.fasta")" "$(leaves "$work/nb/outtree")"

    # neighbor takes exactly 10 characters of name; a wider name column is
    # the known limit written in the README.
    alignment a1 sample_with_a_long_name c d e >"$work/wide.fasta"
    matrix "$work/wide.fasta" "$work/nb/infile"
    neighbor_tree "$work/nb"
    if [ -s "$work/nb/outtree" ]; then
        check "neighbor still refuses names wider than 10 (README says so)" "refused" "read"
    elif grep -aq "The infile is of the wrong type" "$work/nb/log"; then
        echo "ok: neighbor refuses names wider than 10 characters, as the README says"
    else
        check "neighbor refuses names wider than 10 with the message docs/input-and-output.md quotes" \
            "The infile is of the wrong type" "$(tail -n 3 "$work/nb/log" | tr -d '\r')"
    fi
else
    echo "FAIL: phylip is not installed"
    failures=$((failures + 1))
fi

exit $((failures > 0))
