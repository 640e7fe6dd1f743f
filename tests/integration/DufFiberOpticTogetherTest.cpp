// The routing driver and the fiber-optic driver together on one simulated device, as the device
// runs them: the real hub, dufdriver and fodriver, fake module drivers in the slots. Fiber-optic
// routing documents whatever frame the fiber-optic driver runs, the static mode that hands the
// fiber-optic driver its frame, factory settings, uploads of the static configuration, and the
// module lock of each driver.
#include "DufDriverFixture.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <functional>
#include <future>
#include <regex>

namespace kovetest
{
namespace
{
constexpr int kHubPort = 62000;
constexpr int kFoPort = 62002;
const std::string kFoDir = kDriverDir + "fodriver/";
const std::string kFoStored = kDriverDir + "Configuration/Config_62002_FiberOptic.xml";
const std::string kSignalList = "/tmp/Update/FoSignalList.txt";

// A Flex frame of the fiber-optic driver with the payload length (bytes each way).
std::string FlexFrame(int length)
{
    return sXmlStart + "<Module Name=\"FiberOptic\"><Properties>" + Property("InputSpeed", "32") +
           Property("InputFrames", "0") + Property("OutputSpeed", "32") +
           Property("OutputFrames", "0") + Property("OutputPeriod", "1000") +
           Property("Slot", "0") + Property("Length", std::to_string(length)) +
           Property("MasterModePeriod", "0") + "</Properties></Module>\n";
}

// A 32 Mbit frame both ways with the frames code.
std::string FiberOpticFrames(int input, int output)
{
    return sXmlStart + "<Module Name=\"FiberOptic\"><Properties>" + Property("InputSpeed", "32") +
           Property("InputFrames", std::to_string(input)) + Property("OutputSpeed", "32") +
           Property("OutputFrames", std::to_string(output)) + Property("OutputPeriod", "1000") +
           Property("Slot", "0") + "</Properties></Module>\n";
}

std::string Lock(const std::string& module, int value, const std::string& signature)
{
    return sXmlStart + "<Lock Name=\"" + module + "\" Value=\"" + std::to_string(value) +
           "\" Signature=\"" + signature + "\"/>\n";
}

// A device of family 2 with the hub, the fiber-optic driver and the routing driver; the
// module in X2 (port 62101) has 16 analog inputs of 16 bits (AnalogIn) and a list Big of two
// signals 1204 bytes apart.
class DufWithFiberOptic : public testing::Test
{
protected:
    explicit DufWithFiberOptic(const std::string& hex)
        : m_tDevice({"--family", "0x880000", "--hex", hex})
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(m_tModule.Start());
        // The module's own inputs, and Big, a list that reaches from bit 0 to bit 9632.
        std::string description = ForDufXml("AnalogIn", 0x200000, 0x10000, 10, Sixteen(16, "INT"));
        const std::string big =
            ForDufXml("Big", 0x200000, 0x10000, 10, {{1, 0, 32, "DINT"}, {2, 9600, 32, "DINT"}});
        const size_t from = big.find("<Signals");
        description.insert(description.find("</Module>"),
                           big.substr(from, big.find("</Module>") - from));
        m_tModule.SetAddressTable(description);
        m_pHub = std::make_unique<CTestProcess>(m_tDevice, "systemdriver");
        ASSERT_TRUE(m_pHub->WaitForPort(kHubPort)) << m_pHub->Output();
        EXPECT_EQ(
            Send(kHubPort, sXmlStart + "<RegisterModule Name=\"qorQM16xAI-10V:62101\"/>").sRoot,
            "RegisterModule");
        m_pFiberOptic = std::make_unique<CTestProcess>(m_tDevice, "fodriver");
        ASSERT_TRUE(m_pFiberOptic->WaitForPort(kFoPort)) << m_pFiberOptic->Output();
    }
    void StartDuf()
    {
        m_pDuf = std::make_unique<CTestProcess>(m_tDevice, "dufdriver");
        ASSERT_TRUE(m_pDuf->WaitForPort(kDufPort)) << m_pDuf->Output();
    }
    void RestartDuf()
    {
        Send(kDufPort, Debug(Property("EndDriver", "")));
        m_pDuf->WaitExit();
        StartDuf();
    }
    CReply Send(int port, const std::string& request)
    {
        return SendRequest(port, request, m_tDevice.Path("/reply.xml"));
    }
    std::string ShowPaths() { return Send(kDufPort, Debug(Property("ShowPaths", ""))).sText; }
    std::string File(const std::string& path) const { return ReadFile(m_tDevice.Path(path)); }
    std::string Log() const { return File(kDriverDir + "log/Slot62001_log.txt"); }
    int LogCount(const std::string& text) const { return static_cast<int>(CountOf(Log(), text)); }
    bool FileHas(const std::string& path, const std::string& text,
                 std::chrono::seconds timeout = kovetest::kHangBound)
    {
        return WaitFor([&] { return File(path).find(text) != std::string::npos; }, timeout);
    }

    CSimDevice m_tDevice;
    CFakeModuleDriver m_tModule{1};
    std::unique_ptr<CTestProcess> m_pHub;
    std::unique_ptr<CTestProcess> m_pFiberOptic;
    std::unique_ptr<CTestProcess> m_pDuf;
};

// Switch 2 at 1: normal mode.
class DufWithFiberOpticNormal : public DufWithFiberOptic
{
protected:
    DufWithFiberOpticNormal() : DufWithFiberOptic("1,1,0,0") {}
};

// Switch 2 at 0: the static fiber-optic mode.
class DufWithFiberOpticStatic : public DufWithFiberOptic
{
protected:
    DufWithFiberOpticStatic() : DufWithFiberOptic("1,0,0,0") {}
};

TEST_F(DufWithFiberOpticNormal, FiberOpticDocumentsDoNotDependOnTheFrameTheFiberOpticDriverRuns)
{
    StartDuf();
    // The fiber-optic driver runs its default, a Flex frame of no payload.
    const CReply two = Send(kDufPort, RoutingDocument({{"AnalogIn", 1, {1, 2}}}));
    EXPECT_FALSE(two.Has("<Error")) << two.sText;
    EXPECT_TRUE(two.Has("Name=\"Offset\" Value=\"32\"")) << two.sText;
    EXPECT_NE(ShowPaths().find("Request 62002 from 62101[AnalogIn]:"), std::string::npos);
    // Nobody asked the fiber-optic driver for its frame.
    EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kFoDir + "Fo2Duf.xml")));

    // Accepted within a Flex frame of 2000 bytes; the frame cut to 144 bytes, the routing
    // driver starts again with the stored set as it was.
    ASSERT_FALSE(Send(kFoPort, FlexFrame(2000)).Has("<Error"));
    const CReply big =
        Send(kDufPort, RoutingDocument({{"AnalogIn", 1, {1, 2}}, {"Big", 1, {1, 2}}}));
    EXPECT_FALSE(big.Has("<Error")) << big.sText;
    const std::string stored = File(kStoredSet0);
    ASSERT_NE(stored.find("\"Big\""), std::string::npos) << stored;
    const std::string before = ShowPaths();
    ASSERT_FALSE(Send(kFoPort, FlexFrame(144)).Has("<Error"));
    const int refused = LogCount("InitError=");
    RestartDuf();
    EXPECT_EQ(ShowPaths(), before);
    EXPECT_EQ(File(kStoredSet0), stored);
    EXPECT_EQ(LogCount("InitError="), refused) << Log();
}

TEST_F(DufWithFiberOpticStatic,
       StaticModeHandsTheFiberOpticDriverItsFrameAndFactorySettingsRestoreIt)
{
    StartDuf();
    // Nothing stored: the factory default, Int256 (period 200, Length 576).
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    EXPECT_TRUE(FileHas(kSignalList, "X2_AI15")) << Log();
    EXPECT_NE(ShowPaths().find("148000"), std::string::npos);
    const std::string factory = File(kDufDir + "FactoryDefault_StaticFO.xml");
    ASSERT_NE(factory.find("Int256"), std::string::npos);

    // The user's configuration, taken over by the watcher (once it has seen the working copy
    // made at start-up) and stored through the hub.
    ASSERT_TRUE(WaitFor([&] { return LogCount("[/tmp/Update/Config_StaticFO.xml:") > 0; },
                        kovetest::kHangBound));
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int64")));
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "144"))) << Log();
    EXPECT_EQ(File(kStoredCopy), StaticFoFile("Int64"));
    ASSERT_TRUE(WaitFor([&] { return LogCount("Update of StaticFO configuration done") == 1; }));

    // Factory settings of the whole device: the factory default is the stored and the working
    // copy, and the watcher takes that change for the driver's own.
    const int ignored = LogCount("] Ignore=true");
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kDriverDir + "systemdriver/FactoryDefault.xml",
                                sXmlStart + "<Module Name=\"System\"><Properties/></Module>\n"));
    EXPECT_EQ(Send(kHubPort, sXmlStart + "<FactorySettings/>\n").sRoot, "FactorySettings");
    EXPECT_EQ(File(kStoredCopy), factory);
    EXPECT_EQ(File(kWorkingCopy), factory);
    ASSERT_TRUE(WaitFor([&] { return LogCount("] Ignore=true") > ignored; }, kovetest::kHangBound))
        << Log();
    EXPECT_EQ(LogCount("Update of StaticFO configuration done"), 1);

    // And it is in force after a restart.
    RestartDuf();
    EXPECT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    EXPECT_TRUE(FileHas(kSignalList, "Int 256A")) << Log();
    EXPECT_EQ(File(kStoredCopy), factory);
}

// Factory settings asked for at the routing driver's own port put the factory default back as
// the stored and the working copy of the static configuration; the user's file is kept beside
// the stored copy first, as every stored file such a step replaces, and stays there through a
// second request.
TEST_F(DufWithFiberOpticStatic, FactorySettingsOfTheRoutingDriverKeepTheUsersStaticConfiguration)
{
    StartDuf();
    ASSERT_TRUE(WaitFor([&] { return LogCount("[/tmp/Update/Config_StaticFO.xml:") > 0; },
                        kovetest::kHangBound));
    const std::string user = StaticFoFile("Int64");
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, user));
    ASSERT_TRUE(WaitFor([&] { return LogCount("Update of StaticFO configuration done") == 1; }))
        << Log();
    ASSERT_EQ(File(kStoredCopy), user);
    const std::string factory = File(kDufDir + "FactoryDefault_StaticFO.xml");
    const std::string kept = kDriverDir + "Configuration/Config_StaticFO.kept.xml";
    for (int request = 1; request <= 2; ++request)
    {
        SCOPED_TRACE("request " + std::to_string(request));
        EXPECT_FALSE(Send(kDufPort, sXmlStart + "<FactorySettings/>\n").sRoot.empty());
        EXPECT_EQ(File(kStoredCopy), factory);
        EXPECT_EQ(File(kWorkingCopy), factory);
        EXPECT_EQ(File(kept), user);
    }
}

