#!/usr/bin/env bash
# The man page renders without warnings and names every option of the
# usage text, so the two stay in step.
set -euo pipefail
binary=$1
page=$2
status=0
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "man page warnings:" >&2
    echo "$warnings" >&2
    status=1
fi
# The option headings: the line after each .TP, its first word.
headings=$(awk 'tp { print $2 } { tp = ($0 == ".TP") }' "$page" | sed 's/\\-/-/g')
for option in $("$binary" -help 2>&1 | sed -n 's/^   \(-[a-z-]*\).*/\1/p'); do
    if ! grep -qx -- "$option" <<<"$headings"; then
        echo "the man page does not list $option" >&2
        status=1
    fi
done
exit $status
