// The view's server core against a simulated camera, over real loopback
// sockets: routes, the Host/Origin/token checks, broken and oversized
// requests, the WebSocket protocol, and a stalled page that must not slow
// acquisition.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "acqsim_testing.h"
#include "camera/camera.hpp"
#include "client.hpp"
#include "fixture.hpp"
#include "image/colormap.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"
#include "view/acquisition.hpp"
#include "view/asset.hpp"
#include "view/security.hpp"
#include "view/server.hpp"
#include "view/view_app.hpp"

using namespace viewtest;
using namespace vm3d;

namespace {

// The files of a tar archive by name; throws when it is not one.
std::map<std::string, std::string> untar(const std::string& data) {
    // Walks the archive header by header and returns only on reaching an all-zero block, so an
    // archive that lost its tail throws even when each file in it was complete. A name that occurs
    // twice keeps its last content, and the callers' size checks therefore count distinct names.
    std::map<std::string, std::string> files;
    size_t at = 0;
    while (at + 512 <= data.size()) {
        const std::string header = data.substr(at, 512);
        if (header == std::string(512, '\0')) return files;
        // A ustar header carries its format's name at offset 257. Checking it on each round also
        // catches a wrong step to the next header, which would land inside file content.
        if (header.compare(257, 5, "ustar") != 0) throw std::runtime_error("not a ustar header");
        unsigned sum = 0;
        // The checksum field itself, bytes 148 to 155, counts as eight spaces, because the sum is
        // defined over the header as it was before the field was filled in. The bytes are added
        // unsigned, so those above 127 do not subtract.
        for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(header[i]);
        if (std::stoul(header.substr(148, 7), nullptr, 8) != sum) throw std::runtime_error("bad header checksum");
        // Numbers in a tar header are octal text: "00000001000" is 512 bytes.
        const size_t size = std::stoul(header.substr(124, 11), nullptr, 8);
        const std::string name = header.substr(0, header.find('\0'));
        // substr would quietly return fewer bytes at the end of the data, so a short last file has
        // to be caught here.
        if (at + 512 + size > data.size()) throw std::runtime_error("archive cut short");
        files[name] = data.substr(at + 512, size);
        // Content is padded to whole 512-byte blocks after its header. A file of 513 bytes takes
        // 1024, so the next header lies 1536 further on; an empty file moves on by its header
        // alone.
        at += 512 + (size + 511) / 512 * 512;
    }
    throw std::runtime_error("archive without its end");
}


// Opens a second simulated camera with the same settings, grabs one frame and asks the simulator
// where the given peak (counted from 0) truly lies in it. The result can be compared with frames
// of the running view only because Sim.SceneLength=1 repeats one scan line; with a longer scene
// the two cameras would have to be at the same line.
std::vector<float> truthPositions(const std::string& camera, int peak, std::vector<float>* quality = nullptr) {
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{-1, {}};
    // The buffers' length is also the capacity passed to acqtest_sim_truth below, so the two have
    // to change together.
    std::vector<float> position(4096), q(4096);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns one. A failure here is recorded and the function runs on.
    EXPECT_GE(tev3d_frame_grabber_new_from_file("gige.fgd", camera.c_str(), &grabber, &err), 0) << err.message;
    tev3d_frame frame = nullptr;
    tev3d_frame_grabber_grab(grabber, nullptr);
    EXPECT_GE(tev3d_frame_grabber_wait(grabber, 5000, nullptr), 0);
    EXPECT_GE(tev3d_frame_grabber_get_frame(grabber, &frame, nullptr), 0);
    const int points = acqtest_sim_truth(frame, peak, position.data(), nullptr, q.data(), nullptr, 4096);
    tev3d_frame_release(frame, nullptr);
    tev3d_frame_grabber_freeze(grabber, nullptr);
    tev3d_frame_grabber_release(grabber);
    // A negative count becomes 0, so a failed lookup gives empty vectors and shows up in the
    // callers' size comparisons instead of passing 4096 zeros off as truth.
    position.resize(static_cast<size_t>(std::max(0, points)));
    q.resize(position.size());
    if (quality) *quality = q;
    return position;
}


// A route table that serves the wrong file, or anything beyond the page's
// own files, shows here.
TEST_F(ViewServerTest, ServesThePageAndNothingElse) {
    // A null type marks the refusals, for which only the status is compared. The query in "/?x=1"
    // must not keep the page from being found, while "/ws" asked for without an upgrade is no page
    // at all.
    struct Case {
        const char* target;
        int status;
        const char* type;
    } cases[] = {
        {"/", 200, "text/html"},           {"/index.html", 200, "text/html"},
        {"/view.js", 200, "text/javascript"}, {"/view.css", 200, "text/css"},
        {"/?x=1", 200, "text/html"},       {"/secret", 404, nullptr},
        {"/../etc/passwd", 404, nullptr},  {"/ws", 404, nullptr},
    };
    for (const auto& c : cases) {
        const std::string reply = get(port_, c.target);
        EXPECT_EQ(statusOf(reply), c.status) << c.target;
        if (c.type) {
            EXPECT_NE(reply.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.target;
            EXPECT_NE(reply.find("frame-ancestors 'none'"), std::string::npos) << c.target;
        }
    }
    EXPECT_NE(get(port_, "/").find("<canvas id=\"profile\""), std::string::npos);
    // The request is well formed, names the right host and has an empty body, so the method is the
    // one thing left to refuse.
    EXPECT_EQ(statusOf(rawExchange(port_, "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n")), 405);
}

// DNS rebinding reaches the server under a foreign name; a cross-site page
// sends its own Origin. Both must be refused, for pages and for upgrades.
TEST_F(ViewServerTest, RefusesForeignHostsAndOrigins) {
    const std::string port = std::to_string(port_);
    // The port in Host does not have to be the server's own, since a tunnel shows the browser
    // another one: 9000 passes, as does a missing port, but 99999 fails because it is above 65535.
    // An Origin is held to more: scheme, name and port of the accepted one match the Host exactly.
    struct Case {
        const char* name;
        std::string host;
        std::string headers;
        int status;
    } cases[] = {
        {"own address", host(), "", 200},
        {"localhost", "localhost:" + port, "", 200},
        {"rebound name", "attacker.example:" + port, "", 403},
        {"tunnel's port", "localhost:9000", "", 200},
        {"other loopback address and port", "127.0.0.2:1", "", 200},
        {"no port", "127.0.0.1", "", 200},
        {"bad port", "localhost:99999", "", 403},
        {"same origin", host(), "Origin: http://" + host() + "\r\n", 200},
        {"cross-site origin", host(), "Origin: http://attacker.example\r\n", 403},
        {"other scheme", host(), "Origin: https://" + host() + "\r\n", 403},
        {"opaque origin", host(), "Origin: null\r\n", 403},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(get(port_, "/", c.headers, c.host)), c.status) << c.name;
    // HTTP/1.0 allows a request without Host, yet the server cannot check a name it was not given.
    // With two Host lines it is unclear which one counts, so the answer is 400 for a malformed
    // request, not the 403 of a foreign name.
    EXPECT_EQ(statusOf(rawExchange(port_, "GET / HTTP/1.0\r\n\r\n")), 400) << "no Host";
    EXPECT_EQ(statusOf(get(port_, "/", "Host: attacker.example:" + port + "\r\n")), 400) << "two Hosts";

    // The constructor throws when the upgrade is refused. In the third case Origin and Host agree
    // with each other, which must not be enough: the name itself has to be an accepted one.
    EXPECT_THROW(WsClient(port_, "http://attacker.example"), std::exception);
    EXPECT_THROW(WsClient(port_, "-"), std::exception) << "an upgrade without Origin";
    EXPECT_THROW(WsClient(port_, "http://attacker.example:" + port, "attacker.example:" + port), std::exception);
    // The defaults must get through after the refusals, otherwise a server that turned down every
    // upgrade would pass the three checks above.
    WsClient fine(port_);
    EXPECT_EQ(fine.join()["type"], "hello");
}

// A parser that gives up on bad input must answer 4xx and keep serving.
TEST_F(ViewServerTest, BrokenAndOversizedRequestsGet4xxAndTheServerGoesOn) {
    // The cases that include this line are correct up to the part they are named after, so their
    // status cannot come from a missing or foreign Host.
    const std::string h = "Host: " + host() + "\r\n";
    // A GET with a body gets 413 whether the length is announced or the body comes in chunks. The
    // last request is built with an explicit length because it contains NUL bytes; as a plain C
    // string it would end before its fifth byte.
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n" + h + "\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\n" + h + "X-Fill: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"body on GET", "GET / HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello", 413},
        {"chunked body", "GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), 400},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(rawExchange(port_, c.request)), c.status) << c.name;

    // Joins first, so that the size of the message ends the connection and not a missing hello.
    WsClient big(port_);
    big.join();
    big.sendRaw(std::string(8000, ' '));
    EXPECT_TRUE(big.closedByServer()) << "a message over the limit ends the connection";

    WsClient flood(port_);
    flood.join();
    // "ready" is a message that pages send all the time, so it is the number sent without a pause
    // that ends this connection, not the kind. StalledPagesCostNothing sends the same message at
    // most once per 20 ms on average and relies on staying connected.
    for (int i = 0; i < 400; ++i) flood.send({{"type", "ready"}});
    EXPECT_TRUE(flood.closedByServer()) << "a flood of messages ends the connection";

    // The message is one a joined page may send; the missing join is the only thing wrong with it.
    WsClient rude(port_);
    rude.send({{"type", "features"}});
    EXPECT_TRUE(rude.closedByServer()) << "anything before hello ends the connection";

    // Three clients have just been cut off and several requests refused. A page load and a
    // complete join show that neither the listener nor the event loop went down with them.
    EXPECT_EQ(statusOf(get(port_, "/")), 200);
    WsClient after(port_);
    EXPECT_EQ(after.join()["type"], "hello");
}

// The arrays must arrive as decoded, in the layout the header names.
TEST_F(ViewServerTest, UpdatesCarryTheDecodedFrame) {
    WsClient client(port_);
    const json hello = client.join();
    // The size is asserted before index 255 is read. That last entry has to be the colour at the
    // top of the scale, colorAt(1.0).
    ASSERT_EQ(hello["colormap"].size(), 256u);
    const Rgb warm = colorAt(1.0);
    EXPECT_EQ(hello["colormap"][255], json::array({warm.r, warm.g, warm.b})) << "the colour map of preview.png";
    EXPECT_GE(hello["ringFrames"].get<int>(), 16);

    // The truth comes from a camera of its own, not through the view, so a mistake in how the view
    // decodes or packs the arrays cannot cancel itself out.
    std::vector<float> quality0;
    const std::vector<float> truth0 = truthPositions(kCamera, 0, &quality0);
    const std::vector<float> truth1 = truthPositions(kCamera, 1);
    // An update may come without a grey image or without new range rows, so this waits for one
    // that has both. The checks below index into each of them.
    const Update u = updateWhere(client, [](const Update& x) { return !x.grey.empty() && !x.range.empty(); });
    ASSERT_EQ(u.length(), 96);
    EXPECT_EQ(u.header["shape"]["peaks"], 2);
    ASSERT_EQ(u.profile[0].size(), truth0.size());
    ASSERT_EQ(u.profile[1].size(), truth1.size());
    for (size_t i = 0; i < truth0.size(); ++i) {
        EXPECT_FLOAT_EQ(u.profile[0][i], truth0[i]) << i;
        EXPECT_FLOAT_EQ(u.quality[0][i], quality0[i]) << i;
        EXPECT_FLOAT_EQ(u.profile[1][i], truth1[i]) << i;
    }
    const int rows = u.header["arrays"]["range"]["rows"];
    ASSERT_GT(rows, 0);
    ASSERT_EQ(u.range.size(), static_cast<size_t>(rows) * 96);
    // Compares the newest row, the last 96 values of the range image. A range pixel is the
    // position times 64, rounded: 12.5 becomes 800. Where the position or the quality is 0 there
    // is no measurement, and the pixel must be 0.
    for (size_t i = 0; i < 96; ++i) {
        const bool valid = truth0[i] > 0 && quality0[i] > 0;
        EXPECT_EQ(u.range[u.range.size() - 96 + i], valid ? std::lround(truth0[i] * 64) : 0) << i;
    }
    EXPECT_EQ(u.header["arrays"]["grey"]["width"], 96);
    EXPECT_EQ(u.header["arrays"]["grey"]["height"], 20) << "Window.H less 5 lines per peak";
    // One byte per pixel: 96 columns by 20 rows make 1920.
    EXPECT_EQ(u.grey.size(), 96u * 20u);

    // The rows of an update follow on from the last one's.
    const uint64_t last = u.seq();
    // Waits for an update that brings new frames, since one may come without any. Its first row
    // must then be the one right after the last sequence number seen; a higher number would mean
    // rows lost between two updates, a lower one rows sent twice.
    const Update next = updateWhere(client, [&](const Update& x) { return x.seq() > last; });
    EXPECT_EQ(next.header["arrays"]["range"]["first"].get<uint64_t>(), last + 1);
}

// Reads the feature list, then sends a write that is taken, a series that is refused and one that
// restarts the camera. The order matters: the check that the epoch is still 1 holds only as long
// as no write has changed the frames' shape.
TEST_F(ViewServerTest, FeatureListAndWrites) {
    WsClient client(port_);
    client.join();
    client.send({{"type", "features"}});
    const json features = client.expect("features");
    ASSERT_TRUE(features["available"].get<bool>());
    std::map<std::string, json> byName;
    // A name missing from the list gives a null value when it is looked up below, so the
    // comparison fails with a readable message.
    for (const auto& f : features["features"]) byName[f["name"]] = f;
    // Values travel as text, whatever the feature's type, while the limits below are numbers.
    EXPECT_EQ(byName["Window.W"]["value"], "96");
    EXPECT_EQ(byName["Window.W"]["type"], "int");
    EXPECT_TRUE(byName["Window.W"]["writable"].get<bool>());
    // Tells the page which writes interrupt acquisition: writing Window.W below answers with
    // restarted true, writing ExposureTime with false.
    EXPECT_TRUE(byName["Window.W"]["shapesFrames"].get<bool>());
    EXPECT_FALSE(byName["SensorWidth"]["writable"].get<bool>());
    EXPECT_EQ(byName["ExposureTime"]["type"], "float");
    EXPECT_FALSE(byName["ExposureTime"]["shapesFrames"].get<bool>());
    // What the simulator's table says of its features, for the tree.
    EXPECT_EQ(byName["Window.W"]["category"], "Window");
    EXPECT_EQ(byName["Window.W"]["unit"], "px");
    EXPECT_EQ(byName["Window.W"]["min"], 1);
    EXPECT_EQ(byName["Window.W"]["max"], 2048) << "SensorWidth less Window.X";
    EXPECT_EQ(byName["Window.W"]["increment"], 1);
    EXPECT_EQ(byName["ExposureTime"]["unit"], "us");
    EXPECT_EQ(byName["ExposureTime"]["max"], 100000);
    EXPECT_FALSE(byName["ExposureTime"].contains("increment"));
    EXPECT_EQ(byName["PeakDetector.Mode"]["choices"][2], json({{"value", 2}, {"name", "peak data"}}));
    EXPECT_EQ(byName["DataResolution"]["choices"][0]["name"], "8 bits");

    // Sent as a number and answered as text. No restart, because exposure does not change the size
    // of a frame.
    client.send({{"type", "write"}, {"name", "ExposureTime"}, {"value", 2000}});
    json reply = client.expect("written");
    EXPECT_EQ(reply["value"], "2000");
    EXPECT_FALSE(reply["restarted"].get<bool>());

    // Refusals: the kit's own message for what the camera refuses, the
    // view's for what never reaches it.
    struct Refusal {
        const char* name;
        // Kept as json so that each value is sent with its own type: "abc" as text, 3.5 as a
        // float, 18446744073709551615 (2^64 - 1) as an unsigned integer. Passing them through an
        // int or a double first would round or wrap just the numbers these cases are about.
        json value;
        // A part of the expected message. For numbers that do not fit it is the number as sent,
        // which shows that it was not converted before it was refused.
        const char* message;
    } refusals[] = {
        {"Window.W", 99999, "out of range"},
        {"Window.W", "abc", "must be an integer"},
        {"SensorWidth", 10, "read-only"},
        {"NoSuchFeature", 1, "no feature"},
        {"ExposureTime", "fast", "must be a number"},
        // Numbers JSON holds that an int or a float does not: refused as sent.
        {"Window.W", json(18446744073709551615ull), "18446744073709551615"},
        {"Window.W", json(9223372036854775807ll), "9223372036854775807"},
        {"Window.W", 3.5, "3.5"},
        {"ExposureTime", 1e300, "too large"},
        // The simulator's table: refused before acquisition stops for it.
        {"ExposureTime", 5, "out of range"},
        {"PeakDetector.Mode", 3, "takes 0 (grey image)"},
    };
    // All refusals go over one connection, so this also shows that a refused write does not end
    // it.
    for (const auto& r : refusals) {
        client.send({{"type", "write"}, {"name", r.name}, {"value", r.value}});
        reply = client.expect("refused");
        EXPECT_EQ(reply["name"], r.name);
        EXPECT_NE(reply["message"].get<std::string>().find(r.message), std::string::npos) << reply.dump();
        EXPECT_FALSE(reply["restarted"].get<bool>()) << r.name << " " << r.value << ": refused without a restart";
    }
    EXPECT_EQ(client.update().header["shape"]["epoch"], 1) << "no refused write reconfigured the camera";
    // The refused window write stopped acquisition around it; it runs again.
    const uint64_t before = client.update().seq();
    EXPECT_GT(updateWhere(client, [&](const Update& u) { return u.seq() > before + 5; }).seq(), before);

    // A window change freezes, writes, grabs again; the updates take the new shape.
    client.send({{"type", "write"}, {"name", "Window.W"}, {"value", "48"}});
    // The new width was sent as the text "48", unlike the numbers before: text that reads as an
    // integer is accepted where "abc" was refused.
    reply = client.expect("written");
    EXPECT_EQ(reply["value"], "48");
    EXPECT_TRUE(reply["restarted"].get<bool>());
    // Asks for the new length together with a profile, because updates of the old shape may still
    // arrive and one without a profile has nothing to compare.
    const Update narrow = updateWhere(client, [](const Update& u) { return u.length() == 48 && !u.profile[0].empty(); });
    EXPECT_EQ(narrow.profile[0].size(), 48u);
    EXPECT_TRUE(narrow.stats()["running"].get<bool>());
    // The same scene from a camera that is opened 48 wide to begin with. Narrowing the window of a
    // running view must lead to the same profile, which would not hold if only the header's length
    // had changed.
    const std::string narrowCamera = "sim:CameraName=RX73 view test;Window.W=48;Window.H=30;PeakDetector.Mode=1;"
                                     "PeakDetector.NrOfPeaks=2;Sim.SceneLength=1";
    const std::vector<float> truth = truthPositions(narrowCamera, 0);
    ASSERT_EQ(truth.size(), 48u);
    for (size_t i = 0; i < truth.size(); ++i) EXPECT_FLOAT_EQ(narrow.profile[0][i], truth[i]) << i;
}

// A mode without peak data or without a grey image must reshape the
// updates, not stop them.
TEST_F(ViewServerTest, ModeChangesReshapeTheUpdates) {
    WsClient client(port_);
    client.join();
    client.send({{"type", "write"}, {"name", "PeakDetector.Mode"}, {"value", 0}});
    EXPECT_TRUE(client.expect("written")["restarted"].get<bool>());
    // Looks at the mode in the header and not just at the content, since updates made before the
    // write may still be on their way.
    const Update greyOnly = updateWhere(client, [](const Update& u) {
        return u.header["shape"]["mode"] == 0 && !u.grey.empty();
    });
    EXPECT_EQ(greyOnly.header["shape"]["peaks"], 0);
    EXPECT_TRUE(greyOnly.profile[0].empty());
    // 96 by 30 is 2880 bytes. In mode 1 the same window gives 20 rows, as the two peaks take 5
    // lines each; without peak data those lines belong to the picture again.
    EXPECT_EQ(greyOnly.grey.size(), 96u * 30u) << "the whole window is grey image";
    const uint64_t seq = greyOnly.seq();
    // More than three further frames without an error: a mode that has no profile to offer must
    // not be reported as a fault.
    EXPECT_EQ(updateWhere(client, [&](const Update& u) { return u.seq() > seq + 3; }).stats()["error"], "");

    client.send({{"type", "write"}, {"name", "PeakDetector.Mode"}, {"value", 2}});
    client.expect("written");
    // Goes straight from mode 0 to mode 2, so the view has to drop the grey image and bring the
    // profiles back in a single change.
    const Update peaksOnly = updateWhere(client, [](const Update& u) {
        return u.header["shape"]["mode"] == 2 && !u.profile[0].empty();
    });
    EXPECT_FALSE(peaksOnly.header["shape"]["hasGrey"].get<bool>());
    EXPECT_TRUE(peaksOnly.grey.empty());
    EXPECT_EQ(peaksOnly.profile[0].size(), 96u);
    EXPECT_EQ(peaksOnly.profile[1].size(), 96u) << "an RX73 sends both peaks in mode 2 too";
}

TEST_F(ViewServerTest, StartStopAndSave) {
    WsClient client(port_);
    client.join();
    client.update();
    client.send({{"type", "stop"}});
    EXPECT_FALSE(client.expect("state")["running"].get<bool>());
    // The sequence number is taken from an update that already reports the stop, because frames
    // may still come in before it. At 100 frames/s the 200 ms below would bring about 20 more if
    // acquisition were still going.
    const uint64_t stopped = updateWhere(client, [](const Update& u) { return !u.stats()["running"].get<bool>(); }).seq();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.update().seq(), stopped) << "no frames while stopped";

    client.send({{"type", "start"}});
    EXPECT_TRUE(client.expect("state")["running"].get<bool>());
    // Lets more than ten frames arrive after the restart before ten are asked for.
    updateWhere(client, [&](const Update& u) { return u.seq() > stopped + 12; });

    // Peaks count from 0, so 1 is the second; the range image is compared with truthPositions for
    // the same number further down.
    client.send({{"type", "save"}, {"frames", 10}, {"peak", 1}});
    const json saved = client.expect("saved");
    EXPECT_EQ(saved["frames"], 10);
    const std::string folder = saved["folder"];
    // rfind with position 0 tries only the start of the string, so this tests for a prefix.
    EXPECT_EQ(folder.rfind(dir_ + "/saves/view-", 0), 0u) << folder;
    // One row per saved frame, one column per point of the profile.
    const Image range = readPng(folder + "/range.png");
    EXPECT_EQ(range.width, 96);
    EXPECT_EQ(range.height, 10);
    const std::vector<float> truth1 = truthPositions(kCamera, 1);
    // Row 9 is the last of the ten. With a scene of one line a single frame's truth holds for it,
    // and a save that took the first peak instead would differ here.
    for (int x = 0; x < 96; ++x)
        EXPECT_EQ(range.at(x, 9), std::lround(truth1[static_cast<size_t>(x)] * 64)) << "second peak, column " << x;
    for (const char* name : {"preview.png", "cloud.ply", "scan.csv", "grey.png"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;

    // A save's files come back as one archive, under a name only its reply tells.
    const std::string download = saved["download"];
    const std::string archive = get(port_, download);
    ASSERT_EQ(statusOf(archive), 200) << archive.substr(0, 200);
    // The body starts after the blank line that ends the headers, four bytes after the position
    // found.
    const auto files = untar(archive.substr(archive.find("\r\n\r\n") + 4));
    // Entries carry the save's folder name in front, such as "view-.../range.png", so that
    // unpacking makes one folder.
    const std::string base = folder.substr(folder.rfind('/') + 1);
    // Together with the five lookups below, this shows that the archive holds those files and
    // nothing more.
    ASSERT_EQ(files.size(), 5u);
    for (const char* name : {"range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"}) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Compares byte for byte with the file on disk; at() throws if a name is missing.
        EXPECT_EQ(files.at(base + "/" + name), content) << name;
    }
    EXPECT_EQ(statusOf(get(port_, "/download/" + std::string(32, '0') + "/x.tar")), 404) << "a guessed name";
    // A correct download name does not replace the check of the Host: the same path that just gave
    // 200 gives 403 under a foreign name.
    EXPECT_EQ(statusOf(get(port_, download, "", "rebound.example:" + std::to_string(port_))), 403);

    // Numbers that are not what they look like are refused, not rounded.
    struct Bad {
        // A peak of 1.0 is refused although it equals 1, because it was sent as a float. Zero
        // frames are wrong for a save but not for a recording, where RecordsRawFrames uses 0 to
        // record until told to stop. With two peaks, numbered 0 and 1, the number 2 is the first
        // one out of range.
        json message;
        const char* says;
    } bad[] = {
        {{{"type", "save"}, {"frames", 0}}, "not 0"},
        {{{"type", "save"}, {"frames", 10}, {"peak", 1.0}}, "not 1.0"},
        {{{"type", "save"}, {"frames", 2.5}}, "not 2.5"},
        {{{"type", "save"}, {"frames", 10}, {"peak", 18446744073709551615ull}}, "not 18446744073709551615"},
        {{{"type", "record"}, {"frames", -1}}, "not -1"},
        {{{"type", "range"}, {"peak", 2}}, "not 2"},
    };
    for (const auto& b : bad) {
        // The same client sends each bad message and afterwards an unknown type, so an error
        // answer must leave the connection open.
        client.send(b.message);
        const json reply = client.expect("error");
        EXPECT_NE(reply["message"].get<std::string>().find(b.says), std::string::npos) << reply.dump();
    }
    client.send({{"type", "bogus"}});
    EXPECT_NE(client.expect("error")["message"].get<std::string>().find("unknown"), std::string::npos);
}

// A page that never reads must cost it its own updates only: acquisition
// goes on at the camera's rate and another page keeps getting updates.
TEST_F(ViewServerTest, StalledPageDropsUpdatesNotFrames) {
    // A receive buffer of 4096 bytes fills after little data, so the server soon has updates it
    // cannot get rid of. Its hello is read in join; nothing is read after that.
    WsClient stalled(port_, "", "", 4096);
    stalled.join();
    WsClient live(port_);
    live.join();
    const Update first = live.update();
    const auto start = std::chrono::steady_clock::now();
    int updates = 0;
    Update last = first;
    // live.update() waits for the next update and so sets the pace of the loop: the stalled page
    // asks once for each update the other one gets.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000)) {
        stalled.send({{"type", "ready"}});  // asks for more, reads nothing
        last = live.update();
        ++updates;
    }
    // Divides by the time really taken, since the last round can end after the 2 s. Sequence
    // numbers count frames, not updates, so the rate is that of acquisition: 200 frames in 2 s
    // give 100, and below 80 the stalled page has slowed it down.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(last.seq() - first.seq()) / seconds;
    EXPECT_GT(rate, 0.8 * 100) << "frames per second while a page stalls";
    EXPECT_EQ(last.stats()["cameraLost"], 0);
    EXPECT_GT(updates, 10) << "the live page is not held back";
    // The live page's own drops are part of the total, so only a strictly larger total shows drops
    // at another page.
    EXPECT_GT(last.stats()["viewDropsAll"].get<unsigned long long>(), last.stats()["viewDrops"].get<unsigned long long>())
        << "the stalled page's drops are counted";
}

}  // namespace

