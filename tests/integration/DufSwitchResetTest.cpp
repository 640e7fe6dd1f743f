// A device-wide reset against the static mode's switch of the module configurations, on the real
// hub (with its start-up run), routing and fiber-optic drivers of one simulated device and a
// stand-in module driver that takes its defaults when it is reset. The routing driver is held at
// a named point of the switch (KOVE_DUF_HOLD_AT), the reset is sent to the hub, and the switch is
// let go once the hub either set the configuration directory aside or waits for the switch. Each
// row goes on with the way back, a power cycle and a boot: where the reset answered with success,
// the module ends with its defaults and is never sent the configuration its user had before the
// reset; where it failed, what the switch kept of its user's newest set-up is not lost.
#include "DufDriverFixture.h"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/file.h>
#include <unistd.h>

namespace kovetest
{
namespace
{
constexpr int kHubPort = 62000;
constexpr int kFoPort = 62002;
constexpr int kModuleSlot = 2;
const std::string kConfigDir = kDriverDir + "Configuration/";
// The routing driver answers a mode's selection once every module is switched: under an emulator
// on a busy machine that takes longer than the client's usual 10 s.
const int kSwitchWaitMs = static_cast<int>(std::chrono::milliseconds(kHangBound).count());

std::vector<CForDufSignal> Signals(int count, int length, const char* type)
{
    std::vector<CForDufSignal> signals;
    for (int n = 0; n < count; ++n)
        signals.push_back({n, n * length, length, type});
    return signals;
}

// A 16-channel analog output module's configuration; the set-up's name (when given) is the first
// signal's user text.
std::string AnalogOutputConfiguration(const std::string& setUp)
{
    std::string text = sXmlStart + "<Module Name=\"qorQM16xAO-10V\"><Signals Name=\"AnalogOut\">"
                                   "<NumberOfSignals><Value>16</Value></NumberOfSignals>";
    for (int n = 0; n < 16; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\">" +
                (n == 0 && !setUp.empty() ? "<UserText>" + setUp + "</UserText>" : "") +
                "<Properties>" + Property("Enable", "false") + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// A 16-channel digital in/out module's configuration: 16 inputs with their debounce, 20 outputs
// with their Enable.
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
                (n == 0 && !setUp.empty() ? "<UserText>" + setUp + "</UserText>" : "") +
                "<Properties>" + Property("Enable", "false") + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// A 32-channel digital input module's configuration: its defaults (no debounce), or its user's
// debounce on every input (Debouncing 1, Duration 7) with the set-up's name as the first input's
// user text.
std::string InputConfiguration(const std::string& setUp)
{
    std::string text = sXmlStart + "<Module Name=\"qorQM32xDI-24V\"><Signals Name=\"DigitalIn\">"
                                   "<NumberOfSignals><Value>32</Value></NumberOfSignals>";
    for (int n = 0; n < 32; ++n)
        text += "<Signal Number=\"" + std::to_string(n) + "\">" +
                (n == 0 && !setUp.empty() ? "<UserText>" + setUp + "</UserText>" : "") +
                "<Properties>" + Property("Debouncing", setUp.empty() ? "0" : "1") +
                Property("Duration", setUp.empty() ? "0" : "7") + "</Properties></Signal>";
    return text + "</Signals></Module>\n";
}

// A kind of module the switch changes: what it is registered as, its address description, its
// configuration for a set-up (empty: its defaults), what only a document of the switch has,
// whether the switch sends it the static document (it has outputs), and the debounce time of the
// static configuration that makes the switch send it a debounce document. A kind is one row here.
struct SModuleKind
{
    const char* szName;
    const char* szModule;
    std::string (*Description)();
    std::string (*Configuration)(const std::string& setUp);
    const char* szStaticMark;
    bool bStaticDocument;
    const char* szDebounceTime; // nullptr: no debounce document
};

const SModuleKind kModuleKinds[] = {
    {"OutputModule", "qorQM16xAO-10V",
     [] { return ForDufXml("AnalogOut", 0x200000, 0x10000, 10, Sixteen(16, "INT"), "Output"); },
     AnalogOutputConfiguration, "<Property Name=\"PowerOn\" Value=\"true\"/>", true, nullptr},
    {"InOutModule", "qorQM16xDIO-24V",
     []
     {
         return MergedDescription(
             {ForDufXml("DigitalIn", 0x200000, 0x10000, 10, Signals(16, 1, "Digital")),
              ForDufXml("DigitalOut", 0x200000, 0x10000, 10, Signals(16, 1, "Digital"), "Output")});
     },
     InOutConfiguration, "<Property Name=\"Enable\" Value=\"true\"/>", true, "5"},
    // Without outputs: the debounce document is the first and only one it is sent.
    {"InputModule", "qorQM32xDI-24V",
     [] { return ForDufXml("DigitalIn", 0x200000, 0x10000, 10, Signals(32, 1, "Digital")); },
     InputConfiguration, "<Property Name=\"Debouncing\" Value=\"4\"/>", false, "5"},
};

void PrintTo(const SModuleKind& kind, std::ostream* out)
{
    *out << kind.szName;
}

// A point of the switch the routing driver is held at ("<point>" or "<point>:<n-th pass>"), the
// document it belongs to, and where it is.
enum class EDocument
{
    Static,   // the first document's steps: the static one, or the input module's debounce one
    Debounce, // the steps of a debounce document sent after the static one
    Any
};
struct SHoldPoint
{
    const char* szPoint;
    EDocument eDocument;
    bool bAtEntry;       // else on the way back
    bool bPutBack;       // the user's set-up B comes while the entry waits for its first store
    bool bStoreFailsToo; // the row runs with a reset whose store fails too
};

const SHoldPoint kHoldPoints[] = {
    // The entry: the begun record, the kept copies, the store; the debounce document's record
    // and store; the record of the answer.
    {"EntrySentRecorded", EDocument::Static, true, false, true},
    {"EntryKept", EDocument::Static, true, false, false},
    {"EntryStored", EDocument::Static, true, false, true},
    {"DebounceRecorded", EDocument::Debounce, true, false, true},
    {"DebounceStored", EDocument::Debounce, true, false, false},
    {"EntryAnswerRecorded", EDocument::Any, true, false, false},
    // The way back: the send-back, the kept copies gone before the records.
    {"BackSent", EDocument::Any, false, false, true},
    {"ForgetKeptRemoved:2", EDocument::Any, false, false, false},
    // A put-back: between its rewrites and its removals, and the steps of the try after it.
    {"PutBackRewritten", EDocument::Static, true, true, true},
    {"EntrySentRecorded:2", EDocument::Static, true, true, false},
    {"EntryKept:2", EDocument::Static, true, true, false},
};

// The rows a kind runs where sweeps take a sample: two of each kind, so that the three kinds
// together meet the entry's first and last points, the debounce document, the way back and a
// put-back with the try after it, each with a reset whose store holds or fails.
struct SSampleRow
{
    const char* szKind;
    const char* szPoint;
    bool bStoreFails;
};
const SSampleRow kSampleRows[] = {
    {"OutputModule", "EntrySentRecorded", false},
    {"OutputModule", "PutBackRewritten", true},
    {"InOutModule", "DebounceRecorded", true},
    {"InOutModule", "BackSent", false},
    {"InputModule", "BackSent", true},
    {"InputModule", "EntryKept:2", false},
};

bool InRowSample(const SModuleKind& kind, const SHoldPoint& hold, bool storeFails)
{
    if (RunsWholeSweeps())
        return true;
    for (const SSampleRow& row : kSampleRows)
        if (std::string(row.szKind) == kind.szName && std::string(row.szPoint) == hold.szPoint &&
            row.bStoreFails == storeFails)
            return true;
    return false;
}

// A device of family 2 in normal mode with one module of the kind in slot 2, booted as the device
// boots (the hub's start-up run, the hub, the module registering, the fiber-optic and routing
// drivers).
class DufSwitchAndReset : public testing::Test
{
protected:
    explicit DufSwitchAndReset(const SModuleKind& kind)
        : m_tKind(kind), m_tDevice({"--family", "0x880000", "--hex", "1,1,0,0"})
    {
    }
    const SModuleKind& GetParam() const { return m_tKind; }

    void SetUp() override
    {
        const SModuleKind& kind = GetParam();
        m_tModule.SetAddressTable(kind.Description());
        ASSERT_TRUE(m_tModule.Start());
        m_tModule.TakeDefaultsAtReset(kind.Configuration(""));
    }
    void TearDown() override { StopAll(); }

    void Boot()
    {
        std::string output;
        ASSERT_TRUE(RunHubStartup(m_tDevice, &output)) << output;
        Start("systemdriver", kHubPort);
        EXPECT_EQ(Send(kHubPort, sXmlStart + "<RegisterModule Name=\"" + GetParam().szModule + ":" +
                                     std::to_string(62100 + kModuleSlot) + "\"/>")
                      .sRoot,
                  "RegisterModule");
        Start("fodriver", kFoPort);
        Start("dufdriver", kDufPort);
    }
    void Start(const char* program, int port, const std::vector<std::string>& env = {})
    {
        m_vPrograms.push_back(
            std::make_unique<CTestProcess>(m_tDevice, program, std::vector<std::string>{}, env));
        ASSERT_TRUE(m_vPrograms.back()->WaitForPort(port)) << m_vPrograms.back()->Output();
    }
    // The routing driver again, held at the point.
    void RestartDufHeldAt(const std::string& point)
    {
        Send(kDufPort, Debug(Property("EndDriver", "")));
        m_vPrograms.back()->WaitExit();
        m_vPrograms.pop_back();
        m_sHoldEnv = "KOVE_DUF_HOLD_AT=" + point;
        Start("dufdriver", kDufPort, {m_sHoldEnv});
    }
    void StopAll()
    {
        while (!m_vPrograms.empty())
        {
            m_vPrograms.back()->Signal(SIGTERM);
            m_vPrograms.back()->WaitExit();
            m_vPrograms.pop_back();
        }
    }
    void PowerCycle()
    {
        m_tDevice.PowerCycle();
        m_vPrograms.clear();
    }
    CReply Send(int port, const std::string& request)
    {
        return SendRequest(port, request, m_tDevice.Path("/reply.xml"));
    }
    std::string File(const std::string& path) const { return ReadFile(m_tDevice.Path(path)); }
    std::string Log() const { return File(kDriverDir + "log/Slot62001_log.txt"); }
    std::string HubLog() const { return File(kDriverDir + "log/Slot62000_log.txt"); }
    static std::string UserSettings(bool staticMode)
    {
        return sXmlStart + "<SetUserConfig Value=\";hex=" + (staticMode ? "0x10" : "0x11") +
               ";\"/>\n";
    }
    void Switch(bool staticMode)
    {
        ASSERT_EQ(SendRequest(kDufPort, UserSettings(staticMode), m_tDevice.Path("/switch.xml"),
                              kSwitchWaitMs)
                      .sRoot,
                  "SetUserConfig");
    }
    // The static configuration of the kind, stored as the hub stores it, so that it is in flash;
    // the routing driver reads it when it starts.
    void StoreStaticConfiguration()
    {
        const char* debounce = GetParam().szDebounceTime;
        ASSERT_TRUE(StoreDeviceFile(
            m_tDevice, kStoredCopy,
            StaticFoFile("Int64", debounce == nullptr
                                      ? std::string()
                                      : Property("Debounce_Delay_Time_32xDI_16xDIO", debounce))));
        ASSERT_FALSE(Send(kHubPort, sXmlStart + "<StoreConfiguration/>\n").Has("<Error"));
    }
    bool RunsStatic() const
    {
        return m_tModule.Configuration().find(GetParam().szStaticMark) != std::string::npos;
    }
    // Takes the stores' turn as another store would, lets the module's held fetch go and waits
    // until the hub queues for the turn; the turn is held until the two files are closed.
    bool HoldTheStoresTurnPastTheFetch(int& lock, int& queue)
    {
        lock = open(m_tDevice.Path("/tmp/ConfigurationStore.lock").c_str(), O_RDWR | O_CREAT, 0666);
        queue =
            open(m_tDevice.Path("/tmp/ConfigurationStore.queue").c_str(), O_RDWR | O_CREAT, 0666);
        const bool turnTaken = lock >= 0 && queue >= 0 && flock(lock, LOCK_EX) == 0;
        m_tModule.Release();
        return turnTaken && WaitFor(
                                [&]
                                {
                                    if (flock(queue, LOCK_EX | LOCK_NB) != 0)
                                        return true;
                                    flock(queue, LOCK_UN);
                                    return false;
                                });
    }
    // Whether the hub waits for the switch to end its step before it sets the directory aside.
    bool HubWaitsForTheSwitch() const
    {
        const int fd = open(m_tDevice.Path("/tmp/FactoryDefault.coming").c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        const bool waits = flock(fd, LOCK_SH | LOCK_NB) != 0;
        close(fd);
        return waits;
    }

    // The user's set-up is in the module or kept in a file of the configuration directory.
    bool Kept(const std::string& setUp) const
    {
        if (m_tModule.Configuration().find(setUp) != std::string::npos)
            return true;
        for (const auto& entry : std::filesystem::directory_iterator(m_tDevice.Path(kConfigDir)))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Cfg_62102_Flex", 0) == 0 &&
                File(kConfigDir + name).find(setUp) != std::string::npos)
                return true;
        }
        return false;
    }

    // One row: the switch held at the point, a reset to the hub (whose store fails, or not), the
    // switch let go; then the way back, a power cycle and a boot; then a round into static mode
    // and back.
    void RunRow(const SHoldPoint& hold, bool storeFails)
    {
        const SModuleKind& kind = GetParam();
        const std::string a = kind.Configuration("Set-up A");
        const std::string b = kind.Configuration("Set-up B");
        RestartDufHeldAt(hold.szPoint);
        m_tModule.RunConfiguration(a);
        if (!hold.bAtEntry)
        {
            Switch(true);
            ASSERT_TRUE(RunsStatic()) << Log();
        }
        // The fetch whose answer the first store follows (the debounce document's with its
        // debounce time): the user sets the module up anew while that store waits.
        if (hold.bPutBack)
            m_tModule.SetFault("Configuration", CFakeHub::EFault::Hold, 1);
        auto pending =
            std::async(std::launch::async,
                       [&]
                       {
                           return SendRequest(kDufPort, UserSettings(hold.bAtEntry),
                                              m_tDevice.Path("/held.xml"), kSwitchWaitMs);
                       });
        std::string newest = "Set-up A";
        if (hold.bPutBack)
        {
            int lock = -1, queue = -1;
            const bool held = m_tModule.WaitForHold();
            const bool waiting = held && HoldTheStoresTurnPastTheFetch(lock, queue);
            m_tModule.RunConfiguration(b);
            newest = "Set-up B";
            close(lock);
            close(queue);
            ASSERT_TRUE(held && waiting) << Log();
        }
        std::string point = hold.szPoint;
        point = point.substr(0, point.find(':'));
        const std::string heldMark = m_tDevice.Path("/tmp/DufHeldAt." + point);
        const bool reached = WaitFor([&] { return std::filesystem::exists(heldMark); }, kHangBound);
        const size_t requestsBefore = m_tModule.Requests().size();
        const size_t hubLogged = HubLog().size();
        // Where the module runs a document of the switch, the switch keeps its user's set-up;
        // where it runs the set-up itself, its own driver does (in its files, which a reset that
        // fails puts back; the stand-in keeps none).
        const bool switchKeepsIt = RunsStatic();
        if (storeFails)
            m_tDevice.Tool("flash", {"data", "fail"});
        auto reset = std::async(std::launch::async,
                                [&]
                                {
                                    return SendRequest(kHubPort, sXmlStart + "<FactorySettings/>\n",
                                                       m_tDevice.Path("/reset.xml"));
                                });
        // The hub sets the configuration directory aside, or it waits for the held switch.
        const bool met =
            reached && WaitFor(
                           [&]
                           {
                               return HubWaitsForTheSwitch() ||
                                      HubLog().find("configuration directory set aside",
                                                    hubLogged) != std::string::npos;
                           },
                           kHangBound);
        std::filesystem::remove(heldMark);
        const CReply answer = reset.get();
        pending.wait();
        if (storeFails)
            m_tDevice.Tool("flash", {"data", "ok"});
        ASSERT_TRUE(reached) << "the switch never came to " << hold.szPoint << "\n" << Log();
        ASSERT_TRUE(met);
        ASSERT_EQ(answer.sRoot, "FactorySettings") << answer.sText << HubLog() << Log();
        const bool resetHolds = !answer.Has("<Error");
        EXPECT_EQ(resetHolds, !storeFails) << answer.sText;

        // The way back, a power cycle and a boot (in normal mode, as the hex switch is). The
        // static configuration the reset took back is given again for the next round.
        Switch(false);
        StoreStaticConfiguration();
        PowerCycle();
        Boot();
        if (HasFatalFailure())
            return;
        const std::string runs = m_tModule.Configuration();
        if (resetHolds)
        {
            EXPECT_EQ(runs, kind.Configuration("")) << Log();
            EXPECT_EQ(File(kConfigDir + "Cfg_62102_Flex.xml").find(newest), std::string::npos);
            EXPECT_EQ(File(kDufDir + "Cfg_62102_Flex.xml").find(newest), std::string::npos);
        }
        else if (switchKeepsIt)
        {
            EXPECT_TRUE(Kept(newest)) << "the user's " << newest << " is lost\n" << Log();
        }
        // A round into static mode and back takes the module back to what it ran.
        Switch(true);
        EXPECT_TRUE(RunsStatic()) << Log();
        Switch(false);
        const std::string after = m_tModule.Configuration();
        EXPECT_EQ(after.find(kind.szStaticMark), std::string::npos) << after;
        EXPECT_EQ(after.find("Set-up"),
                  runs.find("Set-up") == std::string::npos ? std::string::npos : after.find(newest))
            << after;
        if (!resetHolds && switchKeepsIt)
        {
            EXPECT_TRUE(Kept(newest)) << "the user's " << newest << " is lost\n" << Log();
        }
        // From the module's own reset on it is sent nothing of its user's from before a reset
        // that holds, and never a set-up older than its newest.
        const std::vector<CHubRequest> requests = m_tModule.Requests();
        size_t itsReset = requestsBefore;
        while (itsReset < requests.size() && requests[itsReset].sRoot != "FactorySettings")
            ++itsReset;
        EXPECT_LT(itsReset, requests.size()) << "the module was not reset";
        for (size_t n = itsReset; n < requests.size(); ++n)
        {
            if (requests[n].sRoot != "Module")
                continue;
            for (const char* setUp : {"Set-up A", "Set-up B"})
            {
                const bool older = newest == "Set-up B" && std::string(setUp) == "Set-up A";
                if (!resetHolds && !older)
                    continue;
                EXPECT_EQ(requests[n].sDocument.find(setUp), std::string::npos)
                    << setUp << " sent after the reset\n"
                    << requests[n].sDocument << "\n"
                    << Log();
            }
        }
    }

    const SModuleKind& m_tKind;
    CSimDevice m_tDevice;
    CFakeModuleDriver m_tModule{kModuleSlot};
    std::vector<std::unique_ptr<CTestProcess>> m_vPrograms;
    std::string m_sHoldEnv;
};

class DufSwitchAgainstAReset : public DufSwitchAndReset,
                               public testing::WithParamInterface<SModuleKind>
{
protected:
    DufSwitchAgainstAReset()
        : DufSwitchAndReset(testing::WithParamInterface<SModuleKind>::GetParam())
    {
    }
    using DufSwitchAndReset::GetParam;
};

// A reset at each point of the entry, of the way back and of a put-back: where the reset answered
// with success, the module ends with its defaults after the way back, a power cycle and a boot,
// and a round into static mode and back; no configuration of its user's from before the reset is
// sent to it after the reset. Where the reset's store fails (a sample of the points), the user's
// newest set-up that the switch kept is never lost: the module runs it or a file of the
// configuration directory keeps it; and the module is never sent a set-up older than it. One booted
// device serves every row; the whole table runs in the plain build, elsewhere two rows of each
// kind (kSampleRows).
TEST_P(DufSwitchAgainstAReset, NoConfigurationKeptBeforeAResetIsSentAfterIt)
{
    StoreStaticConfiguration();
    Boot();
    size_t rows = 0;
    for (const SHoldPoint& hold : kHoldPoints)
    {
        if (hold.eDocument == EDocument::Debounce &&
            (!GetParam().bStaticDocument || GetParam().szDebounceTime == nullptr))
            continue;
        for (bool storeFails : {false, true})
        {
            if ((storeFails && !hold.bStoreFailsToo) || !InRowSample(GetParam(), hold, storeFails))
                continue;
            SCOPED_TRACE(std::string("a reset at ") + hold.szPoint +
                         (storeFails ? " whose store fails" : ""));
            ++rows;
            RunRow(hold, storeFails);
            if (HasFatalFailure())
                return;
        }
    }
    // A sample row that names no row of the kind would leave it out unseen.
    if (!RunsWholeSweeps())
    {
        EXPECT_EQ(rows, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(ModuleKinds, DufSwitchAgainstAReset, testing::ValuesIn(kModuleKinds),
                         [](const testing::TestParamInfo<SModuleKind>& info)
                         { return std::string(info.param.szName); });

class DufSwitchHeldPastTheReset : public DufSwitchAndReset
{
protected:
    DufSwitchHeldPastTheReset() : DufSwitchAndReset(kModuleKinds[0]) {}
};

// A switch that does not end its step (held at it) keeps the reset from setting the directory
// aside only for a bounded time: the hub answers the reset with an error, having changed nothing
// (no driver was told, the switch's files stay where it wrote them), and serves on. The switch,
// let go, finishes its entry, and the way back gives the module its user's set-up.
TEST_F(DufSwitchHeldPastTheReset, AResetTheSwitchKeepsWaitingIsRefusedAndChangesNothing)
{
    StoreStaticConfiguration();
    Boot();
    RestartDufHeldAt("EntrySentRecorded");
    m_tModule.RunConfiguration(AnalogOutputConfiguration("Set-up A"));
    auto pending = std::async(std::launch::async,
                              [&] {
                                  return SendRequest(kDufPort, UserSettings(true),
                                                     m_tDevice.Path("/held.xml"), kSwitchWaitMs);
                              });
    const std::string heldMark = m_tDevice.Path("/tmp/DufHeldAt.EntrySentRecorded");
    const bool reached = WaitFor([&] { return std::filesystem::exists(heldMark); }, kHangBound);
    const CReply answer = reached ? Send(kHubPort, sXmlStart + "<FactorySettings/>\n") : CReply();
    const bool sentRecorded =
        std::filesystem::exists(m_tDevice.Path(kConfigDir + "Cfg_62102_StaticSent.xml"));
    std::filesystem::remove(heldMark);
    EXPECT_EQ(pending.get().sRoot, "SetUserConfig");
    ASSERT_TRUE(reached) << Log();
    EXPECT_TRUE(answer.Has("CanNotReset")) << answer.sText;
    EXPECT_NE(HubLog().find("did not end its step"), std::string::npos) << HubLog();
    EXPECT_TRUE(sentRecorded) << "the configuration directory was set aside";
    EXPECT_EQ(m_tModule.Count("FactorySettings"), 0);
    EXPECT_TRUE(RunsStatic()) << Log();
    Switch(false);
    const std::string runs = m_tModule.Configuration();
    EXPECT_NE(runs.find("Set-up A"), std::string::npos) << runs;
    EXPECT_EQ(runs.find(GetParam().szStaticMark), std::string::npos) << runs;
    // The hub serves on: a reset now goes through.
    const CReply reset = Send(kHubPort, sXmlStart + "<FactorySettings/>\n");
    EXPECT_EQ(reset.sRoot, "FactorySettings");
    EXPECT_FALSE(reset.Has("<Error")) << reset.sText;
    EXPECT_EQ(m_tModule.Configuration(), AnalogOutputConfiguration(""));
}

class DufSwitchMissesAReset : public DufSwitchAndReset
{
protected:
    DufSwitchMissesAReset() : DufSwitchAndReset(kModuleKinds[0]) {}
};

// A reset whose store fails while the routing driver is down: the module took its defaults, the
// hub put the configuration directory back with what the switch kept of the user's set-up. The
// routing driver, started again, never saw the reset; the next entry and the way back must not
// take the module's defaults for a set-up of its user's in place of the kept one.
TEST_F(DufSwitchMissesAReset, AFailedResetWhileTheRoutingDriverIsDownLosesNoKeptSetUp)
{
    StoreStaticConfiguration();
    Boot();
    m_tModule.RunConfiguration(AnalogOutputConfiguration("Set-up A"));
    Switch(true);
    ASSERT_TRUE(RunsStatic()) << Log();
    m_vPrograms.back()->Signal(SIGKILL);
    m_vPrograms.back()->WaitExit();
    m_vPrograms.pop_back();
    m_tDevice.Tool("flash", {"data", "fail"});
    const CReply reset = Send(kHubPort, sXmlStart + "<FactorySettings/>\n");
    m_tDevice.Tool("flash", {"data", "ok"});
    ASSERT_TRUE(reset.Has("<Error")) << reset.sText;
    ASSERT_EQ(m_tModule.Configuration(), AnalogOutputConfiguration("")) << "the module was not reset";
    Start("dufdriver", kDufPort);
    Switch(true);
    Switch(false);
    EXPECT_TRUE(Kept("Set-up A")) << "the user's Set-up A is lost\n" << Log();
}

// The routing driver skips a store where the configuration directory holds the module files it
// stored last: after a reset that stored the factory defaults, flash no longer has them. Its
// user's set-up, which the module ran when it last left the static mode unanswered, is set up
// again after the reset; the next entry keeps the same files as before the reset, and a power
// cycle before that entry's end finds them in flash, so the way back gives the set-up back.
TEST_F(DufSwitchMissesAReset, AnEntryAfterAStoredResetKeepsInFlashWhatItKeptBeforeIt)
{
    StoreStaticConfiguration();
    Boot();
    RestartDufHeldAt("EntryAnswerRecorded:2");
    const std::string a = AnalogOutputConfiguration("Set-up A");
    m_tModule.RunConfiguration(a);
    // The entry's last fetch and the way back go unanswered: the files stay as the entry kept
    // them, its answer not known.
    m_tModule.SetFault("Configuration", CFakeHub::EFault::NoAnswer, 3);
    Switch(true);
    ASSERT_TRUE(RunsStatic()) << Log();
    Switch(false);
    m_tModule.ClearFaults();
    ASSERT_TRUE(RunsStatic()) << Log();
    const CReply reset = Send(kHubPort, sXmlStart + "<FactorySettings/>\n");
    ASSERT_FALSE(reset.Has("<Error")) << reset.sText;
    m_tModule.RunConfiguration(a);
    auto pending = std::async(std::launch::async,
                              [&] {
                                  return SendRequest(kDufPort, UserSettings(true),
                                                     m_tDevice.Path("/held.xml"), kSwitchWaitMs);
                              });
    const std::string heldMark = m_tDevice.Path("/tmp/DufHeldAt.EntryAnswerRecorded");
    const bool reached = WaitFor([&] { return std::filesystem::exists(heldMark); }, kHangBound);
    const bool runsStatic = RunsStatic();
    PowerCycle();
    pending.wait();
    ASSERT_TRUE(reached) << Log();
    ASSERT_TRUE(runsStatic) << Log();
    Boot();
    const std::string runs = m_tModule.Configuration();
    EXPECT_NE(runs.find("Set-up A"), std::string::npos) << runs << Log();
    EXPECT_EQ(runs.find(GetParam().szStaticMark), std::string::npos)
        << "the user's Set-up A is lost\n"
        << runs << Log();
}
} // namespace
} // namespace kovetest
