// What ServeFile chose to send of a file: pieces of it, each after a literal
// head (the part headers of multipart/byteranges), then a literal tail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "httpd/httpd.h"

namespace kvr::httpd {

struct FileBody {
  struct Piece {
    std::string head;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  UniqueFd fd;
  std::vector<Piece> pieces;
  std::string tail;

  // The bytes of the body on the wire.
  std::uint64_t size() const {
    std::uint64_t total = tail.size();
    for (const Piece& piece : pieces) total += piece.head.size() + piece.length;
    return total;
  }
};

}  // namespace kvr::httpd
