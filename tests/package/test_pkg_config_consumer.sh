#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/first_app.cpp with nothing but
#   g++ first_app.cpp $(pkg-config --cflags --libs vuna-engine-client)
# and runs it, without LD_LIBRARY_PATH, against the installed aiengine_server and sample plugins,
# and once without a server.
# The README shows the same source and what it prints; both are checked here.
# Usage: test_pkg_config_consumer.sh BUILD_DIR FIRST_APP_SOURCE README
set -euo pipefail
build=$1
source=$2
readme=$3
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion vuna-engine-client)" = "$(sed -n 's/^#define VUNA_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/vuna/vuna_version.h")" ] ||
  fail "pkg-config version differs from vuna_version.h"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -Wall -Wextra -Werror -o "$work/first_app" "$source" $(pkg-config --cflags --libs vuna-engine-client) ||
  fail "the consumer does not build"

mkdir "$work/run"
"$prefix/bin/aiengine_server" --runtime-dir "$work/run" --plugin-dir "$prefix/lib/aiengine/plugins" &
server_pid=$!
for _ in $(seq 100); do
  [ -S "$work/run/aiengine_server.sock" ] && break
  sleep 0.1
done
[ -S "$work/run/aiengine_server.sock" ] || fail "the installed server did not start"

set +e
out=$(env -u LD_LIBRARY_PATH AIENGINE_RUNTIME_DIR="$work/run" "$work/first_app" 2>"$work/stderr")
status=$?
set -e
expected="vuna engine client $(pkg-config --modversion vuna-engine-client)
result 0 ENGINE_OK: success
gray pixel 0 = 200, pixels = 4"
if [ "$status" -ne 0 ] || [ "$out" != "$expected" ]; then
  echo "status $status, output:"; echo "$out"; echo "stderr:"; cat "$work/stderr"
  fail "first_app did not print what success prints"
fi
# Without a server: one line that names the errno and what to do, nothing on standard error.
set +e
out=$(env -u LD_LIBRARY_PATH AIENGINE_RUNTIME_DIR="$work/nothing" "$work/first_app" 2>"$work/stderr")
status=$?
set -e
cause="cause: cannot connect to [$work/nothing/aiengine_server.sock]: ENOENT, no such socket: no server runs in this runtime directory"
if [ "$status" -ne 1 ] || [[ "$out" != *"result 1 ENGINE_E_CLIENT"*"$cause"* ]] || [ -s "$work/stderr" ]; then
  echo "status $status, output:"; echo "$out"; echo "stderr:"; cat "$work/stderr"
  fail "first_app without a server did not say why in one line"
fi
readme_text=$(cat "$readme")
[[ "$readme_text" == *"$(cat "$source")"* ]] || fail "the README does not show $source as it is"
[[ "$readme_text" == *"$expected"* ]] || fail "the README does not show what first_app prints"
echo "pkg-config consumer: built and ran against $prefix"