TEST_F(DufWithFiberOpticStatic, AnUploadRightAfterARefusedOneIsApplied)
{
    StartDuf();
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    // The watcher has seen the working copy made at start-up.
    ASSERT_TRUE(WaitFor([&] { return LogCount("[/tmp/Update/Config_StaticFO.xml:") > 0; },
                        kovetest::kHangBound));

    // A refused file: the stored one is put back.
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int48")));
    ASSERT_TRUE(FileHas("/tmp/Update/Err_Config_StaticFO.xml", "WrongValue")) << Log();
    ASSERT_TRUE(WaitFor([&] { return File(kWorkingCopy) == File(kStoredCopy); })) << Log();
    // At once a good one, before the watcher's next look: it is applied all the same.
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int128")));
    EXPECT_TRUE(FileHas(kFoStored, Property("Length", "288"))) << Log();
    EXPECT_TRUE(FileHas(kSignalList, "Int 128A")) << Log();
    EXPECT_EQ(File(kStoredCopy), StaticFoFile("Int128"));
}

TEST_F(DufWithFiberOpticStatic, AReconfigurationTheHubCannotStoreIsAnsweredAsAnError)
{
    StartDuf();
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    m_tDevice.Tool("flash", {"data", "fail"});
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int128")));
    const CReply reply = Send(kDufPort, sXmlStart + "<Reconfigure/>\n");
    EXPECT_TRUE(reply.Has("ErrorWritingConfiguration")) << reply.sText;
    EXPECT_NE(Log().find("ERROR: Storing of the StaticFO configuration failed!"),
              std::string::npos);
}

// A refused upload while the stored copy cannot be read either: there is nothing to fall back
// on, and the static mode goes off. Routing documents run as the clients send them.
TEST_F(DufWithFiberOpticStatic, ARefusedUploadWithoutAUsableStoredCopySwitchesTheStaticModeOff)
{
    StartDuf();
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kStoredCopy, StaticFoFile("Int48")));
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int96")));
    const CReply reply = Send(kDufPort, sXmlStart + "<Reconfigure/>\n");
    EXPECT_EQ(reply.sRoot, "Reconfigure") << reply.sText;
    EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
    EXPECT_GE(LogCount("ERROR while switching back to factory default for StaticFO"), 1) << Log();
    EXPECT_EQ(File(kWorkingCopy), StaticFoFile("Int48"));
    EXPECT_EQ(File(kStoredCopy), StaticFoFile("Int48"));

    // No layout of the static requests, no signal list.
    const int layouts = LogCount("InitQWModeZTM");
    const CReply routed = Send(kDufPort, RoutingDocument({{"AnalogIn", 1, {1, 2}}}));
    EXPECT_FALSE(routed.Has("<Error")) << routed.sText;
    EXPECT_EQ(LogCount("InitQWModeZTM"), layouts);
    EXPECT_TRUE(File(kSignalList).empty());
    EXPECT_NE(ShowPaths().find("Request 62002 from 62101[AnalogIn]:"), std::string::npos);
}

// An upload the hub cannot store is no update: the watcher logs the failure and tries again on
// its next passes, and once the hub can write again the file is stored, applied and "done".
TEST_F(DufWithFiberOpticStatic, TheWatcherReportsAnUploadTheHubCannotStore)
{
    StartDuf();
    ASSERT_TRUE(FileHas(kFoStored, Property("Length", "576"))) << Log();
    ASSERT_TRUE(WaitFor([&] { return LogCount("[/tmp/Update/Config_StaticFO.xml:") > 0; },
                        kovetest::kHangBound));
    m_tDevice.Tool("flash", {"data", "fail"});
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int128")));
    ASSERT_TRUE(
        WaitFor([&] { return LogCount("ERROR: Update of StaticFO configuration failed!") >= 2; },
                kovetest::kHangBound))
        << Log();
    EXPECT_EQ(LogCount("Update of StaticFO configuration done"), 0) << Log();
    const std::string flash = File("/dev/mtd_data");

    m_tDevice.Tool("flash", {"data", "ok"});
    ASSERT_TRUE(WaitFor([&] { return LogCount("Update of StaticFO configuration done") == 1; },
                        kovetest::kHangBound))
        << Log();
    EXPECT_NE(File("/dev/mtd_data"), flash);
    EXPECT_TRUE(FileHas(kFoStored, Property("Length", "288"))) << Log();
    EXPECT_EQ(File(kStoredCopy), StaticFoFile("Int128"));
}

// Lock value 1 keeps the input half of the fiber-optic settings, 2 the output half; other
// values take nothing. Each says so with a warning (severity 3) in the reply. The routing
// driver answers under any client lock with its stored set.
TEST_F(DufWithFiberOpticNormal, ModuleLocksOfBothDrivers)
{
    StartDuf();
    const struct
    {
        int lock;
        std::vector<std::string> reply;
        std::vector<std::string> stored;
    } cases[] = {
        {1,
         {"<Warning Type=\"ParameterError\" Name=\"FiberOptic Input\" "
          "Text=\"Input Settings for FiberOptic are locked\"",
          Property("InputFrames", "8"), Property("OutputFrames", "16")},
         {Property("InputFrames", "8"), Property("OutputFrames", "16")}},
        {2,
         {"<Warning Type=\"ParameterError\" Name=\"FiberOptic Output\" "
          "Text=\"Output Settings for FiberOptic are locked\"",
          Property("InputFrames", "16"), Property("OutputFrames", "8")},
         {Property("InputFrames", "16"), Property("OutputFrames", "8")}},
        {3,
         {"<Warning Type=\"ParameterError\" Name=\"FiberOptic Settings\" "
          "Text=\"Input and Output Settings for FiberOptic are locked\""},
         {Property("InputFrames", "8"), Property("OutputFrames", "8")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lock);
        // e08 both ways in force, then the lock, then ABB both ways.
        ASSERT_FALSE(Send(kFoPort, FiberOpticFrames(8, 8)).Has("<Error"));
        ASSERT_EQ(Send(kFoPort, Lock("FiberOptic", c.lock, "Bench")).sRoot, "Lock");
        const CReply reply = Send(kFoPort, FiberOpticFrames(16, 16));
        for (const std::string& text : c.reply)
            EXPECT_TRUE(reply.Has(text)) << text << "\n" << reply.sText;
        EXPECT_FALSE(reply.Has("<Error ")) << reply.sText;
        const std::string stored = File(kFoStored);
        for (const std::string& text : c.stored)
            EXPECT_NE(stored.find(text), std::string::npos) << text << "\n" << stored;
        ASSERT_EQ(Send(kFoPort, Lock("FiberOptic", 0, "Bench")).sRoot, "Lock");
    }

    ASSERT_FALSE(Send(kDufPort, RoutingDocument({{"AnalogIn", 1, {1, 2}}})).Has("<Error"));
    ASSERT_EQ(Send(kDufPort, Lock("DUF", 1, "Bench")).sRoot, "Lock");
    EXPECT_TRUE(Send(kDufPort, RoutingDocument({{"Big", 1, {1}}})).Has("ConfigurationLocked"));
    EXPECT_EQ(ShowPaths().find("[Big]"), std::string::npos);
}
} // namespace
} // namespace kovetest

