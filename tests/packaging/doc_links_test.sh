#!/usr/bin/env bash
# packaging/doc_links.sh, which decides which documents the package ships
# and which links the package check follows, against a table of Markdown
# and the links in it. A link it missed would ship a README whose picture
# is not there; a link it made up out of code would fail the package.
#
#   doc_links_test.sh SOURCE
set -uo pipefail
doc_links=$(cd "${1:?usage: doc_links_test.sh SOURCE}" && pwd)/packaging/doc_links.sh

# Markdown (printf %b: \n is a new line), and the targets found, one per
# "|", each as LINE:TARGET.
cases=(
  'See [the manual](docs/using.md).'                                     '1:docs/using.md'
  '![The live page](docs/screenshots/live-day.png "By day")'            '1:docs/screenshots/live-day.png'
  '[a](a.md) and [b](../b.md), then\n[c](sub/c.png)'                    '1:a.md|1:../b.md|2:sub/c.png'
  '[Installing](docs/install.md#the-port) [q](x.md?raw=1)'              '1:docs/install.md|1:x.md'
  '[up](#installing) [web](https://example.org/a.md) [m](mailto:a@b.c)' ''
  '[the options](/etc/default/domectl-serve)'                           ''
  '[spaced](<docs/a b.md>)'                                             '1:docs/a b.md'
  '[manual]: docs/manual.md "The manual"\n  [x]: <x.md>'                '1:docs/manual.md|2:x.md'
  '<img src="docs/shot.png" width="400"> <a href="docs/x.md">x</a>'      '1:docs/shot.png|1:docs/x.md'
  '```cpp\nauto f = [](int) {};\n[no](fenced.md)\n```\n[yes](after.md)' '5:after.md'
  '~~~\n[no](tilde.md)\n```\n~~~\n[yes](y.md)'                          '5:y.md'
  'Text.\n\n    auto f = [](int) {};\n    v[i](j.md);\n\n[yes](y.md)'   '6:y.md'
  '- an item\n\n    [in the item](item.md)'                             '3:item.md'
  'Use `[no](span.md)` or ``[no](two.md) ` `` but [yes](y.md)'          '1:y.md'
  '| a | [b](table.md) |'                                               '1:table.md'
)

work=$(mktemp -d "${TMPDIR:-/tmp}/rotunda-links.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  printf '%b\n' "${cases[i]}" >"$work/page.md"
  expected=${cases[i + 1]}
  found=$("$doc_links" "$work/page.md" | awk -F'\t' -v page="$work/page.md" \
            '$1 != page {print "wrong file " $1} {printf "%s%s:%s", n++ ? "|" : "", $2, $3}')
  if [ "$found" = "$expected" ]; then
    echo "ok:   ${cases[i]}"
  else
    echo "FAIL: ${cases[i]}"
    echo "      expected '$expected'"
    echo "      found    '$found'"
    failures=$((failures + 1))
  fi
done
# Two files at once, each with its own line numbers.
printf 'x\n[a](a.md)\n' >"$work/one.md"
printf '[b](b.md)\n' >"$work/two.md"
found=$("$doc_links" "$work/one.md" "$work/two.md" | tr '\t\n' ' ;')
expected="$work/one.md 2 a.md;$work/two.md 1 b.md;"
[ "$found" = "$expected" ] && echo "ok:   two files" ||
  { echo "FAIL: two files: expected '$expected', found '$found'"; failures=$((failures + 1)); }
[ $failures -eq 0 ] || exit 1
