#pragma once
// CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, no reflection, initial value 0xFFFFFFFF).

#include <cstddef>
#include <cstdint>

namespace mediakit {

uint32_t crc32Mpeg(const uint8_t *data, size_t len);

} // namespace mediakit