namespace kovetest
{
namespace
{
const std::string kConfigDir = kDriverDir + "Configuration/";

// Signals 0..count-1 of the length, one after the other.
std::vector<CForDufSignal> Signals(int count, int length, const char* type)
{
    std::vector<CForDufSignal> signals;
    for (int n = 0; n < count; ++n)
        signals.push_back({n, n * length, length, type});
    return signals;
}

// A module with four digital and four analog inputs and outputs.
std::string AdioDescription()
{
    return MergedDescription(
        {ForDufXml("DigitalIn", 0x200000, 0x10000, 10, Signals(4, 1, "Digital")),
         ForDufXml("AnalogIn", 0x200000, 0x10000, 10, Signals(4, 16, "INT")),
         ForDufXml("DigitalOut", 0x200000, 0x10000, 10, Signals(4, 1, "Digital"), "Output"),
         ForDufXml("AnalogOut", 0x200000, 0x10000, 10, Signals(4, 16, "INT"), "Output")});
}

// The configuration of a module with 16 analog outputs, each with its Enable; the set-up's name
// (when given) is the first signal's user text.
std::string AnalogOutputConfiguration(const std::string& enable, const std::string& setUp = "")
{
    std::string text = sXmlStart + "<Module Name=\"qorQM16xAO-10V\"><Signals Name=\"AnalogOut\">"
                                   "<NumberOfSignals><Value>16</Value></NumberOfSignals>";
    for (int n = 0; n < 16; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\">" +
                (n == 0 && !setUp.empty() ? "<UserText>" + setUp + "</UserText>" : "") +
                "<Properties>" + Property("Enable", enable) + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// A device of family 2 booted as the device boots: the hub's start-up run (which restores the
// configuration directory from flash), the hub, the module drivers (fakes) registering with it,
// the fiber-optic driver and the routing driver. Switch 2 at 0: the static fiber-optic mode.
class DufBootedDevice : public testing::Test
{
protected:
    DufBootedDevice() : m_tDevice({"--family", "0x880000", "--hex", "1,0,0,0"}) {}

    // A stand-in 16-channel analog output module in slot 2 (port 62102).
    CFakeModuleDriver& AddAnalogOutputModule()
    {
        const std::string description =
            ForDufXml("AnalogOut", 0x200000, 0x10000, 10, Sixteen(16, "INT"), "Output");
        return AddModule(2, "qorQM16xAO-10V", description);
    }

    CFakeModuleDriver& AddModule(int slot, const std::string& name, const std::string& description)
    {
        m_vModules.push_back(std::make_unique<CFakeModuleDriver>(slot));
        EXPECT_TRUE(m_vModules.back()->Start());
        m_vModules.back()->SetAddressTable(description);
        m_vNames.push_back(name + ":" + std::to_string(62100 + slot));
        return *m_vModules.back();
    }
    void Boot()
    {
        std::string output;
        ASSERT_TRUE(RunHubStartup(m_tDevice, &output)) << output;
        Start("systemdriver", 62000);
        for (const std::string& name : m_vNames)
            EXPECT_EQ(Send(62000, sXmlStart + "<RegisterModule Name=\"" + name + "\"/>").sRoot,
                      "RegisterModule");
        Start("fodriver", kFoPort);
        Start("dufdriver", kDufPort);
    }
    void Start(const char* program, int port)
    {
        m_vPrograms.push_back(std::make_unique<CTestProcess>(m_tDevice, program));
        ASSERT_TRUE(m_vPrograms.back()->WaitForPort(port)) << m_vPrograms.back()->Output();
    }
    void RestartDuf()
    {
        Send(kDufPort, Debug(Property("EndDriver", "")));
        m_vPrograms.back()->WaitExit();
        m_vPrograms.pop_back();
        Start("dufdriver", kDufPort);
    }
    // Ends the programs, the hub last.
    void Stop()
    {
        while (!m_vPrograms.empty())
        {
            m_vPrograms.back()->Signal(SIGTERM);
            m_vPrograms.back()->WaitExit();
            m_vPrograms.pop_back();
        }
    }
    // The device's power cycle: every program of the device ends at once and what lives in RAM
    // is gone; the processes are only reaped then. Boot() starts the device again.
    void PowerCycle()
    {
        m_tDevice.PowerCycle();
        m_vPrograms.clear();
    }
    // Ends the routing driver with SIGKILL, as a crash ends it.
    void KillDuf()
    {
        m_vPrograms.back()->Signal(SIGKILL);
        m_vPrograms.back()->WaitExit();
        m_vPrograms.pop_back();
    }
    CReply Send(int port, const std::string& request)
    {
        return SendRequest(port, request, m_tDevice.Path("/reply.xml"));
    }
    std::string ShowPaths() { return Send(kDufPort, Debug(Property("ShowPaths", ""))).sText; }
    std::string File(const std::string& path) const { return ReadFile(m_tDevice.Path(path)); }
    std::string Log() const { return File(kDriverDir + "log/Slot62001_log.txt"); }
    // The user settings with the hex switch that selects static (or normal) mode, as the hub
    // pushes them.
    static std::string UserSettings(bool staticMode)
    {
        return sXmlStart + "<SetUserConfig Value=\";hex=" + (staticMode ? "0x10" : "0x11") +
               ";\"/>\n";
    }
    // Selects the mode at the routing driver, which answers once it has switched.
    void SelectMode(bool staticMode)
    {
        ASSERT_EQ(SendRequest(kDufPort, UserSettings(staticMode), m_tDevice.Path("/switch.xml"),
                              static_cast<int>(std::chrono::milliseconds(kHangBound).count()))
                      .sRoot,
                  "SetUserConfig");
    }

    CSimDevice m_tDevice;
    std::vector<std::unique_ptr<CFakeModuleDriver>> m_vModules;
    std::vector<std::string> m_vNames;
    std::vector<std::unique_ptr<CTestProcess>> m_vPrograms;
};

// Four modules with inputs and outputs each: the static mode's requests alone take 16 bus-master
// channels, where the device has 15. The user's stored fiber-optic set runs, and the static mode
// is switched off, whether it is in force at the start or selected later.
TEST_F(DufBootedDevice, StaticRequestsThatDoNotFitBesideTheStoredSetSwitchTheStaticModeOff)
{
    for (int slot = 1; slot <= 4; ++slot)
        AddModule(slot, "qorQM4xADIO", AdioDescription());
    const std::string stored = RoutingDocument({{"AnalogIn", 1, {0, 1}}});
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kStoredSet0, stored));
    const struct
    {
        const char* what;
        const char* atStart; // hex switches
        const char* later;   // nullptr: none
    } cases[] = {
        {"static mode at the start", "1,0,0,0", nullptr},
        {"static mode selected while running", "1,1,0,0", "1,0,0,0"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Stop();
        m_tDevice.Tool("hex", {c.atStart});
        const size_t logged = Log().size();
        Boot();
        if (c.later != nullptr)
        {
            m_tDevice.Tool("hex", {c.later});
            ASSERT_TRUE(WaitFor(
                [&] { return Log().find("StaticFO mode is Off", logged) != std::string::npos; },
                kovetest::kHangBound))
                << Log().substr(logged);
        }
        const std::string log = Log().substr(logged);
        // The premise: with the static requests the set does not fit.
        ASSERT_NE(log.find("Bpbm Channels 16of 15"), std::string::npos) << log;
        EXPECT_NE(log.find("StaticFO: Old config and factory default are both invalid, "
                           "switching off StaticFO"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("StaticFO mode is Off"), std::string::npos);
        EXPECT_EQ(log.find("InitError"), std::string::npos) << log;
        EXPECT_EQ(File(kStoredSet0), stored);
        const std::string paths = ShowPaths();
        EXPECT_NE(paths.find("Request 62002 from 62101[AnalogIn]:"), std::string::npos) << paths;
        EXPECT_EQ(paths.find("[DigitalOut]"), std::string::npos) << paths;
        // Nothing of the static mode: no signal list, the modules keep their configurations.
        EXPECT_TRUE(File(kSignalList).empty());
        for (const auto& module : m_vModules)
            EXPECT_EQ(module->Count("Module"), 0);
    }

    // A new static configuration cannot bring the static requests in either: the reconfiguration
    // answers with the error, the stored set runs on.
    ASSERT_TRUE(StoreDeviceFile(m_tDevice, kWorkingCopy, StaticFoFile("Int512")));
    const CReply reply = Send(kDufPort, sXmlStart + "<Reconfigure/>\n");
    EXPECT_TRUE(reply.Has("ExecutionError")) << reply.sText;
    EXPECT_NE(
        File("/tmp/Update/Event.log").find("Error while setting up new StaticFO configuration"),
        std::string::npos);
    EXPECT_NE(ShowPaths().find("Request 62002 from 62101[AnalogIn]:"), std::string::npos);
    EXPECT_EQ(ShowPaths().find("[DigitalOut]"), std::string::npos);
    EXPECT_EQ(File(kStoredSet0), stored);
}

// The normal configuration of an output module, kept when the static mode switches the module,
// stays through a restart in static mode (the module then answers with the static one) and,
// stored in flash by the routing driver, through a power cycle: a start in normal mode sends it
// back.
TEST_F(DufBootedDevice, KeptModuleConfigurationOutlivesARestartAndAPowerCycle)
{
    const std::string normal = AnalogOutputConfiguration("false");
    CFakeModuleDriver& outputs = AddAnalogOutputModule();
    outputs.RunConfiguration(normal);
    // As the module driver answers it.
    const std::string kept = normal.substr(0, normal.size() - 1);
    const std::string flex = kDufDir + "Cfg_62102_Flex.xml";
    const std::string storeReply = kDufDir + "StoreCfgReply.xml";
    Boot();
    ASSERT_EQ(outputs.Count("Module"), 1) << Log();
    const std::string switched = outputs.Requests("Module").front().sDocument;
    EXPECT_NE(switched.find(Property("PowerOn", "true")), std::string::npos) << switched;
    EXPECT_EQ(File(flex), kept);
    // The routing driver had the hub store the kept configuration in flash.
    EXPECT_NE(File(storeReply).find("Status=\"Done\""), std::string::npos) << Log();

    // The module runs the static configuration now, and answers with it.
    std::filesystem::remove(m_tDevice.Path(storeReply));
    RestartDuf();
    ASSERT_EQ(outputs.Count("Module"), 2) << Log();
    EXPECT_NE(outputs.Requests("Module").back().sDocument.find(Property("PowerOn", "true")),
              std::string::npos);
    EXPECT_EQ(File(flex), kept);
    // Nothing new to store.
    EXPECT_TRUE(File(storeReply).empty());

    // Power off, then a start in normal mode (switch 2 at 1).
    PowerCycle();
    m_tDevice.Tool("hex", {"1,1,0,0"});
    Boot();
    ASSERT_EQ(outputs.Count("Module"), 3) << Log();
    EXPECT_EQ(outputs.Requests("Module").back().sDocument, kept);
    // The module runs its normal configuration: the copy in the configuration directory goes.
    EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kConfigDir + "Cfg_62102_Flex.xml")));
}

// The routing driver cannot send the kept configuration back (the module's driver is not ready
// and does not answer), and the module is then set up anew with a configuration of its own. That
// one is what the module runs: the next entry into static mode keeps it as the normal one and
// the way back sends it, and a start in normal mode leaves it. The older kept one never returns.
TEST_F(DufBootedDevice, AModuleSetUpAnewAfterAFailedSendBackKeepsItsNewConfiguration)
{
    const std::string first = AnalogOutputConfiguration("false", "Set-up A");
    const std::string second = AnalogOutputConfiguration("false", "Set-up B");
    CFakeModuleDriver& outputs = AddAnalogOutputModule();
    const std::string keptCopy = kConfigDir + "Cfg_62102_Flex.xml";
    const std::string staticAnswer = kConfigDir + "Cfg_62102_StaticAnswer.xml";
    const auto logged = [&](const std::string& text, size_t from)
    {
        return WaitFor([&] { return Log().find(text, from) != std::string::npos; },
                       kovetest::kHangBound);
    };
    const struct
    {
        const char* what;
        bool staticAndBack; // else a start in normal mode
    } cases[] = {{"static mode and back", true}, {"a start in normal mode", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Stop();
        m_tDevice.Tool("hex", {"1,0,0,0"});
        outputs.RunConfiguration(first);
        Boot();
        ASSERT_TRUE(outputs.WaitForRequests("Module", 1)) << Log();
        const int sentBefore = outputs.Count("Module");
        ASSERT_EQ(File(keptCopy), first.substr(0, first.size() - 1));

        // Normal mode while the module's driver does not answer configuration requests: the
        // module keeps the static configuration, and the copy stays with the fact.
        size_t from = Log().size();
        outputs.SetNoReply("Configuration");
        outputs.SetNoReply("Module");
        m_tDevice.Tool("hex", {"1,1,0,0"});
        ASSERT_TRUE(logged("StaticFO ERROR: ", from)) << Log().substr(from);
        EXPECT_TRUE(std::filesystem::exists(m_tDevice.Path(keptCopy)));

        // The module's driver is back and sets the module up anew.
        outputs.SetDefaultReply("Module");
        outputs.RunConfiguration(second);
        from = Log().size();
        if (c.staticAndBack)
        {
            m_tDevice.Tool("hex", {"1,0,0,0"});
            ASSERT_TRUE(outputs.WaitForRequests("Module", sentBefore + 1, kovetest::kHangBound))
                << Log().substr(from);
            EXPECT_NE(outputs.Requests("Module").back().sDocument.find("Set-up B"),
                      std::string::npos);
            EXPECT_EQ(File(keptCopy), second.substr(0, second.size() - 1));
            EXPECT_TRUE(logged("was set up anew since the static configuration was sent", from));
            m_tDevice.Tool("hex", {"1,1,0,0"});
            ASSERT_TRUE(outputs.WaitForRequests("Module", sentBefore + 2, kovetest::kHangBound))
                << Log().substr(from);
            EXPECT_EQ(outputs.Requests("Module").back().sDocument,
                      second.substr(0, second.size() - 1));
        }
        else
        {
            RestartDuf();
            EXPECT_TRUE(
                logged("runs a configuration of its own since the static one was sent", from))
                << Log().substr(from);
            EXPECT_EQ(outputs.Count("Module"), sentBefore);
        }
        // Nothing of the first set-up went to the module since, and nothing says it runs the
        // static configuration: a later start in normal mode sends nothing.
        const std::vector<CHubRequest> sent = outputs.Requests("Module");
        for (size_t n = static_cast<size_t>(sentBefore); n < sent.size(); ++n)
            EXPECT_EQ(sent[n].sDocument.find("Set-up A"), std::string::npos) << sent[n].sDocument;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                return !std::filesystem::exists(m_tDevice.Path(keptCopy)) &&
                       !std::filesystem::exists(m_tDevice.Path(staticAnswer));
            }))
            << Log().substr(from);
        const int sentNow = outputs.Count("Module");
        RestartDuf();
        EXPECT_EQ(outputs.Count("Module"), sentNow) << Log();
    }
}

