#!/usr/bin/env bash
# Builds a release of the agent: dist/VERSION/kvr-agent-linux-amd64, stripped,
# stamped "vVERSION", with its sha256 line beside it.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 VERSION (e.g. 1.0.6)"
  exit 1
fi
VERSION=$1
if ! [[ "${VERSION}" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "Version must be semver without 'v' prefix (e.g. 1.0.6)"
  exit 1
fi

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${ROOT}/build/release-${VERSION}"
OUT_DIR="${ROOT}/dist/${VERSION}"
OUT="${OUT_DIR}/kvr-agent-linux-amd64"

cmake -S "${ROOT}" -B "${BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKVR_VERSION="v${VERSION}" -DKVR_TESTS=OFF -DKVR_BENCH=OFF \
  -DCMAKE_EXE_LINKER_FLAGS="-static-libstdc++ -static-libgcc"
cmake --build "${BUILD_DIR}" --target kvr-agent
mkdir -p "${OUT_DIR}"
strip -o "${OUT}" "${BUILD_DIR}/kvr-agent"
(cd "${ROOT}" && sha256sum "dist/${VERSION}/kvr-agent-linux-amd64") > "${OUT}.sha256"
echo "built ${OUT}"
