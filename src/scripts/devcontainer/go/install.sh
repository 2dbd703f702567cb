#!/usr/bin/env bash
# The agent runs this with the library text in front of it.
RUNTIME=go
ARCHIVE_EXT=tar.gz
ARCHIVE_PREFIX=go
install_runtime
