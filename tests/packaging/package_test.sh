#!/bin/sh
# Builds the Debian packages from a build tree, checks their fields and contents, and runs the
# unpacked programs with the system's libraries only: --version, pair --json and /health. Checks the
# user unit's daemon path in the package and in an installation under another prefix, and the unit
# with systemd-analyze where systemd is installed, and prints lintian's findings.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d)
daemon_pid=""
relay_pid=""
cleanup() {
    [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    TMUX_TMPDIR="$work/tmux" tmux kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" TMUX_TMPDIR="$work/tmux"
mkdir -p "$HOME" "$TMUX_TMPDIR"
fail() { echo "package test: $*"; exit 1; }

cd "$build"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
main=$(ls "$work"/out/ostrel_*.deb)
tools=$(ls "$work"/out/ostrel-tools_*.deb)
version=$(grep -m1 CMAKE_PROJECT_VERSION: "$build/CMakeCache.txt" | cut -d= -f2)

# Fields.
[ "$(dpkg-deb -f "$main" Package)" = ostrel ] || fail "package name"
[ "$(dpkg-deb -f "$tools" Package)" = ostrel-tools ] || fail "tools package name"
[ "$(dpkg-deb -f "$main" Version)" = "$version" ] || fail "version is not $version"
depends=$(dpkg-deb -f "$main" Depends)
for dep in tmux libc6 libssl3 libcurl4 libqt6core6 libqt6widgets6 libqrencode4; do
    echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
dpkg-deb -f "$tools" Depends | grep -q libssl3 || fail "tools Depends lacks libssl3"
for field in Maintainer Description Section Architecture; do
    [ -n "$(dpkg-deb -f "$main" $field)" ] || fail "no $field"
done

# Contents.
dpkg-deb -c "$main" >"$work/main.list"
for f in ./usr/bin/ostrel-daemon ./usr/bin/ostrel ./usr/share/applications/ostrel.desktop \
    ./usr/share/icons/hicolor/scalable/apps/ostrel.svg ./usr/lib/systemd/user/ostrel-daemon.service \
    ./usr/share/man/man1/ostrel-daemon.1.gz ./usr/share/man/man1/ostrel.1.gz \
    ./usr/share/doc/ostrel/README.md; do
    grep -q " $f\$" "$work/main.list" || fail "ostrel package lacks $f"
done
dpkg-deb -c "$tools" >"$work/tools.list"
for f in ./usr/bin/ostrel-relay ./usr/bin/ostrel-phone ./usr/share/man/man1/ostrel-relay.1.gz \
    ./usr/share/ostrel/web/index.html ./usr/share/ostrel/web/app.js; do
    grep -q " $f\$" "$work/tools.list" || fail "ostrel-tools package lacks $f"
done
if grep -q "ostrel-relay" "$work/main.list"; then fail "the relay belongs in ostrel-tools"; fi

# The unpacked programs run.
dpkg-deb -x "$main" "$work/root"
dpkg-deb -x "$tools" "$work/root"
bin="$work/root/usr/bin"
for p in ostrel-daemon ostrel ostrel-relay ostrel-phone; do
    [ "$("$bin/$p" --version)" = "$p $version" ] || fail "$p --version"
done
"$bin/ostrel-daemon" pair --json --relay ws://127.0.0.1:9 --name pkg >"$work/pair.json" 2>/dev/null ||
    fail "pair --json"
grep -q '"link":"ostrel://pair?p=' "$work/pair.json" || fail "pair printed $(cat "$work/pair.json")"
port=$((20000 + $$ % 20000))
"$bin/ostrel-daemon" --listen "127.0.0.1:$port" --token pkg --cmd sh 2>"$work/daemon.log" &
daemon_pid=$!
i=0
until curl -fsS "http://127.0.0.1:$port/health" >"$work/health.json" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/daemon.log"; fail "no /health"; }
    sleep 0.1
done
grep -q '"app":"ostrel-daemon"' "$work/health.json" || fail "/health said $(cat "$work/health.json")"

# The unpacked relay serves the browser client from its installed copy.
rport=$((port + 1))
"$bin/ostrel-relay" --listen "127.0.0.1:$rport" 2>"$work/relay.log" &
relay_pid=$!
i=0
until curl -fsS "http://127.0.0.1:$rport/" >"$work/page.html" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/relay.log"; fail "no page from the relay"; }
    sleep 0.1
done
grep -q '<title>Ostrel</title>' "$work/page.html" || fail "the relay served $(head -c 200 "$work/page.html")"
grep -q "web client from $work/root/usr/share/ostrel/web" "$work/relay.log" || fail "relay log: $(cat "$work/relay.log")"

# The user unit starts the daemon from where the package puts it, and from the prefix of an
# installation without a package (make install PREFIX=...).
packaged_unit="$work/root/usr/lib/systemd/user/ostrel-daemon.service"
grep -q '^ExecStart=/usr/bin/ostrel-daemon ' "$packaged_unit" ||
    fail "packaged unit: $(grep ExecStart "$packaged_unit")"
cmake --install "$build" --component ostrel --prefix "$work/local" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
local_unit="$work/local/lib/systemd/user/ostrel-daemon.service"
grep -q "^ExecStart=$work/local/bin/ostrel-daemon " "$local_unit" ||
    fail "unit installed under $work/local: $(grep ExecStart "$local_unit")"
[ -x "$work/local/bin/ostrel-daemon" ] || fail "no $work/local/bin/ostrel-daemon"

if command -v systemd-analyze >/dev/null 2>&1; then
    # Verified as installed, with the daemon where the unit names it (its manual page is in the
    # package, not yet on this system).
    unit="$work/ostrel-daemon.service"
    sed "s|/usr/bin/ostrel-daemon|$bin/ostrel-daemon|" "$packaged_unit" >"$unit"
    systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
else
    echo "package test: systemd-analyze not installed; the unit was not verified"
fi

if command -v lintian >/dev/null 2>&1; then
    echo "lintian findings:"
    lintian --tag-display-limit 0 "$main" "$tools" 2>&1 || true
else
    echo "package test: lintian not installed"
fi
echo "package test: ok ($main, $tools)"
