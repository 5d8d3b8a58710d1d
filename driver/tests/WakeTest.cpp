// Capabilities and wait-wake through the user-mode kernel: the normalised copy,
// the "PowerSettings" value, and the hand-over of a cancelled wait-wake.
#include "VorlinkTest.h"

#include <thread>

namespace vtest {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Settings(bool withWakeByte, uint8_t wake = 1) {
    std::vector<uint8_t> data = {30, 0, 0, 0, 60, 0, 0, 0};
    if (withWakeByte) {
        data.push_back(wake);
    }
    return data;
}

struct CapsCase {
    const char* name;
    DEVICE_POWER_STATE states[PowerSystemMaximum]; // as the bus reports them
    DEVICE_POWER_STATE deviceWake;
    SYSTEM_POWER_STATE systemWake;
    DEVICE_POWER_STATE expectDeviceWake;
    SYSTEM_POWER_STATE expectSystemWake;
    bool d1, d2, fromD0, fromD1, fromD2, fromD3;
};

constexpr DEVICE_POWER_STATE U = PowerDeviceUnspecified;
constexpr DEVICE_POWER_STATE D0 = PowerDeviceD0;
constexpr DEVICE_POWER_STATE D1 = PowerDeviceD1;
constexpr DEVICE_POWER_STATE D2 = PowerDeviceD2;
constexpr DEVICE_POWER_STATE D3 = PowerDeviceD3;

class CapabilitiesTest : public VorlinkTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(CapabilitiesTest, NormalisesWhatTheBusReports) {
    const CapsCase& c = GetParam();
    ASSERT_EQ(AddVorlink({}, true), STATUS_SUCCESS);
    Filter().patchCaps = [&c](DEVICE_CAPABILITIES& caps) {
        for (int s = 0; s < PowerSystemMaximum; ++s) {
            caps.DeviceState[s] = c.states[s];
        }
        caps.DeviceWake = c.deviceWake;
        caps.SystemWake = c.systemWake;
        caps.DeviceD1 = caps.DeviceD2 = FALSE;
        caps.WakeFromD0 = caps.WakeFromD1 = caps.WakeFromD2 = caps.WakeFromD3 = FALSE;
        caps.SurpriseRemovalOK = FALSE;
    };
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(node->QueryCapabilities(&caps), STATUS_SUCCESS);

