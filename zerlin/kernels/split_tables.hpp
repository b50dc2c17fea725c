// The 16-bit steps of each table row split into a low-byte and a high-byte
// table, so that a byte shuffle indexed by the code nibbles looks up 16
// steps at once.
#ifndef VMZERLIN_SPLIT_TABLES_HPP
#define VMZERLIN_SPLIT_TABLES_HPP

#include <cstdint>

#include "../internal.hpp"

namespace vmzerlin {

struct alignas(32) SplitTables {
    uint8_t low[4][16];
    uint8_t high[4][16];
};

// quant_table is constant-initialised, so this may run during start-up of
// any translation unit.
inline SplitTables make_split_tables() {
    SplitTables tables{};
    for (int row = 0; row < 4; ++row) {
        for (int code = 0; code < 16; ++code) {
            const auto step = static_cast<uint16_t>(quant_table[row][code]);
            tables.low[row][code] = static_cast<uint8_t>(step & 0xFF);
            tables.high[row][code] = static_cast<uint8_t>(step >> 8);
        }
    }
    return tables;
}

}  // namespace vmzerlin

#endif
