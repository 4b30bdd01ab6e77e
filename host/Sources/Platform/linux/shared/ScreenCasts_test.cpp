#include "Platform/linux/shared/ScreenCasts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "Platform/linux/shared/WaylandDisplays.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A compositor's outputs as the test sets them.
class ScriptedOutputs final : public WaylandDisplays {
public:
    void add(const std::string& connector) {
        std::lock_guard guard(mutex_);
        CompositorOutput output;
        output.connector = connector;
        output.id = compositorOutputID(connector, "", "", "");
        output.width = 1280;
        output.height = 720;
        listed_.push_back(output);
    }
    void remove(const std::string& connector) {
        std::lock_guard guard(mutex_);
        std::erase_if(listed_, [&](const CompositorOutput& o) { return o.connector == connector; });
    }
    std::unique_ptr<VirtualDisplays::Display> create(const VirtualDisplayDescriptor&, std::function<void()>) override {
        return nullptr;
    }

protected:
    std::optional<std::vector<CompositorOutput>> read() override {
        std::lock_guard guard(mutex_);
        return listed_;
    }
    common::Status arrange(const std::vector<CompositorOutput>&) override { return {}; }

private:
    std::mutex mutex_;
    std::vector<CompositorOutput> listed_;
};

// A compositor that cannot make the output closes the cast instead (GNOME
// Shell's nested backend, some 40 ms after the consumer asks for a size):
// the virtual display is refused as soon as that is seen, not after the
// seconds the wait for an output allows. One that makes it has it taken.
TEST(CastVirtualDisplay, AClosedCastIsARefusalAtOnceAndAnOutputThatComesIsTaken) {
    struct Case {
        const char* name;
        bool makesOutput;
    };
    for (const Case c : {Case{"closed", false}, Case{"made", true}}) {
        SCOPED_TRACE(c.name);
        auto displays = std::make_shared<ScriptedOutputs>();
        displays->add("Meta-0");
        const auto asked = Clock::now();
        CastVirtualOutputs outputs;
        outputs.displays = displays;
        outputs.compositor = "Mutter";
        outputs.noun = "virtual display";
        outputs.make = [&](const VirtualDisplayModeSpec&) -> common::StatusOr<std::shared_ptr<void>> {
            if (c.makesOutput) displays->add("Meta-1");
            // The output goes with the cast.
            return std::shared_ptr<void>(new int(0), [displays](void* held) {
                delete static_cast<int*>(held);
                displays->remove("Meta-1");
            });
        };
        outputs.closed = [&](const std::shared_ptr<void>&) { return !c.makesOutput && Clock::now() - asked > 40ms; };
        auto display = makeCastVirtualDisplay(std::move(outputs));
        const common::Status status = display->apply({false, {{1280, 720, 60}}});
        const auto took = Clock::now() - asked;
        if (c.makesOutput) {
            ASSERT_TRUE(status.ok()) << status.text();
            EXPECT_EQ(display->displayID(), compositorOutputID("Meta-1", "", "", ""));
        } else {
            EXPECT_FALSE(status.ok());
            EXPECT_EQ(status.text(), "Mutter closed the cast of the virtual display: it makes no virtual displays here");
            EXPECT_EQ(display->displayID(), 0u);
        }
        EXPECT_LT(took, 500ms);
    }
}

}  // namespace
}  // namespace tolvane::platform