    ASSERT_TRUE(Support()->CapabilitiesValid);
    const DEVICE_CAPABILITIES& kept = Support()->Capabilities;
    EXPECT_EQ(kept.DeviceWake, c.expectDeviceWake);
    EXPECT_EQ(kept.SystemWake, c.expectSystemWake);
    EXPECT_EQ(kept.DeviceState[PowerSystemWorking], D0);
    EXPECT_EQ(kept.DeviceState[PowerSystemShutdown], D3);
    EXPECT_EQ(kept.DeviceD1, c.d1);
    EXPECT_EQ(kept.DeviceD2, c.d2);
    EXPECT_EQ(kept.WakeFromD0, c.fromD0);
    EXPECT_EQ(kept.WakeFromD1, c.fromD1);
    EXPECT_EQ(kept.WakeFromD2, c.fromD2);
    EXPECT_EQ(kept.WakeFromD3, c.fromD3);
    EXPECT_TRUE(kept.SurpriseRemovalOK);
    // The requester sees the same normalised structure.
    EXPECT_EQ(caps.DeviceWake, kept.DeviceWake);
    EXPECT_EQ(caps.SystemWake, kept.SystemWake);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilitiesTest,
    ::testing::Values(
        // DeviceWake D2 and no SystemWake: the deepest sleep whose state is D2 or better.
        CapsCase{"D2NoSystemWake",
                 {U, D0, D1, D2, D3, D3, D3},
                 D2,
                 PowerSystemUnspecified,
                 D2,
                 PowerSystemSleeping2,
                 true,
                 true,
                 false,
                 false,
                 true,
                 false},
        CapsCase{"D2AllSleepsD3",
                 {U, D3, D3, D3, D3, D3, D3},
                 D2,
                 PowerSystemUnspecified,
                 D2,
                 PowerSystemWorking,
                 false,
                 true,
                 false,
                 false,
                 true,
                 false},
        // The state of SystemWake is a wake state too; DeviceWake becomes the least powered.
        CapsCase{"SystemWakeGiven",
                 {U, D0, D1, D1, D3, D3, D3},
                 D1,
                 PowerSystemSleeping3,
                 D3,
                 PowerSystemSleeping3,
                 true,
                 false,
                 false,
                 true,
                 false,
                 true},
        CapsCase{"WakeFromD0Only",
                 {U, D0, D2, D3, D3, D3, D0},
                 D0,
                 PowerSystemUnspecified,
                 D0,
                 PowerSystemUnspecified,
                 false,
                 true,
                 true,
                 false,
                 false,
                 false},
        CapsCase{"NoWake",
                 {U, D2, D1, D3, D3, D3, D1},
                 U,
                 PowerSystemUnspecified,
                 U,
                 PowerSystemUnspecified,
                 true,
                 false,
                 false,
                 false,
                 false,
                 false},
        // A SystemWake beyond the table is kept but not used as an index.
        CapsCase{"SystemWakeOutOfRange",
                 {U, D0, D3, D3, D3, D3, D3},
                 D3,
                 PowerSystemMaximum,
                 D3,
                 PowerSystemMaximum,
                 false,
                 false,
                 false,
                 false,
                 false,
                 true}),
    [](const ::testing::TestParamInfo<CapsCase>& param) { return param.param.name; });

class WakeTest : public VorlinkTest {
protected:
    void StartWithSettings(std::vector<uint8_t> settings) {
        ASSERT_EQ(AddVorlink({}, true), STATUS_SUCCESS);
        node->SetHardwareValue(L"PowerSettings", REG_BINARY, std::move(settings));
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    }

    static bool Eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return condition();
    }
};

TEST_F(WakeTest, NoPowerSettingsNeverRequestsWaitWake) {
    StartReader();
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(node->QueryCapabilities(&caps), STATUS_SUCCESS);
    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
    ASSERT_EQ(node->CancelStop(), STATUS_SUCCESS);
    ASSERT_EQ(node->QueryRemove(), STATUS_SUCCESS);
    ASSERT_EQ(node->CancelRemove(), STATUS_SUCCESS);
    EXPECT_FALSE(Support()->WakeEnabled);
    EXPECT_EQ(Filter().waitWakeSeen, 0);
    EXPECT_FALSE(node->Reader().WaitWakeHeld());
}

TEST_F(WakeTest, SettingsDecideWhetherWakeIsArmed) {
    struct Case {
        std::vector<uint8_t> data;
        bool armed;
    } cases[] = {
        {Settings(true, 1), true},
        {Settings(true, 0), false},
        {Settings(false), false},         // no wake byte: disabled
        {{30, 0, 0, 0, 60, 0, 0}, false}, // too short: nothing applied
    };
    for (const Case& c : cases) {
        ksim::ResetWorld();
        ResetFilter();
        StartWithSettings(c.data);
        EXPECT_EQ(Support()->WakeEnabled, c.armed);
        EXPECT_EQ(node->Reader().WaitWakeHeld(), c.armed);
        EXPECT_EQ(Load(Support()->WaitWakePending), c.armed ? 1 : 0);
        ASSERT_EQ(node->Remove(), STATUS_SUCCESS);
        EXPECT_FALSE(node->Reader().WaitWakeHeld());
        ksim::EndOfTest();
        for (const ksim::Violation& v : ksim::TakeViolations()) {
            ADD_FAILURE() << ksim::CheckName(v.check) << ": " << v.message;
        }
    }
}

