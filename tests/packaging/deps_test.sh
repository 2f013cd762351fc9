#!/usr/bin/env bash
# What each command installs on a fresh machine. Runs the commands with a
# PATH on which dpkg-query knows no package and there is no node or npm,
# an apt-get that writes down what it is asked for, a sudo that does the
# same, and a cmake that ends the command where its build would begin;
# then checks that the command asked for its purpose's list
# (scripts/deps --list PURPOSE) and for nothing else: the demo for no
# browser and no test tool, the tests for all of theirs.
#
#   deps_test.sh SOURCE
set -uo pipefail
source_dir=$(cd "${1:?usage: deps_test.sh SOURCE}" && pwd)

# command, purpose, user id, ROTUNDA_BROWSER_TESTS, what is installed
# already (none or all), packages it must ask for, packages it must not.
cases=(
  "scripts/demo    build   0    1 none |cmake g++ libboost1.81-dev |chromium nodejs npm lintian clang libclang-rt-14-dev systemd man-db dpkg-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev"
  "scripts/demo    build   1000 1 none |cmake g++ |chromium nodejs npm"
  "scripts/demo    build   0    1 all  | |cmake"
  "scripts/package package 1000 1 none |dpkg-dev file g++ |chromium nodejs npm clang libgtest-dev libbenchmark-dev"
  "scripts/bench   bench   0    1 none |libbenchmark-dev g++ |chromium nodejs npm lintian clang libgtest-dev"
  "scripts/test    test    1000 1 none |chromium nodejs npm lintian clang libclang-rt-14-dev systemd man-db groff-base dpkg-dev file binutils libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev |"
  "scripts/test    test    0    0 none |lintian clang systemd |chromium nodejs npm"
  ".ci/run         test    0    1 none |chromium lintian clang |"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
stubs=$work/stubs
tools=$work/tools
mkdir -p "$stubs" "$tools"
for tool in bash dirname grep nproc cat sed tr sort; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/bash
[ "$INSTALLED" = all ] && echo "install ok installed"
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$LOG"
EOF
cat >"$stubs/sudo" <<'EOF'
#!/bin/bash
echo "sudo $1" >>"$LOG"
exec "$@"
EOF
cat >"$stubs/id" <<'EOF'
#!/bin/bash
[ "$1" = -u ] && echo "$USER_ID"
EOF
cat >"$stubs/cmake" <<'EOF'
#!/bin/bash
echo "cmake $*" >>"$LOG"
exit 97
EOF
chmod +x "$stubs"/*

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for entry in "${cases[@]}"; do
  IFS='|' read -r head must must_not <<<"$entry"
  read -r command purpose uid browser installed <<<"$head"
  name="$command ($purpose, uid $uid, browser tests $browser, installed: $installed)"
  log=$work/log
  : >"$log"
  out=$(cd / && env -i PATH="$stubs:$tools" HOME="$work" LOG="$log" USER_ID="$uid" INSTALLED="$installed" \
          ROTUNDA_BROWSER_TESTS="$browser" "$source_dir/$command" 2>&1)
  status=$?
  if [ $status -ne 97 ] || ! grep -q '^cmake --preset' "$log"; then
    fail "$name did not go on to its build (exit $status):"; echo "$out"; continue
  fi
  asked=$(sed -n 's/^apt-get install -y -qq //p' "$log" | tr ' ' '\n' | sort)
  if [ "$installed" = all ]; then
    [ -z "$(grep apt-get "$log")" ] && echo "ok:   $name asks apt-get for nothing" ||
      fail "$name called apt-get with everything installed: $(grep apt-get "$log" | tr '\n' ';')"
  else
    list=$(cd "$source_dir" && env ROTUNDA_BROWSER_TESTS="$browser" scripts/deps --list "$purpose" | sort)
    [ -n "$list" ] && [ "$asked" = "$list" ] && echo "ok:   $name installs scripts/deps --list $purpose" ||
      { fail "$name installs other packages than its list (< list, > asked for):"; diff <(echo "$list") <(echo "$asked") | grep '^[<>]'; }
    grep -q '^apt-get update' <(grep -m1 '^apt-get' "$log") || fail "$name did not update apt's lists first"
    if [ "$uid" != 0 ]; then
      [ "$(grep -c '^sudo apt-get$' "$log")" = "$(grep -c '^apt-get' "$log")" ] || fail "$name, not root, ran apt-get without sudo"
    else
      grep -q '^sudo' "$log" && fail "$name, as root, used sudo"
    fi
  fi
  for package in $must; do
    grep -qx "$package" <<<"$asked" || fail "$name does not install $package"
  done
  for package in $must_not; do
    grep -qx "$package" <<<"$asked" && fail "$name installs $package"
  done
done
[ $failures -eq 0 ] || exit 1
echo "every command installs what its purpose needs"
