// The system driver seen from outside: systemdriver on a simulated device, port 62000, with
// module drivers (qtxtestdriver) and requests from the test. Registration and removal, module
// errors, the user configuration, the LED test, the start-up mode and the ordered end.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/wait.h>
#include <vector>

#include "KoveTestSupport.h"
#include "RequestClient.h"
#include "QTXCommunication.h"

using namespace kovetest;

namespace
{
// Each request is a whole XML document: this declaration followed by one element, and every helper
// below builds its request that way.
const std::string kHead = "<?xml version=\"1.0\"?>\n";

// Matches only a normal exit with the given code: -1 is rejected before the wait macros read the
// status, and a process ended by a signal never matches.
bool ExitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class SystemDriver : public testing::Test
{
protected:
    // The ASSERT only leaves this helper, so a test that calls StartHub goes on running after a
    // hub that never opened port 62000; the failure message carries the hub's output.
    void StartHub(const std::vector<std::string>& arguments = {})
    {
        pHub = std::make_unique<CTestProcess>(tDevice, "systemdriver", arguments);
        ASSERT_TRUE(pHub->WaitForPort(62000)) << pHub->Output();
    }

    // One request on a new connection to the hub.
    CReply Request(const std::string& request)
    {
        // Each call opens its own connection to port 62000, and the reply lands in reply.xml in
        // the device directory.
        return SendRequest(62000, request, tDevice.Dir() + "/reply.xml");
    }

    std::string Identify() { return Request(kHead + "<Identify/>").sText; }

    // This is a plain substring search for "<Port>N</Port>" in the Identify reply, so it shows
    // whether a port is listed but not which module holds it.
    bool Registered(int port) { return Identify().find(Port(port)) != std::string::npos; }

    static std::string Port(int port) { return "<Port>" + std::to_string(port) + "</Port>"; }

    // The file is read again on each call, so the result includes every line the hub has logged up
    // to that moment.
    std::string Log() const
    {
        return ReadFile(tDevice.Path("/Applications/tmp/Driver/log/Slot62000_log.txt"));
    }

    std::string Leds() const { return tDevice.Tool("leds"); }
    std::string Peek(const std::string& address) const { return tDevice.Tool("peek", {address}); }

    CSimDevice tDevice;
    std::unique_ptr<CTestProcess> pHub;
};

// Slots 0 and 3 must register as ports 62100 and 62103, while 62201 keeps its own number. Identify
// must list them in that order, which is both the start order and the port order.
TEST_F(SystemDriver, DriversRegisterAndRemoveThemselves)
{
    StartHub();
    std::vector<std::unique_ptr<CTestProcess>> drivers;
    for (const char* slot : {"-Slot=0", "-Slot=3", "-Slot=62201"})
        drivers.push_back(std::make_unique<CTestProcess>(
            tDevice, "qtxtestdriver", std::vector<std::string>{slot, "-Startup=thread"}));
    ASSERT_TRUE(WaitFor([&] { return Registered(62100) && Registered(62103) && Registered(62201); },
                        kovetest::kHangBound))
        << Identify() << pHub->Output();
    const std::string identify = Identify();
    EXPECT_LT(identify.find(Port(62100)), identify.find(Port(62103)));
    EXPECT_LT(identify.find(Port(62103)), identify.find(Port(62201)));
    EXPECT_NE(identify.find("<Module Name=\"TestDriver\">"), std::string::npos) << identify;

    // Only the middle driver is stopped. It must exit with 255, the hub must drop 62103 alone, and
    // the logged list that follows must begin with 62100.
    drivers[1]->Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(drivers[1]->WaitExit(), 255));
    ASSERT_TRUE(WaitFor([&] { return !Registered(62103); })) << Identify();
    EXPECT_TRUE(Registered(62100));
    EXPECT_TRUE(Registered(62201));
    EXPECT_NE(Log().find("Module list after removing entry of port 62103\n"
                         "   Port=62100, Name=TestDriver"),
              std::string::npos)
        << Log();
}

