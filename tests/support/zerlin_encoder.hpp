// Test-only Zerlin encoder: codes 8-bit lines and images so that tests,
// benchmarks and tools can feed the decoder realistic input. The coding is
// lossy; every function can hand back the pixels a decoder restores, which
// is what a decoded result must equal.
#ifndef ZERLIN_ENCODER_HPP
#define ZERLIN_ENCODER_HPP

#include <cstdint>
#include <vector>

// Bytes one coded line of width pixels occupies (even, fill byte included),
// computed independently of the library.
int zerlin_coded_width(int width, bool colour);

// Codes one line of width pixels (a multiple of 32, 0..8160; otherwise
// std::invalid_argument). The result is zerlin_coded_width(width, colour)
// bytes long; a fill byte is 0. Colour lines code the even pixels and the odd
// pixels as two chains. If decoded is given it receives the width pixels a
// decoder restores.
std::vector<uint8_t> zerlin_encode_line(const uint8_t* pixels, int width, bool colour,
                                        std::vector<uint8_t>* decoded = nullptr);

// Codes height lines of width pixels (pitch: bytes from one input line to
// the next; 0 means width) into lines of zerlin_coded_width(width, colour)
// bytes lying back to back. decoded (optional) receives width x height
// pixels, back to back.
std::vector<uint8_t> zerlin_encode_image(const uint8_t* pixels, int width, int height,
                                         bool colour, std::vector<uint8_t>* decoded = nullptr,
                                         int pitch = 0);

// A deterministic image that looks like camera content: smooth gradients,
// hard edges of full contrast and a noisy region.
std::vector<uint8_t> zerlin_sample_image(int width, int height, unsigned seed = 1);

#endif
