#!/usr/bin/env bash
# Fails when a function of a binding source (python/**/*.cpp) or of the core
# (core/**/*.cpp and *.h) is longer than 80 lines, as pmccabe counts them,
# and lists every such function; a long module body is split into
# bind_<Class>(module) functions. Fails as well when pmccabe cannot read a
# file through, since it would pass over the functions it did not read.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=80
command -v pmccabe >/dev/null || { echo "pmccabe is missing (tools/setup.sh installs it)"; exit 2; }
mapfile -t files < <({
  find python -type f -name '*.cpp'
  find core -type f \( -name '*.cpp' -o -name '*.h' \)
} | sort)
# pmccabe reads copies, line for line the same, in which what it does not
# know is written in a form it does: a nested namespace definition
# ("namespace a::b {") opens a namespace of one name, "noexcept" is left
# out, a base or member that a constructor initialises with braces
# ("A() : Base{x} {}") is initialised with parentheses, and a line that is a
# macro's use alone (a table of names) ends with ";".
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
for f in "${files[@]}"; do
  mkdir -p "$copies/$(dirname "$f")"
  sed -E -e 's/^namespace ([A-Za-z0-9_]+)(::[A-Za-z0-9_]+)+ \{/namespace \1 {/' \
    -e 's/ noexcept( ?\([^()]*\))?//g' \
    -e '/\) : /s/([:,] [A-Za-z_][A-Za-z0-9_:]*)\{([^{}]*)\}/\1(\2)/g' \
    -e 's/^( *[A-Z][A-Z0-9_]*\([A-Za-z0-9_]*\)) *$/\1;/' "$f" >"$copies/$f"
done
unread=$(cd "$copies" && pmccabe "${files[@]}" 2>&1 >/dev/null || true)
if [ -n "$unread" ]; then
  echo "pmccabe could not read these sources through:"
  echo "$unread"
  exit 1
fi
# pmccabe prints one line a function: modified and traditional complexity,
# statements, first line, lines, then "file(line): name".
long=$(cd "$copies" && pmccabe "${files[@]}" 2>/dev/null | awk -F'\t' -v limit="$limit" \
  '$5 > limit { sub(/\([0-9]+\):/, ":" $4 ":", $6); print $6 " (" $5 " lines)" }' | sort)
if [ -n "$long" ]; then
  echo "Functions over $limit lines:"
  echo "$long"
  exit 1
fi
