#!/bin/sh
# Renders each man page given at 80 columns and fails on any warning groff
# or man gives (an unknown request, a line that cannot be broken, a bad
# escape). Exit 77 (skipped) where man is not installed.
if ! command -v man >/dev/null 2>&1; then
    echo "man is not installed (Debian: man-db): the pages were not rendered"
    exit 77
fi
status=0
for page in "$@"; do
    if [ ! -s "$page" ]; then
        echo "$page: missing or empty"
        status=1
        continue
    fi
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$page: man gives warnings:"
        echo "$warnings"
        status=1
    fi
    if ! MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | grep -q .; then
        echo "$page: renders to nothing"
        status=1
    fi
done
exit $status