namespace {

// The view off loopback, with a token: a client without it must not take
// the places of those who have it.
class TokenViewTest : public ViewServerTest {
protected:
    // SetUp copies the token into token_ after this call, which is where the tests get it from.
    // The handshake limit of 1.5 s keeps the waits for the server to give up well within their 5
    // s.
    void adjust(view::ServerConfig& config, view::Acquisition::Options&) const override {
        config.token = "0123456789abcdef0123456789abcdef";
        config.handshakeTimeout = std::chrono::milliseconds(1500);
    }
};

// One address first takes what places it can get, with requests it does not finish and upgrades
// that stay silent. While those are held, other addresses must still load pages and join; only at
// the end does the test wait for the server to clear the idle ones.
TEST_F(TokenViewTest, OneAddressCannotLockOthersOut) {
    const std::string attacker = "127.0.0.2";
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) {
        try {
            const int fd = connectFrom(port_, attacker);
            // The blank line that would end the headers is missing, so the server has to go on
            // waiting for the rest.
            const std::string partial = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";  // never finished
            // MSG_NOSIGNAL turns a connection the server has already closed into an error return;
            // without it SIGPIPE would end the whole test program.
            EXPECT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
            held.push_back(fd);
        } catch (const std::exception&) {
            // Refused at once: as good as held for this test.
        }
    }
    // Kept in a vector so that the connections stay open during the checks below; a local in the
    // loop would give its place back at once.
    std::vector<std::unique_ptr<WsClient>> silent;  // upgraded, never say hello
    for (int i = 0; i < 10; ++i) {
        try {
            silent.push_back(std::make_unique<WsClient>(port_, "", "", 0, attacker));
        } catch (const std::exception&) {
            // Refused: the address has its share.
        }
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(statusOf(get(port_, "/")), 200) << "page load " << i << " from another address";
    for (int i = 0; i < 3; ++i) {
        WsClient page(port_);
        EXPECT_EQ(page.join(token_)["type"], "hello") << "a page with the token, " << i;
    }
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 4; ++i) {
        pages.push_back(std::make_unique<WsClient>(port_, "", "", 0, "127.0.0." + std::to_string(10 + i)));
        pages.back()->join(token_);
    }
    // Without the token a connection holds its place only briefly.
    for (auto& ws : silent) EXPECT_TRUE(ws->closedByServer(std::chrono::milliseconds(5000)));
    for (int fd : held) {
        // Readable with nothing to receive is how a closed (0) or reset (-1) connection shows
        // itself. A received byte would mean that the server answered instead, and fails the
        // check.
        pollfd p{fd, POLLIN, 0};
        char c;
        EXPECT_TRUE(poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) <= 0) << "a half-open request is dropped";
        close(fd);
    }
}