TEST_F(WakeTest, RefusedWaitWakeClearsWakeEnabled) {
    ASSERT_EQ(AddVorlink({}, true), STATUS_SUCCESS);
    node->SetHardwareValue(L"PowerSettings", REG_BINARY, Settings(true));
    ksim::FailAllocation(ksim::Resource::PowerIrp, 1);
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    EXPECT_TRUE(ksim::AllocationFailed(ksim::Resource::PowerIrp));
    EXPECT_FALSE(Support()->WakeEnabled);
    EXPECT_EQ(Load(Support()->WaitWakePending), 0);
}

TEST_F(WakeTest, DeviceWakeEndsTheWaitAndIsNotRearmedByItself) {
    StartWithSettings(Settings(true));
    ASSERT_TRUE(node->Reader().WaitWakeHeld());
    ASSERT_TRUE(node->Reader().SignalWake());
    EXPECT_TRUE(Eventually([&] { return Load(Support()->WaitWakePending) == 0; }));
    EXPECT_EQ(Load(Support()->WaitWakeIrp), nullptr);
    EXPECT_FALSE(node->Reader().WaitWakeHeld());
    // The next arm comes from a capabilities query.
    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(node->QueryCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_TRUE(node->Reader().WaitWakeHeld());
}

// Cancel: the completion routine runs inside IoCancelIrp, before the canceller
// has raised its flag, and leaves the completion to the canceller.
TEST_F(WakeTest, CancelCompletesTheWaitWakeItsRoutineLeftBehind) {
    StartWithSettings(Settings(true));
    ASSERT_TRUE(node->Reader().WaitWakeHeld());
    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS); // disables wake
    EXPECT_FALSE(node->Reader().WaitWakeHeld());
    EXPECT_TRUE(Eventually([&] { return Load(Support()->WaitWakePending) == 0; }));
    EXPECT_EQ(Load(Support()->WaitWakeIrp), nullptr);
    EXPECT_EQ(Load(Support()->WaitWakeCancelling), 1);
    ASSERT_EQ(node->CancelStop(), STATUS_SUCCESS); // wake stays disabled
    EXPECT_FALSE(node->Reader().WaitWakeHeld());
}

// Cancel: the canceller is done before the completion routine runs; the
// routine then lets the completion go on by itself.
TEST_F(WakeTest, WaitWakeCompletingAfterItsCancellerFinishesItself) {
    StartWithSettings(Settings(true));
    ASSERT_TRUE(node->Reader().WaitWakeHeld());
    Filter().deferCancelledWaitWake = true;
    ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return Filter().deferredWaitWakes == 1; }));
    EXPECT_TRUE(Eventually([&] { return Load(Support()->WaitWakePending) == 0; }));
    ksim::WaitIdle();
    EXPECT_EQ(Load(Support()->WaitWakeIrp), nullptr);
}

// Removal while the cancelled wait-wake is still on its way back: the device
// must outlive its completion routine and callback.
TEST_F(WakeTest, RemovalWaitsForALateWaitWake) {
    StartWithSettings(Settings(true));
    ASSERT_TRUE(node->Reader().WaitWakeHeld());
    Filter().deferCancelledWaitWake = true;
    ASSERT_EQ(node->Remove(), STATUS_SUCCESS);
    EXPECT_EQ(Filter().deferredWaitWakes, 1);
    EXPECT_FALSE(vorlink.Loaded());
}

// Wake signalled and wake cancelled at the same moment, many times: whichever
// side gets there first, the wait-wake completes exactly once.
TEST_F(WakeTest, SignalRacingCancel) {
    StartWithSettings(Settings(true));
    for (int i = 0; i < 50; ++i) {
        std::thread signaller([&] { node->Reader().SignalWake(); });
        ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
        signaller.join();
        ASSERT_TRUE(Eventually([&] { return Load(Support()->WaitWakePending) == 0; }));
        ksim::WaitIdle();
        // Stop and start again: the start reads the settings and arms anew.
        ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        ASSERT_TRUE(node->Reader().WaitWakeHeld());
    }
}

} // namespace
} // namespace vtest
