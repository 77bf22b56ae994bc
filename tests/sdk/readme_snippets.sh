#!/bin/sh
# Writes the snippets of a Markdown file into a directory, as the file shows
# them: the fenced block after a line "<!-- file: NAME -->" becomes the file
# NAME, the fenced blocks after "<!-- run -->" become run.sh, in order.
#   readme_snippets.sh <markdown file> <directory>
set -eu
mkdir -p "$2"
: >"$2/run.sh"
awk -v dir="$2" '
    /^<!-- file: .* -->$/ { target = dir "/" $3; printf "" >target; next }
    /^<!-- run -->$/ { target = dir "/run.sh"; next }
    /^```/ {
        if (inside) { inside = 0; close(target); target = ""; next }
        if (target != "") { inside = 1; next }
    }
    inside { print >>target }
' "$1"
for f in hello.cpp CMakeLists.txt; do
    if [ ! -s "$2/$f" ]; then
        echo "$1: no snippet for $f" >&2
        exit 1
    fi
done
if [ ! -s "$2/run.sh" ]; then
    echo "$1: no commands to run" >&2
    exit 1
fi