// The files of a module's static state that a kill left (one of the two copies of the kept
// configuration gone, as a way back to normal mode leaves them when it is killed while it
// forgets that state), or that an earlier version stored (its one record, the module's answer
// once it took the static configuration). The next start in normal mode compares what the module
// runs with the record: one set up anew since gets none of the older files; one that still runs
// the static configuration gets its kept configuration back.
TEST_F(DufBootedDevice, FilesLeftOfAStaticStateNeverSendAnOlderConfiguration)
{
    const std::string first = AnalogOutputConfiguration("false", "Set-up A");
    const std::string second = AnalogOutputConfiguration("false", "Set-up B");
    CFakeModuleDriver& outputs = AddAnalogOutputModule();
    const std::string keptCopy = kConfigDir + "Cfg_62102_Flex.xml";
    const std::string flex = kDufDir + "Cfg_62102_Flex.xml";
    const std::string sentRecord = kConfigDir + "Cfg_62102_StaticSent.xml";
    const std::string answerRecord = kConfigDir + "Cfg_62102_StaticAnswer.xml";
    const struct
    {
        const char* what;
        const std::string* gone; // the copy of the kept configuration the kill removed
        bool earlierRecord;      // the record as an earlier version stored it
        bool setUpAnew;
    } cases[] = {
        {"the routing driver's copy left", &keptCopy, false, true},
        {"the kept copy left", &flex, false, true},
        {"an earlier version's record, the module set up anew", nullptr, true, true},
        {"an earlier version's record, the module in static mode", nullptr, true, false},
    };
    // Where sweeps take a sample: a copy left (set up anew) and an earlier record (the module in
    // static mode), the first and the last.
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t n = 0; n < count; ++n)
    {
        if (!InSweepSample(n, count))
            continue;
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        Stop();
        m_tDevice.Tool("hex", {"1,0,0,0"});
        outputs.RunConfiguration(first);
        Boot();
        ASSERT_TRUE(outputs.WaitForRequests("Module", 1)) << Log();
        ASSERT_TRUE(std::filesystem::exists(m_tDevice.Path(sentRecord))) << Log();
        const int sentBefore = outputs.Count("Module");

        // The routing driver ends and the files are changed (in flash too); the module may be
        // set up anew. The device starts again in normal mode, without a power cycle.
        Send(kDufPort, Debug(Property("EndDriver", "")));
        m_vPrograms.back()->WaitExit();
        m_vPrograms.pop_back();
        if (c.gone != nullptr)
            std::filesystem::remove(m_tDevice.Path(*c.gone));
        if (c.earlierRecord)
        {
            // An earlier version recorded the module's answer, and nothing before the send.
            std::filesystem::remove(m_tDevice.Path(sentRecord));
            ASSERT_TRUE(StoreDeviceFile(m_tDevice, answerRecord, outputs.Configuration()));
        }
        ASSERT_EQ(Send(62000, sXmlStart + "<StoreConfiguration/>\n").sRoot, "StoreConfiguration");
        if (c.setUpAnew)
            outputs.RunConfiguration(second);
        Stop();
        m_tDevice.Tool("hex", {"1,1,0,0"});
        const size_t from = Log().size();
        Boot();
        if (c.setUpAnew)
        {
            EXPECT_NE(
                Log().find("runs a configuration of its own since the static one was sent", from),
                std::string::npos)
                << Log().substr(from);
            EXPECT_EQ(outputs.Count("Module"), sentBefore) << Log().substr(from);
            EXPECT_NE(outputs.Configuration().find("Set-up B"), std::string::npos);
        }
        else
        {
            ASSERT_EQ(outputs.Count("Module"), sentBefore + 1) << Log().substr(from);
            EXPECT_EQ(outputs.Requests("Module").back().sDocument,
                      first.substr(0, first.size() - 1));
        }
        for (const std::string* file : {&flex, &keptCopy, &sentRecord, &answerRecord})
            EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(*file))) << *file;
    }
}

// A start whose working copy of the static configuration cannot be written (the folder is
// missing, read-only or full) leaves the user's stored file as it is: the mode is off, the log
// names the working copy and why, and a store and a power cycle bring the file back byte for
// byte, in force once the working copy can be written again.
TEST_F(DufBootedDevice, AWorkingCopyThatCannotBeWrittenLeavesTheStoredConfiguration)
{
    const std::string user = StaticFoFile("Int64");
    const std::string update = m_tDevice.Path("/tmp/Update");
    const struct
    {
        const char* what;
        const char* reason;
        bool smallFileSystem;
        bool readOnly;
    } cases[] = {
        {"the folder missing", "No such file or directory", false, false},
        {"the folder read-only", "Read-only file system", true, true},
        {"the folder full", "No space left on device", true, false},
    };
    // Where sweeps take a sample: the folder missing and a small file system (full), the first
    // and the last.
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t n = 0; n < count; ++n)
    {
        if (!InSweepSample(n, count))
            continue;
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        // The user's file is in flash.
        Stop();
        std::filesystem::create_directories(update);
        ASSERT_TRUE(StoreDeviceFile(m_tDevice, kStoredCopy, user));
        Boot();
        ASSERT_EQ(Send(62000, sXmlStart + "<StoreConfiguration/>\n").sRoot, "StoreConfiguration");
        PowerCycle();

        size_t from = Log().size();
        {
            std::unique_ptr<CSmallFileSystem> small;
            if (c.smallFileSystem)
            {
                small = std::make_unique<CSmallFileSystem>(update, 64 * 1024, c.readOnly);
                if (!small->Usable())
                {
                    std::cout << "[ SKIPPED  ] " << c.what << ": " << small->Why() << "\n";
                    continue;
                }
                if (!c.readOnly)
                {
                    ASSERT_TRUE(small->Fill());
                }
            }
            else
                std::filesystem::remove_all(update);
            Boot();
            const std::string log = Log().substr(from);
            EXPECT_NE(log.find(std::string("StaticFO: the working copy ") + kWorkingCopy +
                               " can not be written: " + c.reason),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("StaticFO mode is Off"), std::string::npos) << log;
            EXPECT_EQ(File(kStoredCopy), user);
            ASSERT_EQ(Send(62000, sXmlStart + "<StoreConfiguration/>\n").sRoot,
                      "StoreConfiguration");
            // The programs end before the small file system goes; a folder mounted over is not
            // the device's to empty.
            Stop();
        }
        PowerCycle();

        std::filesystem::create_directories(update);
        from = Log().size();
        Boot();
        EXPECT_EQ(File(kStoredCopy), user);
        EXPECT_NE(Log().find("StaticFO mode is qorKOVE-Z-TM", from), std::string::npos)
            << Log().substr(from);
        EXPECT_EQ(File(kWorkingCopy), user);
    }
}

// What a module driver answers in its own way of writing is still the static configuration this
// driver sent and recorded: an entry into static mode keeps the normal configuration kept before,
// and the way back sends it. Only an answer that reads otherwise is a configuration of the
// module's own, which takes the kept one's place.
TEST_F(DufBootedDevice, AnAnswerWrittenOtherwiseIsTheStaticConfigurationThisDriverSent)
{
    // The module information is where a lock writes its LockedBy.
    std::string normal = AnalogOutputConfiguration("false", "Set-up A");
    normal.insert(normal.find('>', normal.find("<Module")) + 1, "<ModuleInfo/>");
    const std::string kept = normal.substr(0, normal.size() - 1);
    const std::string keptCopy = kConfigDir + "Cfg_62102_Flex.xml";
    CFakeModuleDriver& outputs = AddAnalogOutputModule();
    outputs.RunConfiguration(normal);
    Boot();
    ASSERT_EQ(outputs.Count("Module"), 1) << Log();
    ASSERT_EQ(File(keptCopy), kept);

    const auto replaced = [](std::string text, const std::string& from, const std::string& to)
    {
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    const struct
    {
        const char* what;
        std::function<std::string(const std::string&)> rewrite;
        bool same;
    } cases[] = {
        {"attributes in another order",
         [](const std::string& t)
         {
             static const std::regex property("<Property Name=\"([^\"]*)\" Value=\"([^\"]*)\"");
             return std::regex_replace(t, property, "<Property Value=\"$2\" Name=\"$1\"");
         },
         true},
        {"single quotes", [&](const std::string& t) { return replaced(t, "\"", "'"); }, true},
        {"end tags for empty elements",
         [&](const std::string& t)
         {
             return replaced(replaced(t, "\"/>", "\"></Property>"), "<ModuleInfo/>",
                             "<ModuleInfo></ModuleInfo>");
         },
         true},
        {"character references",
         [&](const std::string& t)
         { return replaced(replaced(t, "\"true\"", "\"&#116;rue\""), ">16<", ">&#x31;6<"); },
         true},
        {"blanks inside the tags",
         [&](const std::string& t) {
             return replaced(replaced(t, "<Property Name=", "<Property\n  Name = "), "\"/>",
                             "\" />");
         },
         true},
        {"no layout",
         [&](const std::string& t) { return replaced(replaced(t, "\n", ""), "\t", ""); }, true},
        {"a lock's LockedBy and an Errors section with a warning",
         [&](const std::string& t)
         {
             return replaced(replaced(t, "<ModuleInfo/>",
                                      "<ModuleInfo><LockedBy>Bench 7</LockedBy></ModuleInfo>"),
                             "</Module>",
                             "<Errors><Warning Type=\"ParameterError\" Name=\"Range\" "
                             "Text=\"x\"/></Errors></Module>");
         },
         true},
        // Last: the module runs a configuration of its own from then on.
        {"another text", [&](const std::string& t) { return replaced(t, "Set-up A", "Set-up C"); },
         false},
    };
    // Where sweeps take a sample: the first, the last (the one answer of the module's own) and
    // every fourth.
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t n = 0; n < count; ++n)
    {
        if (!InSweepSample(n, count))
            continue;
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        // The module runs the static configuration, and its driver answers it written otherwise.
        ASSERT_NE(outputs.Configuration().find(Property("PowerOn", "true")), std::string::npos);
        const std::string answer = c.rewrite(outputs.Configuration());
        ASSERT_NE(answer, outputs.Configuration());
        outputs.RunConfiguration(answer);
        const int sent = outputs.Count("Module");
        size_t from = Log().size();

        // A start in static mode: an entry into it while the module runs the static one.
        RestartDuf();
        ASSERT_EQ(outputs.Count("Module"), sent + 1) << Log().substr(from);
        EXPECT_EQ(Log().find("was set up anew", from) == std::string::npos, c.same)
            << Log().substr(from);
        // Set up anew, the module's own configuration is kept (written as the module answered).
        if (c.same)
            EXPECT_EQ(File(keptCopy), kept);
        else
            EXPECT_NE(File(keptCopy).find("Set-up C"), std::string::npos) << File(keptCopy);

        // Normal mode, the answer written otherwise again: the kept configuration goes back.
        outputs.RunConfiguration(c.rewrite(outputs.Configuration()));
        from = Log().size();
        SelectMode(false);
        ASSERT_EQ(outputs.Count("Module"), sent + 2) << Log().substr(from);
        const std::string back = outputs.Requests("Module").back().sDocument;
        if (c.same)
            EXPECT_EQ(back, kept);
        else
            EXPECT_NE(back.find("Set-up C"), std::string::npos) << back;
        EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(keptCopy)));
        SelectMode(true);
    }
}

