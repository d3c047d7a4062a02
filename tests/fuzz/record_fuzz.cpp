// The record codec: the first byte picks the record, the rest is its body.

#include "fuzz_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz_records::decode_nth(data[0], {data + 1, size - 1});
  return 0;
}
