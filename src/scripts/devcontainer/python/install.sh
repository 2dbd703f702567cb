#!/usr/bin/env bash
# The agent runs this with the library text in front of it.
RUNTIME=python
ARCHIVE_EXT=tar.xz
ARCHIVE_PREFIX=python
install_runtime
