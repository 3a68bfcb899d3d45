#!/bin/sh
# Builds the Debian packages from a build tree and checks their fields and contents: no file in two
# packages, the relay's options file a conffile, its maintainer scripts never enabling or starting
# the service. Checks that the README's install line names every package of ours that the packages
# it installs depend on or recommend. Runs the unpacked programs with the system's libraries only:
# --version, pair --json, /health, and the relay with the package's default options serving the
# browser client from its own package. Checks the units' paths in the packages and in an
# installation under another prefix, the units with systemd-analyze where systemd is installed,
# and prints lintian's findings. Nothing is installed on this system.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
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
trap 'exit 1' HUP INT TERM
export HOME="$work/home" TMUX_TMPDIR="$work/tmux"
mkdir -p "$HOME" "$TMUX_TMPDIR"
fail() { echo "package test: $*"; exit 1; }

cd "$build"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
main=$(ls "$work"/out/ostrel_*.deb)
relay=$(ls "$work"/out/ostrel-relay_*.deb)
tools=$(ls "$work"/out/ostrel-tools_*.deb)
version=$(grep -m1 CMAKE_PROJECT_VERSION: "$build/CMakeCache.txt" | cut -d= -f2)

# Fields.
for pair in "ostrel $main" "ostrel-relay $relay" "ostrel-tools $tools"; do
    name=${pair%% *} deb=${pair#* }
    [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is not $name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: version is not $version"
    for field in Maintainer Description Section Architecture; do
        [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "$name: no $field"
    done
done
depends=$(dpkg-deb -f "$main" Depends)
for dep in tmux libc6 libssl3 libcurl4 libqt6core6 libqt6widgets6 libqrencode4; do
    echo "$depends" | grep -q "$dep" || fail "Depends lacks $dep: $depends"
done
# The curl program itself (not only libcurl4): the installed hook command runs it.
echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -q '^curl\( \|$\)' ||
    fail "Depends lacks curl, which the hook command runs: $depends"
recommends=$(dpkg-deb -f "$main" Recommends)
for rec in libqt6svg6 ostrel-relay; do
    echo "$recommends" | grep -qw "$rec" || fail "Recommends lacks $rec: $recommends"
done
dpkg-deb -f "$relay" Depends | grep -q libssl3 || fail "ostrel-relay Depends lacks libssl3"
dpkg-deb -f "$tools" Depends | grep -q libssl3 || fail "ostrel-tools Depends lacks libssl3"
# The relay's files were in ostrel-tools before this version: an older ostrel-tools gives way.
for field in Breaks Replaces; do
    [ "$(dpkg-deb -f "$relay" $field)" = "ostrel-tools (<< $version)" ] ||
        fail "ostrel-relay $field: $(dpkg-deb -f "$relay" $field)"
done

# Contents: what each package must hold, and no file in two of them.
dpkg-deb -c "$main" >"$work/main.list"
dpkg-deb -c "$relay" >"$work/relay.list"
dpkg-deb -c "$tools" >"$work/tools.list"
while read -r list f; do
    grep -q " $f\$" "$work/$list.list" || fail "$list package lacks $f"
done <<EOF
main ./usr/bin/ostrel-daemon
main ./usr/bin/ostrel
main ./usr/share/applications/ostrel.desktop
main ./usr/share/icons/hicolor/scalable/apps/ostrel.svg
main ./usr/lib/systemd/user/ostrel-daemon.service
main ./usr/share/man/man1/ostrel-daemon.1.gz
main ./usr/share/man/man1/ostrel.1.gz
main ./usr/share/doc/ostrel/README.md
relay ./usr/bin/ostrel-relay
relay ./usr/share/man/man1/ostrel-relay.1.gz
relay ./usr/share/ostrel/web/index.html
relay ./usr/share/ostrel/web/app.js
relay ./usr/share/doc/ostrel-relay/changelog.gz
relay ./usr/lib/systemd/system/ostrel-relay.service
relay ./etc/default/ostrel-relay
tools ./usr/bin/ostrel-phone
tools ./usr/share/man/man1/ostrel-phone.1.gz
EOF
for list in main relay tools; do
    awk '$1 !~ /^d/ { print $6 }' "$work/$list.list"
done | sort | uniq -d >"$work/shared.list"
[ ! -s "$work/shared.list" ] || fail "files in two packages: $(cat "$work/shared.list")"

# Every file under /etc is a conffile, and every conffile is in the package.
for pair in "main $main" "relay $relay" "tools $tools"; do
    list=${pair%% *} deb=${pair#* }
    dpkg-deb -I "$deb" conffiles 2>/dev/null | sort >"$work/$list.conffiles" || true
    awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// { print substr($6, 2) }' "$work/$list.list" | sort |
        cmp -s - "$work/$list.conffiles" ||
        fail "$list: conffiles [$(cat "$work/$list.conffiles")] are not the files under /etc"
done
grep -qx /etc/default/ostrel-relay "$work/relay.conffiles" || fail "no conffile in ostrel-relay"

# The relay's maintainer scripts are sound shell and never enable or start the service: they only
# reload systemd, restart a service that runs (try-restart) and stop it, with systemctl or
# deb-systemd-invoke.
mkdir "$work/relay-control"
dpkg-deb -e "$relay" "$work/relay-control"
for script in postinst prerm postrm; do
    f="$work/relay-control/$script"
    [ -x "$f" ] || fail "ostrel-relay has no executable $script"
    sh -n "$f" || fail "ostrel-relay $script is not valid shell"
    for verb in $(grep -oE '(systemctl|deb-systemd-invoke)[^>|;&]*' "$f" | sed 's/--[a-z]* //g' |
        awk '{ print $2 }'); do
        case "$verb" in
        daemon-reload | try-restart | stop) ;;
        *) fail "ostrel-relay $script runs $verb on the service" ;;
        esac
    done
done

# The README's install line names every package of ours that the packages it installs depend on
# or recommend: apt finds those in no repository, only among the files it is given.
line=$(sed -n '/^## Install/,/^## [^I]/s/^\(sudo \)\{0,1\}apt\(-get\)\{0,1\} install \([^#]*\).*/\3/p' \
    "$source_dir/README.md" | head -n 1)
[ -n "$line" ] || fail "the README's Install section has no apt install line"
: >"$work/named.list"
set -f # the words are split here and their globs matched below, among the built packages
# shellcheck disable=SC2086
set -- $line
set +f
for word in "$@"; do
    case "$word" in
    -*) continue ;;
    ./build/release/*.deb) ;;
    *) fail "the README's install line names $word, not a package built by make package" ;;
    esac
    found=""
    for deb in "$work/out/"${word#./build/release/}; do
        [ -f "$deb" ] || continue
        dpkg-deb -f "$deb" Package >>"$work/named.list"
        found=1
    done
    [ -n "$found" ] || fail "the README's install line names $word, which make package does not make"
done
grep -qx ostrel "$work/named.list" || fail "the README's install line does not install ostrel"
for deb in "$work"/out/*.deb; do dpkg-deb -f "$deb" Package; done >"$work/ours.list"
for name in $(cat "$work/named.list"); do
    for rel in $(dpkg-deb -f "$(ls "$work/out/${name}_"*.deb)" Depends Recommends |
        sed 's/^[A-Za-z-]*://; s/([^)]*)//g; s/[,|]/ /g'); do
        if grep -qx "$rel" "$work/ours.list" && ! grep -qx "$rel" "$work/named.list"; then
            fail "the README's install line installs $name but not $rel, which $name needs or recommends"
        fi
    done
done

# The unpacked programs run, each from its own package.
for pair in "main $main" "relay $relay" "tools $tools"; do
    dpkg-deb -x "${pair#* }" "$work/${pair%% *}"
done
bin="$work/main/usr/bin"
for p in main/ostrel-daemon main/ostrel relay/ostrel-relay tools/ostrel-phone; do
    name=${p#*/}
    [ "$("$work/${p%/*}/usr/bin/$name" --version)" = "$name $version" ] || fail "$name --version"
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

# The unpacked relay, with the options of the package's options file (its address replaced by a
# loopback one), serves the browser client from the copy in its own package.
options=$(sed -n 's/^OSTREL_RELAY_ARGS="\(.*\)"$/\1/p' "$work/relay/etc/default/ostrel-relay")
[ -n "$options" ] || fail "no OSTREL_RELAY_ARGS in the options file"
rport=$((port + 1))
# shellcheck disable=SC2086 # the options are split at white space, as systemd splits them
"$work/relay/usr/bin/ostrel-relay" $options --listen "127.0.0.1:$rport" 2>"$work/relay.log" &
relay_pid=$!
i=0
until curl -fsS "http://127.0.0.1:$rport/" >"$work/page.html" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/relay.log"; fail "no page from the relay"; }
    sleep 0.1
done
grep -q '<title>Ostrel</title>' "$work/page.html" || fail "the relay served $(head -c 200 "$work/page.html")"
grep -q "web client from $work/relay/usr/share/ostrel/web" "$work/relay.log" || fail "relay log: $(cat "$work/relay.log")"

# The user unit starts the daemon from where the package puts it, and from the prefix of an
# installation without a package (make install PREFIX=...). The relay's system unit likewise, with
# its options file where that installation put it.
packaged_unit="$work/main/usr/lib/systemd/user/ostrel-daemon.service"
grep -q '^ExecStart=/usr/bin/ostrel-daemon ' "$packaged_unit" ||
    fail "packaged unit: $(grep ExecStart "$packaged_unit")"
relay_unit="$work/relay/usr/lib/systemd/system/ostrel-relay.service"
# shellcheck disable=SC2016 # the variable is systemd's
grep -qx 'ExecStart=/usr/bin/ostrel-relay $OSTREL_RELAY_ARGS' "$relay_unit" ||
    fail "packaged relay unit: $(grep ExecStart "$relay_unit")"
grep -qx 'EnvironmentFile=-/etc/default/ostrel-relay' "$relay_unit" ||
    fail "packaged relay unit: $(grep EnvironmentFile "$relay_unit")"
for component in ostrel relay; do
    cmake --install "$build" --component $component --prefix "$work/local" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "cmake --install --component $component"; }
done
local_unit="$work/local/lib/systemd/user/ostrel-daemon.service"
grep -q "^ExecStart=$work/local/bin/ostrel-daemon " "$local_unit" ||
    fail "unit installed under $work/local: $(grep ExecStart "$local_unit")"
[ -x "$work/local/bin/ostrel-daemon" ] || fail "no $work/local/bin/ostrel-daemon"
local_relay_unit="$work/local/lib/systemd/system/ostrel-relay.service"
grep -qx "ExecStart=$work/local/bin/ostrel-relay \$OSTREL_RELAY_ARGS" "$local_relay_unit" ||
    fail "relay unit installed under $work/local: $(grep ExecStart "$local_relay_unit")"
grep -qx "EnvironmentFile=-$work/local/etc/default/ostrel-relay" "$local_relay_unit" ||
    fail "relay unit installed under $work/local: $(grep EnvironmentFile "$local_relay_unit")"
[ -x "$work/local/bin/ostrel-relay" ] || fail "no $work/local/bin/ostrel-relay"
# Installing again keeps the options an administrator wrote.
echo 'OSTREL_RELAY_ARGS="--listen 127.0.0.1:9801"' >"$work/local/etc/default/ostrel-relay"
cmake --install "$build" --component relay --prefix "$work/local" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install again"; }
grep -q 9801 "$work/local/etc/default/ostrel-relay" || fail "installing again replaced the options file"

if command -v systemd-analyze >/dev/null 2>&1; then
    # Verified as installed, with each program where its unit names it (the manual pages are in the
    # packages, not yet on this system).
    sed "s|/usr/bin/ostrel-daemon|$bin/ostrel-daemon|" "$packaged_unit" >"$work/ostrel-daemon.service"
    sed "s|/usr/bin/ostrel-relay|$work/relay/usr/bin/ostrel-relay|" "$relay_unit" >"$work/ostrel-relay.service"
    # A setting systemd cannot parse is only a warning that names the unit's file and line.
    for unit in ostrel-daemon ostrel-relay; do
        if ! systemd-analyze verify --man=no "$work/$unit.service" >"$work/verify.log" 2>&1 ||
            grep -q "$work/$unit.service" "$work/verify.log"; then
            cat "$work/verify.log"
            fail "systemd-analyze verify $unit.service"
        fi
    done
else
    echo "package test: systemd-analyze not installed; the units were not verified"
fi

if command -v lintian >/dev/null 2>&1; then
    echo "lintian findings:"
    lintian --tag-display-limit 0 "$main" "$relay" "$tools" 2>&1 || true
else
    echo "package test: lintian not installed"
fi
echo "package test: ok ($main, $relay, $tools)"
