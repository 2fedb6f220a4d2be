// The Windows build of the sidecar, run as a process on anonymous pipes as a
// host starts it.

#include <audiopolicy.h>
#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "windows/child_process.h"

namespace sidecar::testing {
namespace {

const std::wstring SIDECAR = L"sidecar.exe";

std::string hello_reply(int id) {
    return R"({"id":)" + std::to_string(id) +
           R"(,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"windows","protocol":1}})"
           "\n";
}

TEST(WindowsSidecar, SaysHelloAsWindowsAndEndsWithItsInput) {
    ChildProcess sidecar(SIDECAR);
    ASSERT_TRUE(sidecar.started());
    ASSERT_TRUE(sidecar.write("{\"id\":1,\"method\":\"hello\"}\n"));
    EXPECT_EQ(sidecar.read_line(), hello_reply(1));
    sidecar.close_input();
    EXPECT_EQ(sidecar.read_rest(), "");
    EXPECT_EQ(sidecar.wait(), 0u);
}

// Bytes pass both ways untouched: a CR LF ends a line as a LF does, a
// Ctrl-Z is a byte like any other, and no CR is ever written.
TEST(WindowsSidecar, ReadsAndWritesBinaryLines) {
    ChildProcess sidecar(SIDECAR);
    ASSERT_TRUE(sidecar.started());
    ASSERT_TRUE(
        sidecar.write("{\"id\":1,\"method\":\"hello\"}\r\n"
                      "\x1a\n"
                      "{\"id\":\"a\\nb\",\"method\":\"nope\"}\r\n"
                      "[2,\"hello\"]\n"));
    sidecar.close_input();
    EXPECT_EQ(
        sidecar.read_rest(),
        hello_reply(1) +
            R"({"error":{"code":"bad_request","message":"Not a request: expected value at line 1 column 1"},"id":null,"ok":false})"
            "\n"
            R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":"a\nb","ok":false})"
            "\n" +
            hello_reply(2));
    EXPECT_EQ(sidecar.wait(), 0u);
}

TEST(WindowsSidecar, TakesALastLineWithoutLineFeedWhole) {
    ChildProcess sidecar(SIDECAR);
    ASSERT_TRUE(sidecar.started());
    ASSERT_TRUE(sidecar.write("{\"id\":3,\"method\":\"hello\"}"));
    sidecar.close_input();
    EXPECT_EQ(sidecar.read_rest(), hello_reply(3));
    EXPECT_EQ(sidecar.wait(), 0u);
}

// A long line and a long run of requests written at once go through the
// pipes whole and in order, the reads and writes of the C runtime split
// wherever the pipe splits them.
TEST(WindowsSidecar, AnswersALongLineAndAPipelinedBurst) {
    ChildProcess sidecar(SIDECAR);
    ASSERT_TRUE(sidecar.started());
    const std::string long_id(4 << 20, 'x');
    std::string requests = "{\"id\":\"" + long_id + "\",\"method\":\"nope\"}\r\n";
    constexpr int BURST = 5000;
    for (int id = 0; id < BURST; ++id) requests += "[" + std::to_string(id) + ",\"hello\"]\n";
    std::thread writer([&] {
        EXPECT_TRUE(sidecar.write(requests));
        sidecar.close_input();
    });
    EXPECT_EQ(sidecar.read_line(std::chrono::seconds(60)),
              R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":")" + long_id +
                  R"(","ok":false})"
                  "\n");
    std::string expected;
    for (int id = 0; id < BURST; ++id) expected += hello_reply(id);
    EXPECT_TRUE(sidecar.read_rest(std::chrono::seconds(60)) == expected) << "the burst's replies differ";
    writer.join();
    EXPECT_EQ(sidecar.wait(), 0u);
}

// A host that never reads: every write fails, none stops the sidecar, and
// it still ends with its input.
TEST(WindowsSidecar, IgnoresAClosedOutput) {
    ChildProcess sidecar(SIDECAR, L"", ChildProcess::Output::closed);
    ASSERT_TRUE(sidecar.started());
    std::string requests;
    for (int id = 0; id < 2000; ++id) {
        requests += "{\"id\":" + std::to_string(id) + ",\"method\":\"hello\",\"pad\":\"" +
                    std::string(100, 'x') + "\"}\n";
    }
    requests +=
        "{\"id\":\"w\",\"method\":\"activity.watch\"}\n{\"id\":\"u\",\"method\":\"activity.unwatch\"}\n";
    EXPECT_TRUE(sidecar.write(requests));
    sidecar.close_input();
    EXPECT_EQ(sidecar.wait(), 0u);
}

