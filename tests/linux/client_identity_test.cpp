#include "platform/linux/client_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace sidecar {
namespace {

TEST(ParsePid, TakesPositiveDecimalsThatFit) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {"1", 1},
        {"4242", 4242},
        {"4294967295", 4294967295u},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"4294967296", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

ClientProperties native_client() {
    ClientProperties p;
    p.sec_pid = "100";
    p.process_id = "7";  // what a sandboxed process sees of itself
    p.process_binary = "recorder";
    p.application_name = "Sound Recorder";
    return p;
}

TEST(IdentifyClient, ChoosesPidNameAndAppId) {
    struct Case {
        const char* what;
        ClientProperties properties;
        std::optional<ClientIdentity> identity;
    };
    ClientProperties relayed = native_client();
    relayed.client_api = "pipewire-pulse";
    relayed.sec_pid = "50";  // the PulseAudio server's own
    relayed.process_id = "123";

    ClientProperties relayed_without_own = relayed;
    relayed_without_own.process_id.reset();

    ClientProperties other_api = native_client();
    other_api.client_api = "pipewire-jack";

    ClientProperties no_sec = native_client();
    no_sec.sec_pid.reset();

    ClientProperties bad_sec = native_client();
    bad_sec.sec_pid = "abc";

    ClientProperties no_pid;
    no_pid.process_binary = "x";

    ClientProperties name_only = native_client();
    name_only.process_binary.reset();

    ClientProperties empty_binary = native_client();
    empty_binary.process_binary = "";

    ClientProperties nothing_named;
    nothing_named.sec_pid = "9";

    ClientProperties own_id = native_client();
    own_id.application_id = "org.example.Recorder";

    ClientProperties portal = own_id;
    portal.portal_app_id = "org.example.Sandboxed";

    ClientProperties empty_portal = own_id;
    empty_portal.portal_app_id = "";

    ClientProperties bad_text = native_client();
    bad_text.process_binary = "rec\xff";

    const Case cases[] = {
        {"native: the kernel's pid", native_client(), ClientIdentity{100, "recorder", "recorder"}},
        {"relayed by pipewire-pulse: its own pid", relayed, ClientIdentity{123, "recorder", "recorder"}},
        {"relayed, no own pid: the relay's", relayed_without_own, ClientIdentity{50, "recorder", "recorder"}},
        {"another api is not a relay", other_api, ClientIdentity{100, "recorder", "recorder"}},
        {"no kernel pid: its own", no_sec, ClientIdentity{7, "recorder", "recorder"}},
        {"unreadable kernel pid: its own", bad_sec, ClientIdentity{7, "recorder", "recorder"}},
        {"no pid at all: not reported", no_pid, std::nullopt},
        {"no binary: the application name", name_only,
         ClientIdentity{100, "Sound Recorder", "Sound Recorder"}},
        {"empty binary: the application name", empty_binary,
         ClientIdentity{100, "Sound Recorder", "Sound Recorder"}},
        {"no names: empty", nothing_named, ClientIdentity{9, "", ""}},
        {"its own application id", own_id, ClientIdentity{100, "org.example.Recorder", "recorder"}},
        {"the portal's app id first", portal, ClientIdentity{100, "org.example.Sandboxed", "recorder"}},
        {"an empty portal id is none", empty_portal, ClientIdentity{100, "org.example.Recorder", "recorder"}},
        {"bad UTF-8 replaced", bad_text, ClientIdentity{100, "rec\xEF\xBF\xBD", "rec\xEF\xBF\xBD"}},
    };
    for (const Case& c : cases) EXPECT_EQ(identify_client(c.properties), c.identity) << c.what;
}

// What /proc shows in these cases: pid 100 runs "recorder" started as
// "rec-link"; pid 123 runs it started as "rec-123"; pid 7 is another
// program; pid 50 is the PulseAudio server; pid 9 has gone; pid 300 is
// another program here (as in another pid namespace); pid 301 runs an
// executable we may not see (another user's process).
ProcessNames fake_proc(std::uint32_t pid) {
    switch (pid) {
        case 100:
            return {"rec-link", "recorder"};
        case 123:
            return {"rec-123", "recorder"};
        case 7:
            return {"kthreadd", std::nullopt};
        case 50:
            return {"pipewire-pulse", "pipewire-pulse"};
        case 300:
            return {"bash", "bash"};
        case 301:
            return {"rec-301", std::nullopt};
        default:
            return {};
    }
}

TEST(IdentifyClient, NamesTheProcessAsItWasStarted) {
    struct Case {
        const char* what;
        ClientProperties properties;
        std::optional<ClientIdentity> identity;
    };
    ClientProperties relayed = native_client();
    relayed.client_api = "pipewire-pulse";
    relayed.sec_pid = "50";
    relayed.process_id = "123";

    ClientProperties relayed_elsewhere = relayed;
    relayed_elsewhere.process_id = "7";

    ClientProperties relayed_without_own = relayed;
    relayed_without_own.process_id.reset();

    ClientProperties relayed_unnamed = relayed;
    relayed_unnamed.process_binary.reset();

    ClientProperties own_word_only = native_client();
    own_word_only.sec_pid.reset();
    own_word_only.process_id = "123";

    ClientProperties gone = native_client();
    gone.sec_pid = "9";

    ClientProperties elsewhere = native_client();
    elsewhere.sec_pid = "300";

    ClientProperties unseen = native_client();
    unseen.sec_pid = "301";

    ClientProperties kernel_unnamed = native_client();
    kernel_unnamed.process_binary.reset();

    ClientProperties with_id = native_client();
    with_id.application_id = "org.example.Recorder";

    const Case cases[] = {
        {"the kernel's pid: its comm", native_client(), ClientIdentity{100, "rec-link", "rec-link"}},
        {"relayed, running the binary it names: its comm", relayed,
         ClientIdentity{123, "rec-123", "rec-123"}},
        {"relayed, a pid of another process here: the binary", relayed_elsewhere,
         ClientIdentity{7, "recorder", "recorder"}},
        {"relayed, only the relay's pid: never the relay's name", relayed_without_own,
         ClientIdentity{50, "recorder", "recorder"}},
        {"relayed, no binary to check: the properties", relayed_unnamed,
         ClientIdentity{123, "Sound Recorder", "Sound Recorder"}},
        {"its own word, running the binary: its comm", own_word_only,
         ClientIdentity{123, "rec-123", "rec-123"}},
        {"gone from /proc: the binary", gone, ClientIdentity{9, "recorder", "recorder"}},
        {"the kernel's pid, another program here: the binary", elsewhere,
         ClientIdentity{300, "recorder", "recorder"}},
        {"the kernel's pid, its executable unseen: the binary", unseen,
         ClientIdentity{301, "recorder", "recorder"}},
        {"the kernel's pid, no binary to check: the properties", kernel_unnamed,
         ClientIdentity{100, "Sound Recorder", "Sound Recorder"}},
        {"its own application id stays", with_id, ClientIdentity{100, "org.example.Recorder", "rec-link"}},
    };
    for (const Case& c : cases) EXPECT_EQ(identify_client(c.properties, fake_proc), c.identity) << c.what;
}

TEST(ReadProcessNames, ReadsThisProcess) {
    ProcessNames names = read_process_names(static_cast<std::uint32_t>(getpid()));
    ASSERT_TRUE(names.command);
    ASSERT_TRUE(names.executable);
    // The test program's file name, cut to the kernel's 15 bytes.
    EXPECT_EQ(*names.command, names.executable->substr(0, 15));
    EXPECT_EQ(read_process_names(0), ProcessNames{});
}

}  // namespace
}  // namespace sidecar
