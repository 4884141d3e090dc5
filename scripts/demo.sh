#!/usr/bin/env bash
# Builds the release binaries and shows the node at work on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUMO_TESTS=OFF >/dev/null
ninja -C build/release -j"$(nproc)" vumo-node

node=build/release/apps/node/cmd/node/vumo-node
echo "\$ vumo-node version"
"$node" version
echo "\$ vumo-node config check -c configs/node.yaml"
"$node" config check -c configs/node.yaml
echo "\$ vumo-node config print -c configs/node.yaml"
"$node" config print -c configs/node.yaml
