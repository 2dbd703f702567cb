#!/usr/bin/env bash
# Builds a release of the agent: dist/VERSION/kvr-agent-linux-amd64, stripped,
# stamped "vVERSION", with its sha256 line beside it. The build directory
# build/dist is kept between releases: only the version stamp recompiles, and
# its compile lines match the main build's, so ccache serves the rest.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 VERSION (e.g. 1.0.6)" >&2
  exit 1
fi
VERSION=$1
if ! [[ "${VERSION}" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "Version must be semver without 'v' prefix (e.g. 1.0.6)" >&2
  exit 1
fi

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${ROOT}/build/dist"
REL="dist/${VERSION}/kvr-agent-linux-amd64"
OUT="${ROOT}/${REL}"

cmake -S "${ROOT}" -B "${BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVR_WERROR=ON \
  -DKVR_VERSION="v${VERSION}" -DKVR_STATIC_RUNTIME=ON -DKVR_TESTS=OFF -DKVR_BENCH=OFF
cmake --build "${BUILD_DIR}" --target kvr-agent
mkdir -p "${ROOT}/dist/${VERSION}"
# Each file is written beside and renamed: a reader never finds half of one.
trap 'rm -f "${OUT}.tmp" "${OUT}.sha256.tmp"' EXIT
strip -o "${OUT}.tmp" "${BUILD_DIR}/kvr-agent"
mv -f "${OUT}.tmp" "${OUT}"
(cd "${ROOT}" && sha256sum "${REL}") > "${OUT}.sha256.tmp"
mv -f "${OUT}.sha256.tmp" "${OUT}.sha256"
echo "built ${OUT}"
