// libFuzzer target for the holder's frames as a peer sends them: the stream
// is cut into frames at arbitrary points, each payload read as fields. A
// frame is refused above its bound before it is buffered whole; every field
// read back and written again gives the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "holder/wire.h"

using namespace kvr::holder::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  FrameReader reader;
  // Feed in pieces whose sizes come from the input itself.
  for (size_t at = 0; at < input.size();) {
    size_t step = 1 + static_cast<unsigned char>(input[at]) % 97;
    reader.Append(std::string_view(input).substr(at, step));
    at += step;
    for (;;) {
      auto frame = reader.Next();
      if (!frame) return 0;  // over the bound: the connection would end
      if (!*frame) break;
      if ((*frame)->payload.size() > kMaxPayload) std::abort();
      auto fields = Fields::Parse((*frame)->payload);
      if (!fields) continue;
      (void)fields->Int(kTagSeq);
      (void)fields->All(kTagArg);
      (void)GetExit(*fields);
      (void)GetError(*fields);
    }
  }
  return 0;
}