// What this system's capture endpoints offer: none at all (Wine without a
// sound server), sessions that can be listed, or a stub (Wine's).
enum class Sessions { no_endpoint, listed, not_listed };

Sessions system_sessions() {
    Sessions found = Sessions::no_endpoint;
    std::thread([&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        {
            Microsoft::WRL::ComPtr<IMMDeviceEnumerator> devices;
            Microsoft::WRL::ComPtr<IMMDeviceCollection> endpoints;
            UINT count = 0;
            if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                           IID_PPV_ARGS(&devices))) &&
                SUCCEEDED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints)) &&
                SUCCEEDED(endpoints->GetCount(&count)) && count > 0) {
                found = Sessions::listed;
                Microsoft::WRL::ComPtr<IMMDevice> endpoint;
                Microsoft::WRL::ComPtr<IAudioSessionManager2> manager;
                Microsoft::WRL::ComPtr<IAudioSessionEnumerator> sessions;
                if (FAILED(endpoints->Item(0, &endpoint)) ||
                    FAILED(endpoint->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                              reinterpret_cast<void**>(manager.GetAddressOf()))) ||
                    FAILED(manager->GetSessionEnumerator(&sessions))) {
                    found = Sessions::not_listed;
                }
            }
        }
        CoUninitialize();
    }).join();
    return found;
}

// Where the audio sessions cannot be listed, watching is refused with the
// reason; elsewhere it starts and reports at once.
TEST(WindowsSidecar, AnswersWatchWithTheStateOrTheReason) {
    const Sessions sessions = system_sessions();
    // A run that knows what the system offers says so.
    if (const char* expected = std::getenv("SIDECAR_EXPECT_SESSIONS")) {
        ASSERT_EQ(std::string(expected), sessions == Sessions::no_endpoint ? "no_endpoint"
                                         : sessions == Sessions::listed    ? "listed"
                                                                           : "not_listed");
    }
    ChildProcess sidecar(SIDECAR);
    ASSERT_TRUE(sidecar.started());
    ASSERT_TRUE(sidecar.write("{\"id\":5,\"method\":\"activity.watch\"}\n"));
    if (sessions == Sessions::not_listed) {
        EXPECT_EQ(
            sidecar.read_line(),
            R"({"error":{"code":"unsupported","message":"Windows wouldn't report changes in microphone use"},"id":5,"ok":false})"
            "\n");
    } else {
        std::string lines = sidecar.read_line().value_or("");
        lines += sidecar.read_line().value_or("");
        EXPECT_NE(lines.find("{\"id\":5,\"ok\":true,\"result\":{}}\n"), std::string::npos) << lines;
        if (sessions == Sessions::no_endpoint) {
            EXPECT_NE(lines.find("{\"active\":false,\"apps\":[],\"event\":\"mic.activity\"}\n"),
                      std::string::npos)
                << lines;
        } else {
            EXPECT_NE(lines.find("\"event\":\"mic.activity\"}\n"), std::string::npos) << lines;
        }
    }
    ASSERT_TRUE(sidecar.write("{\"id\":6,\"method\":\"activity.unwatch\"}\n"));
    EXPECT_EQ(sidecar.read_line(), "{\"id\":6,\"ok\":true,\"result\":{}}\n");
    sidecar.close_input();
    EXPECT_EQ(sidecar.wait(), 0u);
}

// The sidecar is a windowed program: starting it never opens a console.
TEST(WindowsSidecar, IsBuiltForTheWindowsSubsystem) {
    std::ifstream file(std::filesystem::path(build_directory() + SIDECAR), std::ios::binary);
    ASSERT_TRUE(file);
    IMAGE_DOS_HEADER dos{};
    file.read(reinterpret_cast<char*>(&dos), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    file.seekg(dos.e_lfanew);
    IMAGE_NT_HEADERS64 nt{};
    file.read(reinterpret_cast<char*>(&nt), sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
}  // namespace sidecar::testing
