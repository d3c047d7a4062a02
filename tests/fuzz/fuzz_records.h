#pragma once
// Every record of the wire and of the node's files, for the fuzz targets: decode a body
// as one of them and, when it decodes, check that writing it and reading it back is stable.

#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzz_records {

// Decodes body as the record with the given index (taken modulo the number of records);
// aborts when one that decodes does not read back to the same text.
void decode_nth(std::size_t index, std::span<const std::uint8_t> body);

}  // namespace fuzz_records
