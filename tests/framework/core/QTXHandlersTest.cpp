// Base request handlers within one process: the module lock, the answer under a lock, the debug
// commands, the signal description and the SPI flash argument check. Requests are loaded as the
// document in hand and the handlers are called directly; what they send goes over a socket
// pair.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KoveTestSupport.h"
#include "QTX.h"

namespace
{
// Prefixed to every request that Load writes and to each stored body in the locked-answer test, so
// the compared texts start the same way.
const std::string kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The tests expect these three CRLF pairs after every answer that arrives on the socket; the reply
// file holds the answer without them.
const std::string kTrailer = "\r\n\r\n\r\n";

// Binary mode keeps the "\r\n" in the texts byte for byte, and the default open mode truncates, so
// each call replaces the whole file.
void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A CQTX whose hardware hooks do nothing and whose signal hooks append each call to sCalls, so a
// test can see which signals a handler asked for and in what order.
class CHandlerDriver : public CQTX
{
public:
    // The lock test sends this name as the matching module and "AO-10V" as a wrong one; the
    // description test changes it after the range has been read once.
    std::string sName = "AI-10V";
    std::string sCalls;
    // When true, value and unit come from CQTX's own implementation; the debug test then expects
    // value 0 and an empty unit ("Signal7 = 0 ").
    bool bBaseSignals = false;

    std::string GetModuleName() override { return sName; }
    void InitCQTX() override {}
    void BootHardware() override {}
    bool ParseAndCheckConfiguration(int& /*setIndex*/) override { return true; }
    void SetHardwareConfiguration() override {}
    double GetSignalValue(const std::string& name, int number) override
    {
        // Each call appends in order; the expected "Value(AnalogIn,3)Unit(AnalogIn,3)" shows the
        // value is asked for before the unit.
        sCalls += "Value(" + name + "," + std::to_string(number) + ")";
        return bBaseSignals ? CQTX::GetSignalValue(name, number) : 2.5;
    }
    std::string GetSignalUnit(const std::string& name, int number) override
    {
        sCalls += "Unit(" + name + "," + std::to_string(number) + ")";
        return bBaseSignals ? CQTX::GetSignalUnit(name, number) : "V";
    }
    // The module-description sections are someone else's concern here.
    bool UpdateConfigurationFileXml(const std::string& /*fileName*/, bool /*textOnly*/) override
    {
        return true;
    }

    // The command server gets one end of the socket pair, so whatever a handler sends can be read
    // from iClient with Sent.
    void Connect(int socket) { tCommandServer.Open(socket, true); }
    // The locked-answer test expects its reply file next to this request file, as
    // "Tmp_Request_out.xml".
    void SetCurrentRequestFile(const std::string& file) { sCurrentRequestFile = file; }
    CQTXXml& Document() { return tXmlCommandFile; }
};

// Every test gets a fresh temporary root with "log" and "Configuration" directories, a driver
// initialised on it and a connected socket pair.
class QTXHandlers : public testing::Test
{
protected:
    void SetUp() override
    {
        // sQTXRootDirectory is global, so it is saved here and restored in TearDown; later tests
        // then see the root they had before.
        sSavedRoot = sQTXRootDirectory;
        sQTXRootDirectory = tRoot.Path() + "/";
        mkdir((sQTXRootDirectory + "log").c_str(), 0755);
        mkdir((sQTXRootDirectory + "Configuration").c_str(), 0755);
        tDriver.Init(Directory(), -1, "", false);
        int pair[2];
        // SOCK_CLOEXEC keeps both ends out of any program started through exec. A fatal failure
        // here makes gtest skip the test body.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        tDriver.Connect(pair[0]);
        iClient = pair[1];
    }
    void TearDown() override
    {
        // Only the client end is closed here; the other end belongs to the driver's command
        // server.
        close(iClient);
        sQTXRootDirectory = sSavedRoot;
    }

    std::string Directory() const { return tRoot.Path() + "/"; }

