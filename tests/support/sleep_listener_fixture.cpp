// Runs one asleep listener for tests with real game clients:
//   sleep-listener-fixture PORT VERSION_NAME PROTOCOL MAX_PLAYERS MOTD WAKE_TEXT
// Prints "listening" once it accepts, "login" for every join attempt, and on
// end of standard input closes the port and prints the counts as
// "counts pings=P logins=L refused=R".
#include <cstdio>
#include <iostream>
#include <string>

#include "minecraft/sleep.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT VERSION_NAME PROTOCOL MAX_PLAYERS MOTD WAKE_TEXT\n", argv[0]);
    return 2;
  }
  kvr::minecraft::SleepAnswer answer{.version_name = argv[2],
                                     .protocol = std::stoll(argv[3]),
                                     .max_players = std::stoll(argv[4]),
                                     .motd = argv[5],
                                     .wake_text = argv[6]};
  auto listener = kvr::minecraft::SleepListener::Start(std::stoll(argv[1]), answer, [] {
    std::fputs("login\n", stdout);
    std::fflush(stdout);
  });
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  std::fputs("listening\n", stdout);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  (*listener)->Close();
  const auto counts = (*listener)->counts();
  std::printf("counts pings=%llu logins=%llu refused=%llu\n", static_cast<unsigned long long>(counts.pings),
              static_cast<unsigned long long>(counts.logins), static_cast<unsigned long long>(counts.refused));
  return 0;
}