// A page that asks for updates but never reads them must cost the server
// nothing per update: with fifteen of them, a normal page keeps its rate.
class WideViewTest : public ViewServerTest {
protected:
    // The full sensor width makes each update large, so the stalled pages' buffers fill in a short
    // time. Sim.SceneLength is left out, as no frame here is compared with the truth.
    std::string camera() const override {
        return "sim:CameraName=RX73 view test;Window.W=2048;Window.H=30;PeakDetector.Mode=2;PeakDetector.NrOfPeaks=1;"
               "AcquisitionFrameRate=100";
    }
};

TEST_F(WideViewTest, StalledPagesCostNothing) {
    std::vector<std::unique_ptr<WsClient>> stalled;
    for (int i = 0; i < 15; ++i) {
        stalled.push_back(std::make_unique<WsClient>(port_, "", "", 4096, "127.0.0." + std::to_string(20 + i)));
        stalled.back()->join();
    }
    WsClient live(port_);
    live.join();
    live.update();
    // Reads the counter on the thread that runs io_, by posting a handler and waiting for its
    // result, so it needs no lock. The handler refers to a local of this function, which is still
    // there because get() returns only after the value is set. Called on the io thread itself, it
    // would wait forever.
    const auto made = [this] {
        std::promise<unsigned long long> count;
        boost::asio::post(io_, [&] { count.set_value(app_->updatesMade()); });
        return count.get_future().get();
    };
    // Pages that ask and take `seconds` long; returns the normal page's updates.
    const auto run = [&](double seconds) {
        const auto start = std::chrono::steady_clock::now();
        const auto length = std::chrono::duration<double>(seconds);
        int updates = 0;
        auto nextReady = start;
        while (std::chrono::steady_clock::now() - start < length) {
            // The due time advances in fixed steps of 20 ms. At about 33 ms per update each round
            // finds it passed, so the stalled pages ask once per round and always have a request
            // open.
            if (std::chrono::steady_clock::now() >= nextReady) {
                for (auto& s : stalled) s->send({{"type", "ready"}});
                nextReady += std::chrono::milliseconds(20);
            }
            live.update(true, std::chrono::milliseconds(2000));
            ++updates;
        }
        return updates;
    };
    // The system's socket buffers take a few megabytes before a page that
    // reads nothing holds up its updates; until then they are sent.
    for (int i = 0; i < 20; ++i) {
        // Tries up to 20 rounds of half a second and stops at the first in which hardly more
        // updates were made than the normal page got: with 15 received, at most 18 made. While the
        // stalled pages' buffers still take data, their updates count as well and the number lies
        // well above that.
        const unsigned long long before = made();
        const int updates = run(0.5);
        if (made() - before <= static_cast<unsigned long long>(updates) + 3) break;
    }
    const unsigned long long madeBefore = made();
    const int updates = run(3.0);
    // 30 a second is the tick; half of it leaves room for a loaded machine.
    EXPECT_GE(updates, 45) << "updates in 3 s to a normal page beside 15 stalled ones";
    // The allowance is one update for each of the fifteen stalled pages over the whole 3 s. With
    // 90 updates received, up to 105 may have been made; one per page and tick would come to more
    // than a thousand.
    EXPECT_LE(made() - madeBefore, static_cast<unsigned long long>(updates) + 15)
        << "updates copied and encoded for pages that could not take them";
}

}  // namespace

