#!/usr/bin/env bash
# Installs what building and running the service needs (install-deps.sh
# service), builds the service, the SDK and the example plug-ins (no tests, no
# shells), installs them into ./out and starts the QIR service in the
# foreground (console on this terminal).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh service
jobs=$(nproc)
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIR_BUILD_TESTS=OFF -DQIR_BUILD_BENCH=OFF \
    -DQIR_BUILD_SHELLS=OFF
cmake --build build-run -j "$jobs"
cmake --install build-run --prefix "$PWD/out" >/dev/null
echo "QIR installed in $PWD/out; starting $PWD/out/bin/QIR (type 'help', 'stop' to end)"
exec "$PWD/out/bin/QIR" "$@"