// The configuration of a 16-channel digital in/out module: 16 inputs with their debounce, 20
// outputs with their Enable; the set-up's name (when given) is the first output's user text.
std::string InOutConfiguration(const std::string& setUp)
{
    std::string text = sXmlStart + "<Module Name=\"qorQM16xDIO-24V\"><Signals Name=\"DigitalIn\">"
                                   "<NumberOfSignals><Value>16</Value></NumberOfSignals>";
    for (int n = 0; n < 16; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\"><Properties>" +
                Property("Debouncing", "0") + Property("Duration", "0") + "</Properties></Signal>";
    text += "</Signals><Signals Name=\"DigitalOut\"><NumberOfSignals><Value>20</Value>"
            "</NumberOfSignals>";
    for (int n = 0; n < 20; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\">" +
                (n == 0 ? "<UserText>" + setUp + "</UserText>" : "") + "<Properties>" +
                Property("Enable", "false") + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// The configuration of a 32-channel digital input module: its user's debounce on every input
// (Debouncing 1, Duration 7); the set-up's name is the first input's user text.
std::string InputConfiguration(const std::string& setUp)
{
    std::string text = sXmlStart + "<Module Name=\"qorQM32xDI-24V\"><Signals Name=\"DigitalIn\">"
                                   "<NumberOfSignals><Value>32</Value></NumberOfSignals>";
    for (int n = 0; n < 32; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\">" +
                (n == 0 ? "<UserText>" + setUp + "</UserText>" : "") + "<Properties>" +
                Property("Debouncing", "1") + Property("Duration", "7") + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// A module's configuration through every failure of the static mode's switch. The device starts
// in normal mode, the module runs its user's configuration A; the test selects the static mode
// and back as the hub does (SetUserConfig with the hex switch), and the routing driver answers
// once the switch is done. Three kinds of module: an analog output module, which the switch sends
// one document, a digital in/out module with a debounce time, which it sends two, and a digital
// input module with a debounce time, which it sends the debounce document alone.
class DufModuleThroughTheSwitch : public DufBootedDevice
{
protected:
    // A request of the switch to the module: its root tag and the how-many-th of that tag since
    // the switch began, on the entry or on the way back.
    struct SStep
    {
        const char* szName;
        const char* szTag;
        int iNth;
        bool bAtEntry;
    };
    enum EFailure
    {
        kNoAnswer,
        kAnswerWithAnError,
        kLateAnswer, // busy longer than the driver waits, then closed
        kKillOfTheRoutingDriver,
        kPowerCycle,
        kFailures
    };
    static constexpr const char* kFailureNames[kFailures] = {
        "no answer", "an answer with an Error", "an answer after 2.5 s",
        "a kill -9 of the routing driver", "a power cycle"};
    // The output module's steps.
    static std::vector<SStep> OutputSteps()
    {
        return {{"the fetch at entry", "Configuration", 1, true},
                {"the fetch after the store", "Configuration", 2, true},
                {"the static send", "Module", 1, true},
                {"the fetch after it", "Configuration", 3, true},
                {"the fetch on the way back", "Configuration", 1, false},
                {"the send-back", "Module", 1, false}};
    }
    // The in/out module's steps of its second document (its first ones are the output
    // module's).
    static std::vector<SStep> DebounceSteps()
    {
        return {{"the fetch for the debounce document", "Configuration", 3, true},
                {"the fetch after its store", "Configuration", 4, true},
                {"the debounce send", "Module", 2, true},
                {"the fetch after it", "Configuration", 5, true},
                {"the fetch on the way back", "Configuration", 1, false}};
    }

public:
    // The kinds of module the switch sends a document.
    enum EModuleKind
    {
        kOutputModule,
        kInOutModule,
        kInputModule
    };

protected:
    void SetUp() override {}
    // Boots the device in normal mode with the module of the kind, running its set-up A.
    void BootWith(bool inOut) { BootWithKind(inOut ? kInOutModule : kOutputModule); }
    void BootWithKind(EModuleKind kind)
    {
        if (kind == kInputModule)
        {
            m_pModule = &AddModule(
                2, "qorQM32xDI-24V",
                ForDufXml("DigitalIn", 0x200000, 0x10000, 10, Signals(32, 1, "Digital")));
            m_sA = InputConfiguration("Set-up A");
            m_sB = InputConfiguration("Set-up B");
            m_sStatic = Property("Debouncing", "4");
            ASSERT_TRUE(StoreDeviceFile(
                m_tDevice, kStoredCopy,
                StaticFoFile("Int64", Property("Debounce_Delay_Time_32xDI_16xDIO", "5"))));
        }
        else if (kind == kInOutModule)
        {
            m_pModule =
                &AddModule(2, "qorQM16xDIO-24V",
                           MergedDescription({ForDufXml("DigitalIn", 0x200000, 0x10000, 10,
                                                        Signals(16, 1, "Digital")),
                                              ForDufXml("DigitalOut", 0x200000, 0x10000, 10,
                                                        Signals(16, 1, "Digital"), "Output")}));
            m_sA = InOutConfiguration("Set-up A");
            m_sB = InOutConfiguration("Set-up B");
            m_sStatic = Property("Enable", "true");
            ASSERT_TRUE(StoreDeviceFile(
                m_tDevice, kStoredCopy,
                StaticFoFile("Int64", Property("Debounce_Delay_Time_32xDI_16xDIO", "5"))));
        }
        else
            m_pModule = &AddAnalogOutputModule();
        m_tDevice.Tool("hex", {"1,1,0,0"});
        m_pModule->RunConfiguration(m_sA);
        Boot();
    }
    void Switch(bool staticMode)
    {
        SelectMode(staticMode);
        m_bStatic = staticMode;
    }
    // The module runs a document the switch sent it.
    bool RunsStatic() const
    {
        return m_pModule->Configuration().find(m_sStatic) != std::string::npos;
    }
    // While the module runs a static configuration made from set-up X, the normal configuration
    // of set-up X is kept in the configuration directory.
    void ExpectKeptWhileStatic(const char* when)
    {
        if (!RunsStatic())
            return;
        const std::string runs = m_pModule->Configuration();
        const char* setUp = runs.find("Set-up B") != std::string::npos ? "Set-up B" : "Set-up A";
        const std::string kept = File(kKeptCopy);
        EXPECT_NE(kept.find(setUp), std::string::npos) << when << ": " << setUp << "\n" << Log();
        EXPECT_EQ(kept.find(m_sStatic), std::string::npos) << when << ": " << kept;
    }
    // The end of every row: a round into static mode and back, then the module runs the
    // configuration of its user's newest set-up, was sent no older one since it, and nothing of
    // the static state is left to act on later.
    void ExpectNewestAfterARound(const char* newest, int sentBefore)
    {
        CFakeModuleDriver& module = *m_pModule;
        Switch(true);
        EXPECT_TRUE(RunsStatic()) << Log();
        ExpectKeptWhileStatic("in static mode again");
        Switch(false);
        const std::string runs = module.Configuration();
        EXPECT_NE(runs.find(newest), std::string::npos) << runs;
        EXPECT_EQ(runs.find(m_sStatic), std::string::npos) << runs;
        if (std::string(newest) != "Set-up A")
        {
            const std::vector<CHubRequest> sent = module.Requests("Module");
            for (size_t n = static_cast<size_t>(sentBefore); n < sent.size(); ++n)
                EXPECT_EQ(sent[n].sDocument.find("Set-up A"), std::string::npos)
                    << sent[n].sDocument;
        }
        for (const char* name :
             {"Flex", "StaticSent", "StaticAnswer", "DebounceSent", "DebounceAnswer", "Unanswered"})
            EXPECT_FALSE(
                std::filesystem::exists(m_tDevice.Path(kConfigDir + "Cfg_62102_" + name + ".xml")))
                << name;
        EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kDufDir + "Cfg_62102_Flex.xml")));
    }
    // One row: the failure at the step, the module's recovery, its user's new set-up B (or
    // none; after a kill or a power cycle while the routing driver is down), and a round into
    // static mode and back.
    void RunRow(const SStep& step, EFailure failure, bool setUpAnew)
    {
        CFakeModuleDriver& module = *m_pModule;
        module.RunConfiguration(m_sA);
        if (!step.bAtEntry)
        {
            Switch(true);
            ASSERT_TRUE(RunsStatic()) << Log();
            ExpectKeptWhileStatic("in static mode");
        }
        // The configurations the module was sent since its user's new set-up.
        int sentBefore = 0;
        if (failure == kKillOfTheRoutingDriver || failure == kPowerCycle)
        {
            module.SetFault(step.szTag, CFakeHub::EFault::Hold, step.iNth);
            auto pending = std::async(std::launch::async,
                                      [&] {
                                          return SendRequest(kDufPort, UserSettings(step.bAtEntry),
                                                             m_tDevice.Path("/held.xml"));
                                      });
            const bool held = module.WaitForHold();
            if (held && failure == kKillOfTheRoutingDriver)
                KillDuf();
            else if (held)
                PowerCycle();
            module.Release();
            pending.wait();
            ASSERT_TRUE(held) << Log();
            ASSERT_TRUE(module.WaitForFaultsServed());
            if (failure == kKillOfTheRoutingDriver)
                ExpectKeptWhileStatic("after the kill");
            // The module's user sets it up anew while the routing driver is down; the start in
            // normal mode then finds it with its new set-up.
            sentBefore = module.Count("Module");
            if (setUpAnew)
                module.RunConfiguration(m_sB);
            if (failure == kKillOfTheRoutingDriver)
                Start("dufdriver", kDufPort);
            else
                Boot();
            m_bStatic = false;
            ExpectKeptWhileStatic("after the start");
        }
        else
        {
            module.SetFault(step.szTag,
                            failure == kNoAnswer            ? CFakeHub::EFault::NoAnswer
                            : failure == kAnswerWithAnError ? CFakeHub::EFault::ErrorAnswer
                                                            : CFakeHub::EFault::BusyThenClose,
                            step.iNth);
            Switch(step.bAtEntry);
            ASSERT_TRUE(module.WaitForFaultsServed()) << Log();
            ExpectKeptWhileStatic("after the failure");
            module.ClearFaults();
            sentBefore = module.Count("Module");
            if (setUpAnew)
                module.RunConfiguration(m_sB);
        }
        if (m_bStatic)
        {
            Switch(false);
            ExpectKeptWhileStatic("back in normal mode");
        }
        ExpectNewestAfterARound(setUpAnew ? "Set-up B" : "Set-up A", sentBefore);
    }
    // Every step times every failure, with and without the user's new set-up; the whole matrix
    // in the plain build, elsewhere a sample with each failure once, with or without the new
    // set-up by turns, at steps spread over the sweep. The sample turns with `turn`, so that the
    // kinds of module together meet each failure with and without the new set-up.
    void RunMatrix(const std::vector<SStep>& steps, size_t turn = 0)
    {
        for (size_t step = 0; step < steps.size(); ++step)
            for (int failure = 0; failure < kFailures; ++failure)
            {
                if (!RunsWholeSweeps() && (step + failure + turn) % steps.size() != 0)
                    continue;
                for (bool setUpAnew : {true, false})
                {
                    if (!RunsWholeSweeps() && setUpAnew != ((failure + turn) % 2 == 0))
                        continue;
                    SCOPED_TRACE(std::string(kFailureNames[failure]) + " at " + steps[step].szName +
                                 (setUpAnew ? ", then set up anew" : ""));
                    RunRow(steps[step], static_cast<EFailure>(failure), setUpAnew);
                    if (HasFatalFailure())
                        return;
                }
            }
    }

    // Takes the stores' turn as another store would, lets the module's held fetch go and waits
    // until the hub queues for the turn. The turn is held until the two files are closed.
    bool HoldTheStoresTurnPastTheFetch(CFakeModuleDriver& module, int& lock, int& queue)
    {
        lock = open(m_tDevice.Path("/tmp/ConfigurationStore.lock").c_str(), O_RDWR | O_CREAT, 0666);
        queue =
            open(m_tDevice.Path("/tmp/ConfigurationStore.queue").c_str(), O_RDWR | O_CREAT, 0666);
        const bool turnTaken = lock >= 0 && queue >= 0 && flock(lock, LOCK_EX) == 0;
        module.Release();
        return turnTaken && WaitFor(
                                [&]
                                {
                                    if (flock(queue, LOCK_EX | LOCK_NB) != 0)
                                        return true;
                                    flock(queue, LOCK_UN);
                                    return false;
                                });
    }

    std::string m_sA = AnalogOutputConfiguration("false", "Set-up A");
    std::string m_sB = AnalogOutputConfiguration("false", "Set-up B");
    // What only a document the switch sent has.
    std::string m_sStatic = Property("PowerOn", "true");
    const std::string kKeptCopy = kConfigDir + "Cfg_62102_Flex.xml";
    CFakeModuleDriver* m_pModule = nullptr;
    bool m_bStatic = false;
};

// Every request of the switch to the module times every failure, each followed by the module's
// recovery, with and without its user's new set-up B, and a round into static mode and back: the
// module ends with the newest configuration its user gave it (B, and never A after B), and while
// it runs a static configuration its normal one is kept. One booted device serves every row. Of
// each kind the requests of the document that only that kind is sent: the output module's static
// configuration, the in/out module's second document (the debounce one), the input module's
// debounce document, its only one.
struct SModuleKindRows
{
    const char* szName;
    DufModuleThroughTheSwitch::EModuleKind eKind;
};

void PrintTo(const SModuleKindRows& rows, std::ostream* out)
{
    *out << rows.szName;
}

class DufModuleKindThroughTheSwitch : public DufModuleThroughTheSwitch,
                                      public testing::WithParamInterface<SModuleKindRows>
{
public:
    static std::vector<SStep> StepsOf(EModuleKind kind)
    {
        return kind == kInOutModule ? DebounceSteps() : OutputSteps();
    }
};

TEST_P(DufModuleKindThroughTheSwitch, EndsWithItsNewestConfigurationAfterEveryFailure)
{
    BootWithKind(GetParam().eKind);
    RunMatrix(StepsOf(GetParam().eKind), static_cast<size_t>(GetParam().eKind));
}

INSTANTIATE_TEST_SUITE_P(
    ModuleKinds, DufModuleKindThroughTheSwitch,
    testing::Values(SModuleKindRows{"OutputModule", DufModuleThroughTheSwitch::kOutputModule},
                    SModuleKindRows{"InOutModule", DufModuleThroughTheSwitch::kInOutModule},
                    SModuleKindRows{"InputModule", DufModuleThroughTheSwitch::kInputModule}),
    [](const testing::TestParamInfo<SModuleKindRows>& info) { return info.param.szName; });

// The in/out module's first document through its failures: a sample in every build; where
// sweeps take a sample, with or without the user's new set-up by turns.
TEST_F(DufModuleThroughTheSwitch, AnInOutModuleThroughTheFailuresOfItsFirstDocument)
{
    BootWith(true);
    const std::vector<SStep> steps = OutputSteps();
    bool anew = false;
    for (const auto& [step, failure] : {std::pair<size_t, EFailure>{0, kAnswerWithAnError},
                                        {2, kPowerCycle},
                                        {3, kKillOfTheRoutingDriver},
                                        {5, kNoAnswer}})
    {
        anew = !anew;
        for (bool setUpAnew : {true, false})
        {
            if (!RunsWholeSweeps() && setUpAnew != anew)
                continue;
            SCOPED_TRACE(std::string(kFailureNames[failure]) + " at " + steps[step].szName +
                         (setUpAnew ? ", then set up anew" : ""));
            RunRow(steps[step], failure, setUpAnew);
            if (HasFatalFailure())
                return;
        }
    }
}

// What is kept of the module and the record of what is about to be sent reach flash before the
// module is sent anything: while flash cannot be written, the module is not switched, and the log
// says so. The routing driver started again (flash mended, static mode) stores the same files
// before it switches the module, though it finds them as it left them: they outlive a power
// cycle, and the start in normal mode after it gives the module its configuration back.
TEST_F(DufModuleThroughTheSwitch, AModuleIsNotSwitchedWhileWhatIsKeptOfItCannotBeStored)
{
    BootWith(false);
    m_tDevice.Tool("flash", {"data", "fail"});
    Switch(true);
    EXPECT_EQ(m_pModule->Count("Module"), 0);
    EXPECT_NE(Log().find("StaticFO: the kept configuration of module 62102 can not be stored in "
                         "flash; it is not switched"),
              std::string::npos)
        << Log();

    m_tDevice.Tool("flash", {"data", "ok"});
    KillDuf();
    // The hub takes the new setting once the switch has stood still a while.
    m_tDevice.Tool("hex", {"1,0,0,0"});
    ASSERT_TRUE(
        WaitFor([&] { return Send(62000, sXmlStart + "<GetUserConfig/>\n").Has("hex=0x10;"); }));
    const std::string storeReply = kDufDir + "StoreCfgReply.xml";
    std::filesystem::remove(m_tDevice.Path(storeReply));
    Start("dufdriver", kDufPort);
    ASSERT_EQ(m_pModule->Count("Module"), 1) << Log();
    EXPECT_TRUE(RunsStatic());
    EXPECT_NE(File(storeReply).find("Status=\"Done\""), std::string::npos) << Log();
    PowerCycle();
    m_tDevice.Tool("hex", {"1,1,0,0"});
    Boot();
    EXPECT_NE(m_pModule->Configuration().find("Set-up A"), std::string::npos);
    EXPECT_FALSE(RunsStatic()) << Log();
}
// The user's set-up given while the switch waits for the store's turn (another store holds it):
// the switch fetches the module's configuration again after the store and starts over with the
// new set-up, which is kept and goes back. For the in/out module the wait is the second store,
// the one before its debounce document.
class DufModuleThroughTheStoresWait : public DufModuleThroughTheSwitch,
                                      public testing::WithParamInterface<bool>
{
};

TEST_P(DufModuleThroughTheStoresWait, ASetUpGivenDuringTheWaitIsNeverOverwritten)
{
    const bool inOut = GetParam();
    BootWith(inOut);
    CFakeModuleDriver& module = *m_pModule;
    // The fetch the store follows is held until another store holds the turn.
    module.SetFault("Configuration", CFakeHub::EFault::Hold, inOut ? 3 : 1);
    auto pending = std::async(
        std::launch::async,
        [&] { return SendRequest(kDufPort, UserSettings(true), m_tDevice.Path("/held.xml")); });
    const bool held = module.WaitForHold();
    int lock = -1, queue = -1;
    // The hub waits for the turn with a place in the queue: the user sets the module up anew
    // meanwhile.
    const bool waiting = HoldTheStoresTurnPastTheFetch(module, lock, queue);
    const int sentBefore = module.Count("Module");
    module.RunConfiguration(m_sB);
    close(lock);
    close(queue);
    ASSERT_TRUE(held && waiting) << Log();
    EXPECT_EQ(pending.get().sRoot, "SetUserConfig");
    m_bStatic = true;
    EXPECT_TRUE(RunsStatic()) << Log();
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos) << Log();
    ExpectKeptWhileStatic("after the wait");
    EXPECT_NE(Log().find("was set up anew while its files were stored; its switch starts over"),
              std::string::npos)
        << Log();
    Switch(false);
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos);
    ExpectNewestAfterARound("Set-up B", sentBefore);
}

