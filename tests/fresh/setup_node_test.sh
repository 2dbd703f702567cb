#!/usr/bin/env bash
# scripts/setup and a node of the machine owner's that is first on PATH:
# one that is not Node.js 20 stops setup before it installs anything, with
# what to install; Node.js 20 lets it go on. Fakes of node, dpkg-query,
# apt-get and npm stand in, so nothing is installed whatever setup does.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bin=$scratch/bin
mkdir "$bin"
for tool in dpkg-query apt-get npm; do
  # shellcheck disable=SC2016 # $1 is the fake's own argument
  printf '#!/bin/sh\necho "fake %s reached" >&2\nexit 97\n' "$tool" >"$bin/$tool"
done
chmod 0755 "$bin"/*

failed=0
passed=0
# version | exit status | what stderr holds (%BIN% is the fakes' folder)
while IFS='|' read -r version want_status want_text; do
  major=${version#v}
  major=${major%%.*}
  # shellcheck disable=SC2016 # $1 is the fake's own argument
  printf '#!/bin/sh\ncase "$1" in --version) echo %s ;; -p) echo %s ;; esac\n' "$version" "$major" >"$bin/node"
  chmod 0755 "$bin/node"
  want_text=${want_text//%BIN%/$bin}
  status=0
  err=$(PATH="$bin:$PATH" bash "$repo/scripts/setup" 2>&1 >/dev/null) || status=$?
  if [[ $status == "$want_status" && $err == *"$want_text"* ]]; then
    echo "ok   node $version"
    passed=$((passed + 1))
  else
    echo "FAIL node $version: status $status (want $want_status), stderr:"
    echo "$err"
    failed=$((failed + 1))
  fi
done <<'CASES'
v22.1.0|1|scripts/setup: the tests need Node.js 20 with its headers (include/node beside bin/node); found: v22.1.0 at %BIN%/node. Install one,
v18.19.0|1|found: v18.19.0 at %BIN%/node. Install one, e.g. the official Linux x64 build of Node.js 20
v20.11.1|97|fake dpkg-query reached
CASES
echo "$passed passed, $failed failed"
(( failed == 0 ))
