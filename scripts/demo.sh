#!/usr/bin/env bash
# Runs the tool's main job on the bundled example plug-ins: a clean of the example
# testbed, then a bring-up of the logical testbed through the example orchestrator with
# a clean of the devices it created.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
if [ ! -x "$build/lustrix" ]; then
  echo "demo: $build/lustrix is not built" >&2
  exit 1
fi
export LUSTRIX_PLUGIN_PATH="$build/plugins"
stamp=$(date +%Y%m%d-%H%M%S)
demo="$here/examples/demo"
mkdir -p "$build/demo-logs"

clean_logs="$build/demo-logs/clean-$stamp"
"$build/lustrix" -testbed_file "$demo/testbed.yaml" -clean_file "$demo/clean.yaml" \
  -logdir "$clean_logs" -no_mail
clean_status=$?

# "-interactive False": the orchestrator takes the topology down without waiting for
# Control-C. The testbed it built (actual device names, logical names as aliases) is
# written to testbed.actual.yaml in the run's log directory.
bringup_logs="$build/demo-logs/bringup-$stamp"
"$build/lustrix" -logical_testbed_file "$demo/logical_testbed.yaml" \
  -clean_file "$demo/clean_bringup.yaml" -logdir "$bringup_logs" -no_mail -interactive False \
  -tb_yaml_output_file_name "$bringup_logs/testbed.actual.yaml"
bringup_status=$?

echo
for run in "clean:$clean_status:$clean_logs" "bringup:$bringup_status:$bringup_logs"; do
  IFS=: read -r name status dir <<<"$run"
  echo "demo: $name run ended with status $status; logs in $dir"
  if [ -f "$dir/CleanResultsDetails.yaml" ]; then
    echo "demo: results in $dir/CleanResultsDetails.yaml"
  fi
  if [ -f "$dir/testbed.actual.yaml" ]; then
    echo "demo: testbed built by the orchestrator in $dir/testbed.actual.yaml"
  fi
done
if [ "$clean_status" -ne 0 ]; then exit "$clean_status"; fi
exit "$bringup_status"