INSTANTIATE_TEST_SUITE_P(ModuleKinds, DufModuleThroughTheStoresWait, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info)
                         { return info.param ? "InOutModule" : "OutputModule"; });

// A device-wide FactorySettings sets the configuration directory aside with what the switch kept
// there: no configuration kept before it is sent to the module after it, whether the device
// leaves the static mode or the routing driver starts again in normal mode. The module, reset to
// its defaults and set up anew by its user, keeps that set-up.
TEST_F(DufModuleThroughTheSwitch, NoConfigurationKeptBeforeADeviceWideResetIsSentAfterIt)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    const struct
    {
        const char* what;
        bool restart; // the routing driver starts again in normal mode, else the switch leaves
        bool halfWay; // the reset comes after a send-back that failed
    } cases[] = {{"in static mode, then normal mode", false, false},
                 {"in static mode, then a start in normal mode", true, false},
                 {"half-way back, then normal mode", false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        module.RunConfiguration(m_sA);
        Switch(true);
        ASSERT_TRUE(RunsStatic()) << Log();
        if (c.halfWay)
        {
            module.SetFault("Module", CFakeHub::EFault::NoAnswer);
            Switch(false);
            module.ClearFaults();
            ASSERT_TRUE(RunsStatic());
            Switch(true);
        }
        const CReply reset = Send(62000, sXmlStart + "<FactorySettings/>\n");
        ASSERT_EQ(reset.sRoot, "FactorySettings") << reset.sText;
        ASSERT_FALSE(reset.Has("<Error")) << reset.sText;
        // The module's driver took its defaults; its user sets it up anew.
        module.RunConfiguration(m_sB);
        const int sentBefore = module.Count("Module");
        if (c.restart)
            RestartDuf();
        else
            Switch(false);
        m_bStatic = false;
        EXPECT_EQ(module.Count("Module"), sentBefore) << Log();
        EXPECT_EQ(module.Configuration(), m_sB);
        ExpectNewestAfterARound("Set-up B", sentBefore);
        if (HasFatalFailure())
            return;
    }
}

