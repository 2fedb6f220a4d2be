#include "platform/linux/pipewire_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include "linux/pipewire_session.h"

namespace sidecar {
namespace {

std::map<std::string, std::string> variables;
const char* from_variables(const char* name) {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
}

TEST(PipeWireSocketPlace, FollowsTheVariablesAsLibpipewireDoes) {
    struct Case {
        std::map<std::string, std::string> set;
        std::optional<std::pair<std::string, std::string>> place;
    };
    const Case cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1"}}, std::pair{"/run/user/1", "pipewire-0"}},
        {{{"XDG_RUNTIME_DIR", "/run/user/1"}, {"PIPEWIRE_RUNTIME_DIR", "/p"}}, std::pair{"/p", "pipewire-0"}},
        {{{"USERPROFILE", "/u"}}, std::pair{"/u", "pipewire-0"}},
        {{{"XDG_RUNTIME_DIR", ""}, {"USERPROFILE", "/u"}}, std::pair{"/u", "pipewire-0"}},
        {{{"XDG_RUNTIME_DIR", "/r"}, {"PIPEWIRE_REMOTE", "other-1"}}, std::pair{"/r", "other-1"}},
        {{{"XDG_RUNTIME_DIR", "/r"}, {"PIPEWIRE_REMOTE", "/a/b/sock"}}, std::pair{"/a/b", "sock"}},
        {{{"PIPEWIRE_REMOTE", "/sock"}}, std::pair{"/", "sock"}},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        variables = c.set;
        std::optional<SocketPlace> place = pipewire_socket_place(from_variables);
        ASSERT_EQ(place.has_value(), c.place.has_value());
        if (place) {
            EXPECT_EQ(place->directory, c.place->first);
            EXPECT_EQ(place->name, c.place->second);
        }
    }
}

void make_socket(const std::filesystem::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

TEST(SocketWatch, TellsWhenTheSocketIsMadeAndOnlyWhileArmed) {
    testing::TempDirectory dir;
    SocketWatch watch(SocketPlace{dir.path().string(), "pipewire-0"});
    ASSERT_GE(watch.fd(), 0);
    make_socket(dir.path() / "pipewire-0");
    EXPECT_FALSE(watch.socket_appeared()) << "not armed yet";
    std::filesystem::remove(dir.path() / "pipewire-0");

    ASSERT_TRUE(watch.arm());
    std::ofstream(dir.path() / "pipewire-0.lock") << "";
    make_socket(dir.path() / "pipewire-00");
    EXPECT_FALSE(watch.socket_appeared()) << "other names";
    make_socket(dir.path() / "pipewire-0");
    EXPECT_TRUE(watch.socket_appeared());
    EXPECT_FALSE(watch.socket_appeared()) << "each event is read once";

    std::filesystem::remove(dir.path() / "pipewire-0");
    std::filesystem::rename(dir.path() / "pipewire-00", dir.path() / "pipewire-0");
    EXPECT_TRUE(watch.socket_appeared()) << "moved into place";

    watch.disarm();
    std::filesystem::remove(dir.path() / "pipewire-0");
    make_socket(dir.path() / "pipewire-0");
    EXPECT_FALSE(watch.socket_appeared());
}

TEST(SocketWatch, CannotArmOnAMissingDirectory) {
    SocketWatch watch(SocketPlace{"/nonexistent/sidecar-test", "pipewire-0"});
    EXPECT_FALSE(watch.arm());
    EXPECT_FALSE(watch.armed());
}

}  // namespace
}  // namespace sidecar
