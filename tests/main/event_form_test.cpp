// The two forms of the mic.activity event: what each entry carries, which
// params ask for which, and switching the form of a running watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "main/request_loop_on_pipes.h"
#include "main/watch_loop.h"
#include "platform/substitute/audio_model.h"
#include "protocol/json_writer.h"

namespace sidecar {
namespace {

using substitute::AudioMachine;
using substitute::AudioProcess;

// Checks the event text at two levels. The ActivityEvent tests hand snapshots straight to
// activity_event(), while the EventForms tests send requests to a running loop and read its output
// line by line. The order of lines matters there: a new watcher's reply and first event may cross,
// but a switch of form on a running watcher gives its reply first and then one event. Since reads
// wait only for a bounded time, the absence of a line is shown by sending a probe request, not by
// waiting.
constexpr const char* RECORDER_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242}],)"
    R"("event":"mic.activity"})";
constexpr const char* RECORDER_RESPONSIBLE_EVENT =
    R"({"active":true,"apps":[{"appId":"com.example.recorder","name":"Recorder","pid":4242,)"
    R"("responsible":{"appId":"com.example.recorder","name":"Recorder","pid":4242}}],)"
    R"("event":"mic.activity"})";

// The same snapshot goes through both forms. The helper has another process responsible for it,
// 500 for 501, and the second entry has none, so the responsible form must fill in that entry's
// own identity, pid 700 in both places. An empty snapshot gives an empty list in the responsible
// form too.
TEST(ActivityEvent, EachFormWritesItsOwnMembers) {
    const AppInfo helper{501, "com.example.browser.helper", "Browser Helper",
                         ProcessIdentity{500, "com.example.browser", "Browser"}};
    const AppInfo alone{700, "rec", "rec"};
    const ActivitySnapshot snapshot{{helper, alone}, true};
    struct Case {
        EventForm form;
        const char* line;
    };
    const Case cases[] = {
        // What the source found of responsibility never reaches the plain form.
        {EventForm::plain,
         R"({"active":true,"apps":[{"appId":"com.example.browser.helper","name":"Browser Helper","pid":501},)"
         R"({"appId":"rec","name":"rec","pid":700}],"event":"mic.activity"})"},
        // A process the source left without one answers for itself.
        {EventForm::responsible,
         R"({"active":true,"apps":[{"appId":"com.example.browser.helper","name":"Browser Helper","pid":501,)"
         R"("responsible":{"appId":"com.example.browser","name":"Browser","pid":500}},)"
         R"({"appId":"rec","name":"rec","pid":700,"responsible":{"appId":"rec","name":"rec","pid":700}}],)"
         R"("event":"mic.activity"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_json(activity_event(snapshot, c.form)), c.line);
    }
    EXPECT_EQ(to_json(activity_event(ActivitySnapshot{}, EventForm::responsible)),
              R"({"active":false,"apps":[],"event":"mic.activity"})");
}

TEST(ActivityEvent, ResponsibleTakesPartInOrderAndEquality) {
    const AppInfo own{501, "a", "a"};
    AppInfo helper = own;
    helper.responsible = ProcessIdentity{500, "b", "b"};
    // An entry without a responsible process differs from one that has it and sorts before it,
    // even when all other members are equal. Between two that have one, its members decide, here
    // "b" before "c".
    EXPECT_NE(own, helper);
    EXPECT_LT(own, helper);
    AppInfo other = helper;
    other.responsible->name = "c";
    EXPECT_NE(helper, other);
    EXPECT_LT(helper, other);
}

// A plain text search is enough, because the replies expected in these tests do not contain this
// member.
bool is_event(const std::string& line) {
    return line.find(R"("event":"mic.activity")") != std::string::npos;
}

// The request loop on pipes over a machine where one process records.
class EventForms : public test_support::RequestLoopOnPipes {
protected:
    void SetUp() override {
        substitute::reset_audio();
        // The recorder is in place before the loop starts, so the first watcher finds it already
        // running and no event stems from the set-up itself.
        substitute::change_audio([](AudioMachine& m) {
            m.devices[0].running = 1;
            m.processes.push_back(AudioProcess{100, 4242, 1, "com.example.recorder"});
            m.names[4242] = "Recorder";
        });
        start_loop();
    }

    // The reply and the first event of a new watcher, which come in either
    // order: the event.
    std::string first_event(const std::string& reply) {
        std::string event;
        bool replied = false;
        for (int i = 0; i < 2; ++i) {
            // A read that times out gives "nothing", which is no event and so fails the comparison
            // with the reply. Two events in a row leave replied false, and two replies leave the
            // returned event empty, so neither passes unnoticed.
            const std::string line = output_.next_line().value_or("nothing");
            if (is_event(line)) {
                event = line;
            } else {
                EXPECT_EQ(line, reply);
                replied = true;
            }
        }
        EXPECT_TRUE(replied);
        return event;
    }

    // Nothing more is written before the reply to a request sent now.
    void expect_nothing_pending() {
        // Output is read in the order it was written, so a stray event would be read in place of
        // the probe's reply and fail the comparison.
        send_bytes(R"({"id":"probe","method":"nope"})"
                   "\n");
        EXPECT_EQ(
            output_.next_line(),
            R"({"error":{"code":"bad_request","message":"Unknown method nope"},"id":"probe","ok":false})");
    }
};

TEST_F(EventForms, OnlyResponsibleTrueAsksForTheResponsibleForm) {
    struct Case {
        const char* params;
        const char* event;
    };
    // Only a literal true under the exact name, directly in a params object, selects the
    // responsible form. Other types, another case or an enclosing array fall back to the plain
    // form without an error.
    const Case cases[] = {
        {R"(,"params":{"responsible":true})", RECORDER_RESPONSIBLE_EVENT},
        {R"(,"params":{"other":[1],"responsible":true})", RECORDER_RESPONSIBLE_EVENT},
        {"", RECORDER_EVENT},
        {R"(,"params":null)", RECORDER_EVENT},
        {R"(,"params":{})", RECORDER_EVENT},
        {R"(,"params":{"responsible":false})", RECORDER_EVENT},
        {R"(,"params":{"responsible":1})", RECORDER_EVENT},
        {R"(,"params":{"responsible":"true"})", RECORDER_EVENT},
        {R"(,"params":{"responsible":null})", RECORDER_EVENT},
        {R"(,"params":{"Responsible":true})", RECORDER_EVENT},
        {R"(,"params":[{"responsible":true}])", RECORDER_EVENT},
        {R"(,"params":true)", RECORDER_EVENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        // The params text brings its own leading comma, so the empty case leaves the member out
        // altogether.
        send_bytes(std::string(R"({"id":1,"method":"activity.watch")") + c.params + "}\n");
        EXPECT_EQ(first_event(R"({"id":1,"ok":true,"result":{}})"), c.event);
        // Without this, the next case would meet a running watcher, and a repeated form would give
        // a reply with no event to read.
        send_bytes(R"({"id":2,"method":"activity.unwatch"})"
                   "\n");
        EXPECT_EQ(output_.next_line(), R"({"id":2,"ok":true,"result":{}})");
    }
}

TEST_F(EventForms, SecondWatchWithAnotherFormSwitchesRightAfterItsReply) {
    send_bytes(R"({"id":1,"method":"activity.watch"})"
               "\n");
    ASSERT_EQ(first_event(R"({"id":1,"ok":true,"result":{}})"), RECORDER_EVENT);

    send_bytes(R"({"id":2,"method":"activity.watch","params":{"responsible":true}})"
               "\n");
    EXPECT_EQ(output_.next_line(), R"({"id":2,"ok":true,"result":{}})");
    EXPECT_EQ(output_.next_line(), RECORDER_RESPONSIBLE_EVENT) << "the state at once, in the new form";

    // The same form again: as any second watch, a reply and nothing else.
    send_bytes(R"({"id":3,"method":"activity.watch","params":{"responsible":true}})"
               "\n");
    EXPECT_EQ(output_.next_line(), R"({"id":3,"ok":true,"result":{}})");
    expect_nothing_pending();

    // Leaving params out is a request for the plain form, not for keeping the present one, so this
    // switches back.
    send_bytes(R"({"id":4,"method":"activity.watch"})"
               "\n");
    EXPECT_EQ(output_.next_line(), R"({"id":4,"ok":true,"result":{}})");
    EXPECT_EQ(output_.next_line(), RECORDER_EVENT);
    expect_nothing_pending();

    // Changes from then on come in the form asked for last.
    substitute::change_audio([](AudioMachine& m) { m.processes[0].running_input = 0; });
    EXPECT_EQ(output_.next_line(), R"({"active":false,"apps":[],"event":"mic.activity"})");
}

TEST_F(EventForms, SwitchesSentAtOnceAreAnsweredEachByItsReplyThenItsEvent) {
    send_bytes(R"({"id":0,"method":"activity.watch"})"
               "\n");
    ASSERT_EQ(first_event(R"({"id":0,"ok":true,"result":{}})"), RECORDER_EVENT);

    std::string burst;
    for (int id = 1; id <= 6; ++id) {
        // Odd ids ask for the responsible form and even ids for the plain one. As the watcher
        // starts out plain, each of the six is a real switch and owes an event; two neighbours
        // alike would owe only replies.
        burst += R"({"id":)" + std::to_string(id) + R"(,"method":"activity.watch")" +
                 (id % 2 == 1 ? R"(,"params":{"responsible":true})" : "") + "}\n";
    }
    send_bytes(burst);
    for (int id = 1; id <= 6; ++id) {
        EXPECT_EQ(output_.next_line(), R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})");
        EXPECT_EQ(output_.next_line(), id % 2 == 1 ? RECORDER_RESPONSIBLE_EVENT : RECORDER_EVENT);
    }
    expect_nothing_pending();

    // End of input right after a switch: the watcher stops, nothing hangs.
    send_bytes(R"({"id":7,"method":"activity.watch","params":{"responsible":true}})"
               "\n");
    // The sixth request left the plain form, so the seventh still owes an event, which must be
    // written although the input has already ended.
    end_input();
    // An assertion, because rest() reads to the end of the output and is meant to be called only
    // when the loop no longer writes.
    ASSERT_EQ(loop_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(output_.rest(),
              (std::vector<std::string>{R"({"id":7,"ok":true,"result":{}})", RECORDER_RESPONSIBLE_EVENT}));
}

}  // namespace
}  // namespace sidecar