// A module that keeps what it is sent in a form of its own (it adds a Range to every output), and
// whose answer to the static configuration was lost: its later answer reads as no document the
// switch sent, nor as the kept one. Neither the way back nor the next entry knows what it runs
// (the switch would change nothing in it: it may as well be a set-up of the user's): every file
// stays and nothing is sent. The user's next set-up decides.
TEST_F(DufModuleThroughTheSwitch, AnAnswerInAFormOfItsOwnAfterALostOneIsNotKnownUntilASetUp)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    // The fetch after the static send meets no answer.
    module.SetFault("Module", CFakeHub::EFault::Hold);
    auto pending = std::async(std::launch::async, [&] { Switch(true); });
    ASSERT_TRUE(module.WaitForHold()) << Log();
    module.SetFault("Configuration", CFakeHub::EFault::NoAnswer);
    module.Release();
    pending.get();
    ASSERT_TRUE(module.WaitForFaultsServed()) << Log();
    module.ClearFaults();
    ASSERT_TRUE(RunsStatic()) << Log();
    std::string ownForm = module.Configuration();
    const std::string enabled = Property("Enable", "true");
    const std::string range = Property("Range", "10V");
    for (size_t at = ownForm.find(enabled); at != std::string::npos;
         at = ownForm.find(enabled, at + range.size() + enabled.size()))
        ownForm.insert(at, range);
    module.RunConfiguration(ownForm);

    const int sent = module.Count("Module");
    const size_t from = Log().size();
    Switch(false);
    EXPECT_EQ(module.Count("Module"), sent);
    EXPECT_NE(Log().find("StaticFO: what module 62102 runs is not known", from), std::string::npos)
        << Log().substr(from);
    EXPECT_NE(File(kKeptCopy).find("Set-up A"), std::string::npos);
    ExpectKeptWhileStatic("on the way back");
    Switch(true);
    Switch(false);
    EXPECT_EQ(module.Count("Module"), sent);
    EXPECT_EQ(module.Configuration(), ownForm);
    ExpectKeptWhileStatic("after a round");
    module.RunConfiguration(m_sB);
    ExpectNewestAfterARound("Set-up B", sent);
}

// The mark that flash may lack the module files cannot be written (a folder stands in its place):
// the switch stops before it changes anything, as a store that fails stops it, and the log says
// so. Once the mark can be written, the next selection switches the module.
TEST_F(DufModuleThroughTheSwitch, AMarkThatCannotBeWrittenStopsTheSwitch)
{
    BootWith(false);
    const std::string mark = m_tDevice.Path(kDufDir + "ModuleFilesUnstored");
    std::filesystem::remove(mark);
    ASSERT_TRUE(std::filesystem::create_directory(mark));
    Switch(true);
    EXPECT_EQ(m_pModule->Count("Module"), 0);
    EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kKeptCopy)));
    EXPECT_NE(Log().find("can not be written (Is a directory); the modules are not switched"),
              std::string::npos)
        << Log();

    std::filesystem::remove(mark);
    Switch(false);
    ExpectNewestAfterARound("Set-up A", 0);
}

// The answer to the static send is lost; the user then sets the module up anew with B, a set-up
// whose outputs are all enabled and powered on (the switch would change nothing in it). Neither
// the way back nor the next entry knows whether B is the static configuration: every file stays
// and nothing is sent, so B is never overwritten with A.
TEST_F(DufModuleThroughTheSwitch, AStaticLookingSetUpAfterALostAnswerIsNotKnown)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    module.SetFault("Module", CFakeHub::EFault::Hold);
    auto pending = std::async(std::launch::async, [&] { Switch(true); });
    ASSERT_TRUE(module.WaitForHold()) << Log();
    module.SetFault("Configuration", CFakeHub::EFault::NoAnswer);
    module.Release();
    pending.get();
    ASSERT_TRUE(module.WaitForFaultsServed()) << Log();
    module.ClearFaults();
    ASSERT_TRUE(RunsStatic()) << Log();
    // The user's B: every output enabled and powered on.
    std::string b = module.Configuration();
    const size_t at = b.find("Set-up A");
    ASSERT_NE(at, std::string::npos);
    b.replace(at, 8, "Set-up B");
    module.RunConfiguration(b);
    Switch(false);
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos);
    Switch(true);
    Switch(false);
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos)
        << module.Configuration() << "\n"
        << Log();
}

// The module keeps the static document in a form of its own that the switch would change again
// (it writes PowerOn as "1"), and its answer to the static send was lost. The way back does not
// know that answer and sends nothing. The next entry cannot tell it from a set-up of the user's:
// it takes it as the module's own, but sets the kept A aside under a name of its own (never
// deleted), and the log names it; the module is never sent anything older than its user's A.
TEST_F(DufModuleThroughTheSwitch, AnOwnFormAfterALostAnswerSetsTheKeptOneAside)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    module.SetFault("Module", CFakeHub::EFault::Hold);
    auto pending = std::async(std::launch::async, [&] { Switch(true); });
    ASSERT_TRUE(module.WaitForHold()) << Log();
    module.SetFault("Configuration", CFakeHub::EFault::NoAnswer);
    module.Release();
    pending.get();
    ASSERT_TRUE(module.WaitForFaultsServed()) << Log();
    module.ClearFaults();
    ASSERT_TRUE(RunsStatic()) << Log();
    std::string ownForm = module.Configuration();
    const std::string on = Property("PowerOn", "true");
    const std::string one = Property("PowerOn", "1");
    for (size_t at = ownForm.find(on); at != std::string::npos; at = ownForm.find(on, at))
        ownForm.replace(at, on.size(), one);
    module.RunConfiguration(ownForm);
    Switch(false);
    EXPECT_NE(File(kKeptCopy).find("Set-up A"), std::string::npos) << "after the way back";
    const std::string kept = File(kKeptCopy);
    const std::string aside = kConfigDir + "Cfg_62102_Flex.before-unknown-answer.xml";
    const size_t from = Log().size();
    Switch(true);
    EXPECT_EQ(File(aside), kept) << Log().substr(from);
    EXPECT_NE(Log().find("is set aside as " + m_tDevice.Path(aside), from), std::string::npos)
        << Log().substr(from);
    Switch(false);
    EXPECT_EQ(File(aside), kept);
    ExpectNewestAfterARound("Set-up A", 0);
}

// A device-wide reset in static mode whose store fails: the reply is an error and the
// configuration directory is put back as it was, but the module's driver took its defaults. The
// way back finds the module neither in the static document nor in the kept A: not known, A
// stays. The next entry takes the defaults the module runs for its own (the reset came last) and
// sets A aside in the configuration folder, where the user finds it.
TEST_F(DufModuleThroughTheSwitch, AResetWhoseStoreFailsKeepsTheKeptConfiguration)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    Switch(true);
    ASSERT_TRUE(RunsStatic()) << Log();
    m_tDevice.Tool("flash", {"data", "fail"});
    const CReply reset = Send(62000, sXmlStart + "<FactorySettings/>\n");
    m_tDevice.Tool("flash", {"data", "ok"});
    EXPECT_TRUE(reset.Has("<Error")) << reset.sText;
    EXPECT_NE(File(kKeptCopy).find("Set-up A"), std::string::npos) << "put back";
    // The module's driver took its defaults, as every registered driver did.
    module.RunConfiguration(AnalogOutputConfiguration("false"));
    Switch(false);
    ASSERT_TRUE(std::filesystem::exists(m_tDevice.Path(kKeptCopy)))
        << "the kept A is gone after a reset that failed\n"
        << Log();

    Switch(true);
    EXPECT_NE(File(kConfigDir + "Cfg_62102_Flex.before-reset.xml").find("Set-up A"),
              std::string::npos)
        << "the entry deleted the kept A\n"
        << Log();
    Switch(false);
    EXPECT_EQ(module.Configuration().find("Set-up A"), std::string::npos)
        << module.Configuration() << Log();
}

// As above, but the first entry after the reset does not get the module's answer: nothing is
// decided for it then. The way back after that still finds the kept A beside the defaults the
// module runs, and A stays (kept, or set aside).
TEST_F(DufModuleThroughTheSwitch, AnEntryThatFailsAfterAFailedResetKeepsTheKeptConfiguration)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    Switch(true);
    ASSERT_TRUE(RunsStatic()) << Log();
    m_tDevice.Tool("flash", {"data", "fail"});
    const CReply reset = Send(62000, sXmlStart + "<FactorySettings/>\n");
    m_tDevice.Tool("flash", {"data", "ok"});
    EXPECT_TRUE(reset.Has("<Error")) << reset.sText;
    module.RunConfiguration(AnalogOutputConfiguration("false"));
    Switch(false);
    ASSERT_TRUE(std::filesystem::exists(m_tDevice.Path(kKeptCopy))) << Log();

    module.SetFault("Configuration", CFakeHub::EFault::NoAnswer);
    Switch(true);
    module.ClearFaults();
    Switch(false);
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(m_tDevice.Path(kConfigDir)))
        kept = kept || (entry.path().filename().string().rfind("Cfg_62102_Flex", 0) == 0 &&
                        File(kConfigDir + entry.path().filename().string()).find("Set-up A") !=
                            std::string::npos);
    EXPECT_TRUE(kept) << "the user's A is gone\n" << Log();
}

