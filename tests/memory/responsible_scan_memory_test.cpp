// Scans in the responsible form keep nothing: however many there are, the
// memory they leave held stays within what one scan needs, and every
// CoreFoundation object they make is released.
#include <gtest/gtest.h>

#include "memory/allocation_faults.h"
#include "platform/macos/core_audio_source.h"
#include "platform/substitute/audio_model.h"
#include "platform/substitute/core_foundation.h"
#include "platform/substitute/window_model.h"

namespace sidecar {
namespace {

using test_support::AllocationFaults;

constexpr int SCANS = 20'000;
// Far above what a scan holds at once, far below what a scan's worth of
// leak times SCANS would come to.
constexpr std::size_t HELD_LIMIT = 16 * 1024;

TEST(ResponsibleScanMemory, ScanAfterScanHoldsNoMoreMemoryNorObjects) {
    substitute::reset_audio([] {
        substitute::AudioMachine m = substitute::idle_audio_machine();
        m.devices[0].running = 1;
        m.processes = {
            substitute::AudioProcess{100, 501, 1,
                                     "com.example.browser.helper"},  // named by its process object
            substitute::AudioProcess{101, 500, 0, "com.example.browser"},
            substitute::AudioProcess{102, 601, 1, "com.apple.WebKit.GPU"},  // by the bundle of its executable
            substitute::AudioProcess{103, 700, 1, std::nullopt},            // its own
        };
        m.names = {{501, "Browser Helper"}, {500, "Browser"}, {601, "GPU"}, {600, "Safari"}, {700, "rec"}};
        return m;
    }());
    substitute::WindowModel model;
    model.responsible = {{501, 500}, {601, 600}};
    substitute::set_window_model(model);
    substitute::set_executable_paths({{600, "/Applications/Safari.app/Contents/MacOS/Safari"}});
    substitute::set_bundles({{"/Applications/Safari.app", "com.apple.Safari"}});
    const std::size_t objects_before = substitute::live_objects();
    {
        auto [sender, receiver] = make_signal_channel();
        auto opened = CoreAudioSource::open(std::move(sender), MicActivityMode::per_app);
        ASSERT_TRUE(opened.has_value());
        CoreAudioSource& source = **opened;
        source.set_responsible_lookup(true);
        const ActivitySnapshot first = source.snapshot();  // registers its listeners
        ASSERT_EQ(first.apps.size(), 3u);
        ASSERT_EQ(first.apps[1].responsible->appId, "com.apple.Safari");

        const AllocationFaults held = AllocationFaults::limit_to(HELD_LIMIT);
        int differing = 0;
        for (int scan = 0; scan < SCANS; ++scan) {
            if (source.snapshot() != first) ++differing;
            // The stand-in's own logs of the calls are not the scan's.
            substitute::clear_audio_calls();
            substitute::set_window_model(model);
        }
        EXPECT_EQ(held.failures(), 0u) << "scans kept memory";
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(substitute::live_objects(), objects_before) << "scans kept CoreFoundation objects";
    }
    EXPECT_EQ(substitute::bad_releases(), 0u);
    EXPECT_EQ(substitute::bad_uses(), 0u);
    substitute::set_bundles({});
    substitute::reset_window_model();
    substitute::reset_audio();
}

}  // namespace
}  // namespace sidecar
