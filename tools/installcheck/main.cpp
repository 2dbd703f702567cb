// installcheck: copies the Paper 1.20.1 server jar out of the local artifact
// pack into a test directory and prints the outcome. Always exits 0; callers
// read the printed line.
#include <cstdio>

#include "artifacts.h"

int main() {
  auto installed = kvr::provision::InstallArtifact("minecraft/paper/1.20.1/server.jar", "/tmp/server-test");
  if (!installed) {
    std::printf("Error: %s\n", installed.error().Text().c_str());
  } else {
    std::printf("Artifact installed successfully!\n");
  }
  return 0;
}
