#!/usr/bin/env bash
# Checks a built rotunda_<version>_<arch>.deb as a machine would get it:
# its control fields and maintainer scripts, its maintainer and licence
# (the same maintainer in the control fields, the copyright file and the
# changelog; the copyright file states the LICENSE of the sources), its
# documents (every link of a shipped document resolves in the package, and
# every document it ships is linked), its file list, the programs run from
# the unpacked tree (the plug-in found through the installed layout), the
# service unit (systemd-analyze verify), lintian (no errors and no warnings)
# and the installed man pages (rendered without warnings).
#
#   tests/packaging/check_package.sh build-package/package/rotunda_1.45_amd64.deb
#
# A step whose tool is not installed is skipped with a line that says so.
set -uo pipefail

deb=${1:?usage: check_package.sh PACKAGE.deb}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
skip() { echo "skip: $*"; }

[ -f "$deb" ] || { echo "FAIL: $deb: no such package"; exit 1; }
sources=$(cd "$(dirname "$0")/../.." && pwd)
doc_links=$sources/packaging/doc_links.sh
root=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/rotunda-package.XXXXXX")")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/tree" || { echo "FAIL: dpkg-deb -x $deb"; exit 1; }
dpkg-deb -e "$deb" "$root/control" || { echo "FAIL: dpkg-deb -e $deb"; exit 1; }

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
[ -n "$multiarch" ] || multiarch=$(gcc -print-multiarch 2>/dev/null)

# --- the control fields ------------------------------------------------------
[ "$(basename "$deb")" = "rotunda_${version}_${arch}.deb" ] && pass "file name rotunda_${version}_${arch}.deb" ||
  fail "the file is named $(basename "$deb"), not rotunda_${version}_${arch}.deb"
for field in Package Version Architecture Maintainer Section Priority Description Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the control field $field is missing"
done
[ "$(dpkg-deb -f "$deb" Package)" = rotunda ] || fail "the package is not named rotunda"
depends=$(dpkg-deb -f "$deb" Depends)
# dpkg-shlibdeps found the libraries the programs link.
for lib in libc6 libstdc++6 libedit2 libpugixml1v5 adduser; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
pass "control fields (Depends: $depends)"
grep -qx /etc/default/domectl-serve "$root/control/conffiles" && pass "conffiles" ||
  fail "/etc/default/domectl-serve is not a conffile"
for script in postinst prerm postrm; do
  if [ ! -x "$root/control/$script" ]; then fail "the maintainer script $script is missing or not executable"; continue; fi
  sh -n "$root/control/$script" || fail "$script does not parse"
done

# --- the maintainer and the licence ----------------------------------------
doc=$root/tree/usr/share/doc/rotunda
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -Eq '^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\.[^<>@ ]+>$' <<<"$maintainer" && pass "Maintainer: $maintainer" ||
  fail "the Maintainer field is not a name and an address: '$maintainer'"
copyright=$doc/copyright
contact=$(sed -n 's/^Upstream-Contact: //p' "$copyright")
[ "$contact" = "$maintainer" ] && pass "the copyright file's Upstream-Contact is the Maintainer" ||
  fail "the copyright file's Upstream-Contact is '$contact', the Maintainer '$maintainer'"
signers=$(zcat "$doc/changelog.gz" | sed -n 's/^ -- \(.*>\)  .*$/\1/p' | sort -u)
[ "$signers" = "$maintainer" ] && pass "the changelog's entries are the Maintainer's" ||
  fail "the changelog's entries are signed by '$signers', not by the Maintainer '$maintainer'"
# The copyright file in Debian's machine-readable format, with the holders
# and the text of the sources' LICENSE.
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format: $(head -1 "$copyright")"
holders=$(sed -n 's/^Copyright (c) //p' "$sources/LICENSE")
stated=$(awk '/^Files: \*$/ {files = 1} files && /^Copyright: / {sub(/^Copyright: /, ""); print; exit}' "$copyright")
[ -n "$holders" ] && [ "$stated" = "$holders" ] && pass "copyright of all files: $stated" ||
  fail "the copyright file says 'Copyright: $stated' for all files, LICENSE 'Copyright (c) $holders'"
