#!/usr/bin/env bash
# The agent runs this with the library text in front of it.
RUNTIME=java
ARCHIVE_EXT=tar.gz
ARCHIVE_PREFIX=jdk
install_runtime