    // Loads a request as the document in hand, as the dispatcher does.
    void Load(const std::string& request, unsigned short tag)
    {
        // Every Load writes the same file name, so each request replaces the one before it.
        const std::string file = Directory() + "Tmp_Request.xml";
        WriteFile(file, request);
        tDriver.SetCurrentRequestFile(file);
        // A fatal assertion inside a helper only leaves Load; the calling test goes on and fails
        // at its next check.
        ASSERT_EQ(tDriver.LoadCommandFile(file.c_str(), tag), 0) << request;
    }
    // The text of the error a handler throws; empty when it returns.
    template <typename Handler> std::string ErrorOf(Handler handler, CQTXError* error = nullptr)
    {
        try
        {
            handler();
        }
        catch (CQTXError& e)
        {
            if (error != nullptr)
                *error = e;
            return e.ErrorText();
        }
        return "";
    }
    // Drains the client end without waiting: with MSG_DONTWAIT, recv returns -1 once the socket is
    // empty (or 0 once it is closed), which ends the loop. Only what was sent before the call is
    // returned.
    std::string Sent()
    {
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(iClient, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }

    // Members are destroyed in reverse order, so the driver goes before the temporary directory it
    // works in.
    kovetest::CTempDir tRoot;
    std::string sSavedRoot;
    CHandlerDriver tDriver;
    int iClient = -1;
};

TEST_F(QTXHandlers, AnyClientTakesAFreeLockAndOnlyItsHolderChangesIt)
{
    const struct
    {
        const char* name;
        const char* signature;
        const char* value;
        const char* error;
        int lock;
        const char* holder;
    } steps[] = {
        {"AI-10V", "ClientA", "3", "", 3, "ClientA"},
        {"ai-10v", "clienta", "0", "", 0, ""},          // released by its holder in any case
        {"AI-10V", "ClientB", "0", "", 0, ""},          // releasing a free lock is accepted
        {"AI-10V", "ClientA", "0x7", "", 7, "ClientA"}, // read as a number of the system
        {"AI-10V", "ClientB", "9", "ModuleLocked", 7, "ClientA"},
        {"AI-10V", "ClientB", "0", "ModuleLocked", 7, "ClientA"},
        {"AO-10V", "ClientA", "0", "WrongModule", 7, "ClientA"},
        {"AI-10V", "CLIENTA", "5", "", 5, "CLIENTA"},
        {"AI-10V", "", "0", "ModuleLocked", 5, "CLIENTA"},
    };
    // The rows share one driver, so each row starts from the lock left by the previous one. Row 4
    // leaves ClientA holding 7, so ClientB's lock and release in rows 5 and 6 are refused and
    // change nothing. In row 8 "CLIENTA" counts as the holder because signatures are compared
    // without regard to case, and the stored signature takes the new spelling.
    for (const auto& s : steps)
    {
        SCOPED_TRACE(std::string(s.signature) + " " + s.value);
        Load(kXmlHead + "<Lock Name=\"" + s.name + "\" Value=\"" + s.value + "\" Signature=\"" +
                 s.signature + "\"/>",
             512);
        CQTXError error;
        EXPECT_EQ(ErrorOf([&] { tDriver.ProcessLockRequest(); }, &error), s.error);
        if (std::string(s.error) == "ModuleLocked")
        {
            // The parameter is only checked on refusals, where it names the current holder.
            EXPECT_EQ(error.ErrorParameter(), std::string("Module already locked by ") + s.holder);
        }
        EXPECT_EQ(tDriver.GetModuleLock(), s.lock);
        EXPECT_EQ(tDriver.GetModuleLockSignature(), s.holder);
    }
}

TEST_F(QTXHandlers, TheAnswerUnderALockIsBuiltInTheReplyFile)
{
    // The 1100-byte pad makes each stored body longer than the 1000-byte tail the handler
    // searches, so "<Errors" or "</Module>" is looked for only near the end. The short case below
    // stays under 1000 bytes and is refused.
    const std::string body =
        kXmlHead + "<Module Name=\"AI-10V\">\n\t<Pad>" + std::string(1100, 'x') + "</Pad>\n";
    // This Errors section, with CRLF line ends, is what the handler puts in place of whatever
    // follows the match; it ends with the closing root tag.
    const std::string warning =
        "\t<Errors>\r\n\t\t<Warning Type=\"ParameterError\" Name=\"ConfigurationLocked\" "
        "Text=\"Configuration not changed due to lock\" File=\"./QTX\" Line=\"0\"/>\r\n"
        "\t</Errors>\r\n</Module>\r\n";
    // Expected outcomes: an Errors section in the tail is replaced from "<Errors" on. Without one,
    // "</Module>" is replaced. Text inside CDATA does not count as a match. With neither in the
    // tail (the 1000-dash comment pushes "</Module>" back), the stored text is sent unchanged. A
    // short or missing file is refused.
    const struct
    {
        const char* name;
        std::string stored; // empty: no stored file
        std::string answer; // empty: refused with ConfigurationLocked
    } cases[] = {
        {"errors section replaced",
         body + "\t<Errors>\n\t\t<Error Name=\"Old\"/>\n\t</Errors>\n</Module>\n",
         body + "\t" + warning}, // from "<Errors" on: the indentation before it stays
        {"end of the document replaced", body + "</Module>\n", body + warning},
        {"\"<Errors\" in a CDATA section is no errors section",
         body + "\t<Note><![CDATA[tail <Errors> cdata]]></Note>\n</Module>\n",
         body + "\t<Note><![CDATA[tail <Errors> cdata]]></Note>\n" + warning},
        {"neither within the last 1000 bytes: sent as it is",
         body + "</Module>\n<!--" + std::string(1000, '-') + "-->\n",
         body + "</Module>\n<!--" + std::string(1000, '-') + "-->\n"},
        {"shorter than 1000 bytes", kXmlHead + "<Module Name=\"AI-10V\"></Module>\n", ""},
        {"no stored configuration", "", ""},
    };
    const std::string stored = Directory() + "Stored.xml";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The previous case's file is removed first, so "no stored configuration" really runs
        // without one.
        unlink(stored.c_str());
        if (!c.stored.empty())
            WriteFile(stored, c.stored);
        Load(kXmlHead + "<Module Name=\"AI-10V\"></Module>", 257);
        bool result = true;
        const std::string error = ErrorOf(
            [&]
            { result = tDriver.ProcessLockedConfiguration(stored.c_str(), QTX_FILE_TYPE_XML); });
        if (c.answer.empty())
        {
            EXPECT_EQ(error, "ConfigurationLocked");
            EXPECT_EQ(Sent(), "");
        }
        else
        {
            EXPECT_EQ(error, "");
            // A false result means the handler has already sent the answer itself.
            EXPECT_FALSE(result) << "the handler answers by itself";
            // The socket gets the answer followed by kTrailer; the reply file gets the answer
            // alone.
            EXPECT_EQ(Sent(), c.answer + kTrailer);
            EXPECT_EQ(kovetest::ReadFile(Directory() + "Tmp_Request_out.xml"), c.answer);
        }
        EXPECT_EQ(kovetest::ReadFile(stored), c.stored) << "the stored file is left as it was";
    }
}

// Expectations shown by the table: EndDriver is acted on before SignalValue even though it is
// listed after it, and it ends with UserBreak at Note severity without asking for any signal.
// Property names match without regard to case. "AnalogIn:3" gives a name and a number, and "0x10"
// is read as 16. The result is written back into SignalValue as "Signal<n> = <value> <unit>".
// RebootDriver accepts only a non-negative number.
TEST_F(QTXHandlers, DebugCommands)
{
    const std::string injected = Directory() + "injected";
    const struct
    {
        const char* name;
        std::string properties; // inside the root's Properties
        bool baseSignals;
        const char* error;
        ErrorSeverity severity;
        const char* calls;
        const char* signalValue; // SignalValue's value afterwards (null: not checked)
    } cases[] = {
        {"EndDriver comes before SignalValue",
         "<Property Name=\"SignalValue\" Value=\"1\"/><Property Name=\"EndDriver\" Value=\"\"/>",
         false, "UserBreak", Note, "", nullptr},
        {"signal by name and number", "<Property Name=\"SignalValue\" Value=\"AnalogIn:3\"/>",
         false, "", Error, "Value(AnalogIn,3)Unit(AnalogIn,3)", "Signal3 = 2.5 V"},
        {"signal by number, base values", "<Property Name=\"SignalValue\" Value=\"7\"/>", true, "",
         Error, "Value(,7)Unit(,7)", "Signal7 = 0 "},
        {"signal with the driver's values", "<Property Name=\"signalvalue\" Value=\"0x10\"/>",
         false, "", Error, "Value(,16)Unit(,16)", "Signal16 = 2.5 V"},
        {"reboot with text for a shell",
         "<Property Name=\"RebootDriver\" Value=\"1; touch " + injected + "\"/>", false,
         "IllegalArguments", Error, "", nullptr},
        {"reboot with a negative delay", "<Property Name=\"RebootDriver\" Value=\"-1\"/>", false,
         "IllegalArguments", Error, "", nullptr},
        {"debug receiver switched off", "<Property Name=\"DebugReceiver\" Value=\"off\"/>", false,
         "", Error, "", nullptr},
        {"no command", "", false, "", Error, "", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        tDriver.bBaseSignals = c.baseSignals;
        tDriver.sCalls.clear();
        Load(kXmlHead + "<Debug><Properties>" + c.properties + "</Properties></Debug>", 1);
        CQTXError error;
        EXPECT_EQ(ErrorOf([&] { tDriver.ProcessDebug(); }, &error), c.error);
        // Severity is checked only on rows that expect an error; the Error entries on the other
        // rows are not used.
        if (*c.error != '\0')
        {
            EXPECT_EQ(error.ErrorSeverity(), c.severity);
        }
        EXPECT_EQ(tDriver.sCalls, c.calls);
        if (c.signalValue != nullptr)
        {
            // The result is read back from the document in hand, from the SignalValue property the
            // handler rewrote.
            CQTXXml& document = tDriver.Document();
            document.SelectSignalListByName("", "", false);
            document.SelectSignalByNumber(-1, false);
            ASSERT_TRUE(document.SelectPropertyByName("SignalValue", false));
            EXPECT_EQ(document.GetStringProperty(), c.signalValue);
        }
    }
    // The reboot value holding a shell command must not have been run: the file it names must not
    // exist.
    EXPECT_NE(access(injected.c_str(), F_OK), 0);

    // Without a property list there is nothing to read the commands from.
    Load(kXmlHead + "<Debug/>", 1);
    // A Debug element without Properties is refused with MissingSignal.
    EXPECT_EQ(ErrorOf([&] { tDriver.ProcessDebug(); }), "MissingSignal");
}

// Table rules: the group maps to AI, DO, DI or AO without regard to case, and other groups are
// kept as they stand. The range is read from the module name. The channel takes at least two
// digits, so 3 gives "03" and 100 gives "100".
TEST_F(QTXHandlers, SignalDescriptionNamesGroupRangeAndChannel)
{
    const struct
    {
        const char* group;
        int channel;
        const char* description;
    } cases[] = {
        {"AnalogIn", 3, "AI_10V_Ch03"},     {"digitalout", 12, "DO_10V_Ch12"},
        {"DIGITALIN", 0, "DI_10V_Ch00"},    {"AnalogOut", 100, "AO_10V_Ch100"},
        {"Counter", 1, "Counter_10V_Ch01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tDriver.GetSignalDescription(c.group, c.channel), c.description);
    // The range is taken from the name once.
    tDriver.sName = "AI-5V";
    // The driver keeps the range it read from "AI-10V", so renaming it leaves "10V" in the
    // description.
    EXPECT_EQ(tDriver.GetSignalDescription("AnalogIn", 1), "AI_10V_Ch01");

    const struct
    {
        const char* moduleName;
        const char* description;
    } names[] = {{"Plain", "DO__Ch12"}, {"XY-", "DO__Ch12"}, {"XY-24V/2-x", "DO_24V_Ch12"}};
    for (const auto& n : names)
    {
        // A fresh driver for each name, because a driver keeps the range it first read.
        CHandlerDriver driver;
        driver.sName = n.moduleName;
        EXPECT_EQ(driver.GetSignalDescription("DigitalOut", 12), n.description) << n.moduleName;
    }
}

// Among the tested slots, 0 to 4 and 62100 to 62104 are accepted and the values just past each end
// are refused. A count of 0 and an address of -1 are refused.
TEST_F(QTXHandlers, SpiFlashReadChecksItsArguments)
{
    const struct
    {
        int count;
        int address;
        int slot;
        bool accepted;
    } cases[] = {
        {1, 0, 0, true},   {16, 100, 4, true},   {1, 0, 62100, true}, {1, 0, 62104, true},
        {1, 0, 5, false},  {1, 0, 62105, false}, {1, 0, 15, false},   {0, 0, 0, false},
        {1, -1, 0, false}, {1, 0, 62099, false},
    };
    // Sixteen bytes, the largest count in the table.
    char buffer[16] = {};
    for (const auto& c : cases)
        EXPECT_EQ(tDriver.SpiFlashRead(buffer, c.count, c.address, c.slot, false, 0), c.accepted)
            << c.count << " " << c.address << " " << c.slot;
}
} // namespace
