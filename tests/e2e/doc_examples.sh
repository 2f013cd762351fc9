#!/usr/bin/env bash
# The manual's examples, run against the simulator, their output compared
# with the manual's by shape:
#
#   doc_examples.sh BIN_DIR DOC.md...
#
# An example is the code block after a line "<!-- example: ARGS -->" or
# "<!-- example: session -->" (indented or fenced):
#   ARGS     the block is what `domectl ARGS` prints (a first line "$ ..."
#            that shows the command is left out of the comparison);
#   session  the block is a session: each "$ COMMAND" line is run by bash,
#            and the lines up to the next one are what it prints. A command
#            that ends in "&" runs in the background until the session
#            ends; one with --link PATH is waited for until PATH is there.
# Every example runs in a fresh folder (its own HOME, XDG folders and
# TMPDIR), with BIN_DIR first on the PATH, and /tmp/ in a command standing
# for that folder. Standard output and standard error are compared
# together. The shape: numbers, times (12:34:56.789 or
# 2026-12-23T12:34:56.789Z alike), runs of hex bytes, paths and the width
# of blanks may differ; every line, and every word of it, must match.
set -uo pipefail
bin=$(cd "${1:?usage: doc_examples.sh BIN_DIR DOC.md...}" && pwd)
shift
[ $# -gt 0 ] || { echo "usage: doc_examples.sh BIN_DIR DOC.md..." >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-examples.XXXXXX")
background=()
cleanup() {
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each example into $work/examples/N.where (FILE:LINE and ARGS) and N.block.
mkdir -p "$work/examples"
awk -v out="$work/examples" '
  function finish() { if (n && open) close(out "/" n ".block"); open = 0; state = "" }
  FNR == 1 { finish(); pending = "" }
  state == "fenced" { if ($0 ~ /^ ? ? ?(```|~~~)/) finish(); else print > (out "/" n ".block"); next }
  state == "indented" {
    if ($0 ~ /^    / || $0 ~ /^[ \t]*$/) { line = $0; sub(/^    /, "", line); print line > (out "/" n ".block"); next }
    finish()
  }
  /^<!-- example: .* -->[ \t]*$/ {
    pending = $0; sub(/^<!-- example: /, "", pending); sub(/ -->[ \t]*$/, "", pending)
    where = FILENAME ":" FNR; next
  }
  pending != "" && /^[ \t]*$/ { next }
  pending != "" {
    n++; open = 1
    print where > (out "/" n ".where"); print pending > (out "/" n ".where"); close(out "/" n ".where")
    if ($0 ~ /^ ? ? ?(```|~~~)/) { state = "fenced"; printf "" > (out "/" n ".block") }
    else { state = "indented"; line = $0; sub(/^    /, "", line); print line > (out "/" n ".block") }
    pending = ""
  }
  END { finish() }' "$@"

shape() {
  sed -E 's/[[:space:]]+$//' | awk '{
    gsub(/([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T)?[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]+)?Z?/, "TIME")
    gsub(/[0-9A-F][0-9A-F]( [0-9A-F][0-9A-F])+/, "HEX")
    gsub(/(~|\.)?\/[^ ,;)"'"'"']*/, "PATH")
    gsub(/[0-9]+(\.[0-9]+)?/, "N")
    gsub(/[ \t]+/, " ")
    print
  }' | sed -E '/^$/d'
}

failures=0 count=0
compare() {  # WHERE WHAT EXPECTED-FILE ACTUAL-FILE
  count=$((count + 1))
  if diff <(shape <"$3") <(shape <"$4") >"$work/diff"; then
    echo "ok:   $1: $2"
  else
    echo "FAIL: $1: $2: the manual shows (<) what the program does not print (>):"
    sed 's/^/      /' "$work/diff"
    echo "      the program printed:"
    sed 's/^/      | /' "$4"
    failures=$((failures + 1))
  fi
}

fresh() {  # a fresh folder and environment for one example
  place=$(mktemp -d "$work/run.XXXXXX")
  mkdir -p "$place/home" "$place/config" "$place/state" "$place/runtime" "$place/tmp"
  chmod 700 "$place/runtime"
}
run() {  # COMMAND (bash), in the example's folder and environment
  (cd "$place" && env HOME="$place/home" XDG_CONFIG_HOME="$place/config" XDG_STATE_HOME="$place/state" \
     XDG_RUNTIME_DIR="$place/runtime" TMPDIR="$place/tmp" PATH="$bin:$PATH" \
     timeout 60 bash -c "$1" </dev/null 2>&1)
}
start() {  # COMMAND, in the background; waits for its --link PATH
  (cd "$place" && exec env HOME="$place/home" XDG_CONFIG_HOME="$place/config" XDG_STATE_HOME="$place/state" \
     XDG_RUNTIME_DIR="$place/runtime" TMPDIR="$place/tmp" PATH="$bin:$PATH" bash -c "exec $1" \
     </dev/null >"$place/background.log" 2>&1) &
  background+=($!)
  local link
  link=$(sed -nE 's/.*--link[ =]([^ ]+).*/\1/p' <<<"$1")
  if [ -n "$link" ]; then
    for _ in $(seq 1 200); do [ -e "$link" ] && return 0; sleep 0.05; done
    echo "      (the background command's --link $link did not appear)"
  fi
}

for where_file in "$work"/examples/*.where; do
  [ -e "$where_file" ] || break
  block=${where_file%.where}.block
  where=$(sed -n 1p "$where_file")
  args=$(sed -n 2p "$where_file")
  fresh
  if [ "$args" = session ]; then
    # Commands and what each prints, one pair of files per command.
    i=0
    while IFS= read -r line || [ -n "$line" ]; do
      if [[ $line == '$ '* ]]; then
        i=$((i + 1)); printf '%s\n' "${line#'$ '}" >"$place/cmd.$i"; : >"$place/expected.$i"
      elif [ $i -gt 0 ]; then
        printf '%s\n' "$line" >>"$place/expected.$i"
      fi
    done <"$block"
    for ((k = 1; k <= i; k++)); do
      command=$(sed "s#/tmp/#$place/#g" "$place/cmd.$k")
      shown=$(cat "$place/cmd.$k")
      if [[ $command == *'&' ]]; then
        start "${command%&}"
        [ -s "$place/expected.$k" ] || continue
      fi
      run "$command" >"$place/actual.$k"
      compare "$where" "\$ $shown" "$place/expected.$k" "$place/actual.$k"
    done
  else
    sed '1{/^\$ /d}' "$block" >"$place/expected"
    run "domectl $args" >"$place/actual"
    compare "$where" "domectl $args" "$place/expected" "$place/actual"
  fi
  for pid in "${background[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  background=()
done
if [ $count -eq 0 ]; then echo "FAIL: no example found in $*"; exit 1; fi
[ $failures -eq 0 ] || { echo "$failures of $count examples differ from what the program prints"; exit 1; }
echo "all $count examples print what the manual shows"
