#!/usr/bin/env bash
# Builds a release of the agent: dist/VERSION/kvr-agent-linux-amd64 and the
# holder that must sit beside it, dist/VERSION/kvr-holder-linux-amd64, each
# stripped, stamped "vVERSION", with its sha256 line beside it. The build directory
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

cmake -S "${ROOT}" -B "${BUILD_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVR_WERROR=ON \
  -DKVR_VERSION="v${VERSION}" -DKVR_STATIC_RUNTIME=ON -DKVR_TESTS=OFF -DKVR_BENCH=OFF
cmake --build "${BUILD_DIR}" --target kvr-agent kvr-holder
mkdir -p "${ROOT}/dist/${VERSION}"
# Each file is written beside and renamed: a reader never finds half of one.
trap 'rm -f "${ROOT}/dist/${VERSION}"/*.tmp' EXIT
for program in kvr-agent kvr-holder; do
  rel="dist/${VERSION}/${program}-linux-amd64"
  out="${ROOT}/${rel}"
  strip -o "${out}.tmp" "${BUILD_DIR}/${program}"
  mv -f "${out}.tmp" "${out}"
  (cd "${ROOT}" && sha256sum "${rel}") > "${out}.sha256.tmp"
  mv -f "${out}.sha256.tmp" "${out}.sha256"
  echo "built ${out}"
done
