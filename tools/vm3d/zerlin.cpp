// vm3d zerlin: decodes a Zerlin-coded image, one coded line per row.
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "image/format.hpp"
#include "image/pgm.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"
#include "vmZerlin.h"

namespace vm3d {
namespace {

// Checks arguments, output name and image before the decoder sees any data, so a refused input
// leaves no output file. Samples are copied into byte arrays for the decoder and back into an
// Image for writing.
int runZerlin(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"color", false}, {"colour", false}, {"threads", true}});
    if (parsed.positionals.size() != 2) throw UsageError("expected IN and OUT");
    const std::string& in = parsed.positionals[0];
    const std::string& out = parsed.positionals[1];
    // Both spellings mean the same, and giving both does no harm.
    const bool color = parsed.has("color") || parsed.has("colour");
    const ImageFormat format = imageFormatOf(out);  // refuse a bad name before any work
    // Without --threads the library keeps its own setting.
    if (parsed.has("threads"))
        vmZerlin_SetNrOfThreads(
            static_cast<int>(parseInteger(parsed.options.at("threads"), "--threads", 0, 4)));

    Image coded = readPgm(in);
    if (coded.depth != 8) throw ToolError(in + ": a coded image has 8-bit pixels, this one 16-bit");
    // The decoder takes bytes; having made sure of 8-bit depth, this copy loses nothing.
    std::vector<unsigned char> src(coded.samples.begin(), coded.samples.end());

    // The decoder trusts every row to be a whole coded line of the width the
    // first byte announces; check that here so a bad file cannot make it read
    // past the image.
    const int width = 32 * src[0];
    // The first byte counts units of 32 pixels, so the width lies between 32 and 8160 once 0 is
    // ruled out.
    if (width == 0) throw ToolError(in + ": row 0 codes a line of 0 pixels");
    const int header = color ? 3 : 2;
    // For a first byte of 20 the line has 640 pixels and takes 2 + 10 + 320 = 332 bytes, or 333 in
    // colour. The middle term rounds up to whole groups of 64 pixels.
    const long bytesRead = header + (width + 63) / 64 + width / 2;
    if (coded.width < bytesRead)
        throw ToolError(in + ": rows of " + std::to_string(width) + " coded pixels need " +
                        std::to_string(bytesRead) + " bytes, the image is " +
                        std::to_string(coded.width) + " wide");
    // Row 0 set the width that the output is sized by, so the other rows must announce the same
    // one. A wider image is fine, as its width is passed on as the distance between rows.
    for (int y = 1; y < coded.height; ++y) {
        const unsigned char first = src[static_cast<size_t>(y) * static_cast<size_t>(coded.width)];
        if (first != src[0])
            throw ToolError(in + ": row " + std::to_string(y) + " codes " + std::to_string(32 * first) +
                            " pixels, row 0 codes " + std::to_string(width));
    }

    Image decoded(width, coded.height, 1, 8);
    std::vector<unsigned char> dst(static_cast<size_t>(width) * static_cast<size_t>(coded.height));
    const int result =
        color ? vmZerlin_DeModulateImageColor(dst.data(), src.data(), width, coded.height, coded.width)
              : vmZerlin_DeModulateImage(dst.data(), src.data(), width, coded.height, coded.width);
    // Thrown before writeImage(), so no partly decoded image is written.
    if (result != 0) throw KitError(result, "the decoder refused a line of " + in);
    decoded.samples.assign(dst.begin(), dst.end());
    writeImage(out, decoded, format);
    return 0;
}

}  // namespace

// The thread range of 0 to 4 is enforced by runZerlin().
const Command kZerlinCommand = {"zerlin", "decode a Zerlin-coded image",
    "usage: vm3d zerlin IN.pgm OUT.(pgm|png) [--color] [--threads N]\n\n"
    "Decodes an 8-bit PGM with one Zerlin-coded line per row. --color decodes the\n"
    "colour variant (two interleaved channels); --threads sets the decoder's\n"
    "worker count (0 to 4, 0 decodes on the calling thread).\n",
    runZerlin};

}  // namespace vm3d
