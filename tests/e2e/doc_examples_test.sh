#!/usr/bin/env bash
# doc_examples.sh against two small pages: one whose examples differ from
# the program's output only in numbers, paths and blanks (it passes), and
# one whose info example lacks a line the program prints, and whose
# session shows a word the program does not say (it fails, naming both).
#
#   doc_examples_test.sh BIN_DIR
set -uo pipefail
bin=${1:?usage: doc_examples_test.sh BIN_DIR}
examples=$(dirname "$0")/doc_examples.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-examples-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/good.md" <<'PAGE'
# Good

<!-- example: --sim --sim-no-pacing info -->
    plug-in: HxDome rotundaII
    name:           Rotunda II
    long name:      Rotunda II Dome Control System
    description:    Rotunda II Dome Control System by Quillfen
    model:          Rotunda II
    driver:         Rotunda II plugin
    driver version: 9.99
    firmware:       7.1
    low latency:    off: the device has no low-latency mode (Inappropriate ioctl for device)

<!-- example: session -->
```
$ domectl --sim --sim-no-pacing sync 12
sync: dome synchronised to 99.00, azimuth now 99.00
$ domectl settings --help >/dev/null
```
PAGE
cat >"$work/bad.md" <<'PAGE'
# Bad

<!-- example: --sim --sim-no-pacing info -->
    plug-in:        HxDome rotundaII
    name:           Rotunda II
    long name:      Rotunda II Dome Control System
    description:    Rotunda II Dome Control System by Quillfen
    model:          Rotunda II
    driver:         Rotunda II plugin
    driver version: 1.45
    firmware:       2.5

<!-- example: session -->
    $ domectl --sim --sim-no-pacing sync 12
    sync: dome synchronized to 12.00, azimuth now 12.00
PAGE

if out=$("$examples" "$bin" "$work/good.md" 2>&1); then
  echo "ok:   examples that differ in numbers, paths and blanks pass"
else
  echo "FAIL: the good page failed:"; sed 's/^/      /' <<<"$out"; failures=$((failures + 1))
fi
out=$("$examples" "$bin" "$work/bad.md" 2>&1); status=$?
if [ $status -ne 0 ] && grep -q "^FAIL: .*bad.md:3: domectl --sim --sim-no-pacing info" <<<"$out" &&
   grep -q "^> low latency: off" <<<"$(sed 's/^ *//' <<<"$out")" &&
   grep -q "^FAIL: .*bad.md:13: \$ domectl --sim --sim-no-pacing sync 12" <<<"$out" &&
   grep -q "2 of 2 examples differ" <<<"$out"; then
  echo "ok:   a missing line and a wrong word fail, each named"
else
  echo "FAIL: the bad page (exit $status):"; sed 's/^/      /' <<<"$out"; failures=$((failures + 1))
fi
[ $failures -eq 0 ]
