// Operator cases shared by the C and C++ interface tests: input objects made
// in the stand-in, and the result, error text and decoded objects each
// operator call must give. Expected pixels come from libvmZerlin's own image
// function on the same coded bytes, so every case checks that the package
// hands the decoder the right pointers, widths and pitch.
#ifndef HALCON_TEST_DEMOD_CASES_HPP
#define HALCON_TEST_DEMOD_CASES_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "halcon_standin_testing.h"
#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

namespace halcon_test {

struct Channel {
    int kind = HS_BYTE_IMAGE;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;  // width x height pixels (x2 for 16-bit)
};

struct InputObject {
    std::vector<Channel> channels;
};

struct DecodedObject {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct DemodCase {
    std::string name;
    bool colour = false;
    std::vector<InputObject> inputs;
    hs_error result = HS_MSG_TRUE;
    std::string text;                   // part of the error text; "" for none
    std::vector<DecodedObject> outputs; // when result is 2
    int newImages = -1;                 // HNewImage calls, -1: not checked
};

inline std::ostream& operator<<(std::ostream& os, const DemodCase& c) { return os << c.name; }

// A coded image of width x height pixels (first byte width / 32), rows
// padded with extra bytes beyond the coded width.
inline Channel coded_channel(int width, int height, bool colour, unsigned seed, int extra = 0) {
    const std::vector<uint8_t> pixels = zerlin_sample_image(width, height, seed);
    const std::vector<uint8_t> coded = zerlin_encode_image(pixels.data(), width, height, colour);
    const int codedWidth = zerlin_coded_width(width, colour);
    Channel channel;
    channel.width = codedWidth + extra;
    channel.height = height;
    channel.bytes.assign(size_t(channel.width) * size_t(height), 0x5A);
    for (int row = 0; row < height; ++row) {
        std::memcpy(&channel.bytes[size_t(row) * size_t(channel.width)],
                    &coded[size_t(row) * size_t(codedWidth)], size_t(codedWidth));
    }
    return channel;
}

// What libvmZerlin makes of a byte channel.
inline DecodedObject reference_decode(const Channel& channel, bool colour) {
    DecodedObject out;
    out.width = 32 * channel.bytes[0];
    out.height = channel.height;
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0);
    std::vector<uint8_t> src = channel.bytes;
    const int r = colour ? vmZerlin_DeModulateImageColor(out.pixels.data(), src.data(), out.width,
                                                          out.height, channel.width)
                         : vmZerlin_DeModulateImage(out.pixels.data(), src.data(), out.width,
                                                    out.height, channel.width);
    if (r != 0) {
        std::abort();  // a case built on a line the decoder refuses is a broken case
    }
    return out;
}

inline Channel cut_columns(Channel channel, int width) {
    std::vector<uint8_t> bytes;
    for (int row = 0; row < channel.height; ++row) {
        const auto first = channel.bytes.begin() + long(row) * channel.width;
        bytes.insert(bytes.end(), first, first + width);
    }
    channel.width = width;
    channel.bytes = bytes;
    return channel;
}

inline std::vector<DemodCase> demod_cases() {
    std::vector<DemodCase> cases;
    for (bool colour : {false, true}) {
        const std::string variant = colour ? "colour" : "mono";
        // First byte 20: 640 pixels from 332 (mono) or 334 (colour) bytes.
        const Channel wide = coded_channel(640, 7, colour, 3);
        DemodCase c;
        c.name = variant + "_640_from_first_byte_20";
        c.colour = colour;
        c.inputs = {{{wide}}};
        c.outputs = {reference_decode(wide, colour)};
        c.newImages = 1;
        cases.push_back(c);

        // Rows longer than the coded line: the image width is the row pitch.
        const Channel padded = coded_channel(96, 5, colour, 4, 6);
        c = DemodCase();
        c.name = variant + "_rows_wider_than_coded_line";
        c.colour = colour;
        c.inputs = {{{padded}}};
        c.outputs = {reference_decode(padded, colour)};
        cases.push_back(c);

        // Both channels decoded, each stored as channel 1 of the one output
        // object, so the second one is what remains.
        const Channel first = coded_channel(64, 3, colour, 5);
        const Channel second = coded_channel(64, 3, colour, 6);
        c = DemodCase();
        c.name = variant + "_two_channels";
        c.colour = colour;
        c.inputs = {{{first, second}}};
        c.outputs = {reference_decode(second, colour)};
        c.newImages = 2;
        cases.push_back(c);

        // One output object per input object, each with its own width.
        const Channel a = coded_channel(32, 2, colour, 7);
        const Channel b = coded_channel(640, 1, colour, 8);
        const Channel d = coded_channel(96, 4, colour, 9);
        c = DemodCase();
        c.name = variant + "_three_objects";
        c.colour = colour;
        c.inputs = {{{a}}, {{b}}, {{d}}};
        c.outputs = {reference_decode(a, colour), reference_decode(b, colour),
                     reference_decode(d, colour)};
        c.newImages = 3;
        cases.push_back(c);

        Channel uint2;
        uint2.kind = HS_UINT2_IMAGE;
        uint2.width = 332;
        uint2.height = 2;
        uint2.bytes.assign(332 * 2 * 2, 20);
        c = DemodCase();
        c.name = variant + "_uint2_image";
        c.colour = colour;
        c.inputs = {{{uint2}}};
        c.result = 9001;
        c.newImages = 0;
        cases.push_back(c);

        Channel mismatch = coded_channel(640, 6, colour, 10);
        mismatch.bytes[size_t(4) * size_t(mismatch.width)] = 21;
        c = DemodCase();
        c.name = variant + "_row_with_other_first_byte";
        c.colour = colour;
        c.inputs = {{{mismatch}}};
        c.result = 9001;
        c.text = "Demodulation error -1";
        cases.push_back(c);

        // One byte short of what the decoder reads (332 bytes mono, 333
        // colour for 640 pixels): refused before decoding.
        const int read = colour ? 333 : 332;
        c = DemodCase();
        c.name = variant + "_narrower_than_coded_line";
        c.colour = colour;
        c.inputs = {{{cut_columns(wide, read - 1)}}};
        c.result = 9001;
        c.text = "Image width " + std::to_string(read - 1) + " is less than the " +
                 std::to_string(read) + " bytes a coded line of 640 pixels takes";
        cases.push_back(c);

        Channel empty;
        empty.width = 0;
        empty.height = 4;
        c = DemodCase();
        c.name = variant + "_empty_image";
        c.colour = colour;
        c.inputs = {{{empty}}};
        c.result = 9001;
        c.text = "Empty coded image (0 x 4 pixels)";
        c.newImages = 0;
        cases.push_back(c);

        c = DemodCase();
        c.name = variant + "_object_without_channel";
        c.colour = colour;
        c.inputs = {{{}}};
        c.result = 2105;
        c.newImages = 0;
        cases.push_back(c);

        // A failure in a later object fails the call.
        c = DemodCase();
        c.name = variant + "_second_object_fails";
        c.colour = colour;
        c.inputs = {{{a}}, {{uint2}}};
        c.result = 9001;
        c.newImages = 1;
        cases.push_back(c);
    }
    // An odd count of bytes read has a fill byte in the coded width that
    // the decoder never reads, so exactly the bytes read are enough: 333 for
    // a colour line of 640 pixels (coded width 334) and 19 for a mono line of
    // 32 (coded width 20). Fails where the check asked for the coded width.
    // The colour line carries one header byte more: 332 bytes hold a mono
    // line of 640 pixels but not a colour one.
    const Channel colour333 = cut_columns(coded_channel(640, 2, true, 11, 1), 333);
    DemodCase c;
    c.name = "colour_line_in_333_bytes";
    c.colour = true;
    c.inputs = {{{colour333}}};
    c.outputs = {reference_decode(colour333, true)};
    cases.push_back(c);
    const Channel mono19 = cut_columns(coded_channel(32, 3, false, 12), 19);
    c = DemodCase();
    c.name = "mono_line_of_32_in_19_bytes";
    c.inputs = {{{mono19}}};
    c.outputs = {reference_decode(mono19, false)};
    cases.push_back(c);
    const Channel mono333 = cut_columns(coded_channel(640, 2, false, 11, 1), 333);
    c = DemodCase();
    c.name = "mono_line_in_333_bytes";
    c.inputs = {{{mono333}}};
    c.outputs = {reference_decode(mono333, false)};
    cases.push_back(c);
    const Channel mono332 = cut_columns(coded_channel(640, 2, false, 11, 1), 332);
    c = DemodCase();
    c.name = "colour_line_needs_333_bytes";
    c.colour = true;
    c.inputs = {{{mono332}}};
    c.result = 9001;
    c.text = "Image width 332 is less than the 333 bytes a coded line of 640 pixels takes";
    cases.push_back(c);
    return cases;
}

// The input tuple of a case; the caller releases it.
inline hs_object make_input(const DemodCase& c) {
    std::vector<hs_object> parts;
    for (const InputObject& object : c.inputs) {
        std::vector<const void*> pixels;
        int kind = HS_BYTE_IMAGE, width = 0, height = 0;
        for (const Channel& channel : object.channels) {
            pixels.push_back(channel.bytes.data());
            kind = channel.kind;
            width = channel.width;
            height = channel.height;
        }
        const hs_object part = hstandin_object_create(kind, width, height, int(pixels.size()),
                                                      pixels.data());
        EXPECT_NE(part, 0);
        parts.push_back(part);
    }
    const hs_object tuple = hstandin_object_concat(parts.data(), int(parts.size()));
    for (hs_object part : parts) {
        hstandin_object_release(part);
    }
    return tuple;
}

// Every output object: one byte channel with the expected pixels and the
// full rectangular domain.
inline void expect_outputs(const DemodCase& c, hs_object out) {
    ASSERT_EQ(hstandin_object_count(out), int(c.outputs.size()));
    for (size_t i = 0; i < c.outputs.size(); ++i) {
        const DecodedObject& want = c.outputs[i];
        const int index = int(i) + 1;
        ASSERT_EQ(hstandin_object_channels(out, index), 1);
        hstandin_image_info info{};
        ASSERT_EQ(hstandin_object_image(out, index, 1, &info), HS_MSG_TRUE);
        EXPECT_EQ(info.kind, HS_BYTE_IMAGE);
        ASSERT_EQ(info.width, want.width);
        ASSERT_EQ(info.height, want.height);
        const auto* pixels = static_cast<const uint8_t*>(info.pixels);
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + want.pixels.size()), want.pixels)
            << "object " << index;
        hstandin_domain domain{};
        ASSERT_EQ(hstandin_object_domain(out, index, &domain), HS_MSG_TRUE);
        EXPECT_EQ(domain.defined, 1);
        EXPECT_EQ(domain.row1, 0);
        EXPECT_EQ(domain.column1, 0);
        EXPECT_EQ(domain.row2, want.height - 1);
        EXPECT_EQ(domain.column2, want.width - 1);
    }
}

// Log entries (call texts) that begin with prefix, in order.
inline std::vector<std::string> log_entries(const char* prefix = "") {
    std::vector<std::string> entries;
    char buffer[256];
    for (int i = 0; i < hstandin_log_size(); ++i) {
        if (hstandin_log_entry(i, buffer, sizeof buffer) == 0 &&
            std::strncmp(buffer, prefix, std::strlen(prefix)) == 0) {
            entries.emplace_back(buffer);
        }
    }
    return entries;
}

// The language-interface calls of the log (entries beginning with "Hc" or
// "InitOutp").
inline std::vector<std::string> interface_calls() {
    std::vector<std::string> calls;
    for (const std::string& entry : log_entries()) {
        if (entry.rfind("Hc", 0) == 0 || entry.rfind("InitOutp", 0) == 0) {
            calls.push_back(entry);
        }
    }
    return calls;
}

}  // namespace halcon_test

#endif
