// The factory-default button thread of the system driver, run in this process against a hub
// stand-in on the system driver's port.
#include "../drivers/system/SystemTestSupport.h"

#include "Cdi.h"
#include "FakeHub.h"

using kovetest::BinPath;
using kovetest::CFakeHub;
using kovetest::LaunchArgv;
using kovetest::RunCommand;
using kovetest::WaitFor;

class SystemFactoryButton : public SystemUnit
{
protected:
    // The first call creates the simulated device with kovesim and later calls only change the
    // button state; m_bMade is set only when creation did not fail an assertion.
    void Button(const char* state)
    {
        if (!m_bMade)
        {
            ASSERT_EQ(RunCommand(LaunchArgv({BinPath("kovesim"), "create", m_tDevice.Path()})), 0);
        }
        m_bMade = true;
        ASSERT_EQ(RunCommand(LaunchArgv({BinPath("kovesim"), "button", m_tDevice.Path(), state})),
                  0);
    }
    // Asks every thread to end, then waits until thread counter 0 reaches zero.
    void EndThreads()
    {
        System().EndAllThreads();
        EXPECT_TRUE(WaitFor([&] { return System().ThreadCounter(0) == 0; }, kovetest::kHangBound));
    }
    bool m_bMade = false;
};

// The fake hub is already listening and the button is held when the thread starts. The thread must
// send exactly one FactorySettings request that includes network settings, light the button LED
// while the button is held and switch it off once the button is released.
TEST_F(SystemFactoryButton, AHeldButtonAsksForFactorySettingsWithTheButtonLedLit)
{
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    Button("on");
    ASSERT_EQ(CdiOpen(), 0);
    System().SetBooting(false);
    ASSERT_TRUE(System().StartThread(FactoryButtonThread, nullptr, 0, -1000000).bValid);

    ASSERT_TRUE(hub.WaitForRequests("FactorySettings", 1, kovetest::kHangBound));
    EXPECT_EQ(hub.Requests("FactorySettings")[0].Attribute("IncludeNetworkSettings"), "true");
    EXPECT_TRUE(System().bButtonLed);
    Button("off");
    EXPECT_TRUE(WaitFor([&] { return !System().bButtonLed; }, kovetest::kHangBound));
    EndThreads();
    CdiClose();
    EXPECT_EQ(hub.Requests("FactorySettings").size(), 1u);
}