// Each bad request must draw an XmlError of its named type without disturbing the entries
// registered before it. In the list case, Duf and AI come before the entry with Port="0" and are
// kept, while Late comes after it and is not.
TEST_F(SystemDriver, RegistrationErrorsKeepTheEarlierEntries)
{
    StartHub();
    const struct
    {
        std::string request;
        const char* error;
    } cases[] = {
        {"<RegisterModule Name=\"NoPort\"/>", "MissingPort"},
        {"<RegisterModule Name=\"AI:62104*1234#5\"/>", "WrongNumber"},
        {"<RegisterModule><Modules>"
         "<Module Name=\"Duf\" Port=\"62001\" VersionSW=\"v1.0.0\"/>"
         "<Module Name=\"AI\" Port=\"62101\" ON=\"12.345678\" SN=\"42\" Status=\"Booting\"/>"
         "<Module Name=\"Bad\" Port=\"0\"/>"
         "<Module Name=\"Late\" Port=\"62102\"/>"
         "</Modules></RegisterModule>",
         "WrongFormat"},
        {"<RemoveModule Name=\"Duf62001\"/>", "WrongName"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        const CReply reply = Request(kHead + c.request);
        EXPECT_TRUE(reply.Has(std::string("<Error Type=\"XmlError\" Name=\"") + c.error + "\""))
            << reply.sText;
    }
    const std::string identify = Identify();
    EXPECT_NE(identify.find(Port(62001)), std::string::npos) << identify;
    // ON and SN come back as OrderingNumber and SerialNumber, with "42" padded to six digits,
    // "000042".
    EXPECT_NE(identify.find("<OrderingNumber>12.345678</OrderingNumber>\n"
                            "\t\t\t<SerialNumber>000042</SerialNumber>"),
              std::string::npos)
        << identify;
    EXPECT_EQ(identify.find(Port(62102)), std::string::npos);
    // The name "AI:62104*1234#5" was refused as WrongNumber, so port 62104 must not appear.
    EXPECT_EQ(identify.find(Port(62104)), std::string::npos);

    // Removing under another name keeps the entry; the right name removes it.
    EXPECT_FALSE(Request(kHead + "<RemoveModule Name=\"Other:62101\"/>").Has("<Errors"));
    EXPECT_TRUE(Registered(62101));
    Request(kHead + "<RemoveModule Name=\"AI:62101\"/>");
    EXPECT_FALSE(Registered(62101));
}

// Each SetModuleError reply must echo the request's root. The log names the module by its port:
// Duf for 62001, Module X4 for 62103, Software module for 62202 and Unknown for 62300. The "&amp;"
// sent in the request shows in the log as "&".
TEST_F(SystemDriver, ModuleErrorsChangeTheSlotOfTheirPort)
{
    StartHub();
    for (const char* port : {"62001", "62103", "62202", "62300"})
        EXPECT_EQ(Request(kHead + "<SetModuleError Slot=\"" + port + "\" Error=\"Overload &amp; " +
                          port + "\"/>")
                      .sRoot,
                  "SetModuleError");
    Request(kHead + "<ClearModuleError Slot=\"62103\"/>");
    const std::string log = Log();
    for (const char* line : {"Module error of Duf (port 62001): Overload & 62001",
                             "Module error of Module X4 (port 62103): Overload & 62103",
                             "Module error of Software module (port 62202): Overload & 62202",
                             "Module error of Unknown (port 62300): Overload & 62300",
                             "Module error of Module X4 (port 62103) cleared"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The steps run in order against one hub, so each expected value depends on every step before it:
// -1 at start; 50 from the fiber-optic value; 100 once CPU is set; still 100 after CPU=1 with
// fiber 25; then 25 when CPU=0.
TEST_F(SystemDriver, UserConfigFollowsTheSamplingPeriodPrecedence)
{
    StartHub();
    const struct
    {
        const char* request;
        const char* value;
    } steps[] = {
        {"", "SamplingPeriodInUs=-1;"},
        {"<SetSamplingPeriodInUs FiberOptic=\"50\"/>", "SamplingPeriodInUs=50;"},
        {"<SetSamplingPeriodInUs CPU=\"100\" />", "SamplingPeriodInUs=100;"},
        {"<SetSamplingPeriodInUs FiberOptic=\"25\" CPU=\"1\"/>", "SamplingPeriodInUs=100;"},
        {"<SetSamplingPeriodInUs CPU=\"0\"/>", "SamplingPeriodInUs=25;"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.request);
        // The first step has an empty request and only checks the value the hub starts with.
        if (*step.request != '\0')
        {
            EXPECT_EQ(Request(kHead + step.request).sRoot, "SetSamplingPeriodInUs");
        }
        // The switches of the new device stand at 0 (the hub reads them once it has started).
        CReply reply;
        // The value is polled because it shows only once the hub has read the switches, which are
        // 0 on a new device (hex=0x0).
        EXPECT_TRUE(WaitFor(
            [&]
            {
                reply = Request(kHead + "<GetUserConfig/>");
                return reply.Has(std::string("Value=\";hex=0x0;") + step.value + "\"");
            }))
            << reply.sText;
    }
}

TEST_F(SystemDriver, LedTestModesRunTheLedTest)
{
    StartHub();
    EXPECT_NE(Leds().find("test=off"), std::string::npos) << Leds();

    // Any mode but 0x81: the kernel's LED test and the test pattern of bus word 12.
    EXPECT_TRUE(Request(kHead + "<LEDTest Mode=\"1\"/>").Has("ActualValue=\"0x01\""));
    ASSERT_TRUE(WaitFor([&] { return Leds().find("test=on") != std::string::npos; })) << Leds();
    ASSERT_TRUE(WaitFor([&] { return Peek("0xC").find("0x80000000") != std::string::npos; }))
        << Peek("0xC");

    // 0x81: the family's sequence, which switches LED 2 on and off and lights bus word 28.
    Request(kHead + "<LEDTest Mode=\"0x81\"/>");
    // The simulated device keeps the last words shown, so a short step is not missed.
    const auto shownInOrder = [&]
    {
        const std::string leds = Leds();
        const size_t on = leds.find("0x00003000", leds.find("shown="));
        return on != std::string::npos && leds.find("0x00001000", on) != std::string::npos;
    };
    EXPECT_TRUE(WaitFor(shownInOrder)) << Leds();
    // Passes only if bus word 0x1C holds something other than zero.
    EXPECT_EQ(Peek("0x1C").find("0x00000000"), std::string::npos) << Peek("0x1C");

    // Mode -1 is answered with the mode in force, 0x81, while 300 is out of range and draws
    // UnknownMode.
    EXPECT_TRUE(Request(kHead + "<LEDTest Mode=\"-1\"/>").Has("ActualValue=\"0x81\""));
    EXPECT_TRUE(Request(kHead + "<LEDTest Mode=\"300\"/>").Has("Name=\"UnknownMode\""));
    Request(kHead + "<LEDTest Mode=\"0\"/>");
    // Mode 0 turns the LED test off again, but bus word 0xC still holds 0x80000000 afterwards.
    EXPECT_TRUE(WaitFor([&] { return Leds().find("test=off") != std::string::npos; })) << Leds();
    EXPECT_NE(Peek("0xC").find("0x80000000"), std::string::npos);
}

// In start-up mode the hub writes the device name followed by a newline to the given file, exits
// with 0 and never starts the LED test.
TEST_F(SystemDriver, StartupModeWritesTheDeviceNameAndEnds)
{
    // A valid EEPROM image with erased text behind it names the device; without one it is
    // the central-module variant.
    std::string image(512 + 510, '\xFF');
    // The image is 1022 bytes: 512 zero bytes holding text at offsets 16, 32 and 64, then 510
    // bytes of 0xFF that read as erased.
    std::fill(image.begin(), image.begin() + 512, '\0');
    image.replace(16, 6, "123456");
    image.replace(32, 9, "qorKOVE-8");
    image.replace(64, 9, "52.230010");
    const struct
    {
        const char* what;
        std::string eeprom;
        const char* name;
    } cases[] = {
        {"no EEPROM", "", "qorKOVE-Z-TM\n"},
        {"EEPROM image", image, "qorKOVE-8\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets a new device, so the first case's missing EEPROM file cannot leak into
        // the second.
        CSimDevice device;
        const std::string directory = device.Path("/Applications/tmp/Driver/systemdriver");
        if (!c.eeprom.empty())
        {
            std::filesystem::create_directories(directory);
            std::ofstream(directory + "/EEProm.bin", std::ios::binary) << c.eeprom;
        }
        const std::string nameFile = device.Path("/tmp/devicename");
        std::filesystem::create_directories(device.Path("/tmp"));
        CTestProcess hub(device, "systemdriver", {"-Startup=" + nameFile});
        EXPECT_TRUE(ExitedWith(hub.WaitExit(), 0)) << hub.Output();
        EXPECT_EQ(ReadFile(nameFile), c.name) << hub.Output();
        EXPECT_EQ(device.Tool("leds").find("test=on"), std::string::npos);
    }
}

TEST_F(SystemDriver, StartupModeMarksTheDataPartitionWhenTheHardwareAsksForFactoryDefaults)
{
    // The partition starts with "KCFG" and 60 filler bytes. With the factory button held, the
    // first 32 bytes must become 16 bytes of 0xFF followed by "Factory-Default" and its
    // terminating NUL, which the 16-character string includes.
    CSimDevice device({"--factory-button", "on"});
    const std::string partition = device.Path("/dev/mtd_data");
    std::ofstream(partition, std::ios::binary) << "KCFG" << std::string(60, 'x');
    CTestProcess hub(device, "systemdriver", {"-Startup=" + device.Path("/name")});
    EXPECT_TRUE(ExitedWith(hub.WaitExit(), 0)) << hub.Output();
    EXPECT_NE(hub.Output().find("\n****Set Factory Default: Write 32*****\n"), std::string::npos)
        << hub.Output();
    EXPECT_EQ(ReadFile(partition).substr(0, 32),
              std::string(16, '\xFF') + std::string("Factory-Default", 16));
}

// The simulated device records the reboot command and stays up, as a device whose reboot failed.
TEST_F(SystemDriver, APendingRebootIsTriedAfterEveryRequestWhileTheDeviceStaysUp)
{
    // A pass of the reboot sequence pauses 2 s; this allows several on a loaded machine or under
    // an emulator.
    constexpr std::chrono::seconds kRebootWait(30);
    StartHub();
    // Counts every "reboot\n" line in the command log, one for each reboot the hub tried.
    const auto reboots = [&]
    {
        const std::string commands = ReadFile(tDevice.Path("/commands.log"));
        size_t count = 0;
        for (size_t at = commands.find("reboot\n"); at != std::string::npos;
             at = commands.find("reboot\n", at + 1))
            ++count;
        return count;
    };
    EXPECT_EQ(Request(kHead + "<Reboot/>").sRoot, "Reboot");
    // After a Reboot request, each later request must bring exactly one more attempt, up to three
    // attempts in whole-sweep runs and two otherwise, and the log must record the last attempt
    // number.
    ASSERT_TRUE(WaitFor([&] { return reboots() == 1; }, kRebootWait)) << pHub->Output();
    // Each pass takes 2 s: the sampled suites see one request bring a second attempt.
    const size_t attempts = RunsWholeSweeps() ? 3 : 2;
    for (size_t attempt = 2; attempt <= attempts; ++attempt)
    {
        EXPECT_EQ(Request(kHead + "<Ping/>").sRoot, "Ping");
        ASSERT_TRUE(WaitFor([&] { return reboots() == attempt; }, kRebootWait));
    }
    EXPECT_NE(Log().find("Rebooting the device, attempt " + std::to_string(attempts)),
              std::string::npos)
        << Log();

    // A Reboot request while reboots are forbidden ends the attempts.
    Request(kHead + "<Reboot Config=\"ForbidReboot\"/>");
    // The ForbidReboot request still brings one last attempt, attempts + 1. After it, neither a
    // new Reboot nor the Pings may add another.
    ASSERT_TRUE(WaitFor([&] { return reboots() == attempts + 1; }, kRebootWait));
    EXPECT_EQ(Request(kHead + "<Reboot/>").sRoot, "Reboot");
    // The hub serves one request at a time: the passes after the Reboot and the first Ping
    // are over once the second Ping is answered.
    for (int ping = 0; ping < 2; ++ping)
        EXPECT_EQ(Request(kHead + "<Ping/>").sRoot, "Ping");
    EXPECT_EQ(reboots(), attempts + 1);
}

// The EndDriver debug property must be answered with UserBreak. The hub must then exit with 0 and
// log a System Communication ERROR.
TEST_F(SystemDriver, EndDriverEndsInOrder)
{
    StartHub();
    const CReply reply = Request(
        kHead +
        "<Debug><Properties><Property Name=\"EndDriver\" Value=\"\"/></Properties></Debug>");
    EXPECT_TRUE(reply.Has("Name=\"UserBreak\"")) << reply.sText;
    EXPECT_TRUE(ExitedWith(pHub->WaitExit(), 0)) << pHub->Output();
    EXPECT_NE(Log().find("System Communication ERROR"), std::string::npos);
}
} // namespace
