// Stored files in the forms earlier versions left them survive a store, a restart and a restore
// on the real programs: the hub, the routing driver and the fiber-optic driver on one simulated
// device, booted as the device boots (the hub's start-up run, which restores the configuration
// from flash, then the resident programs).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unistd.h>

#include "KoveTestSupport.h"
#include "QTXXml.h"
#include "RequestClient.h"

using namespace kovetest;

namespace
{
const std::string kConfig = "/Applications/tmp/Driver/Configuration/";
const std::string kFoStored = kConfig + "Config_62002_FiberOptic.xml";
const std::string kJapanUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC"; // 日本
const std::string kJapanShiftJis = "\x93\xFA\x96\x7B";     // 日本 in Shift-JIS

void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string Property(const std::string& name, const std::string& value)
{
    return "<Property Name=\"" + name + "\" Value=\"" + value + "\"/>";
}

// A configuration of the fiber-optic driver: 32 Mbit both ways with the frames code, with a
// text of the client in the root element.
std::string FiberOptic(const std::string& declaration, const std::string& text, int frames)
{
    return declaration + "\n<Module Name=\"FiberOptic\" Station=\"" + text + "\">\n<Properties>" +
           FiberOpticFrameProperties(frames) + "</Properties>\n</Module>\n";
}

const std::string kUtf8WithAStrayByte =
    FiberOptic("<?xml version=\"1.0\"?>", kJapanUtf8 + " Caf\xE9", 16);

class ConfigurationSurvival : public testing::Test
{
protected:
    // The device's boot: the hub's start-up run, then the hub and the drivers beside it.
    void Boot()
    {
        for (const auto& file : mImage)
        {
            std::filesystem::create_directories(
                std::filesystem::path(tDevice.Path(file.first)).parent_path());
            Write(tDevice.Path(file.first), file.second);
        }
        std::string output;
        ASSERT_TRUE(RunHubStartup(tDevice, &output)) << output;
        const struct
        {
            const char* program;
            int port;
        } programs[] = {{"systemdriver", 62000}, {"fodriver", 62002}, {"dufdriver", 62001}};
        for (const auto& p : programs)
        {
            vPrograms.push_back(std::make_unique<CTestProcess>(tDevice, p.program));
            ASSERT_TRUE(vPrograms.back()->WaitForPort(p.port)) << vPrograms.back()->Output();
        }
    }

    // Ends the programs, the hub last.
    void Stop()
    {
        while (!vPrograms.empty())
        {
            vPrograms.back()->Signal(SIGTERM);
            vPrograms.back()->WaitExit();
            vPrograms.pop_back();
        }
    }

    // The power goes: every program ends where it stands and what lives in RAM is lost.
    void PowerCycle()
    {
        tDevice.PowerCycle();
        vPrograms.clear();
    }

    CReply Send(int port, const std::string& request)
    {
        return SendRequest(port, request, tDevice.Dir() + "/reply.xml");
    }

    std::string File(const std::string& path) const { return ReadFile(tDevice.Path(path)); }

    // Has the hub store the configuration, then powers the device off and boots it again: the
    // configuration directory comes from flash alone.
    void StoreAndPowerCycle()
    {
        const CReply stored = Send(62000, "<?xml version=\"1.0\"?>\n<StoreConfiguration/>\n");
        ASSERT_TRUE(stored.Has("Status=\"Done\"")) << stored.sText;
        PowerCycle();
        Boot();
    }

    // Sends the fiber-optic driver a configuration, then powers the device off and boots it
    // again. Returns the driver's stored file
    // as the driver wrote it and as it came back from flash.
    std::pair<std::string, std::string> RewriteAndPowerCycle(const std::string& request)
    {
        Boot();
        const CReply reply = Send(62002, request);
        EXPECT_EQ(reply.sRoot, "Module") << reply.sText;
        EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
        const std::string written = File(kFoStored);
        PowerCycle();
        Boot();
        const std::string restored = File(kFoStored);
        Stop();
        return {written, restored};
    }

