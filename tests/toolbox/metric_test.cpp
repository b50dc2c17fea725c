// The toolbox's pieces for millimetres: the float TIFF read back with
// libtiff, the height-map grid and its resampling, range images as other
// programs write them, the combination of a pose's rows, and the
// calibration holder on the simulated camera.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/errors.hpp"
#include "calibration/calibration.hpp"
#include "calibration/metric.hpp"
#include "camera/camera.hpp"
#include "image/canvas.hpp"
#include "image/png.hpp"
#include "image/tiff.hpp"
#include "scan/range.hpp"
#include "temp_dir.hpp"

using namespace vm3d;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

void writeTiff(const std::string& path, int width, const std::vector<std::vector<float>>& rows,
               const FloatImageInfo& info) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        FloatTiffWriter writer(fd, path, width, info);
        for (const auto& r : rows) writer.addRow(r.data());
        writer.finish();
    }
    ::close(fd);
}

}  // namespace

using FloatTiffTest = TempDir;

// What a plain reader relies on: strips, one 32-bit IEEE float sample, no
// compression; the values bit for bit (NaN too), the height grown row by
// row past any strip, the pixel size and the description.
TEST_F(FloatTiffTest, ReadsBackAsAPlainFloatImage) {
    const std::string file = path("map.tiff");
    // 3000 rows of 7: many strips, and a height set only by the rows added.
    std::vector<std::vector<float>> rows;
    for (int y = 0; y < 3000; ++y)
        rows.push_back({static_cast<float>(y), -1.5f, kNaN, 1e-30f, 3.25e30f, 0.0f, static_cast<float>(y) / 7});
    FloatImageInfo info;
    info.description = "Z in millimetres";
    info.xSpacingMm = 0.05;
    info.ySpacingMm = 2.0;
    writeTiff(file, 7, rows, info);

    TIFF* t = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t bits = 0, samples = 0, format = 0, compression = 0, planar = 0;
    uint32_t height = 0;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits));
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples));
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format));
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_COMPRESSION, &compression));
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
    EXPECT_FALSE(TIFFIsTiled(t));
    EXPECT_GT(TIFFNumberOfStrips(t), 1u);
    EXPECT_EQ(height, 3000u);
    TIFFClose(t);

    const FloatImage image = readFloatTiff(file);
    ASSERT_EQ(image.width, 7);
    ASSERT_EQ(image.height, 3000);
    for (int y = 0; y < 3000; y += 997)
        for (int x = 0; x < 7; ++x) {
            const float want = rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(image.at(x, y)));
            else
                EXPECT_EQ(image.at(x, y), want) << x << "," << y;
        }
    EXPECT_EQ(image.info.description, "Z in millimetres");
    EXPECT_NEAR(image.info.xSpacingMm, 0.05, 1e-6);
    EXPECT_NEAR(image.info.ySpacingMm, 2.0, 1e-6);
}

