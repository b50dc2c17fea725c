// The GenICam description of the test camera: the simulated camera's
// features, types, ranges and locks, on registers of Aravis's fake camera.
#include <cstdio>
#include <string>
#include <vector>

#include "gvcam.hpp"
#include "registers.hpp"

namespace gvcam {

namespace {

// The longest result, "0xffffffff", takes 11 bytes with its terminator, so the 16-byte buffer
// cannot truncate an address.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The length is fixed at 4 bytes, so a wider register needs its node written out by hand, as
// Test.Wide is. The access mode binds only clients that go through this description; the camera
// itself still writes its RO registers directly.
std::string intReg(const std::string& name, uint32_t address, const char* access) {
    return "  <IntReg Name=\"" + name + "\">\n    <Address>" + hex(address) +
           "</Address>\n    <Length>4</Length>\n    <AccessMode>" + access +
           "</AccessMode>\n    <pPort>Device</pPort>\n    <Sign>Unsigned</Sign>\n"
           "    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
}

// A writable integer feature on a register of its own, locked while
// acquiring when `locked`.
std::string integer(const std::string& name, uint32_t address, const std::string& limits, bool locked) {
    // `limits` is pasted in as it stands, so it must be complete XML lines, closed and ending in a
    // newline. The register node takes the feature's name plus "Reg", a name no other node may
    // use.
    std::string text = "  <Integer Name=\"" + name + "\" NameSpace=\"Custom\">\n    <pValue>" + name +
                       "Reg</pValue>\n" + limits;
    if (locked) text += "    <pIsLocked>TLParamsLocked</pIsLocked>\n";
    text += "  </Integer>\n";
    return text + intReg(name + "Reg", address, "RW");
}

// A read-only value the client computes from other nodes, with no register behind it. Name and
// formula go in unescaped, so a formula containing "<" or "&" would break the XML.
std::string swissKnife(const std::string& name, const std::string& variables, const std::string& formula) {
    return "  <IntSwissKnife Name=\"" + name + "\">\n" + variables + "    <Formula>" + formula +
           "</Formula>\n  </IntSwissKnife>\n";
}

// `as` is the name the formula uses and has to match it exactly; `node` is the node whose value is
// read.
std::string variable(const char* as, const char* node) {
    return std::string("    <pVariable Name=\"") + as + "\">" + node + "</pVariable>\n";
}

// Only references are written here: each name must belong to a node defined elsewhere in the
// description, and nothing checks that it does.
std::string category(const std::string& name, const std::vector<std::string>& features) {
    std::string text = "  <Category Name=\"" + name + "\" NameSpace=\"Standard\">\n";
    for (const std::string& f : features) text += "    <pFeature>" + f + "</pFeature>\n";
    return text + "  </Category>\n";
}

}  // namespace

// Nodes refer to each other by name, so their order in the text is free, but every name referred
// to must be defined exactly once. The model changes only ModelName and the two RX73 peak
// features; sensor sizes are read from registers, so a camera with a custom sensor size uses the
// same text.
std::string genicamXml(Model model) {
    const bool rx73 = model == Model::RX73;
    const char* modelName = model == Model::RX71 ? "RX71" : model == Model::RX72 ? "RX72" : "RX73";
    std::string x;
    x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    x += std::string("<RegisterDescription ModelName=\"") + modelName +
         "\" VendorName=\"Test\" StandardNameSpace=\"None\" SchemaMajorVersion=\"1\" "
         "SchemaMinorVersion=\"0\" SchemaSubMinorVersion=\"1\" MajorVersion=\"1\" MinorVersion=\"0\" "
         "SubMinorVersion=\"0\" ToolTip=\"GigE Vision test camera\" ProductGuid=\"0\" VersionGuid=\"0\" "
         "xmlns=\"http://www.genicam.org/GenApi/Version_1_0\">\n";

    // The two names added for RX73 need the nodes defined under the same condition further down.
    // Change both places together, or the category refers to nodes that do not exist.
    std::vector<std::string> peakFeatures = {"PeakDetector.Mode"};
    if (rx73) {
        peakFeatures.push_back("PeakDetector.NrOfPeaks");
        peakFeatures.push_back("PeakDetector.DataFormat3D");
    }
    x += category("Root", {"DeviceControl", "ImageFormatControl", "PeakDetector", "AcquisitionControl",
                           "TransportLayerControl"});
    x += category("DeviceControl", {"CameraName", "SensorWidth", "SensorHeight"});
    x += category("ImageFormatControl", {"Window.X", "Window.Y", "Window.W", "Window.H", "Window.Max",
                                         "DataResolution", "EnStatusLine", "Width", "Height", "PixelFormat"});
    x += category("PeakDetector", peakFeatures);
    x += category("AcquisitionControl", {"ExposureTime", "AcquisitionFrameRate", "AcquisitionMode",
                                         "AcquisitionStart", "AcquisitionStop"});
    x += category("TransportLayerControl", {"PayloadSize"});

    // The length is the same constant that sizes the buffer State::initialise() writes, so the
    // client reads the whole zero-padded field.
    x += "  <StringReg Name=\"CameraName\">\n    <Address>" + hex(reg::kCameraName) + "</Address>\n"
         "    <Length>" + std::to_string(reg::kCameraNameLength) + "</Length>\n"
         "    <AccessMode>RO</AccessMode>\n    <pPort>Device</pPort>\n  </StringReg>\n";
    x += intReg("SensorWidth", reg::kSensorWidth, "RO");
    x += intReg("SensorHeight", reg::kSensorHeight, "RO");

    // Position and size limit each other, so the window always fits the sensor. An RX73 starts
    // with W = 2048 of 2048 columns, which leaves X a maximum of 0: W has to shrink before X can
    // move. With W at 1024, X may go up to 1024, and at X = 1024 W can no longer grow.
    x += integer("Window.X", reg::kWindowX, "    <Min>0</Min>\n    <pMax>WindowXMax</pMax>\n    <Unit>px</Unit>\n", true);
    x += swissKnife("WindowXMax", variable("SW", "SensorWidth") + variable("W", "Window.W"), "SW - W");
    // The same pair of limits for lines. An RX73 starts with H = 261 of 1024, so Y may go up to
    // 763 at once.
    x += integer("Window.Y", reg::kWindowY, "    <Min>0</Min>\n    <pMax>WindowYMax</pMax>\n    <Unit>px</Unit>\n", true);
    x += swissKnife("WindowYMax", variable("SH", "SensorHeight") + variable("H", "Window.H"), "SH - H");
    x += integer("Window.W", reg::kWindowW, "    <Min>1</Min>\n    <pMax>WindowWMax</pMax>\n    <Unit>px</Unit>\n", true);
    x += swissKnife("WindowWMax", variable("SW", "SensorWidth") + variable("X", "Window.X"), "SW - X");
    x += integer("Window.H", reg::kWindowH, "    <Min>1</Min>\n    <pMax>WindowHMax</pMax>\n    <Unit>px</Unit>\n", true);
    x += swissKnife("WindowHMax", variable("SH", "SensorHeight") + variable("Y", "Window.Y"), "SH - Y");
    // The same formula as WindowWMax, but offered as a feature of its own, so that a client can
    // read the widest window possible at the present X.
    x += swissKnife("Window.Max", variable("SW", "SensorWidth") + variable("X", "Window.X"), "SW - X");
    x += integer("DataResolution", reg::kResolution, "    <Min>0</Min>\n    <Max>2</Max>\n", true);
    x += integer("EnStatusLine", reg::kStatusLine, "    <Min>0</Min>\n    <Max>1</Max>\n", true);

    // The mode is an enumeration: read and written as an int through its
    // entries' values, or by entry name as a string.
    x += "  <Enumeration Name=\"PeakDetector.Mode\" NameSpace=\"Custom\">\n"
         "    <EnumEntry Name=\"GreyImage\"><Value>0</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"GreyImageAndPeaks\"><Value>1</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"Peaks\"><Value>2</Value></EnumEntry>\n"
         "    <pValue>PeakDetectorModeReg</pValue>\n"
         "    <pIsLocked>TLParamsLocked</pIsLocked>\n  </Enumeration>\n";
    x += intReg("PeakDetectorModeReg", reg::kMode, "RW");
    // The registers behind these exist on every model, as initialise() writes them regardless;
    // State::shape() ignores them except on RX73 and takes one peak and format 0.
    if (rx73) {
        x += integer("PeakDetector.NrOfPeaks", reg::kPeaks, "    <Min>1</Min>\n    <Max>2</Max>\n", true);
        x += integer("PeakDetector.DataFormat3D", reg::kFormat, "    <Min>0</Min>\n    <Max>1</Max>\n", true);
    }

    // Read-only because they are results: updateGeometry() computes them again from the mode,
    // window and other shaping registers after each write to those.
    x += intReg("Width", reg::kFakeWidth, "RO");
    x += intReg("Height", reg::kFakeHeight, "RO");
    // The values are the decimal forms of the GigE Vision pixel format codes: 17301505 is
    // 0x01080001, kMono8 in gvcam.cpp. updateGeometry() picks only Mono8, Mono10 or Mono12 by
    // itself; the other two appear only through forcePixelFormat().
    x += "  <Enumeration Name=\"PixelFormat\" NameSpace=\"Standard\">\n"
         "    <EnumEntry Name=\"Mono8\"><Value>17301505</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"Mono10\"><Value>17825795</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"Mono12\"><Value>17825797</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"Mono16\"><Value>17825799</Value></EnumEntry>\n"
         "    <EnumEntry Name=\"RGB8\"><Value>35127316</Value></EnumEntry>\n"
         "    <pValue>PixelFormatReg</pValue>\n  </Enumeration>\n";
    x += intReg("PixelFormatReg", reg::kFakePixelFormat, "RO");
    x += intReg("PayloadSize", reg::kPayload, "RO");
    // Eight bytes long, unlike what intReg() writes. initialise() stores 0x123456789 there, a
    // value that does not fit in 32 bits.
    x += "  <IntReg Name=\"Test.Wide\">\n    <Address>" + hex(reg::kWide) + "</Address>\n    <Length>8</Length>\n"
         "    <AccessMode>RO</AccessMode>\n    <pPort>Device</pPort>\n    <Sign>Unsigned</Sign>\n"
         "    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";

    // The register holds the bits of a 32-bit float, which State::shape() copies back into one.
    // There is no pIsLocked, so exposure can change while acquiring; the shape is read again for
    // each frame.
    x += "  <Float Name=\"ExposureTime\" NameSpace=\"Custom\">\n    <pValue>ExposureTimeReg</pValue>\n"
         "    <Min>10</Min>\n    <Max>100000</Max>\n    <Unit>us</Unit>\n  </Float>\n"
         "  <FloatReg Name=\"ExposureTimeReg\">\n    <Address>" + hex(reg::kExposure) + "</Address>\n"
         "    <Length>4</Length>\n    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n"
         "    <Endianess>BigEndian</Endianess>\n  </FloatReg>\n";
    // The rate is kept as a frame period in microseconds: its range is the
    // rate's own, not the register's.
    x += "  <Float Name=\"AcquisitionFrameRate\" NameSpace=\"Standard\">\n"
         "    <pValue>AcquisitionFrameRateConverter</pValue>\n    <Min>0.1</Min>\n    <Max>10000</Max>\n"
         "    <Unit>Hz</Unit>\n  </Float>\n"
         "  <Converter Name=\"AcquisitionFrameRateConverter\">\n    <FormulaTo>(1000000 / FROM)</FormulaTo>\n"
         "    <FormulaFrom>(1000000 / TO)</FormulaFrom>\n    <pValue>AcquisitionFramePeriodReg</pValue>\n"
         "  </Converter>\n";
    // Whole microseconds, so rates are rounded: 30 Hz is a period of 33333.3, and a stored 33333
    // reads back as about 30.0003 Hz. The rate's limits of 0.1 and 10000 Hz correspond to periods
    // of 10000000 and 100.
    x += intReg("AcquisitionFramePeriodReg", reg::kFakeFramePeriod, "RW");
    x += "  <Enumeration Name=\"AcquisitionMode\" NameSpace=\"Standard\">\n"
         "    <EnumEntry Name=\"Continuous\"><Value>1</Value></EnumEntry>\n"
         "    <pValue>AcquisitionModeReg</pValue>\n  </Enumeration>\n";
    x += intReg("AcquisitionModeReg", reg::kFakeAcquisitionMode, "RW");
    // Both commands write the same register, 1 to start and 0 to stop. State::paced() reads it to
    // decide whether frames follow the test camera's own times.
    x += "  <Command Name=\"AcquisitionStart\" NameSpace=\"Standard\">\n    <pValue>AcquisitionCommandReg</pValue>\n"
         "    <CommandValue>1</CommandValue>\n  </Command>\n"
         "  <Command Name=\"AcquisitionStop\" NameSpace=\"Standard\">\n    <pValue>AcquisitionCommandReg</pValue>\n"
         "    <CommandValue>0</CommandValue>\n  </Command>\n";
    x += intReg("AcquisitionCommandReg", reg::kFakeAcquisition, "WO");
    // Holds its value in the description itself, with no register, so the camera never sees it. By
    // GenICam convention the client sets it to 1 while acquiring, which locks every feature whose
    // pIsLocked names it.
    x += "  <Integer Name=\"TLParamsLocked\">\n    <Visibility>Invisible</Visibility>\n    <Value>0</Value>\n"
         "    <Min>0</Min>\n    <Max>1</Max>\n  </Integer>\n";
    // Test only, in no category: a feature the camera does not offer now.
    x += "  <Integer Name=\"Test.Unavailable\">\n    <pIsAvailable>TestNever</pIsAvailable>\n"
         "    <Value>1</Value>\n  </Integer>\n"
         "  <Integer Name=\"TestNever\">\n    <Value>0</Value>\n  </Integer>\n";
    // Every register node above names this port in its pPort; it stands for the camera's register
    // memory.
    x += "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n";
    x += "</RegisterDescription>\n";
    return x;
}

}  // namespace gvcam