namespace {

// A recording of 10 images whose profile (RX71: down the 16 lines) lies at
// the image's number + 1 pixels everywhere, so that an update tells which
// image it shows; its first header says it was made at 40 frames/s.
class PlaybackTest : public ViewServerTest {
protected:
    // Virtual so that ForeignNamePlaybackTest can play the same recording under another name.
    virtual std::string fileName() const { return "ten.pgm"; }
    // SetUp calls this after it has made dir_ and before it asks for camera(), so path_ is set by
    // the time the camera string is put together.
    void prepare() override {
        path_ = dir_ + "/" + fileName();
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        for (int i = 0; i < 10; ++i) {
            // 13 columns are the 8 of the picture, matching the 8x16 in camera(), and 5 more for
            // the peak's data.
            Image frame(13, 16, 1, 8);
            for (int y = 0; y < 16; ++y) {
                // The position is stored in 64ths of a pixel, high byte first, over two columns.
                // Image 9 has 640, split into 2 and 128, and reads back as 10 pixels.
                const int position = 64 * (i + 1);
                frame.at(8, y) = static_cast<uint16_t>(position >> 8);
                frame.at(9, y) = static_cast<uint16_t>(position & 0xff);
                frame.at(10, y) = 4;
                frame.at(12, y) = 100;
            }
            writePgmFrame(file, frame, path_, i == 0 ? frameRateComment(40) : "");
        }
        // Closed here because the view opens the file right after; until then the last frames may
        // still sit in the stream's buffer.
        std::fclose(file);
    }
    std::string camera() const override { return "file:" + path_ + ":8x16"; }
    std::string path_;
};

// Undoes the offset of 1 from prepare: a profile at 3.0 pixels is image 2. The offset keeps image
// 0 away from position 0, which stands for no measurement. An update without a profile makes at()
// throw.
int imageOf(const Update& u) { return static_cast<int>(std::lround(u.profile[0].at(0))) - 1; }

TEST_F(PlaybackTest, PlaysAtTheRecordedRateWithPauseStepAndPasses) {
    WsClient client(port_);
    client.join();
    const Update first = client.update();
    const json playback = first.stats()["playback"];
    EXPECT_EQ(playback["images"], 10);
    EXPECT_EQ(playback["recordedRate"], 40);
    // Without a rate set by the page, playback takes the one from the file's header.
    EXPECT_EQ(playback["rate"], 40);

    // Not as fast as the file reads: a second holds about 40 frames.
    const auto start = std::chrono::steady_clock::now();
    Update u = first;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) u = client.update();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(u.seq() - first.seq()) / seconds;
    // Wide limits around 40, for a loaded machine. The sequence number counts frames, so the pace
    // at which updates are sent does not enter into it.
    EXPECT_GT(rate, 20);
    EXPECT_LT(rate, 60);
    EXPECT_EQ(imageOf(u), u.stats()["playback"]["image"]) << "the image the view counts is the one it shows";
    // Sequence numbers start at 1 and a pass has 10 images: 10 still belongs to pass 1, since 9 /
    // 10 + 1 is 1, and 11 opens pass 2.
    EXPECT_EQ(u.stats()["playback"]["pass"], static_cast<long long>((u.seq() - 1) / 10 + 1));
    // Where the recording starts over, the range image marks the row.
    const Update marked = updateWhere(client, [](const Update& x) {
        return !x.header["arrays"]["range"]["passStarts"].empty();
    });
    const json& range = marked.header["arrays"]["range"];
    // Both numbers count rows from the start of playback, so their difference is the row within
    // this update: a pass that starts at 11 in an update whose first row is 8 is row 3. Rows are
    // 16 wide, and image 0 lies at 1 pixel, stored as 64.
    const uint64_t row = range["passStarts"][0].get<uint64_t>() - range["first"].get<uint64_t>();
    EXPECT_EQ(marked.range.at(static_cast<size_t>(row) * 16), 64) << "image 0 on the marked row";

