// A PipeWire client that records from the node named on its command line
// until SIGTERM, for the tests of who a capture belongs to. With --fork it
// first forks: the child, running this same executable, records, and the
// parent, no PipeWire client itself, waits for it and passes SIGTERM on.
//
//     capture-helper [--fork] TARGET
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

struct Recording {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
};

void on_process(void* data) {
    auto* recording = static_cast<Recording*>(data);
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(recording->stream)) {
        pw_stream_queue_buffer(recording->stream, buffer);
    }
}

void on_quit(void* data, int) {
    pw_main_loop_quit(static_cast<Recording*>(data)->loop);
}

int record(const char* target) {
    pw_init(nullptr, nullptr);
    Recording recording;
    recording.loop = pw_main_loop_new(nullptr);
    if (recording.loop == nullptr) return 1;
    pw_loop* loop = pw_main_loop_get_loop(recording.loop);
    // libspa's loop macros are GNU statement expressions, which clang's
    // -Wpedantic refuses unless marked as an extension.
    __extension__ pw_loop_add_signal(loop, SIGTERM, on_quit, &recording);
    __extension__ pw_loop_add_signal(loop, SIGINT, on_quit, &recording);

    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = on_process;
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          "Communication", PW_KEY_TARGET_OBJECT, target, nullptr);
    recording.stream = pw_stream_new_simple(loop, "capture-helper", properties, &events, &recording);
    if (recording.stream == nullptr) return 1;

    std::uint8_t pod_buffer[1024];
    spa_pod_builder builder{};
    builder.data = pod_buffer;
    builder.size = sizeof pod_buffer;
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = 48000;
    format.channels = 1;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(recording.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return 1;
    pw_main_loop_run(recording.loop);
    pw_stream_destroy(recording.stream);
    pw_main_loop_destroy(recording.loop);
    pw_deinit();
    return 0;
}

pid_t child = -1;

void pass_on(int signal) {
    if (child > 0) kill(child, signal);
}

}  // namespace

int main(int argc, char** argv) {
    const bool fork_first = argc == 3 && std::strcmp(argv[1], "--fork") == 0;
    if (argc != 2 && !fork_first) return 2;
    const char* target = argv[argc - 1];
    if (!fork_first) return record(target);

    child = fork();
    if (child < 0) return 1;
    if (child == 0) return record(target);
    signal(SIGTERM, pass_on);
    signal(SIGINT, pass_on);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
