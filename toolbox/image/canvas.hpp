// A small RGB canvas for the kit's pictures (a calibration's report, the
// scale bar of a preview): rectangles, lines, dots and text in a 5 x 7
// pixel font, enough for numbers and short labels without a font library.
#ifndef VM3D_IMAGE_CANVAS_HPP
#define VM3D_IMAGE_CANVAS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "image/colormap.hpp"
#include "image/image.hpp"

namespace vm3d {

class Canvas {
public:
    Canvas(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }
    // Everything clips to the canvas.
    void set(int x, int y, Rgb colour);
    void fill(int x, int y, int w, int h, Rgb colour);
    void line(double x0, double y0, double x1, double y1, Rgb colour);
    void dot(double x, double y, int radius, Rgb colour);
    // Printable ASCII; anything else shows as '?'. `scale` enlarges each
    // font pixel to a square. The top left of the first letter is (x, y).
    void text(int x, int y, const std::string& text, Rgb colour, int scale = 1);
    static int textWidth(const std::string& text, int scale = 1) {
        return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * scale - scale;
    }
    static int textHeight(int scale = 1) { return 7 * scale; }

    // An 8-bit RGB image for writePng.
    Image image() const;
    const uint8_t* row(int y) const { return rgb_.data() + 3 * static_cast<size_t>(y) * static_cast<size_t>(width_); }

private:
    int width_, height_;
    std::vector<uint8_t> rgb_;
};

// A horizontal colour bar of colorAt from `low` (left) to `high` (right)
// in the band (x, y, w, h) less room for its labels below: a few round
// values with ticks, the unit after the last.
void drawColourBar(Canvas& canvas, int x, int y, int w, int h, double low, double high, const std::string& unit,
                   Rgb ink);

// Round values for an axis from `low` to `high`, at most about `most` of them.
std::vector<double> axisTicks(double low, double high, int most);
// A tick value with as many decimals as its step needs.
std::string tickLabel(double value, double step);

}  // namespace vm3d

#endif
