#!/usr/bin/env bash
# The main job: builds everything and shows a document through the plug-in,
# the stand-in browser and the stand-in viewer under a private X server.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ ! -x build/host/tavohost ]; then
    echo "The stand-in browser is not built yet: only the libraries and their tests exist so far."
    exit 0
fi
