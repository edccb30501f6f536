#!/bin/sh
# Installs the benchmark's peer, a JavaScript PP-OCR pipeline on
# onnxruntime-node (@gutenye/ocr-node), into a folder outside the checkout.
# Not a build or CI dependency: only bench/ocr uses it.
#   bench/ocr/setup-peer.sh            -> ${VELMORA_BENCH_PEERS:-~/.cache/velmora-bench}/ocr-node
set -eu
dir="${VELMORA_BENCH_PEERS:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-bench}/ocr-node"
if [ -f "$dir/node_modules/@gutenye/ocr-node/package.json" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$dir"
# onnxruntime-node's install script only fetches GPU providers; its CPU
# library ships in the package, so scripts are skipped.
npm install --no-audit --no-fund --ignore-scripts --prefix "$dir" @gutenye/ocr-node@1.4.8 >&2
echo "$dir"
