#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, builds examples/out-of-tree against
# it, runs the installed commands, and checks that a plug-in cannot reach internals.
# Arguments: build directory, source directory, C++ compiler.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
  echo "install test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || fail "install failed: $(cat "$tmp/install.log")"
libdir=$(dirname "$(find "$prefix" -name 'liblustrix.so' | head -1)")
[ -n "$libdir" ] && [ -d "$libdir" ] || fail "liblustrix.so not installed"
for f in bin/lustrix bin/lustrix-bringup include/vortan/lustrix/bases.hpp \
  include/vortan/lustrix/reporter/clean.hpp; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for f in liblustrix.so.0 libvortan.so.0 lustrix/plugins/demo/cleaners.so \
  lustrix/plugins/demo/orchestrator.so cmake/lustrix/lustrixConfig.cmake; do
  [ -e "$libdir/$f" ] || fail "$libdir/$f not installed"
done
[ ! -e "$prefix/include/vortan/lustrix/internal.hpp" ] || fail "internal header installed"

# The installed program loads the installed libraries, found relative to itself.
env -u LD_LIBRARY_PATH ldd "$prefix/bin/lustrix" >"$tmp/ldd.txt"
grep -E 'lib(vortan|lustrix)\.so' "$tmp/ldd.txt" >"$tmp/own.txt" || fail "no own libraries: $(cat "$tmp/ldd.txt")"
while read -r _ _ path _; do
  case "$(realpath "$path")" in
  "$(realpath "$libdir")"/*) ;;
  *) fail "$path resolved outside the prefix: $(cat "$tmp/ldd.txt")" ;;
  esac
done <"$tmp/own.txt"

# An out-of-tree cleaner plug-in against the installed package.
cmake -S "$src/examples/out-of-tree" -B "$tmp/oot" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/oot-configure.log" 2>&1 ||
  fail "out-of-tree configure failed: $(cat "$tmp/oot-configure.log")"
cmake --build "$tmp/oot" >"$tmp/oot-build.log" 2>&1 || fail "out-of-tree build failed: $(cat "$tmp/oot-build.log")"
[ -f "$tmp/oot/plugins/sample/cleaners.so" ] || fail "out-of-tree plug-in not built"

run() {
  (cd "$tmp" && env -u LD_LIBRARY_PATH "$@" </dev/null)
}
# The installed command with the out-of-tree plug-in.
run env LUSTRIX_PLUGIN_PATH="$tmp/oot/plugins" "$prefix/bin/lustrix" \
  -testbed_file "$src/examples/out-of-tree/testbed.yaml" -clean_file "$src/examples/out-of-tree/clean.yaml" \
  -logdir "$tmp/run-oot" -no_mail >"$tmp/run-oot.txt" 2>&1 || fail "out-of-tree run failed: $(cat "$tmp/run-oot.txt")"
grep -q 'dut1: hello from out of tree' "$tmp/run-oot/Lustrix.dut1.log" || fail "the out-of-tree cleaner did not run"

# The installed example plug-ins come from the default directory of the prefix.
run env -u LUSTRIX_PLUGIN_PATH "$prefix/bin/lustrix" -testbed_file "$src/examples/demo/testbed.yaml" \
  -clean_file "$src/examples/demo/clean.yaml" -no_logdir -no_mail >"$tmp/run-demo.txt" 2>&1 ||
  fail "run with the installed example plug-ins failed: $(cat "$tmp/run-demo.txt")"

# Help by program name, with the orchestrator named in the clean file: the bring-up
# command shows the bring-up options and hides -orchestrator; lustrix shows it.
help_of() {
  run env -u LUSTRIX_PLUGIN_PATH "$prefix/bin/$1" -clean_file "$src/examples/demo/clean_bringup.yaml" -help \
    >"$tmp/help-$1.txt" 2>&1 || fail "$1 -help failed: $(cat "$tmp/help-$1.txt")"
}
help_of lustrix
help_of lustrix-bringup
for opt in -logical_testbed_file -tb_yaml_output_file_name -bringup_log_level -topology_name \
  -testbed_file -clean_file; do
  grep -q -- "$opt\b" "$tmp/help-lustrix-bringup.txt" ||
    fail "bring-up help lacks $opt: $(cat "$tmp/help-lustrix-bringup.txt")"
done
if grep -- '-orchestrator' "$tmp/help-lustrix-bringup.txt"; then fail "bring-up help shows -orchestrator"; fi
grep -q -- '-orchestrator CLASS_NAME' "$tmp/help-lustrix.txt" || fail "lustrix help lacks -orchestrator"

# Plug-ins see the contract only: internals are neither installed nor reachable.
cflags=(-std=c++20 -fsyntax-only -I"$prefix/include" -x c++ -)
echo '#include "vortan/lustrix/internal.hpp"' | "$cxx" "${cflags[@]}" 2>/dev/null &&
  fail "internal header reachable from the installed headers"
for member in _loop_stored_exception event_loop launch_topology_task; do
  cat >"$tmp/probe.cpp" <<PROBE
#include "vortan/lustrix/bases.hpp"
struct Probe : vortan::lustrix::BringUpWorkerBase {
    void touch() { (void)$member; }
};
PROBE
  "$cxx" "${cflags[@]}" <"$tmp/probe.cpp" >"$tmp/probe.txt" 2>&1 && fail "a plug-in reaches $member"
  grep -q 'private' "$tmp/probe.txt" || fail "probe of $member failed for another reason: $(cat "$tmp/probe.txt")"
done
echo "install test: passed"