    client.send({{"type", "stop"}});
    client.expect("state");
    // A recording reports "paused" where a camera would be stopped. The steps below count from
    // this update, so it has to be one from after the stop.
    const Update paused = updateWhere(client, [](const Update& x) { return x.stats()["state"] == "paused"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(client.update().seq(), paused.seq()) << "no frames while paused";
    // Twelve steps through ten images pass the end wherever playback was paused. Paused at image
    // 7, step 3 gives (7 + 3) % 10, which is image 0.
    for (int i = 1; i <= 12; ++i) {
        client.send({{"type", "step"}});
        const json stepped = client.expect("stepped");
        EXPECT_EQ(stepped["image"], (imageOf(paused) + i) % 10) << "step " << i;
        // Waits for exactly the next sequence number, so a step that brought two frames, or
        // playback that went on by itself, would show here or in the image compared below.
        const Update next = updateWhere(client, [&](const Update& x) { return x.seq() == paused.seq() + static_cast<uint64_t>(i); });
        EXPECT_EQ(imageOf(next), (imageOf(paused) + i) % 10) << "step " << i;
    }

    client.send({{"type", "rate"}, {"rate", 200}});
    EXPECT_EQ(client.expect("rate")["rate"], 200);
    client.send({{"type", "rate"}, {"rate", 0}});
    EXPECT_EQ(client.expect("rate")["rate"], 40) << "0 goes back to the recorded rate";
}

// Raw frames from the page into a recording the player reads back, at the
// camera's rate, and downloadable.
TEST_F(ViewServerTest, RecordsRawFrames) {
    WsClient client(port_);
    client.join();
    client.send({{"type", "record"}, {"frames", 20}});
    // The path is announced when recording starts, and "recorded" follows when the frames are
    // written. Both must name the same file.
    const std::string path = client.expect("recording")["path"];
    const json recorded = client.expect("recorded");
    EXPECT_EQ(recorded["frames"], 20);
    EXPECT_EQ(recorded["path"], path);
    EXPECT_EQ(countPgmFrames(path), 20u);
    // 100 is the AcquisitionFrameRate in kCamera, stored in the file so that playback can run at
    // the same pace.
    EXPECT_EQ(recordedFrameRate(path), 100);
    // Opens the recording as a camera, with the window it was taken with. The player reads
    // profiles down the lines, as in PlaybackTest, hence a length of 30 and not 96.
    Camera player(parseCameraSpec("file:" + path + ":96x30"));
    EXPECT_EQ(player.profileLength(), 30);
    // Temporary files start with a dot. None may be left once "recorded" has been sent.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/saves"))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary left behind";
    const std::string archive = get(port_, recorded["download"].get<std::string>());
    ASSERT_EQ(statusOf(archive), 200);
    // A recording's entry is the bare file name, unlike a save's, whose entries sit in a folder.
    EXPECT_EQ(untar(archive.substr(archive.find("\r\n\r\n") + 4)).count(path.substr(path.rfind('/') + 1)), 1u);

    // Zero frames means no limit: this recording runs until record-stop.
    client.send({{"type", "record"}, {"frames", 0}});
    client.expect("recording");
    // The statistics have a "recording" part only while one runs, so contains() must come first;
    // reading a missing key of a const json is undefined.
    updateWhere(client, [](const Update& x) { return x.stats().contains("recording") && x.stats()["recording"]["frames"] >= 5; });
    client.send({{"type", "record-stop"}});
    const json stopped = client.expect("recorded");
    EXPECT_GE(stopped["frames"].get<int>(), 5);
    // Frames go on arriving between the update seen above and the stop, so the exact number is not
    // known beforehand. What counts is that the file holds as many as the reply says.
    EXPECT_EQ(countPgmFrames(stopped["path"]), stopped["frames"].get<size_t>());
}

// Bytes that are not UTF-8 where the view reads outside text (a camera's
// string feature, the folder its recordings go to, a recording's name)
// reach the page as U+FFFD: every message still arrives, as valid JSON.
const std::string kReplaced = "\xEF\xBF\xBD";

class ForeignBytesTest : public ViewServerTest {
protected:
    // The space after the two bytes also ends the escape; a hex digit there would be read as part
    // of it.
    std::string camera() const override {
        return "sim:CameraName=RX73 \xff\xfe test;Window.W=96;Window.H=30;PeakDetector.Mode=1;"
               "AcquisitionFrameRate=100;Sim.SceneLength=1";
    }
    void adjust(view::ServerConfig&, view::Acquisition::Options& options) const override {
        // 0xC3 opens a two-byte UTF-8 sequence, but a slash follows, so it is replaced alone and
        // the slash must survive.
        options.saveFolder = dir_ + "/saves\xc3";
    }
};

TEST_F(ForeignBytesTest, ReachThePageReplaced) {
    // One U+FFFD for each of the two bytes, not one for the pair.
    const std::string name = "RX73 " + kReplaced + kReplaced + " test";
    WsClient client(port_);
    const json hello = client.join();
    EXPECT_NE(hello["camera"].get<std::string>().find(name), std::string::npos) << hello["camera"];
    EXPECT_GT(client.update().seq(), 0u);

    client.send({{"type", "features"}});
    std::map<std::string, json> byName;
    const json features = client.expect("features");
    for (const auto& f : features["features"]) byName[f["name"]] = f;
    EXPECT_EQ(byName["CameraName"]["value"], name);

    client.send({{"type", "record"}, {"frames", 3}});
    const std::string shown = client.expect("recording")["path"];
    EXPECT_EQ(shown.rfind(dir_ + "/saves" + kReplaced + "/", 0), 0u) << shown;
    const json recorded = client.expect("recorded");
    EXPECT_EQ(recorded["path"], shown);
    EXPECT_EQ(recorded["frames"], 3);
    // The file is where the view wrote it, under the name's own bytes.
    const std::string archive = get(port_, recorded["download"].get<std::string>());
    ASSERT_EQ(statusOf(archive), 200);
    EXPECT_EQ(untar(archive.substr(archive.find("\r\n\r\n") + 4)).size(), 1u);
    size_t recordings = 0;
    // Goes through the folder under its real bytes. The path shown to the page contains the
    // replacement and names nothing on disk, which is also why the download has to work without
    // it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/saves\xc3"))
        recordings += countPgmFrames(entry.path().string()) == 3;
    EXPECT_EQ(recordings, 1u);
}

class ForeignNamePlaybackTest : public PlaybackTest {
protected:
    std::string fileName() const override { return "ten\xff.pgm"; }
};

TEST_F(ForeignNamePlaybackTest, PlaysWithTheNameReplaced) {
    WsClient client(port_);
    const json hello = client.join();
    // Only the one byte is replaced, and the file still opens under its real name, as the number
    // of images below shows.
    EXPECT_NE(hello["camera"].get<std::string>().find("ten" + kReplaced + ".pgm"), std::string::npos) << hello["camera"];
    const Update first = client.update();
    EXPECT_NE(first.stats()["settings"].get<std::string>().find("ten" + kReplaced + ".pgm"), std::string::npos)
        << first.stats()["settings"];
    EXPECT_EQ(first.stats()["playback"]["images"], 10);
    EXPECT_EQ(client.update().seq(), first.seq() + 1) << "frames go on";
}

}  // namespace

namespace {

// A download over a slow link takes longer than the time a response may
// stall: it must only keep moving.
class SlowLinkTest : public ViewServerTest {
protected:
    std::string camera() const override {
        return "sim:CameraName=RX73 view test;Window.W=2048;Window.H=30;PeakDetector.Mode=1;"
               "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=100;Sim.SceneLength=1";
    }
    void adjust(view::ServerConfig& config, view::Acquisition::Options&) const override {
        // A limit on the whole response would cut off any download that takes longer than this
        // second; one on the time without progress would not.
        config.requestTimeout = std::chrono::milliseconds(1000);
    }
};

// All a GET returns, read with a pause after each `stretch` bytes.
std::string slowGet(unsigned short port, const std::string& target, size_t stretch, std::chrono::milliseconds pause) {
    // A small window, so the kernel's buffers cannot take it all at once.
    const int fd = connectFrom(port, "", 4096);
    // "Connection: close" makes the server end the connection after the reply, and that end stops
    // the loop below. On a connection kept open the loop would sit out its 5 s of silence.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    std::vector<char> chunk(65536);
    size_t sincePause = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends when the server closes, after 5 s without data or after 60 s in total. In each case it
    // returns what has come so far, so the caller has to check that the reply is whole.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        reply.append(chunk.data(), static_cast<size_t>(n));
        sincePause += static_cast<size_t>(n);
        // Counts received bytes and sleeps once a stretch is full. Meanwhile the small receive
        // buffer fills and the server's sending stalls until reading goes on.
        if (sincePause >= stretch) {
            std::this_thread::sleep_for(pause);
            sincePause = 0;
        }
    }
    ::close(fd);
    return reply;
}

TEST_F(SlowLinkTest, ADownloadSlowerThanTheTimeoutArrivesWhole) {
    WsClient client(port_);
    client.join();
    // Waits for more than a hundred frames before asking for a hundred.
    updateWhere(client, [](const Update& u) { return u.seq() > 100; });
    client.send({{"type", "save"}, {"frames", 100}});
    const json saved = client.expect("saved", std::chrono::milliseconds(20000));
    // Megabytes, more than the kernel's buffers hold, read in pauses that
    // add up to several times the timeout.
    const std::string archive = slowGet(port_, saved["download"], 256 << 10, std::chrono::milliseconds(100));
    ASSERT_EQ(statusOf(archive), 200) << archive.substr(0, 200);
    std::map<std::string, std::string> files;
    // The status line is sent before the body, so a download cut off midway still says 200. untar
    // notices it, by a file that is too short or by the missing end block.
    ASSERT_NO_THROW(files = untar(archive.substr(archive.find("\r\n\r\n") + 4))) << archive.size() << " bytes came";
    EXPECT_EQ(files.size(), 5u);
    size_t bytes = 0;
    for (const auto& f : files) bytes += f.second.size();
    // 2 MiB of file content, without headers and padding. A small archive could sit in the socket
    // buffers as a whole, and the timeout would not be tested.
    EXPECT_GT(bytes, 2u << 20) << "too small to tell";
}

}  // namespace
