// The settings and diagnostics routes: audio, ICE servers, codec and the encoder's state,
// with their exact replies, and valid JSON whatever text a value carries.
#include <string>
#include <vector>

#include "tests/core/HostFixture.h"
#include "tests/core/JsonCheck.h"
#include "tests/support/StderrCapture.h"

namespace {

// Fixture for the settings routes: every test starts its server through Start before it posts.
class SettingsRoutes : public HostTest {
protected:
    // A failed assertion here returns only from this helper. The failure is recorded, but the
    // calling test goes on with its next line.
    void Start() {
        ASSERT_GT(StartServer(0), 0);
    }
};

// The switch decides whether the next offer carries audio.
TEST_F(SettingsRoutes, AudioIsEnabledByTheBytesTrueAnywhere) {
    Start();
    // The reply follows whether the bytes true occur anywhere in the body, not the JSON value. So
    // {"audio":"true"} and a bare true enable audio, while an empty body and nothing mute it.
    const struct {
        const char* body;
        bool enabled;
    } rows[] = {
        {R"({"enabled":false})", false}, {R"({"enabled":true})", true}, {"", false},
        {R"({"audio":"true"})", true},   {"nothing", false},            {"true", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        testlog::BeginStderr();
        // Each post is checked for its exact reply and for exactly one log line, so any other
        // stderr output fails the row.
        EXPECT_EQ(Post("/audio", row.body), row.enabled ? "{\"audio\":\"enabled\"}" : "{\"audio\":\"muted\"}");
        EXPECT_EQ(testlog::TakeStderr(),
                  row.enabled ? "[QVR] Audio enabled\n" : "[QVR] Audio muted\n");
    }
    // The last row left audio enabled, so muting first is what makes the two offers differ. The
    // offer's SDP carries an m=audio section only while audio is on.
    Post("/audio", R"({"enabled":false})");
    EXPECT_EQ(Post("/signaling/offer", "{}").find("m=audio"), std::string::npos);
    Post("/audio", R"({"enabled":true})");
    EXPECT_NE(Post("/signaling/offer", "{}").find("m=audio"), std::string::npos);
}

TEST_F(SettingsRoutes, IceServersArePostedReadAndEmptiedByAStart) {
    Start();
    // The answer while no list has been posted, after an empty list, and after a new start.
    const std::string fallback = "{\"iceServers\":[\"stun:stun.cloudflare.com:3478\"]}";
    EXPECT_EQ(Get("/ice-servers"), fallback);

    // count is the number the log line reports. An object item such as {"urls":"x"} is flattened
    // into its strings "urls" and "x", so it counts 2. The empty body stores an empty list, after
    // which a GET gives the fallback again.
    const struct {
        std::string body;
        std::string reply;
        size_t count;
    } rows[] = {
        {R"({"iceServers":["stun:a.example:3478","turn:b.example:3478"]})",
         R"({"iceServers":["stun:a.example:3478","turn:b.example:3478"]})", 2},
        {R"({"iceServers":[{"urls":"x"}]})", R"({"iceServers":["urls","x"]})", 2},
        {"", R"({"iceServers":[]})", 0},
        // Items are taken as they stand and written escaped.
        {"{\"iceServers\":[\"stun:a\\\\b\x01\"]}", "{\"iceServers\":[\"stun:a\\\\\\\\b\\u0001\"]}", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        testlog::BeginStderr();
        const std::string reply = Post("/ice-servers", row.body);
        const std::string log = testlog::TakeStderr();
        EXPECT_EQ(reply, row.reply);
        EXPECT_TRUE(ParsesAsJson(reply));
        EXPECT_EQ(log, "[QVR] ICE servers updated: " + std::to_string(row.count) + " server(s)\n");
        // A GET echoes the POST reply only while the stored list has items. Otherwise it falls
        // back.
        EXPECT_EQ(Get("/ice-servers"), row.count > 0 ? row.reply : fallback);
    }
    std::string item;
    ASSERT_TRUE(ParsesAsJson(Get("/ice-servers"), "iceServers.0", &item));
    EXPECT_EQ(item, "stun:a\\\\b\x01");

    qvr.StopServer();
    Start();
    EXPECT_EQ(Get("/ice-servers"), fallback) << "a start empties the list";
}

TEST_F(SettingsRoutes, CodecPreferenceAndWhatIsActive) {
    Start();
    // Defaults after a start: H.264 preferred and active, with both encoders available.
    const std::string h264 = R"({"preferred":"h264","active":"h264","h264Available":true,"vp8Available":true})";
    const std::string vp8 = R"({"preferred":"vp8","active":"vp8","h264Available":true,"vp8Available":true})";
    EXPECT_EQ(Get("/codec"), h264);
    // Rows run in order, and each one sees the state left by the row before. VP8 in capitals, an
    // empty object and av1 change nothing and log nothing. Only an accepted change logs, with the
    // encoder name in capitals. reply refers to the strings above, which outlive the table.
    const struct {
        const char* body;
        const std::string& reply;
        const char* line;  // nullptr: nothing is logged
    } rows[] = {
        {R"({"codec":"VP8"})", h264, nullptr},
        {"{}", h264, nullptr},
        {R"({"codec":"vp8"})", vp8, "[QVR] Codec preference set to: vp8, using: VP8\n"},
        {R"({"codec":"av1"})", vp8, nullptr},
        {R"({"codec":"h264"})", h264, "[QVR] Codec preference set to: h264, using: H264\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        testlog::BeginStderr();
        EXPECT_EQ(Post("/codec", row.body), row.reply);
        const std::string log = testlog::TakeStderr();
        if (row.line)
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
        // The GET reads back the same text, so the POST reply reflects the stored state.
        EXPECT_EQ(Get("/codec"), row.reply);
    }
}

TEST_F(SettingsRoutes, WithoutH264APreferenceForItFallsBackToVp8) {
    // The fault makes creating the H.264 compression session fail. It is set before Start, whose
    // probe then finds no H.264. The preference is still stored as h264 while vp8 is active.
    desktop::Faults faults;
    faults.compressionSessionCreateFails = true;
    desktop::SetFaults(faults);
    Start();
    EXPECT_EQ(Post("/codec", R"({"codec":"h264"})"),
              R"({"preferred":"h264","active":"vp8","h264Available":false,"vp8Available":true})");
}

TEST_F(SettingsRoutes, EncoderStateBeforeAndAfterFrames) {
    Start();
    // Before any frame, every counter is zero and both sizes are 0x0. baseBitrateKbps is already
    // 4000.
    EXPECT_EQ(Get("/debug/encoder"),
              "{\"encoderInitialized\":false,\"encoderSize\":\"0x0\",\"captureSize\":\"0x0\",\"baseBitrateKbps\":4000,"
              "\"actualBitrateKbps\":0,\"captureFrames\":0,\"encodeCalls\":0,\"encodeFails\":0,\"nalUnits\":0,"
              "\"encodedBytes\":0,\"rtpSent\":0,\"rtpErrors\":0,\"webrtcActive\":false,\"capturing\":false,"
              "\"droppedInputMessages\":0,\"encodeLatencyUs\":0,\"sendUs\":0}");

    ASSERT_TRUE(qvr.StartOffscreenCapture(30, 320, 240));
    // 4 bytes per pixel: 320 * 240 * 4 = 307200 bytes, each 0x60, pushed with a row stride of 1280
    // bytes.
    std::vector<uint8_t> frame(320 * 240 * 4, 0x60);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(qvr.PushFrame(frame.data(), 320, 240, 320 * 4));
    const std::string debug = Get("/debug/encoder");
    // rfind at position 0 is a prefix test. Only the fields up to encodeFails are fixed here, and
    // the later ones are checked in part below.
    EXPECT_EQ(debug.rfind("{\"encoderInitialized\":true,\"encoderSize\":\"320x240\",\"captureSize\":\"320x240\","
                          "\"baseBitrateKbps\":4000,\"actualBitrateKbps\":4000,\"captureFrames\":3,\"encodeCalls\":3,"
                          "\"encodeFails\":0,",
                          0),
              0u)
        << debug;
    // No WebRTC session exists, so nothing is sent and no send error is counted.
    EXPECT_NE(debug.find(",\"rtpSent\":0,\"rtpErrors\":0,\"webrtcActive\":false,\"capturing\":false,"), std::string::npos)
        << "offscreen mode is no capture here" << debug;
}

// Window titles reach the list as the window server and the host have them, any bytes
// included: control characters escaped, bytes that are not UTF-8 as U+FFFD. Both lists:
// the merged one, and the host's own text while none of its windows is on screen.
TEST_F(SettingsRoutes, WindowTitlesWithAnyBytesGiveValidJson) {
    Start();
    // The title holds backslashes, quotes, BEL 0x07, ESC 0x1b, a valid é (c3 a9), a lone 0xff and
    // the cut-off sequence e2 82. Parsed back, each invalid part is one U+FFFD (ef bf bd), so
    // there are two, and everything else is kept byte for byte.
    const std::string title = "C:\\Projects\\\"Scene\"\x07\x1b end \xc3\xa9\xff\xe2\x82";
    const std::string written = "C:\\Projects\\\"Scene\"\x07\x1b end \xc3\xa9\xef\xbf\xbd\xef\xbf\xbd";
    // No host window is on screen yet, so the answer is the host's text. Its Latin-1 byte 0xe8
    // reads back as U+FFFD inside Sc?ne.
    qvr.UpdateWindowList(("[{\"id\":4,\"title\":\"Sc\xe8ne\",\"viewType\":\"Scene\"}]"));
    std::string parsed;
    std::string list = Get("/windows");
    ASSERT_TRUE(ParsesAsJson(list, "0.title", &parsed)) << testing::PrintToString(list);
    EXPECT_EQ(parsed, "Sc\xef\xbf\xbdne");

    // With a host window on screen, the merged list answers. Its first entry is that OS window,
    // with the raw title from the window server.
    const int editor = desktop::CreateProcess("Zorvan");
    qvr.SetZorvanPid(editor);
    PictureWindow(editor, title, 0, 0, 640, 480);
    list = Get("/windows");
    ASSERT_TRUE(ParsesAsJson(list, "0.title", &parsed)) << testing::PrintToString(list);
    EXPECT_EQ(parsed, written);
}

}  // namespace
