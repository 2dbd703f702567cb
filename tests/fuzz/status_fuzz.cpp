// libFuzzer target for the status reply decoder: any bytes must come back as a
// reply or an error, without crashing, reading past the input, or allocating
// more than the packet limits allow. Build and run: tests/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "minecraft/minecraft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kvr::minecraft::DecodeStatusReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
