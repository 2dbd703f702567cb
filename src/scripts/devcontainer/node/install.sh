#!/usr/bin/env bash
# The agent runs this with the library text in front of it.
RUNTIME=node
ARCHIVE_EXT=tar.xz
ARCHIVE_PREFIX=node
install_runtime
