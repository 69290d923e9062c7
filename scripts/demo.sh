#!/usr/bin/env bash
# Runs the tool's main job on the bundled example plug-ins.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/lustrix" ]; then
  echo "demo: the lustrix command is not built yet in this version" >&2
  exit 1
fi