// The user's set-up B given while the switch waits for the store's turn, where B has every output
// enabled and powered on (the switch would change nothing in it). The start-over finds the files
// as the first try found them (no begun record of the document never sent): B is the module's
// own and kept, and the way back leaves B.
TEST_F(DufModuleThroughTheSwitch, AStaticLookingSetUpDuringTheStoresWaitIsKept)
{
    BootWith(false);
    CFakeModuleDriver& module = *m_pModule;
    std::string b = AnalogOutputConfiguration("true", "Set-up B");
    const std::string enabled = Property("Enable", "true");
    for (size_t at = b.find(enabled); at != std::string::npos; at = b.find(enabled, at + 1))
        b.insert(at + enabled.size(), Property("PowerOn", "true"));
    module.SetFault("Configuration", CFakeHub::EFault::Hold, 1);
    auto pending = std::async(
        std::launch::async,
        [&] { return SendRequest(kDufPort, UserSettings(true), m_tDevice.Path("/held.xml")); });
    const bool held = module.WaitForHold();
    int lock = -1, queue = -1;
    const bool waiting = HoldTheStoresTurnPastTheFetch(module, lock, queue);
    module.RunConfiguration(b);
    close(lock);
    close(queue);
    ASSERT_TRUE(held && waiting) << Log();
    EXPECT_EQ(pending.get().sRoot, "SetUserConfig");
    m_bStatic = true;
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos) << Log();
    EXPECT_NE(File(kKeptCopy).find("Set-up B"), std::string::npos) << Log();
    Switch(false);
    EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos)
        << "the way back sent A over B\n"
        << Log();
}
} // namespace
} // namespace kovetest

// The module kinds of the static mode's switch, and the put-back of a try that starts over.
namespace kovetest
{
namespace
{
// The 32-channel digital input module, which the switch sends the debounce document alone,
// through the hub's hex switch: its user's own debounce (Debouncing 1, Duration 7) is kept and
// recorded as the in/out module's is, in the configuration directory, and goes back on the way
// back. Twice, so that what the first round leaves does not change the second. With a debounce
// time of 0 the module is sent nothing either way, and nothing is kept of it.
TEST_F(DufModuleThroughTheSwitch, AnInputModuleGetsItsOwnDebounceBackThroughTheHexSwitch)
{
    BootWithKind(kInputModule);
    CFakeModuleDriver& module = *m_pModule;
    const std::string sentRecord = kConfigDir + "Cfg_62102_DebounceSent.xml";
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        m_tDevice.Tool("hex", {"1,0,0,0"});
        ASSERT_TRUE(module.WaitForRequests("Module", 2 * round + 1, kHangBound)) << Log();
        const std::string sent = module.Requests("Module").back().sDocument;
        EXPECT_EQ(CountOf(sent, Property("Debouncing", "4")), 32u) << sent;
        EXPECT_EQ(CountOf(sent, Property("Duration", "5")), 32u) << sent;
        EXPECT_NE(sent.find("Set-up A"), std::string::npos) << sent;
        // Kept and recorded before it was sent.
        const std::string kept = File(kKeptCopy);
        EXPECT_NE(kept.find("Set-up A"), std::string::npos) << Log();
        EXPECT_EQ(CountOf(kept, Property("Duration", "7")), 32u) << kept;
        EXPECT_NE(File(sentRecord).find(Property("Duration", "5")), std::string::npos) << Log();

        m_tDevice.Tool("hex", {"1,1,0,0"});
        ASSERT_TRUE(module.WaitForRequests("Module", 2 * round + 2, kHangBound)) << Log();
        const std::string back = module.Requests("Module").back().sDocument;
        EXPECT_NE(back.find("Set-up A"), std::string::npos) << back;
        EXPECT_EQ(CountOf(back, Property("Debouncing", "1")), 32u) << back;
        EXPECT_EQ(CountOf(back, Property("Duration", "7")), 32u) << back;
        EXPECT_FALSE(RunsStatic()) << module.Configuration();
        // Given back, what was kept of it goes.
        EXPECT_TRUE(WaitFor(
            [&]
            {
                return !std::filesystem::exists(m_tDevice.Path(kKeptCopy)) &&
                       !std::filesystem::exists(m_tDevice.Path(sentRecord));
            }))
            << Log();
    }

    // A debounce time of 0, stored as the hub stores it, for the next boot.
    ASSERT_TRUE(
        StoreDeviceFile(m_tDevice, kStoredCopy,
                        StaticFoFile("Int64", Property("Debounce_Delay_Time_32xDI_16xDIO", "0"))));
    ASSERT_TRUE(Send(62000, sXmlStart + "<StoreConfiguration/>\n").Has("Status=\"Done\""));
    Stop();
    Boot();
    const int sent = module.Count("Module");
    Switch(true);
    EXPECT_EQ(module.Count("Module"), sent) << Log();
    EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kKeptCopy)));
    EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(sentRecord)));
    Switch(false);
    EXPECT_EQ(module.Count("Module"), sent) << Log();
    EXPECT_NE(module.Configuration().find("Set-up A"), std::string::npos);
}

// The routing driver killed (SIGKILL) at every call of a put-back: the entry waits for the
// store's turn while the user sets the module up anew (B), so that the try starts over and puts
// the module's files back as it found them, and the driver ends itself at the chosen call of it.
// The kill leaves no kept copy without a record of the document sent; started again in normal
// mode (the way back) and then through a round into static mode and back, the module keeps B
// and is never sent A after B. The row past the put-back's last call goes on with B unkilled.
struct SPutBackRows
{
    const char* szName;
    DufModuleThroughTheSwitch::EModuleKind eKind;
    int iHeldFetch;   // the fetch before the store that waits
    int iCalls;       // the calls of its put-back
    int iSampledCall; // the one call killed where sweeps take a sample
};

void PrintTo(const SPutBackRows& rows, std::ostream* out)
{
    *out << rows.szName;
}

class DufModulePutBack : public DufModuleThroughTheSwitch,
                         public testing::WithParamInterface<SPutBackRows>
{
protected:
    // The routing driver started again, to end itself at the call of a put-back.
    void StartDufKilledAtPutBackCall(int call)
    {
        m_vPrograms.push_back(std::make_unique<CTestProcess>(
            m_tDevice, "dufdriver", std::vector<std::string>{},
            std::vector<std::string>{"KOVE_SIM_KILL_AT_PUT_BACK_CALL=" + std::to_string(call)}));
        ASSERT_TRUE(m_vPrograms.back()->WaitForPort(kDufPort)) << m_vPrograms.back()->Output();
    }
    bool AnyRecord() const
    {
        for (const char* name : {"StaticSent", "StaticAnswer", "DebounceSent", "DebounceAnswer"})
            if (std::filesystem::exists(m_tDevice.Path(kConfigDir + "Cfg_62102_" + name + ".xml")))
                return true;
        return false;
    }
};

TEST_P(DufModulePutBack, AKillAtEveryCallLeavesNoKeptCopyWithoutItsRecord)
{
    const SPutBackRows& row = GetParam();
    BootWithKind(row.eKind);
    CFakeModuleDriver& module = *m_pModule;
    // Every call, and the row past the last; where sweeps take a sample, one call of the row's
    // choosing (the rows together take the first, the last and calls between).
    std::vector<int> calls;
    for (int call = 1; call <= row.iCalls; ++call)
        if (RunsWholeSweeps() || call == row.iSampledCall)
            calls.push_back(call);
    calls.push_back(row.iCalls + 1);
    ASSERT_EQ(calls.size(), RunsWholeSweeps() ? static_cast<size_t>(row.iCalls) + 1 : 2u);
    int kills = 0;
    for (const int call : calls)
    {
        SCOPED_TRACE("killed at call " + std::to_string(call) + " of the put-back");
        module.RunConfiguration(m_sA);
        KillDuf();
        StartDufKilledAtPutBackCall(call);
        module.SetFault("Configuration", CFakeHub::EFault::Hold, row.iHeldFetch);
        auto pending = std::async(
            std::launch::async,
            [&] { return SendRequest(kDufPort, UserSettings(true), m_tDevice.Path("/held.xml")); });
        const bool held = module.WaitForHold();
        int lock = -1, queue = -1;
        const bool waiting = HoldTheStoresTurnPastTheFetch(module, lock, queue);
        const int sentBefore = module.Count("Module");
        module.RunConfiguration(m_sB);
        close(lock);
        close(queue);
        ASSERT_TRUE(held && waiting) << Log();
        const CReply reply = pending.get();
        ASSERT_TRUE(module.WaitForFaultsServed());
        if (call > row.iCalls)
        {
            // Past the last call: the switch went on with B.
            ASSERT_EQ(reply.sRoot, "SetUserConfig") << Log();
            m_bStatic = true;
            EXPECT_TRUE(RunsStatic()) << Log();
            ExpectKeptWhileStatic("after the put-back");
            Switch(false);
            ExpectNewestAfterARound("Set-up B", sentBefore);
            break;
        }
        const int status = m_vPrograms.back()->WaitExit();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << Log();
        m_vPrograms.pop_back();
        ++kills;
        EXPECT_FALSE(std::filesystem::exists(m_tDevice.Path(kKeptCopy)) && !AnyRecord())
            << File(kKeptCopy);
        // Started again in normal mode: the way back sends nothing older than B.
        Start("dufdriver", kDufPort);
        m_bStatic = false;
        EXPECT_NE(module.Configuration().find("Set-up B"), std::string::npos) << Log();
        // The user's next act: a round into static mode and back.
        ExpectNewestAfterARound("Set-up B", sentBefore);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(kills, static_cast<int>(calls.size()) - 1);
}

INSTANTIATE_TEST_SUITE_P(
    ModuleKinds, DufModulePutBack,
    testing::Values(
        // The entry's first store: the module's records and kept copies, none there before.
        SPutBackRows{"OutputModule", DufModuleThroughTheSwitch::kOutputModule, 1, 8, 1},
        SPutBackRows{"InOutModule", DufModuleThroughTheSwitch::kInOutModule, 1, 8, 8},
        SPutBackRows{"InputModule", DufModuleThroughTheSwitch::kInputModule, 1, 8, 4},
        // The store before the in/out module's debounce document: its record and the mark.
        SPutBackRows{"InOutModuleDebounceDocument", DufModuleThroughTheSwitch::kInOutModule, 3, 3,
                     2}),
    [](const testing::TestParamInfo<SPutBackRows>& info) { return info.param.szName; });
} // namespace
} // namespace kovetest
