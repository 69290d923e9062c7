#!/usr/bin/env bash
# Runs the tool's main job on the bundled example plug-ins.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ ! -x "$build/lustrix" ]; then
  echo "demo: $build/lustrix is not built" >&2
  exit 1
fi
logdir="$build/demo-logs/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$(dirname "$logdir")"
LUSTRIX_PLUGIN_PATH="$build/plugins" "$build/lustrix" \
  -testbed_file "$here/examples/demo/testbed.yaml" \
  -clean_file "$here/examples/demo/clean.yaml" \
  -logdir "$logdir" -no_mail
status=$?
echo
echo "demo: exit status $status"
echo "demo: log directory $logdir"
if [ -f "$logdir/CleanResultsDetails.yaml" ]; then
  echo "demo: results in $logdir/CleanResultsDetails.yaml"
fi
exit $status