    // A file of the device's image, such as a driver's factory defaults: in the drivers' folders,
    // in RAM, where every boot puts it.
    void Install(const std::string& path, const std::string& data)
    {
        mImage[path] = data;
        std::filesystem::create_directories(std::filesystem::path(tDevice.Path(path)).parent_path());
        Write(tDevice.Path(path), data);
    }

    CSimDevice tDevice{{"--family", "0x880000", "--hex", "1,1,0,0"}};
    std::vector<std::unique_ptr<CTestProcess>> vPrograms;
    std::map<std::string, std::string> mImage;
};

// Files no driver rewrites come back byte for byte: after a restart, where the start-up run
// restores over the files in RAM, and after a power cycle, where RAM is empty and the files
// come from flash alone (those that a store packs).
TEST_F(ConfigurationSurvival, StoredFilesOfEveryFormComeBackByteForByte)
{
    const struct
    {
        const char* what;
        std::string path;
        std::string data;
        bool stored; // packed into flash by a store
    } files[] = {
        {"UTF-8 with a stray Latin-1 byte", kConfig + "Config_62000_System.xml",
         "<?xml version=\"1.0\"?>\n<Module Name=\"System\">\n<Properties>" +
             Property("Station", kJapanUtf8 + " Caf\xE9") + "</Properties>\n</Module>\n",
         true},
        {"declared Shift-JIS", kFoStored,
         FiberOptic("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", kJapanShiftJis, 8), true},
        {"a user's file beside a configuration", kFoStored + ".backup",
         "<Module Name=\"FiberOptic\"/> kept by hand \xFF\n", false},
        {"the routing driver's kept module configuration",
         "/Applications/tmp/Driver/dufdriver/Cfg_62101_Flex.xml",
         "<?xml version=\"1.0\"?>\n<Module Name=\"AI\" Station=\"" + kJapanUtf8 +
             "\"><Properties/></Module>\n",
         false},
        {"a file with two names", kConfig + "Station.xml",
         "<Station>" + kJapanUtf8 + "</Station>\n", true},
        {"its second name", kConfig + "Station-Link.xml", "<Station>" + kJapanUtf8 + "</Station>\n",
         true},
    };
    std::filesystem::create_directories(tDevice.Path(kConfig));
    std::filesystem::create_directories(tDevice.Path("/Applications/tmp/Driver/dufdriver"));
    for (const auto& f : files)
        if (f.path.find("Station-Link") == std::string::npos)
            Write(tDevice.Path(f.path), f.data);
    ASSERT_EQ(link(tDevice.Path(kConfig + "Station.xml").c_str(),
                   tDevice.Path(kConfig + "Station-Link.xml").c_str()),
              0);

    Boot();
    const CReply stored = Send(62000, "<?xml version=\"1.0\"?>\n<StoreConfiguration/>\n");
    ASSERT_TRUE(stored.Has("Status=\"Done\"")) << stored.sText;
    Stop();

    for (const bool powerCycle : {false, true})
    {
        SCOPED_TRACE(powerCycle ? "power cycle" : "restart");
        if (powerCycle)
            PowerCycle();
        const std::string log = "/Applications/tmp/Driver/log/Slot62000_log.txt";
        const size_t logged = File(log).size();
        Boot();
        EXPECT_NE(File(log).find("Configuration restored from flash", logged), std::string::npos);
        for (const auto& f : files)
        {
            SCOPED_TRACE(f.what);
            if (powerCycle && !f.stored)
                continue;
            EXPECT_EQ(File(f.path), f.data);
        }
        // The two names come back as names of one file, as they were stored.
        EXPECT_EQ(std::filesystem::hard_link_count(tDevice.Path(kConfig + "Station.xml")), 2u);
        EXPECT_TRUE(std::filesystem::equivalent(tDevice.Path(kConfig + "Station.xml"),
                                                tDevice.Path(kConfig + "Station-Link.xml")));
        Stop();
    }
}

// A configuration a driver rewrites keeps what the driver wrote through the store, a power cycle
// and the restore: the fiber-optic driver stores each configuration it accepts, as UTF-8.
TEST_F(ConfigurationSurvival, ConfigurationsADriverRewritesComeBackAsItWroteThem)
{
    const struct
    {
        const char* what;
        std::string request;
        bool textChecked; // the client's text is checked here
    } cases[] = {
        {"declared Shift-JIS",
         FiberOptic("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", kJapanShiftJis + " 1", 8),
         true},
        {"UTF-8 with a stray Latin-1 byte", kUtf8WithAStrayByte, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto files = RewriteAndPowerCycle(c.request);
        EXPECT_EQ(files.second, files.first);
        if (c.textChecked)
        {
            EXPECT_NE(files.second.find(kJapanUtf8), std::string::npos) << files.second;
        }
    }
}

// An attribute whose name had to be mended never takes the name of one that came as it is
// written: in the driver's reply, the file it stores, the answer to a Configuration request,
// after a store and a power cycle, and when the answer comes back as the next configuration,
// the user's valid "a_" keeps its own value, and the two names that are written "a_" (U+00A0
// and U+00D7 stand as '_') go out under names of their own with theirs. With hex switch 2 set,
// the configuration is the one of set 1, the settings of nodes 1 to 15.
TEST_F(ConfigurationSurvival, AMendedAttributeNameNeverTakesAValidOnesName)
{
    const std::string set1 = kConfig + "Config_62002_FiberOptic_1.xml";
    // 3.3 Mbit both ways for node 1.
    std::string request = FiberOptic("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "station", 8);
    for (const char* speed : {"InputSpeed", "OutputSpeed"})
    {
        const std::string fast = std::string("Name=\"") + speed + "\" Value=\"32\"";
        request.replace(request.find(fast), fast.size(),
                        std::string("Name=\"") + speed + "\" Value=\"3.3\"");
    }
    const std::string slot0 = "Name=\"Slot\" Value=\"0\"";
    request.replace(request.find(slot0), slot0.size(), "Name=\"Slot\" Value=\"1\"");
    request.insert(request.find(">\n<Properties>"), " a\xC2\xA0=\"1\" a\xC3\x97=\"2\" a_=\"3\"");
    const std::string configuration = "<?xml version=\"1.0\"?>\n<Configuration/>\n";
    const auto keepsEveryValue = [](const char* what, const std::string& text)
    {
        SCOPED_TRACE(std::string(what) + ":\n" + text);
        EXPECT_NE(text.find(" a__2=\"1\" a__3=\"2\" a_=\"3\""), std::string::npos);
        CQTXXml document;
        document.SetItemBound(XML_UNBOUNDED_ITEMS);
        ASSERT_TRUE(document.LoadBuffer(text.data(), text.size(), 0x101)); // Module
        const XMLNode root = document.GetXMLNodeRoot();
        EXPECT_STREQ(root.getAttribute("a_"), "3");
        EXPECT_STREQ(root.getAttribute("a__2"), "1");
        EXPECT_STREQ(root.getAttribute("a__3"), "2");
    };

    Boot();
    const CReply reply = Send(62002, request);
    EXPECT_EQ(reply.sRoot, "Module") << reply.sText;
    EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
    keepsEveryValue("reply", reply.sText);
    keepsEveryValue("stored", File(set1));
    keepsEveryValue("answer", Send(62002, configuration).sText);
    ASSERT_NO_FATAL_FAILURE(StoreAndPowerCycle());
    keepsEveryValue("restored", File(set1));
    const CReply answer = Send(62002, configuration);
    keepsEveryValue("answer after the power cycle", answer.sText);
    // The answer sent back as the next configuration keeps its names.
    const CReply again = Send(62002, answer.sText);
    EXPECT_FALSE(again.Has("<Error")) << again.sText;
    keepsEveryValue("reply to the answer", again.sText);
    keepsEveryValue("stored again", File(set1));
    Stop();
}

// A stored configuration the driver refuses at start gives way to the factory defaults, kept
// aside under a name of its own that the log names; the store packs the kept file, and it comes
// back after a power cycle. The factory defaults stored in its place are worth no copy.
TEST_F(ConfigurationSurvival, AStoredConfigurationRefusedAtStartIsKeptAndComesBack)
{
    const std::string kept = kConfig + "Config_62002_FiberOptic.kept.xml";
    const std::string log = "/Applications/tmp/Driver/log/Slot62002_log.txt";
    // An input speed of 10 is refused by the driver's check; the text is the user's.
    std::string refused = FiberOptic("<?xml version=\"1.0\"?>", kJapanUtf8, 8);
    refused.replace(refused.find("Value=\"32\""), 10, "Value=\"10\"");
    std::filesystem::create_directories(tDevice.Path(kConfig));
    Install("/Applications/tmp/Driver/fodriver/FactoryDefault.xml",
            FiberOptic("<?xml version=\"1.0\"?>", "factory", 16));
    Write(tDevice.Path(kFoStored), refused);

    Boot();
    EXPECT_NE(File(kFoStored).find("Station=\"factory\""), std::string::npos) << File(kFoStored);
    EXPECT_EQ(File(kept), refused);
    const std::string logged = File(log);
    const size_t line = logged.find("Stored configuration " + tDevice.Path(kFoStored) +
                                    " kept as " + tDevice.Path(kept) + ": ");
    ASSERT_NE(line, std::string::npos) << logged;
    EXPECT_NE(logged.substr(line, logged.find('\n', line) - line).find("InputSpeed"),
              std::string::npos)
        << logged.substr(line);
    ASSERT_NO_FATAL_FAILURE(StoreAndPowerCycle());
    EXPECT_EQ(File(kept), refused);
    // The factory defaults as the driver stored them do not take the kept copy's place when the
    // factory settings are asked for again.
    const CReply factory = Send(62002, "<?xml version=\"1.0\"?>\n<FactorySettings/>\n");
    EXPECT_EQ(factory.sRoot, "Module") << factory.sText;
    EXPECT_EQ(File(kept), refused);
    Stop();
}

// A kept copy of a user's file gives way only to another file of the user's, never to what a
// factory-defaults step stored, whatever the driver's check made of the factory file: the
// output half of the user's settings merged in under a client's lock, or a Slot of "-1"
// written as "0". It stays the user's file byte for byte through any number of FactorySettings
// requests, locked or not, a store, a power cycle and the start-up run, and through the
// answers to Configuration requests, which write the lock holder into the stored file.
TEST_F(ConfigurationSurvival, AKeptCopyOfAUsersFileOutlivesWhatTheFactoryDefaultsStored)
{
    const std::string kept = kConfig + "Config_62002_FiberOptic.kept.xml";
    const std::string set1 = kConfig + "Config_62002_FiberOptic_1.xml";
    const std::string kept1 = kConfig + "Config_62002_FiberOptic_1.kept.xml";
    const std::string factorySettings = "<?xml version=\"1.0\"?>\n<FactorySettings/>\n";
    const auto lock = [](int value)
    {
        return "<?xml version=\"1.0\"?>\n<Lock Name=\"FiberOptic\" Value=\"" +
               std::to_string(value) + "\" Signature=\"Bench\"/>\n";
    };
    // Frames code 8 both ways, a Station attribute and an element of the user's own.
    std::string user = FiberOptic("<?xml version=\"1.0\"?>", kJapanUtf8 + " mine", 8);
    user.insert(user.find("</Module>"), "<Note>the user's own</Note>\n");
    std::string refused = user; // an input speed of 10 is refused by the driver's check
    refused.replace(refused.find("Value=\"32\""), 10, "Value=\"10\"");
    const std::string factory = FiberOptic("<?xml version=\"1.0\"?>", "factory", 16);
    std::string anySlot = factory;
    const std::string slot0 = "Name=\"Slot\" Value=\"0\"";
    anySlot.replace(anySlot.find(slot0), slot0.size(), "Name=\"Slot\" Value=\"-1\"");
    // Factory files with a ModuleInfo section: the answer to a Configuration request writes the
    // lock holder into the stored file there. With hex switch 2 set, that is set 1, the settings
    // of nodes 1 to 15.
    std::string withInfo = factory;
    withInfo.insert(withInfo.find("</Module>"), "<ModuleInfo><LockedBy/></ModuleInfo>\n");
    const auto nodes = [&slot0](std::string file)
    { return file.replace(file.find(slot0), slot0.size(), "Name=\"Slot\" Value=\"1\""); };
    const std::string user1 = nodes(user);
    const std::string withInfo1 = nodes(withInfo);

    const struct
    {
        const char* what;
        std::string stored;  // the user's file at the first start
        std::string factory; // the driver's factory defaults
        bool locked;         // the first FactorySettings comes under a lock of the output half
        bool unlocked;       // ... which is released before the store and the power cycle
        bool asked; // a client asks for the configuration after each FactorySettings (set 1)
    } cases[] = {
        {"FactorySettings under a lock, then without", user, factory, true, true, false},
        {"FactorySettings under a lock, then a power cycle", user, factory, true, false, false},
        {"a refused user's file, a factory default with Slot -1", refused, anySlot, false, false,
         false},
        {"the configuration asked for after each FactorySettings", user, withInfo, false, false,
         true},
    };
    // Each case starts on a device whose flash holds no configuration.
    const std::string erased = File("/dev/mtd_data");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // FactorySettings, then, where the case has it, a client's Configuration request.
        const auto factoryStep = [&]
        {
            const std::string root = Send(62002, factorySettings).sRoot;
            if (c.asked)
            {
                const CReply asked = Send(62002, "<?xml version=\"1.0\"?>\n<Configuration/>\n");
                EXPECT_EQ(asked.sRoot, "Module") << asked.sText;
            }
            return root;
        };
        // Each row on a device with nothing stored: flash erased, then a power cycle.
        Write(tDevice.Path("/dev/mtd_data"), erased);
        PowerCycle();
        mImage.clear();
        Install("/Applications/tmp/Driver/fodriver/FactoryDefault.xml", c.factory);
        Write(tDevice.Path(kFoStored), c.stored);
        if (c.asked)
        {
            Install("/Applications/tmp/Driver/fodriver/FactoryDefault_1.xml", withInfo1);
            Write(tDevice.Path(set1), user1);
        }
        const auto keptWhole = [&]
        {
            EXPECT_EQ(File(kept), c.stored);
            if (c.asked)
            {
                EXPECT_EQ(File(kept1), user1);
            }
        };

        Boot();
        if (c.locked)
        {
            ASSERT_EQ(Send(62002, lock(2)).sRoot, "Lock");
            EXPECT_EQ(factoryStep(), "Module");
            // The factory defaults as stored carry the user's output frames.
            EXPECT_NE(File(kFoStored).find("Name=\"OutputFrames\" Value=\"8\""),
                      std::string::npos)
                << File(kFoStored);
        }
        if (c.locked && c.unlocked)
        {
            ASSERT_EQ(Send(62002, lock(0)).sRoot, "Lock");
        }
        if (!c.locked || c.unlocked)
        {
            EXPECT_EQ(factoryStep(), "Module");
        }
        keptWhole();
        // A power cycle: the configuration directory comes from flash alone, through the
        // start-up run. Then FactorySettings, locked and not.
        ASSERT_NO_FATAL_FAILURE(StoreAndPowerCycle());
        keptWhole();
        EXPECT_EQ(factoryStep(), "Module");
        keptWhole();
        ASSERT_EQ(Send(62002, lock(2)).sRoot, "Lock");
        EXPECT_EQ(factoryStep(), "Module");
        ASSERT_EQ(Send(62002, lock(0)).sRoot, "Lock");
        EXPECT_EQ(factoryStep(), "Module");
        keptWhole();
        Stop();
    }
}

// The answer to a Configuration request drops the Errors section of the stored file and sets
// the lock holder, in markup only, where the reader finds it: what a CDATA or PRE section, a
// processing instruction's quoted value or a two-byte character of a Shift_JIS file holds
// stays whole with what follows it, and the file still loads after a store, a power cycle and
// the start-up run. With hex switch 2 set, the request is answered from set 1, the settings
// of nodes 1 to 15.
struct SAnswerCase
{
    const char* what;
    std::string declaration;
    std::string note; // the client's, among the root's children
};
const SAnswerCase kAnswerCases[] = {
    {"CdataSection", "<?xml version=\"1.0\"?>",
     "<Note><![CDATA[see <Errors> here]]></Note><Keep>precious</Keep>"},
    {"PreSectionInstructionDocumentType", "<?xml version=\"1.0\"?>\n<!DOCTYPE Module \"x>",
     "<PRE>x</PRE ><Errors>precious</Errors><PRE>y</PRE>"
     "<?note a=\"?><Errors>precious</Errors>\"?><Note><![CDATA[\"<Errors>cdata]]></Note>"},
    {"ShiftJis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>",
     "<![CDATA[\x83\x5D]><Errors>precious</Errors>]]>"},
};

// Each case on a device of its own: a store leaves its files in flash.
class ConfigurationAnswer : public ConfigurationSurvival,
                            public testing::WithParamInterface<SAnswerCase>
{
};

TEST_P(ConfigurationAnswer, TheAnswerToAConfigurationRequestKeepsCdataSections)
{
    const SAnswerCase& c = GetParam();
    const std::string set1 = kConfig + "Config_62002_FiberOptic_1.xml";
    const auto loads = [](const std::string& text)
    {
        CQTXXml document;
        document.SetItemBound(XML_UNBOUNDED_ITEMS);
        return document.LoadBuffer(text.data(), text.size(), 0x101);
    };
    std::string stored = FiberOptic(c.declaration, "station", 16);
    const std::string slot0 = "Name=\"Slot\" Value=\"0\"";
    stored.replace(stored.find(slot0), slot0.size(), "Name=\"Slot\" Value=\"1\"");
    stored.insert(stored.find("</Module>"),
                  "<ModuleInfo><LockedBy/></ModuleInfo>" + c.note +
                      "<Errors><Error Name=\"Old\" Text=\"from an earlier reply\"/></Errors>\n");
    std::filesystem::create_directories(tDevice.Path(kConfig));
    Write(tDevice.Path(kFoStored), FiberOptic("<?xml version=\"1.0\"?>", "station", 16));
    Write(tDevice.Path(set1), stored);

    Boot();
    const CReply reply = Send(62002, "<?xml version=\"1.0\"?>\n<Configuration/>\n");
    EXPECT_EQ(reply.sRoot, "Module") << reply.sText;
    EXPECT_TRUE(reply.Has(c.note)) << reply.sText;
    EXPECT_TRUE(reply.Has("<LockedBy></LockedBy>")) << reply.sText;
    EXPECT_FALSE(reply.Has("from an earlier reply")) << reply.sText;
    EXPECT_FALSE(File(set1).find("from an earlier reply") != std::string::npos) << File(set1);
    ASSERT_NO_FATAL_FAILURE(StoreAndPowerCycle());
    const std::string restored = File(set1);
    EXPECT_NE(restored.find(c.note), std::string::npos) << restored;
    EXPECT_TRUE(loads(restored)) << restored;
    EXPECT_TRUE(Send(62002, "<?xml version=\"1.0\"?>\n<Configuration/>\n").Has(c.note));
    Stop();
}
INSTANTIATE_TEST_SUITE_P(Notes, ConfigurationAnswer, testing::ValuesIn(kAnswerCases),
                         [](const testing::TestParamInfo<SAnswerCase>& info)
                         { return std::string(info.param.what); });

// The client's text of an undeclared UTF-8 request with one byte that is no UTF-8: the XML
// reader takes such a document as ISO-8859-1 as a whole, so the driver writes mojibake for
// "日本". Enabled once the reader reads it as UTF-8 with the stray byte as its ISO-8859-1
// character.
TEST_F(ConfigurationSurvival, UndeclaredUtf8WithAStrayByteKeepsItsTextWhenRewritten)
{
    const std::string restored = RewriteAndPowerCycle(kUtf8WithAStrayByte).second;
    EXPECT_NE(restored.find(kJapanUtf8 + " Caf\xC3\xA9"), std::string::npos) << restored;
}
} // namespace
