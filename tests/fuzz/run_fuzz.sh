#!/bin/sh
# Runs one fuzz target briefly over seeds made here: run_fuzz.sh PROGRAM NAME. The fixed seed makes
# a run repeatable; a crash leaves its input as NAME-crash-* in the current folder.
set -eu
program=$1
name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
case "$name" in
qr)
    # Small pictures of each format, so the mutations start from inputs every decoder accepts.
    qrencode -s 1 -m 1 -o "$work/corpus/a.png" "https://a.example/s?t=1"
    for ext in jpg gif bmp; do
        convert "$work/corpus/a.png" "$work/corpus/a.$ext"
    done
    cwebp -quiet -lossless "$work/corpus/a.png" -o "$work/corpus/a.webp"
    cwebp -quiet -q 50 "$work/corpus/a.png" -o "$work/corpus/b.webp"
    convert "$work/corpus/a.png" -interlace PNG "$work/corpus/b.png"
    convert "$work/corpus/a.png" -interlace JPEG "$work/corpus/b.jpg"
    ;;
esac
exec "$program" -seed=1 -runs=5000 -max_total_time=20 -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="${KELPA_FUZZ_ARTIFACTS:-$PWD}/$name-" "$work/corpus" 2>&1