TEST_F(FloatTiffTest, RefusesWhatItCannotWriteAndOthersImages) {
    const int fd = ::open(path("x.tiff").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_THROW(FloatTiffWriter(fd, "x.tiff", 0, {}), ToolError);
    {
        FloatTiffWriter empty(fd, "x.tiff", 4, {});
        EXPECT_THROW(empty.finish(), ToolError);  // no rows
    }
    ::close(fd);
    // A 16-bit PNG is no float TIFF, nor is an 8-bit TIFF.
    writePng(path("grey.png"), Image(3, 2, 1, 16));
    EXPECT_THROW(readFloatTiff(path("grey.png")), ToolError);
    TIFF* t = TIFFOpen(path("bytes.tiff").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    uint8_t row[2] = {1, 2};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFClose(t);
    EXPECT_THROW(readFloatTiff(path("bytes.tiff")), ToolError);
}

// Columns at whole multiples of the step: X = 0 is one.
TEST(HeightGridTest, ColumnsAtMultiplesOfTheStep) {
    MetricExtent extent;
    extent.xMin = -1.03;
    extent.xMax = 2.01;
    extent.spacing = 0.5;
    const HeightGrid g = heightGrid(extent, 0.0);
    EXPECT_EQ(g.step, 0.5);
    EXPECT_EQ(g.first, -2);
    EXPECT_EQ(g.columns, 7);  // -1.0 .. 2.0
    EXPECT_DOUBLE_EQ(g.x(2), 0.0);
    const HeightGrid fine = heightGrid(extent, 0.01);
    EXPECT_EQ(fine.columns, 304);
    for (double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9})
        EXPECT_THROW(heightGrid(extent, bad), ToolError) << bad;
}

// Linear between neighbouring points that both map; NaN across a hole and
// outside; where the surface folds back along X (the near side of a step
// seen at an angle) the higher surface wins.
TEST(ResampleTest, InterpolatesBetweenNeighboursOnly) {
    HeightGrid g;
    g.step = 1.0;
    g.first = 0;
    g.columns = 10;
    struct Case {
        const char* what;
        std::vector<float> x, z, want;
    };
    const Case cases[] = {
        {"a slope", {0, 2, 4}, {0, 2, 6}, {0, 1, 2, 4, 6, kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"a hole", {0, 1, kNaN, 5, 6}, {1, 1, kNaN, 3, 3},
         {1, 1, kNaN, kNaN, kNaN, 3, 3, kNaN, kNaN, kNaN}},
        {"points between columns", {0.5, 1.5}, {2, 4}, {kNaN, 3, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        {"a fold", {0, 4, 2, 6}, {1, 1, 5, 5}, {1, 1, 5, 5, 5, 5, 5, kNaN, kNaN, kNaN}},
        {"beyond the grid", {-5, 20}, {0, 25}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"X decreasing", {3, 1}, {3, 1}, {kNaN, 1, 2, 3, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
    };
    for (const Case& c : cases) {
        std::vector<float> out(10, -7.0f);
        resampleProfile(c.x.data(), c.z.data(), static_cast<int>(c.x.size()), g, out.data());
        for (size_t i = 0; i < out.size(); ++i) {
            if (std::isnan(c.want[i]))
                EXPECT_TRUE(std::isnan(out[i])) << c.what << ", column " << i << ": " << out[i];
            else
                EXPECT_FLOAT_EQ(out[i], c.want[i]) << c.what << ", column " << i;
        }
    }
}

TEST(HeightHistogramTest, PercentilesWithinABin) {
    HeightHistogram h(0.0, 64.0);
    EXPECT_DOUBLE_EQ(h.percentile(0.5), 0.0);  // none yet: the lowest height
    std::vector<float> z;
    for (int i = 0; i <= 1000; ++i) z.push_back(10.0f + 0.03f * static_cast<float>(i));
    z.push_back(kNaN);
    h.add(z.data(), static_cast<int>(z.size()));
    EXPECT_EQ(h.count(), 1001u);
    const double bin = 64.0 * 1.04 / 4096;
    EXPECT_NEAR(h.percentile(0.0), 10.0, bin);
    EXPECT_NEAR(h.percentile(0.5), 25.0, bin);
    EXPECT_NEAR(h.percentile(1.0), 40.0, bin);
}

using RangeImageTest = TempDir;

// Range images as other programs write them: any PNG filter (libpng's
// own choice here), taller than 65536 rows; values are position x 64.
TEST_F(RangeImageTest, ReadsAnyRangePngRowByRow) {
    Image tall(2, 70000, 1, 16);
    for (int y = 0; y < tall.height; ++y) {
        tall.at(0, y) = static_cast<uint16_t>(y % 65536);
        tall.at(1, y) = 64;
    }
    writePng(path("tall.png"), tall);
    RangeImageReader reader(rangeImagePath(path("tall.png")));
    EXPECT_EQ(reader.width(), 2);
    EXPECT_EQ(reader.height(), 70000);
    float row[2];
    int rows = 0;
    while (reader.next(row)) {
        ASSERT_EQ(row[0], static_cast<float>(rows % 65536) / 64.0f) << rows;
        ASSERT_EQ(row[1], 1.0f);
        ++rows;
    }
    EXPECT_EQ(rows, 70000);
}

TEST_F(RangeImageTest, RefusesWhatIsNotARangeImage) {
    writePng(path("grey8.png"), Image(4, 2, 1, 8));
    writePng(path("rgb16.png"), Image(4, 2, 3, 16));
    spit(path("text.png"), "frame,column\n");
    std::filesystem::create_directory(path("empty"));
    struct Case {
        std::string path, says;
    };
    const Case cases[] = {
        {path("grey8.png"), "8-bit grey PNG, not a range image"},
        {path("rgb16.png"), "16-bit colour PNG"},
        {path("text.png"), "is not a PNG file"},
        {path("missing.png"), "No such file"},
        {path("empty"), "holds no range.png"},
    };
    for (const Case& c : cases) {
        try {
            RangeImageReader reader(rangeImagePath(c.path));
            ADD_FAILURE() << c.path << " was read";
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// A stray peak in one row does not move the point; a point with a peak in
// fewer than half the rows has none.
TEST(ProfileCombinerTest, MeanAroundTheMedian) {
    ProfileCombiner combiner(3);
    const float rows[5][3] = {{10.0f, 0, 5}, {10.5f, 0, 0}, {10.25f, 3, 0}, {400.0f, 3, 5}, {10.25f, 0, 0}};
    for (const auto& r : rows) combiner.add(r);
    const std::vector<float> p = combiner.combined();
    EXPECT_FLOAT_EQ(p[0], 10.25f);
    EXPECT_EQ(p[1], 0.0f);  // 2 of 5
    EXPECT_EQ(p[2], 0.0f);
}

TEST(TargetTest, SawtoothNamesAndBadValues) {
    const SawtoothTarget t = parseTarget("sawtooth:8,4.5");
    EXPECT_EQ(t.pitch, 8.0);
    EXPECT_EQ(t.depth, 4.5);
    for (const char* bad : {"sawtooth:0,4", "sawtooth:8,-1", "sawtooth:nan,4", "sawtooth:8,inf", "sawtooth:8",
                            "sawtooth:8,4,2", "sawtooth:,4", "sawtooth:8x,4", "saw:8,4", "8,4", ""})
        EXPECT_THROW(parseTarget(bad), ToolError) << bad;
    EXPECT_EQ(parseHeight("12.5", "h"), 12.5);
    EXPECT_EQ(parseHeight("0", "h"), 0.0);
    for (const char* bad : {"-0.1", "nan", "inf", "1e999", "x", ""}) EXPECT_THROW(parseHeight(bad, "h"), ToolError) << bad;
}

TEST(CanvasTest, TicksAreRoundAndLabelledToTheirStep) {
    EXPECT_EQ(axisTicks(0.0, 10.0, 5), (std::vector<double>{0, 2, 4, 6, 8, 10}));
    const std::vector<double> fine = axisTicks(9.9, 10.31, 5);  // steps of 0.1, as 0.41 / 5 asks
    ASSERT_EQ(fine.size(), 5u);
    for (size_t i = 0; i < fine.size(); ++i) EXPECT_NEAR(fine[i], 9.9 + 0.1 * static_cast<double>(i), 1e-12);
    EXPECT_EQ(axisTicks(9.9, 10.31, 4).size(), 2u);  // 10.0 and 10.2
    EXPECT_TRUE(axisTicks(5, 5, 4).empty());
    EXPECT_EQ(tickLabel(10.1, 0.1), "10.1");
    EXPECT_EQ(tickLabel(-1e-17, 0.1), "0.0");
    EXPECT_EQ(tickLabel(40, 10), "40");
    EXPECT_EQ(tickLabel(0.25, 0.05), "0.25");
    Canvas c(40, 10, Rgb{0, 0, 0});
    c.text(1, 1, "8", Rgb{255, 255, 255});
    int lit = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x) lit += c.row(y)[3 * x] == 255 ? 1 : 0;
    EXPECT_EQ(lit, 17);  // the glyph of '8': three bars and four sides
}

// The holder on the simulated camera: a fit from poses, its window
// applied to a narrower window of the same camera, and refused for
// another camera model.
TEST(CalibrationHolderTest, FitsAndAppliesWindows) {
    const std::string base =
        "sim:CameraName=RX73 holder;Window.W=1024;Window.X=512;Window.H=10;PeakDetector.Mode=2;"
        "AcquisitionFrameRate=10000;Sim.Scene=sawtooth";
    Camera camera(parseCameraSpec(base));
    std::vector<double> heights = {0, 20, 40, 60};
    std::vector<std::vector<float>> profiles;
    camera.grab();
    for (double h : heights) {
        camera.setFloat("Sim.StageHeight", static_cast<float>(h));
        // Frames made before the move may still be on their way.
        for (int i = 0; i < 3; ++i) waitForFrame(camera, 5000);
        std::vector<float> p(static_cast<size_t>(camera.profileLength()));
        camera.profile(p.data(), camera.profileLength(), false, 0);
        profiles.push_back(p);
    }
    camera.freeze();
    const vm3dcal_window window = cameraWindow(camera);
    EXPECT_EQ(window.x, 512);
    EXPECT_EQ(window.width, 1024);
    EXPECT_EQ(window.sensor_width, 2048);
    EXPECT_STREQ(window.camera_model, "RX73");
    Calibration cal = Calibration::fit({8.0, 4.0}, heights, profiles, &window);
    const vm3dcal_report r = cal.report();
    EXPECT_EQ(r.poses, 4);
    EXPECT_LT(r.rms_px, 0.05);
    EXPECT_FALSE(cal.features().empty());
    EXPECT_EQ(cal.profilePoints(), 1024);
    EXPECT_THROW(cal.checkProfileLength(1000, "x"), ToolError);

    Camera narrow(parseCameraSpec(base + ";Window.X=700;Window.W=600;Sim.Scene=plane;Sim.StageHeight=30"));
    EXPECT_NO_THROW(cal.applyCameraWindow(narrow));
    narrow.grab();
    waitForFrame(narrow, 5000);
    std::vector<float> p(600), x(600), z(600);
    narrow.profile(p.data(), 600, false, 0);
    narrow.freeze();
    cal.mapProfile(0, p.size(), p.data(), x.data(), z.data());
    int measured = 0;
    for (size_t i = 0; i < z.size(); ++i)
        if (std::isfinite(z[i])) {
            EXPECT_NEAR(z[i], 30.0, 0.05) << i;
            ++measured;
        }
    EXPECT_GT(measured, 550);

    Camera other(parseCameraSpec("sim:CameraName=RX72 other;Window.H=10;PeakDetector.Mode=2;Sim.Scene=plane"));
    try {
        cal.applyCameraWindow(other);
        ADD_FAILURE() << "an RX72 took an RX73's calibration";
    } catch (const KitError& e) {
        EXPECT_EQ(e.code(), VM3DCAL_ERR_WINDOW);
        EXPECT_NE(std::string(e.what()).find("RX73"), std::string::npos) << e.what();
    }

    // Made from images without a camera: no camera's, not even its own.
    Calibration anonymous = Calibration::fit({8.0, 4.0}, heights, profiles, nullptr);
    EXPECT_THROW(anonymous.applyCameraWindow(camera), KitError);
}
