#!/usr/bin/env bash
# What a configuration of CMakePresets.json looks for is in the package
# list of the job that builds it: configures PRESET in a scratch folder with
# a trace, takes every find_package, pkg_check_modules and find_program of
# the project's own CMake files, the compiler and the build tool, and
# checks that each is a Debian package of `scripts/deps --list PURPOSE`.
# So the demo's configuration needs nothing only the tests need, and a
# library added to the build without its package fails here.
#
#   configure_needs.sh SOURCE PRESET PURPOSE      e.g. . demo build
set -uo pipefail
source_dir=$(cd "${1:?usage: configure_needs.sh SOURCE PRESET PURPOSE}" && pwd)
preset=${2:?usage: configure_needs.sh SOURCE PRESET PURPOSE}
purpose=${3:?usage: configure_needs.sh SOURCE PRESET PURPOSE}

# What the project asks for, and the Debian packages that provide it ("-"
# for what every Debian system has: the C library's threads, gzip). The
# tests link GoogleTest's gmock too, which is a package of its own.
declare -A provides=(
  [find_package:Threads]=-
  [find_package:PkgConfig]=pkg-config
  [find_package:CLI11]=libcli11-dev
  [find_package:pugixml]=libpugixml-dev
  [find_package:nlohmann_json]=nlohmann-json3-dev
  [find_package:Boost]=libboost1.81-dev
  [find_package:GTest]="libgtest-dev libgmock-dev"
  [find_package:benchmark]=libbenchmark-dev
  [pkg-config:libedit]=libedit-dev
  [pkg-config:cpp-httplib]=libcpp-httplib-dev
  [program:gzip]=-
  [compiler:c++]=g++
  [compiler:g++]=g++
  [compiler:clang++]=clang
  [build-tool:make]=make
  [build-tool:gmake]=make
  [cmake:cmake]=cmake
)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-configure.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if ! (cd "$source_dir" && cmake --preset "$preset" -B "$scratch/build" --trace-expand \
        --trace-redirect="$scratch/trace.txt" >"$scratch/configure.log" 2>&1); then
  echo "FAIL: the $preset configuration does not configure:"
  tail -30 "$scratch/configure.log"
  exit 1
fi

needs=(cmake:cmake)
# The trace's lines are "FILE(LINE):  command(ARGUMENTS )"; the project's
# own files are those of the source folder outside its build folders.
while IFS= read -r call; do
  command=${call%%(*}
  read -ra args <<<"${call#*(}"
  args[-1]=${args[-1]%)}
  [ -n "${args[-1]}" ] || unset 'args[-1]'
  case "$command" in
    find_package) needs+=("find_package:${args[0]}") ;;
    find_program) needs+=("program:${args[1]}") ;;
    pkg_check_modules)
      for module in "${args[@]:1}"; do
        case "$module" in
          REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH) ;;
          *) needs+=("pkg-config:${module%%[<>=]*}") ;;
        esac
      done ;;
  esac
done < <(grep -E "^$source_dir/([^(]*/)?(CMakeLists\.txt|[^/(]*\.cmake)\([0-9]+\): +(find_package|find_program|pkg_check_modules)\(" \
           "$scratch/trace.txt" | grep -vE "^$source_dir/build[^/]*/" | sed -E 's/^[^(]*\([0-9]+\): +//')
cache=$scratch/build/CMakeCache.txt
needs+=("compiler:$(basename "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")")")
needs+=("build-tool:$(basename "$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$cache")")")

listed=" $(cd "$source_dir" && scripts/deps --list "$purpose" | tr '\n' ' ') "
failures=0
declare -A seen=()
for need in "${needs[@]}"; do
  [ -z "${seen[$need]:-}" ] || continue
  seen[$need]=1
  if [ -z "${provides[$need]:-}" ]; then
    echo "FAIL: the $preset configuration looks for $need, which this test's table does not name:" \
         "add it with its Debian package, and the package to scripts/deps"
    failures=$((failures + 1))
    continue
  fi
  for package in ${provides[$need]}; do
    [ "$package" = - ] && { echo "ok:   $need: every Debian system has it"; continue; }
    if [[ $listed == *" $package "* ]]; then
      echo "ok:   $need: $package"
    else
      echo "FAIL: the $preset configuration looks for $need, and '$package' is not in scripts/deps --list $purpose"
      failures=$((failures + 1))
    fi
  done
done
[ ${#seen[@]} -gt 3 ] || { echo "FAIL: the trace named only ${!seen[*]}: was it read?"; failures=$((failures + 1)); }
[ $failures -eq 0 ] || exit 1
echo "the $preset configuration needs only what scripts/deps $purpose installs"
