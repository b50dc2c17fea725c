// Arbitrary image objects through both operators of the package, loaded by
// the HALCON stand-in: any sizes, channel counts, pixel types and bytes must
// give a result without a crash or a read outside the channel memory (the
// stand-in holds each channel in an allocation of exactly its size).
//
// Input: byte 0 flags (bit 0 colour operator, bit 1 copy row 0's first byte
// into every row, bit 2 trace calls, bit 3 decode on the calling thread,
// bits 4-5 object count - 1, bit 6 no input objects); per object a header of
// 4 bytes (channels in bits 0-1 and 16-bit pixels in bit 2; width, 2 bytes
// little endian, modulo 1024; height modulo 16); then the pixel bytes of all
// channels in order, zero once the input runs out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "halcon_standin_testing.h"
#include "vmZerlin.h"

namespace {

constexpr int kOffset = 1000;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t next() { return _pos < _size ? _data[_pos++] : 0; }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

bool started() {
    static const bool ok = [] {
        hstandin_set_packages(VM_FUZZ_PACKAGE);
        hstandin_set_operator_offset(kOffset);
        return hstandin_start() == 1;
    }();
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!started()) {
        std::abort();
    }
    Reader in(data, size);
    const uint8_t flags = in.next();
    const bool colour = (flags & 1) != 0;
    const bool sameFirstByte = (flags & 2) != 0;
    hstandin_set_tracing((flags & 4) != 0);
    vmZerlin_SetNrOfThreads((flags & 8) != 0 ? 0 : 4);
    const int objects = (flags & 64) != 0 ? 0 : 1 + ((flags >> 4) & 3);

    std::vector<hs_object> parts;
    for (int o = 0; o < objects; ++o) {
        const uint8_t header = in.next();
        const int channels = header & 3;
        const int kind = (header & 4) != 0 ? HS_UINT2_IMAGE : HS_BYTE_IMAGE;
        const int low = in.next();
        const int width = (low | (in.next() << 8)) % 1024;
        const int height = in.next() % 16;
        const size_t bytes = size_t(width) * size_t(height) * (kind == HS_UINT2_IMAGE ? 2 : 1);
        std::vector<std::vector<uint8_t>> pixels;
        pixels.assign(static_cast<size_t>(channels), std::vector<uint8_t>(bytes));
        std::vector<const void*> pointers;
        for (std::vector<uint8_t>& channel : pixels) {
            for (uint8_t& byte : channel) {
                byte = in.next();
            }
            const size_t rowBytes = bytes / (height > 0 ? size_t(height) : 1);
            for (int row = 1; sameFirstByte && rowBytes > 0 && row < height; ++row) {
                channel[size_t(row) * rowBytes] = channel[0];
            }
            pointers.push_back(channel.data());
        }
        parts.push_back(hstandin_object_create(kind, width, height, channels, pointers.data()));
    }
    const hs_object input = hstandin_object_concat(parts.data(), int(parts.size()));
    for (hs_object part : parts) {
        hstandin_object_release(part);
    }

    hs_proc_handle proc = nullptr;
    hs_error r = HcPreCall(kOffset + (colour ? 0 : 1), &proc);
    if (r == HS_MSG_TRUE) {
        r = HcStoreIO(proc, 1, input);
        if (r == HS_MSG_TRUE) {
            r = HcCall(proc);
        }
    }
    hs_object output = 0;
    r = HcStoreOO(proc, 1, &output, r);
    r = HcPostCall(proc, r);

    // A success has one decoded byte image per input object.
    if (r == HS_MSG_TRUE && hstandin_object_count(output) != objects) {
        std::abort();
    }
    hstandin_object_release(output);
    hstandin_object_release(input);
    hstandin_log_clear();
    hstandin_trace_clear();
    return 0;
}
