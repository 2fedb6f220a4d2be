// The walk up the process tree to the responsible process, over a tree of
// the test's making and over this machine's /proc.
#include "platform/responsible_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "platform/linux/proc_process_tree.h"

namespace sidecar {
namespace {

struct FakeProcess {
    std::uint32_t parent = 0;
    std::optional<ExecutableIdentity> executable;
};

class FakeTree final : public ProcessTree {
public:
    explicit FakeTree(std::map<std::uint32_t, FakeProcess> processes) : processes_(std::move(processes)) {}
    std::optional<std::uint32_t> parent(std::uint32_t pid) const override {
        auto it = processes_.find(pid);
        if (it == processes_.end() || it->second.parent == 0) return std::nullopt;
        return it->second.parent;
    }
    std::optional<ExecutableIdentity> executable(std::uint32_t pid) const override {
        auto it = processes_.find(pid);
        return it == processes_.end() ? std::nullopt : it->second.executable;
    }

private:
    std::map<std::uint32_t, FakeProcess> processes_;
};

constexpr ExecutableIdentity BROWSER{1, 10};
constexpr ExecutableIdentity SHELL{1, 20};
constexpr ExecutableIdentity RECORDER{1, 30};
constexpr ExecutableIdentity BROWSER_ON_OTHER_DISK{2, 10};

TEST(TopmostSameExecutableAncestor, ClimbsWhileTheExecutableIsTheSame) {
    const FakeTree tree({
        {1, {0, ExecutableIdentity{1, 1}}},
        {100, {1, SHELL}},
        {200, {100, BROWSER}},  // the browser, started from a shell
        {201, {200, BROWSER}},  // its zygote
        {202, {201, BROWSER}},  // its audio process
        {300, {100, RECORDER}},
        {400, {1, BROWSER_ON_OTHER_DISK}},
        {401, {400, BROWSER}},  // the same file number on another disk is another file
        {500, {1, std::nullopt}},
        {501, {500, RECORDER}},  // a parent whose executable cannot be told
        {502, {501, std::nullopt}},
        {600, {0, BROWSER}},    // no parent at all
        {601, {999, BROWSER}},  // its parent has gone
    });
    struct Case {
        std::uint32_t pid;
        std::uint32_t responsible;
    };
    const Case cases[] = {{202, 200}, {201, 200}, {200, 200}, {300, 300}, {401, 401},
                          {501, 501}, {502, 502}, {600, 600}, {601, 601}, {777, 777}};
    for (const Case& c : cases) {
        EXPECT_EQ(topmost_same_executable_ancestor(c.pid, tree), c.responsible) << c.pid;
    }
}

// A deep tree of one executable (a build tool that starts itself for each
// step) is climbed to its top: a thousand generations are a tree, not a loop.
TEST(TopmostSameExecutableAncestor, ClimbsADeepTreeToItsTop) {
    std::map<std::uint32_t, FakeProcess> processes{{1, {0, SHELL}}};
    constexpr std::uint32_t DEEPEST = 1000;
    for (std::uint32_t pid = 2; pid <= DEEPEST; ++pid) processes[pid] = {pid - 1, BROWSER};
    const FakeTree tree(std::move(processes));
    EXPECT_EQ(topmost_same_executable_ancestor(DEEPEST, tree), 2u);
}

TEST(TopmostSameExecutableAncestor, ACycleAnswersTheProcessItself) {
    const FakeTree loop({{10, {11, BROWSER}}, {11, {12, BROWSER}}, {12, {11, BROWSER}}});
    EXPECT_EQ(topmost_same_executable_ancestor(10, loop), 10u);
    const FakeTree own_parent({{10, {10, BROWSER}}});
    EXPECT_EQ(topmost_same_executable_ancestor(10, own_parent), 10u);
}

TEST(ProcProcessTree, ReadsThisProcessAndItsParent) {
    const ProcProcessTree tree;
    const auto self = static_cast<std::uint32_t>(getpid());
    EXPECT_EQ(tree.parent(self), static_cast<std::uint32_t>(getppid()));
    EXPECT_TRUE(tree.executable(self).has_value());
    EXPECT_NE(tree.executable(self), tree.executable(static_cast<std::uint32_t>(getppid())))
        << "the test runner is not the shell or ctest that started it";
    EXPECT_EQ(tree.parent(0), std::nullopt);
    EXPECT_EQ(tree.executable(0), std::nullopt);
    EXPECT_EQ(tree.parent(4294967295u), std::nullopt);
}

}  // namespace
}  // namespace sidecar
