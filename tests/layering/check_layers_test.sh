#!/bin/sh
# The layering check passes on the source tree and fails on a copy with a wrong include planted.
set -eu
root="$1"
"$root/scripts/check-layers" "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/daemon/platform" "$work/daemon/e2e" "$work/daemon/relay"
cp "$root/scripts/check-layers" "$work/scripts/"
echo '#include "daemon/platform/log.h"' > "$work/daemon/e2e/ok.cpp"
echo '#include "daemon/e2e/crypto.h"' > "$work/daemon/relay/ok.cpp"
"$work/scripts/check-layers" "$work"
for planted in 'daemon/platform/bad.h:daemon/e2e/crypto.h' 'daemon/e2e/bad.cpp:daemon/relay/relay_client.h'; do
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
