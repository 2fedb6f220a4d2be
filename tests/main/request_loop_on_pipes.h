// The request loop on pipes, run on a thread of the test, over the
// substitute's audio machine: a test writes requests into the loop's input,
// reads its lines from output_, and may end the input to see the loop
// return. The machine is reset before and after; a fixture that needs
// another one sets it up before start_loop().
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>

#include "main/output_pipe.h"
#include "main/request_loop.h"
#include "platform/substitute/audio_model.h"

namespace sidecar::test_support {

class RequestLoopOnPipes : public ::testing::Test {
protected:
    void SetUp() override {
        substitute::reset_audio();
        start_loop();
    }

    void TearDown() override {
        end_input();
        if (loop_.valid()) loop_.wait();
        if (input_read_ >= 0) close(input_read_);
        substitute::reset_audio();
    }

    void start_loop() {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        input_read_ = fds[0];
        input_write_ = fds[1];
        loop_ = std::async(std::launch::async, [this] { run_request_loop(input_read_, output_.write_fd()); });
    }

    // Writes the bytes as they are: whole lines must end in a line feed.
    void send_bytes(const std::string& bytes) {
        ASSERT_EQ(write(input_write_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void end_input() {
        if (input_write_ >= 0) close(input_write_);
        input_write_ = -1;
    }

    OutputPipe output_;
    int input_read_ = -1;
    int input_write_ = -1;
    std::future<void> loop_;
};

}  // namespace sidecar::test_support
