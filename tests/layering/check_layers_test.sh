#!/bin/sh
# The layering check passes on the source tree and fails on a copy with a wrong include planted.
set -eu
root="$1"
"$root/scripts/check-layers" "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/daemon/platform/base" "$work/daemon/platform/os" \
    "$work/daemon/platform/net" "$work/daemon/e2e" "$work/daemon/relay" "$work/relay/push" \
    "$work/relay/rooms" "$work/relay/cluster" "$work/relay/app"
cp "$root/scripts/check-layers" "$work/scripts/"
echo '#include "daemon/platform/base/log.h"' > "$work/daemon/e2e/ok.cpp"
echo '#include "daemon/platform/base/log.h"' > "$work/daemon/platform/os/ok.cpp"
echo '#include "daemon/platform/os/fs.h"' > "$work/daemon/platform/net/ok.cpp"
echo '#include "daemon/e2e/crypto.h"' > "$work/daemon/relay/ok.cpp"
echo '#include "relay/push/replay.h"' > "$work/relay/cluster/ok.cpp"
echo '#include "relay/cluster/cluster_rooms.h"' > "$work/relay/app/ok.cpp"
"$work/scripts/check-layers" "$work"
for planted in 'daemon/platform/base/bad.h:daemon/e2e/crypto.h' \
    'daemon/e2e/bad.cpp:daemon/relay/relay_client.h' \
    'daemon/platform/base/bad.cpp:daemon/platform/os/fs.h' \
    'daemon/platform/os/bad.cpp:daemon/platform/net/tcp_listener.h' \
    'daemon/platform/base/bad2.cpp:daemon/platform/net/ws_dial.h' \
    'daemon/platform/net/bad.cpp:daemon/protocol/wire.h' \
    'relay/push/bad.cpp:relay/cluster/cluster_rooms.h' \
    'relay/rooms/bad.h:relay/app/wiring.h' \
    'relay/push/bad2.cpp:daemon/relay/relay_client.h' \
    'daemon/e2e/bad.cpp:relay/rooms/room_wire.h'; do
    file=${planted%%:*}
    echo "#include \"${planted#*:}\"" > "$work/$file"
    if "$work/scripts/check-layers" "$work" > "$work/out"; then
        echo "a wrong include in $file was not found"
        exit 1
    fi
    grep -q "may not include" "$work/out"
    rm "$work/$file"
done
echo "layering check: ok"