awk '/^Files: \*$/ {files = 1} files && /^License: / {print; exit}' "$copyright" | grep -qx 'License: Expat' ||
  fail "the copyright file's licence of all files is not Expat (MIT)"
licence=$(sed '1,/^Copyright (c) /d' "$sources/LICENSE" | sed '1{/^$/d}')
stated=$(awk 'text && /^ / {line = substr($0, 2); if (line == ".") line = ""; print line; next}
              text {exit}
              /^License: Expat$/ && blank {text = 1}
              {blank = ($0 == "")}' "$copyright")
if [ -n "$licence" ] && [ "$stated" = "$licence" ]; then pass "the copyright file has the text of LICENSE"
else fail "the copyright file's Expat text differs from LICENSE:"; diff <(echo "$licence") <(echo "$stated") | head -20; fi

# --- the documents -----------------------------------------------------------
# From the README and the manual's pages, every relative link must lead to
# a file or folder of the package; the documents reached so form the rest
# of the documentation folder, beside the copyright file, the changelog and
# the examples.
declare -A reached=()
queue=(README.md)
for page in "$doc"/docs/*.md; do [ -f "$page" ] && queue+=("docs/$(basename "$page")"); done
dead=0
while [ ${#queue[@]} -gt 0 ]; do
  page=${queue[0]}
  queue=("${queue[@]:1}")
  [ -z "${reached[$page]:-}" ] || continue
  reached[$page]=1
  [[ $page == *.md ]] && [ -f "$doc/$page" ] || continue
  while IFS=$'\t' read -r _ line target; do
    full=$(realpath -m "$doc/$(dirname "$page")/$target")
    if [[ $full != "$root/tree/"* ]]; then
      fail "$page:$line: the link $target leads out of the package"; dead=$((dead + 1))
    elif [ -d "$full" ]; then
      :
    elif [ ! -f "$full" ]; then
      fail "$page:$line: the link $target leads to nothing the package ships"; dead=$((dead + 1))
    elif [[ $full == "$doc/"* ]]; then
      queue+=("${full#"$doc/"}")
    fi
  done < <("$doc_links" "$doc/$page")
done
[ $dead -eq 0 ] && pass "every link resolves in the package (${#reached[@]} documents and pictures, from the README on)"

# --- the file list -----------------------------------------------------------
expected=$(sort <<EOF2
./etc/default/domectl-serve
./usr/bin/domectl
./usr/bin/rotunda-sim
./usr/lib/$multiarch/rotunda/librotundaII.so
./usr/lib/$multiarch/rotunda/rotundaII.ui
./usr/lib/modules-load.d/rotunda.conf
./usr/lib/systemd/system/domectl-serve.service
./usr/share/doc/rotunda/README.md
./usr/share/doc/rotunda/changelog.gz
./usr/share/doc/rotunda/copyright
./usr/share/doc/rotunda/examples/60-rotunda.rules
./usr/share/man/man1/domectl.1.gz
./usr/share/man/man1/rotunda-sim.1.gz
$(printf './usr/share/doc/rotunda/%s\n' "${!reached[@]}")
EOF2
)
expected=$(sort -u <<<"$expected")
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
if [ "$actual" = "$expected" ]; then
  pass "file list"
else
  fail "file list differs (< expected, > in the package; a document nothing links is not to be shipped):"
  diff <(echo "$expected") <(echo "$actual") | grep '^[<>]'
fi
bad_modes=$(dpkg-deb -c "$deb" | awk '$2 != "root/root" {print $6 " owned by " $2}')
[ -z "$bad_modes" ] || fail "files not owned by root: $bad_modes"
zcat "$root/tree/usr/share/doc/rotunda/changelog.gz" | head -1 | grep -q "^rotunda ($version) " &&
  pass "changelog names $version" || fail "the changelog's newest entry is not for $version"

# --- the programs from the unpacked tree -----------------------------------
bin=$root/tree/usr/bin
home=$root/home
mkdir -p "$home"
out=$("$bin/domectl" --version 2>&1)
[ "$out" = "domectl $version" ] && pass "domectl --version: $out" || fail "domectl --version said '$out', not 'domectl $version'"
out=$("$bin/rotunda-sim" --version 2>&1)
[ "$out" = "rotunda-sim $version" ] && pass "rotunda-sim --version: $out" ||
  fail "rotunda-sim --version said '$out', not 'rotunda-sim $version'"
# The plug-in and its dialog description come from lib/<multiarch>/rotunda/:
# nothing lies beside the unpacked domectl.
out=$(HOME=$home XDG_CONFIG_HOME=$home/config TMPDIR=$root "$bin/domectl" --sim --sim-no-pacing info 2>&1)
if [ $? -eq 0 ] && grep -q '^plug-in: *HxDome rotundaII' <<<"$out" && grep -q '^firmware: *2.5' <<<"$out"; then
  pass "domectl --sim info through the installed layout"
else
  fail "domectl --sim info from the unpacked tree:"; echo "$out"
fi
out=$(HOME=$home XDG_CONFIG_HOME=$home/config "$bin/domectl" configure --help 2>&1)
grep -q ticksPerRev <<<"$out" && pass "domectl finds rotundaII.ui beside the installed plug-in" ||
  { fail "domectl configure --help lists no dialog controls:"; echo "$out"; }
# And without the library folder the error names where it looked.
mv "$root/tree/usr/lib/$multiarch/rotunda" "$root/tree/usr/lib/$multiarch/rotunda.away"
out=$(HOME=$home XDG_CONFIG_HOME=$home/config TMPDIR=$root "$bin/domectl" --sim --sim-no-pacing info 2>&1)
status=$?
mv "$root/tree/usr/lib/$multiarch/rotunda.away" "$root/tree/usr/lib/$multiarch/rotunda"
[ $status -ne 0 ] && pass "without the library folder domectl fails (exit $status)" ||
  { fail "domectl --sim info worked without its library folder: where did it find a plug-in?"; echo "$out"; }
[ -z "$(ls "$home/config/rotunda" 2>/dev/null | grep -v '^settings-sim.ini')" ] ||
  fail "--sim wrote other settings than settings-sim.ini: $(ls "$home/config/rotunda")"

# --- the service unit --------------------------------------------------------
unit=$root/tree/usr/lib/systemd/system/domectl-serve.service
grep -q '^ExecStart=/usr/bin/domectl ' "$unit" || fail "the unit does not run /usr/bin/domectl"
grep -q '^EnvironmentFile=-/etc/default/domectl-serve$' "$unit" || fail "the unit does not read /etc/default/domectl-serve"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified against the unpacked programs and man pages (the unit's
  # Documentation= must name a page the package ships).
  mkdir -p "$root/unit"
  sed "s|/usr/bin/domectl|$bin/domectl|" "$unit" >"$root/unit/domectl-serve.service"
  out=$(MANPATH=$root/tree/usr/share/man systemd-analyze verify "$root/unit/domectl-serve.service" 2>&1)
  if [ $? -eq 0 ] && [ -z "$out" ]; then pass "systemd-analyze verify"; else fail "systemd-analyze verify:"; echo "$out"; fi
  # The server ends within 6 s of SIGTERM; the unit waits longer than that.
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
  [ -n "$stop" ] && [ "$stop" -gt 6 ] && pass "TimeoutStopSec=$stop" || fail "TimeoutStopSec is not above 6 s: '$stop'"
else
  skip "systemd-analyze is not installed (Debian: systemd): the unit was not verified"
fi

# --- lintian -----------------------------------------------------------------
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$deb" >"$root/lintian.txt" 2>&1
  status=$?
  out=$(grep -v 'running with root privileges' "$root/lintian.txt")
  if [ $status -eq 0 ]; then pass "lintian: no errors or warnings"; else fail "lintian (exit $status):"; echo "$out"; fi
else
  skip "lintian is not installed: the package was not linted"
fi

# --- the man pages -----------------------------------------------------------
if command -v man >/dev/null 2>&1; then
  for page in "$root"/tree/usr/share/man/man1/*.1.gz; do
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    lines=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | wc -l)
    if [ -z "$warnings" ] && [ "$lines" -gt 20 ]; then pass "man -l $(basename "$page"): $lines lines, no warnings"
    else fail "man -l $(basename "$page") ($lines lines):"; echo "$warnings"; fi
  done
else
  skip "man is not installed (Debian: man-db): the pages were not rendered"
fi

if [ $failures -ne 0 ]; then
  echo "package check: $failures failed"
  exit 1
fi
echo "package check: all passed"
