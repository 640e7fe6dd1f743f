// The hub's own answers to the requests every driver knows: Diagnostic lists the module errors
// that drivers have set; Debug takes a debug receiver, ends the driver or tests the hex
// switches; KoveFactory runs the LED test and the switch test of the factory; FactorySettings at
// run time resets the whole device.
//
// A factory default at run time: the request sets the configuration directory aside and gives
// the framework the hub's factory defaults, which it copies, applies and stores in a fresh
// directory. Only then (the serving loop calls FinishFactoryDefault) does a thread of its own
// tell every registered driver to take its factory defaults, store the directory in flash and
// answer the client, whose connection waited for it. A reset is kept only once it is stored:
// when the hub's own reset fails, or the store does, the directory that was set aside comes back
// and the client gets the error. A reset that the store would refuse (the record in flash was not
// restored in this boot) is refused before anything changes.
//
// The reset is one store, from the set-aside to the record: it takes the stores' turn
// (CConfigurationStoreLock) before it sets the directory aside and holds it until what it set
// aside is gone, so that no other store writes the half-reset directory to flash. The hub's own
// stores meanwhile are refused at once with the reason; those of other processes (the updater)
// wait their turn and are refused with a reason that names the reset. Before it writes the
// record, the reset notes beside the directory which record it writes; once the record is
// written it renames the set-aside directory ("done") before it removes anything of it. A hub
// that finds what a reset left (its hub ended) decides from the facts, with the turn held, so
// that no reset runs: a set-aside directory whose noted record is the one in flash belongs to a
// stored reset and is removed; any other is put back. Only the hub that runs the reset, or a
// hub where no other one runs, settles a set-aside directory.
//
// The hub's stop (SIGTERM, EndDriver) during a reset (CFactoryDefaultStop): the thread that stops
// the hub waits for the reset, which ends its waits at once. Until the reset's store begins, the
// stop puts the directory back (once the drivers that took their defaults have ended, a few
// seconds at most) and answers FactoryDefaultFailed: nothing was stored. A store that began ends,
// and its result is the answer: a reset that is stored is done, and the stop answers it as done.
// Should the store outlast the stop's wait, the hub ends without an answer, as if killed, and the
// next start decides from the record.
#include "QTXSystem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "QTXCommunication.h"
#include "QTXConfigArchive.h"
#include "QTXConfigStoreLock.h"
#include "QTXConvert.h"
#include "QTXShell.h"

namespace
{
// A registered driver gets this long to take its factory defaults.
constexpr int kFactoryDriverTimeoutMs = 2000;
// The hub's stop waits this long for a reset to end: as long as a store waits for its turn, far
// longer than a store takes.
constexpr int kStopWaitMs = QTX_CONFIG_STORE_WAIT_MS;
// After the stop, a reset waits this long for the drivers that take their defaults before it puts
// the directory back; where they take longer, the next start puts it back.
constexpr int kStopHoldWaitMs = 5000;
// While the web server's reset script runs, the reset looks this often whether it ended.
constexpr int kScriptPollMs = 20;
// The longest wait for a switch of the modules to end its step: it ends it at its next store or
// request once it sees the reset come, and a store it sent before is given up after 2 s.
constexpr int kSwitchStepWaitMs = 5000;
// A SwitchTest reads this often while the value does not match.
constexpr int kSwitchPollMs = 10;
// GPIO lines of a SwitchTest of type 1 lie below this.
constexpr int64_t kGpioPinLimit = 0x7FFFFFFF;
// The device's reset script of the web server, when it has one.
const char kResetScript[] = "/tmp/fw2/httpdSetFactoryDefault.sh";

std::string WithoutSeparator(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Puts the configuration directory that a reset set aside back in place of the one the reset
// filled. Where it cannot be moved back it stays aside under its name, and the directory is made
// anew; false then.
bool PutConfigurationDirectoryBack(const std::string& directory, const std::string& backup)
{
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (rename(backup.c_str(), directory.c_str()) == 0)
        return true;
    mkdir(directory.c_str(), 0777);
    return false;
}

// What the thread that finishes a factory default needs. The turn among the stores is held
// until the job ends.
struct FactoryDefaultJob
{
    std::unique_ptr<CQTXCommunication> pConnection;
    std::vector<int32_t> vPorts;
    std::string sBackup;
    std::unique_ptr<CConfigurationStoreLock> pTurn;
};

// Puts back the directory a reset set aside, its note of a record gone first (a reset that is not
// stored); the log line says so. True when it is back.
bool PutResetBack(CSystem* system, const std::string& directory, const std::string& backup,
                  const std::string& what)
{
    unlink(ConfigurationResetPaths(directory).sRecordNote.c_str());
    if (PutConfigurationDirectoryBack(directory, backup))
    {
        system->WriteToLogfile(what + ": the configuration directory is as it was");
        return true;
    }
    system->WriteToLogfile("ERROR: " + what +
                           ", and the configuration directory could not be put back: it is "
                           "kept in " +
                           backup);
    return false;
}

// The answer to a factory default that failed: the request with the error.
std::string FactoryDefaultErrorReply(const CQTXError& error)
{
    CQTXXml reply;
    std::string text;
    if (reply.New("FactorySettings", nullptr))
    {
        reply.SetError(error);
        reply.StoreBuffer(text);
    }
    if (text.empty())
        text = sXmlStart + "<FactorySettings Result=\"ERROR\"/>\n";
    return text;
}

void SendAndClose(CQTXCommunication& connection, const std::string& text)
{
    connection.SendBuffer(text.data(), static_cast<int>(text.size()));
    connection.Close();
}

CQTXError SystemError(const char* name, const std::string& text, int line,
                      ErrorSeverity severity = Error)
{
    return CQTXError(name, text, __FILE__, line, severity, "GeneralError");
}

const char kStoppedText[] =
    "The system driver was stopped before the factory defaults were stored: "
    "the stored configuration is kept";

// Asks the driver on the port to take its factory defaults as SendStringToDriver does (attempts
// until one is answered or kFactoryDriverTimeoutMs has passed, each waiting for the answer as a
// connection waits); the hub's stop ends the wait at once.
void TellDriver(CFactoryDefaultStop& stop, const std::string& request, int32_t port)
{
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const uint64_t start = GetClockStamp();
    const uint64_t budget = static_cast<uint64_t>(kFactoryDriverTimeoutMs) * 1000000ull;
    for (;;)
    {
        bool answered = false;
        {
            CQTXCommunication connection;
            if (connection.Open(address, true) && stop.Watch(connection.GetSocket()))
            {
                answered =
                    connection.SendBuffer(request.data(), static_cast<int>(request.size())) &&
                    connection.ReceiveXmlFile("", 0) != 0;
                stop.Unwatch();
            }
        }
        const uint64_t elapsed = GetClockStamp() - start;
        if (answered || elapsed >= budget)
            return;
        const uint64_t pauseMs = std::min<uint64_t>((budget - elapsed) / 1000000ull, 100);
        if (stop.WaitForStop(static_cast<int>(pauseMs)))
            return;
    }
}

// Runs the web server's reset script and waits for it; at the hub's stop the script is left to
// end by itself. False when the stop came first.
bool RunResetScript(CSystem* system, CFactoryDefaultStop& stop, const std::string& script)
{
    printf("call %s\n", kResetScript);
    fflush(stdout);
    const int pid = StartProgram({script});
    if (pid <= 0)
        return true;
    for (;;)
    {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            return true;
        if (stop.WaitForStop(kScriptPollMs))
        {
            system->WriteToLogfile("Factory default: the hub stops while the web server's reset "
                                   "script runs; it is left to end");
            return false;
        }
    }
}

bool FactoryDefaultThread(CQTX* driver, void* argument, int /*intArgument*/)
{
    std::unique_ptr<FactoryDefaultJob> job(static_cast<FactoryDefaultJob*>(argument));
    CSystem* system = static_cast<CSystem*>(driver);
    CFactoryDefaultStop& stop = system->tFactoryDefaultStop;
    const auto stopping = [&] { return stop.Stopping() || !driver->ContinueThread(); };
    // DeviceWide: a driver takes it only while this reset runs (CFactoryResetHold).
    const std::string request = sXmlStart + "<FactorySettings DeviceWide=\"true\"/>\n";
    stop.Step(CFactoryDefaultStop::EStep::Drivers);
    bool stopped = false;
    for (int32_t port : job->vPorts)
    {
        if (stopping())
        {
            stopped = true;
            break;
        }
        // A driver that does not answer in time is skipped.
        TellDriver(stop, request, port);
    }
    stopped = stopped || stopping();

    const std::string script = PlatPath(kResetScript);
    if (!stopped && access(script.c_str(), R_OK | X_OK) == 0)
    {
        stop.Step(CFactoryDefaultStop::EStep::Script);
        stopped = !RunResetScript(system, stop, script);
    }
    else if (!stopped)
    {
        printf("not found: %s\n", kResetScript);
        fflush(stdout);
    }

    const std::string directory = WithoutSeparator(system->GetConfigurationPath());
    const SConfigurationResetPaths paths = ConfigurationResetPaths(directory);
    std::string answer = sXmlStart + "<FactorySettings/>\n";
    // From here no driver takes a request of this reset: one that took it finishes first. After
    // the hub's stop it gets kStopHoldWaitMs.
    double giveUpAt = 0;
    const auto waitMore = [&]
    {
        if (!stopping())
            return true;
        const double now = GetMonotonicTime();
        if (giveUpAt == 0)
            giveUpAt = now + kStopHoldWaitMs / 1000.0;
        return now < giveUpAt;
    };
    std::unique_ptr<CFactoryResetHold> alone(new CFactoryResetHold(true, waitMore));
    if (!alone->Held())
        system->WriteToLogfile("ERROR: Factory default: " + alone->Why());
    // A store that begins ends, whenever the hub stops.
    const bool store = !stopped && !stopping() && stop.BeginStore();
    stopped = !store;
    if (store && StoreFactoryDefaultToFlash(system, *job->pTurn, paths.sRecordNote))
    {
        stop.Step(CFactoryDefaultStop::EStep::Stored);
        // Done: the directory set aside takes the name of a stored reset before anything of it
        // is removed. Where it cannot, it stays with the note, which tells the next hub that
        // flash holds the reset.
        if (rename(job->sBackup.c_str(), paths.sStored.c_str()) == 0)
        {
            unlink(paths.sRecordNote.c_str());
            std::error_code ignored;
            std::filesystem::remove_all(paths.sStored, ignored);
        }
        else
            system->WriteToLogfile("ERROR: Factory default stored, but " + job->sBackup +
                                   " could not be renamed: " + strerror(errno) +
                                   "; the hub removes it when it starts or stores");
    }
    else
    {
        // A reset that is not stored is not kept: the flash holds the configuration of before,
        // and the user's files come back as they were (the drivers run with their defaults until
        // they load their files again).
        answer = FactoryDefaultErrorReply(
            stopped ? SystemError("FactoryDefaultFailed", kStoppedText, __LINE__)
                    : SystemError("CanNotStoreConfiguration",
                                  "Error while trying to store configuration on disk", __LINE__));
        if (stopped && !alone->Held())
            // A driver still writes its defaults into the directory: the next start puts the
            // directory set aside back, as it does after a hub that was killed.
            system->WriteToLogfile("ERROR: Factory default: the hub stops while a registered "
                                   "driver still takes its factory defaults; the configuration "
                                   "directory is put back when the hub starts again");
        else
            PutResetBack(system, directory, job->sBackup,
                         stopped ? "Factory default: the hub stops before it was stored"
                                 : "Factory default: the configuration could not be stored in "
                                   "flash");
    }
    // The answer comes once the reset is whole: what it set aside is gone (or back), and the
    // turn is free for the next store.
    alone.reset();
    std::unique_ptr<CQTXCommunication> connection = std::move(job->pConnection);
    job.reset();
    system->WriteToLogfile("Factory default done");
    system->bFactoryDefaultActive = false;
    SendAndClose(*connection, answer);
    stop.End();
    return true;
}
} // namespace

bool SettleLeftReset(CSystem* system)
{
    const std::string directory = WithoutSeparator(system->GetConfigurationPath());
    const SConfigurationResetPaths paths = ConfigurationResetPaths(directory);
    struct stat st;
    std::error_code ignored;
    if (lstat(paths.sSetAside.c_str(), &st) != 0 && lstat(paths.sStored.c_str(), &st) != 0)
    {
        unlink(paths.sRecordNote.c_str());
        return true;
    }
    // A driver that took a request of the reset that ended finishes first; none takes one after.
    const CFactoryResetHold alone(true);
    if (!alone.Held())
        system->WriteToLogfile("ERROR: Settling what a factory default left: " + alone.Why());
    // A reset that was stored: what is left of the directory it set aside only goes.
    if (lstat(paths.sStored.c_str(), &st) == 0)
    {
        std::filesystem::remove_all(paths.sStored, ignored);
        system->WriteToLogfile("Removed what was left of the configuration directory set aside "
                               "by a factory default that was stored");
    }
    if (lstat(paths.sSetAside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        // A note without its directory is one a put-back or the removal left.
        unlink(paths.sRecordNote.c_str());
        return true;
    }
    // Whether the reset was stored is what flash holds: the record the reset noted before it
    // wrote it, or another.
    std::string note;
    bool known = true;
    if (CQTXCommandFile::ReadWholeFile(paths.sRecordNote.c_str(), note) &&
        IsConfigurationRecordInFlash(note, known))
    {
        if (rename(paths.sSetAside.c_str(), paths.sStored.c_str()) != 0)
        {
            system->WriteToLogfile("ERROR: A factory default that was stored ended with the hub, "
                                   "and " +
                                   paths.sSetAside + " could not be renamed: " + strerror(errno));
            return false;
        }
        unlink(paths.sRecordNote.c_str());
        std::filesystem::remove_all(paths.sStored, ignored);
        system->WriteToLogfile("A factory default that was stored ended with the hub: the "
                               "configuration directory it set aside is removed");
        return true;
    }
    if (!known)
    {
        system->WriteToLogfile("ERROR: A factory default ended with the hub, and whether it was "
                               "stored can not be read from flash: " +
                               paths.sSetAside + " stays, and stores are refused");
        return false;
    }
    return PutResetBack(system, directory, paths.sSetAside,
                        "A factory default that was not stored ended with the hub");
}

void SettleLeftResetAtStart(CSystem* system)
{
    const SConfigurationResetPaths paths =
        ConfigurationResetPaths(WithoutSeparator(system->GetConfigurationPath()));
    struct stat st;
    if (lstat(paths.sSetAside.c_str(), &st) != 0 && lstat(paths.sStored.c_str(), &st) != 0 &&
        lstat(paths.sRecordNote.c_str(), &st) != 0)
        return;
    const CConfigurationStoreLock turn;
    if (!turn.Held())
    {
        system->WriteToLogfile("ERROR: What a factory default left beside the configuration "
                               "directory stays for now: " +
                               turn.Why());
        return;
    }
    SettleLeftReset(system);
}

// ---- Diagnostic

void CSystem::ProcessDiagnostic()
{
    // Only the error report: the device's identity and versions are Identify's answer.
    std::string errors[SYSTEM_ERROR_SLOTS];
    bool any = false;
    for (int slot = 0; slot < SYSTEM_ERROR_SLOTS; ++slot)
    {
        errors[slot] = GetModuleErrorText(slot);
        any = any || !errors[slot].empty();
    }
    if (!any)
        return;
    XMLNode list = tXmlCommandFile.GetXMLNodeRoot().addChild("Errors");
    for (int slot = 0; slot < SYSTEM_ERROR_SLOTS; ++slot)
    {
        if (errors[slot].empty())
            continue;
        XMLNode error = list.addChild("Error");
        error.addAttribute("Name", aModuleType[slot]);
        error.addAttribute("Text", errors[slot].c_str());
        error.addAttribute("Location", aModuleType[slot]);
    }
}

// ---- Debug

void CSystem::ProcessDebug()
{
    // The commands are properties of the root's own list, made when the request has none.
    const auto select = [this](const char* name)
    {
        tXmlCommandFile.SelectSignalListByName("", "", true);
        tXmlCommandFile.SelectSignalByNumber(-1, true);
        return tXmlCommandFile.SelectPropertyByName(name, false);
    };
    if (select("DebugReceiver"))
        OpenDebugReceiverOfCommand();

    if (select("EndDriver"))
        throw SystemError("UserBreak", "Driver stopped due to user request", __LINE__, Note);

    tXmlCommandFile.SelectSignalListByName("", "TestHexSwitches", false);
    if (tXmlCommandFile.GetXMLNodeSignalList().isEmpty())
        return;
    tXmlCommandFile.SelectSignalByNumber(-1, true);
    const int32_t word = ReadHexSwitchWord();
    bool present = tXmlCommandFile.SelectPropertyByName("Mask", false);
    const uint32_t mask = static_cast<uint32_t>(tXmlCommandFile.GetIntProperty());
    present = tXmlCommandFile.SelectPropertyByName("Value", false) && present;
    const uint32_t value = static_cast<uint32_t>(tXmlCommandFile.GetIntProperty());
    if (!present)
        throw SystemError("MissingParameters", "Either Mask or Value is missing!", __LINE__);
    const uint32_t read = static_cast<uint32_t>(word);
    if (((value ^ read) & mask) != 0)
        throw SystemError("TestFailed",
                          "Test of hex switch failed: read " +
                              IntToString(static_cast<int32_t>(mask & read), 16, 8) +
                              ", but expected " +
                              IntToString(static_cast<int32_t>(value & mask), 16, 8),
                          __LINE__);
    tXmlCommandFile.WriteStringProperty("Status", "OK");
}

// ---- Factory test

bool CSystem::ReadSwitchTestValue(const SwitchTestValues& test, uint32_t& value, CQTXError& error)
{
    value = 0;
    switch (test.iType)
    {
    case 0:
        value = BPBReadWord(test.iAddress, true);
        return true;
    case 1:
        // Bit b: GPIO line (address + 1) * 32 + b, for the bits of the mask.
        for (int bit = 0; bit < 32; ++bit)
        {
            const int64_t pin = (static_cast<int64_t>(test.iAddress) + 1) * 32 + bit;
            if ((test.uMask & (1u << bit)) == 0 || iGPIOFile < 0 || pin < 0 || pin > kGpioPinLimit)
                continue;
            if (PlatIoctl(iGPIOFile, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(pin))) != 0)
                value |= 1u << bit;
        }
        return true;
    case 2:
        switch (test.iAddress)
        {
        case 0:
            value = ReadUnitNumber(this);
            return true;
        case 1:
            value = ReadSecondHexSwitch(this);
            return true;
        case 2:
            value = ReadSwitchNibble3(this);
            return true;
        case 16:
            value = ReadSwitchWord4(this);
            return true;
        case 32:
            value = ReadFactoryButton(this) & 1u;
            return true;
        default:
            error = SystemError("WrongAddress", "Unknown address for Type=2 in SwitchTest=\"",
                                __LINE__);
            return false;
        }
    default:
        error = SystemError("WrongType", "Wrong type number in SwitchTest=\"", __LINE__);
        return false;
    }
}

std::string CSystem::RunSwitchTest(const SwitchTestValues& test, CQTXError& error)
{
    int64_t remaining = test.iTimeoutMs;
    bool matched = false;
    int delay = kSwitchPollMs;
    while (remaining >= 0 || matched)
    {
        uint32_t read = 0;
        if (!ReadSwitchTestValue(test, read, error))
            return error.ErrorText();
        if ((read & test.uMask) == test.uValue)
        {
            // A match counts when it is still there one hold time later.
            if (matched)
                return "";
            matched = true;
            delay = test.iHoldMs;
        }
        else
        {
            matched = false;
            delay = kSwitchPollMs;
        }
        SystemSleepMs(delay);
        remaining -= delay;
    }
    error = SystemError("Timeout", "Register value did not match within timeout", __LINE__);
    return error.ErrorText();
}

void CSystem::ProcessKoveFactory()
{
    XMLNode root = tXmlCommandFile.GetXMLNodeRoot();
    if (const char* mode = root.getAttribute("LEDTest"))
        iLedTestMode = StringToInt(mode);

    const char* text = root.getAttribute("SwitchTest");
    if (text == nullptr)
        return;
    const std::string quoted = std::string(text) + "\"";
    int32_t values[6] = {};
    CQTXError error("", "", nullptr, 0);
    if (StringToIntArray(text, values, 6) < 6)
    {
        tXmlCommandFile.SetError(SystemError(
            "WrongProperties", "Wrong number of values in SwitchTest=\"" + quoted, __LINE__));
        return;
    }
    SwitchTestValues test;
    test.iType = values[0];
    test.iAddress = values[1];
    test.uMask = static_cast<uint32_t>(values[2]);
    test.uValue = static_cast<uint32_t>(values[3]);
    test.iHoldMs = values[4];
    test.iTimeoutMs = values[5];
    if (test.iTimeoutMs < 0 || test.iTimeoutMs > SYSTEM_SWITCH_TEST_MAX_TIMEOUT_MS)
    {
        tXmlCommandFile.SetError(SystemError(
            "WrongProperties",
            "Wrong 5th value in SwitchTest=\"" + quoted + ": only 0..3600000 allowed", __LINE__));
        return;
    }
    // The serving thread waits out the hold time: it is bounded as the timeout is.
    if (test.iHoldMs < 0 || test.iHoldMs > SYSTEM_SWITCH_TEST_MAX_HOLD_MS)
    {
        tXmlCommandFile.SetError(SystemError(
            "WrongProperties",
            "Wrong hold time in SwitchTest=\"" + quoted + ": only 0..60000 allowed", __LINE__));
        return;
    }
    if (RunSwitchTest(test, error).empty())
    {
        root.updateAttribute("Done", nullptr, "Result");
        return;
    }
    // The type and address errors name the request's value.
    if (error.ErrorText() == "WrongType" || error.ErrorText() == "WrongAddress")
        error = SystemError(error.ErrorText().c_str(), error.ErrorParameter() + quoted, __LINE__);
    tXmlCommandFile.SetError(error);
}

// ---- Factory default at run time

std::string CSystem::GetFactorySettingFileName()
{
    if (bFactoryDefaultActive)
        throw SystemError("StillActive", "Last FactoryDefaultRequest is still running", __LINE__);
    if (IsBooting())
        return CQTX::GetFactorySettingFileName();

    // Everything that can fail before anything is changed. The hub's own factory defaults,
    // when it has them, must be a configuration document.
    const std::string factory = FileNameToAbsolutePath(CQTX::GetFactorySettingFileName());
    if (access(factory.c_str(), F_OK) == 0)
    {
        CQTXXml probe;
        probe.SetItemBound(XML_UNBOUNDED_ITEMS);
        if (!probe.LoadFile(factory.c_str(), QTX_TAG_MODULE))
            throw SystemError("WrongFactoryDefault",
                              "The factory defaults of the system driver can not be read",
                              __LINE__);
    }
    // The reset is one store: its turn is taken before anything changes and held until what it
    // sets aside is gone. A reset that cannot be stored is not begun: no driver takes its
    // defaults.
    std::unique_ptr<CConfigurationStoreLock> turn(new CConfigurationStoreLock(
        QTX_CONFIG_STORE_WAIT_MS, "the hub's device-wide reset (FactorySettings), which stores "
                                  "once every registered driver has taken its factory defaults"));
    std::string refusal = turn->Held() ? std::string() : turn->Why();
    if (refusal.empty() && !SettleLeftReset(this))
        refusal = "what an earlier factory default set aside could not be settled";
    const int partition = refusal.empty() ? PlatOpen("/dev/mtd_data", O_RDONLY) : -1;
    if (partition >= 0)
    {
        refusal = ConfigurationStoreRefusal(partition, GetConfigurationPath());
        PlatClose(partition);
    }
    if (!refusal.empty())
    {
        WriteToLogfile("ERROR: Factory default refused: " + refusal);
        throw SystemError("CanNotStoreConfiguration",
                          "Error while trying to store configuration on disk", __LINE__);
    }
    std::vector<int32_t> ports;
    std::unique_ptr<CQTXCommunication> connection;
    try
    {
        ports.resize(SYSTEM_REGISTRY_CAPACITY);
        ports.resize(
            static_cast<size_t>(GetRegisteredPorts(ports.data(), SYSTEM_REGISTRY_CAPACITY)));
        connection.reset(new CQTXCommunication());
    }
    catch (const std::bad_alloc&)
    {
        throw SystemError("OutOfMemory", "Out of memory", __LINE__);
    }

    // A hub that stops begins no reset.
    if (!tFactoryDefaultStop.Begin())
        throw SystemError("FactoryDefaultFailed", kStoppedText, __LINE__);

    // The routing driver's switch of the modules into or out of the static mode writes into the
    // configuration directory and stores it in steps, under a share of the reset's hold: the
    // directory is set aside between two steps, never in one. The notice makes a switch end its
    // step at its next store or request (a store it sends now waits for this request), so the
    // wait is short; a step that does not end in time refuses the reset before anything changed.
    std::unique_ptr<CFactoryResetComing> coming(new CFactoryResetComing());
    std::unique_ptr<CFactoryResetHold> fence(new CFactoryResetHold(true, kSwitchStepWaitMs));
    if (!fence->Held())
    {
        tFactoryDefaultStop.End();
        WriteToLogfile("ERROR: Factory default refused: a switch of the modules' configurations "
                       "did not end its step: " +
                       fence->Why());
        throw SystemError("CanNotReset",
                          "A switch of the modules' configurations for the static mode did not "
                          "end its step in time; nothing was changed",
                          __LINE__);
    }

    // The configuration directory is set aside, not deleted: a reset that fails puts it back.
    const std::string directory = WithoutSeparator(GetConfigurationPath());
    const std::string backup = ConfigurationResetPaths(directory).sSetAside;
    if (rename(directory.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    {
        const int error = errno;
        tFactoryDefaultStop.End();
        throw SystemError("CanNotReset",
                          "Can not set the configuration directory aside: " +
                              std::string(strerror(error)),
                          __LINE__);
    }
    if (mkdir(directory.c_str(), 0777) != 0)
    {
        const int error = errno;
        rename(backup.c_str(), directory.c_str());
        tFactoryDefaultStop.End();
        throw SystemError(
            "CanNotReset",
            "Can not make the configuration directory: " + std::string(strerror(error)), __LINE__);
    }
    WriteToLogfile("Factory default: configuration directory set aside");
    // The modules may run their defaults from here on, stored or not: noted for the routing
    // driver, which may be down or take the request late, before any driver is asked.
    const std::string sent = PlatPath(QTX_FACTORY_RESET_SENT);
    const int mark = open(sent.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (mark < 0 || close(mark) != 0)
        WriteToLogfile("ERROR: Factory default: " + sent + " can not be written: " +
                       strerror(errno));
    // A switch that starts a step from here sees the directory set aside and does not begin it.
    fence.reset();
    coming.reset();

    // The client is answered once the whole device is reset.
    GetCommunicationClass().MoveConnectionTo(*connection);
    pFactoryDefaultConnection = std::move(connection);
    pFactoryDefaultTurn = std::move(turn);
    vFactoryDefaultPorts = ports;
    sFactoryDefaultBackup = backup;
    bFactoryDefaultActive = true;
    bFactoryDefaultPending = true;
    return CQTX::GetFactorySettingFileName();
}

void CSystem::FinishFactoryDefault(bool failed, const std::string& failure)
{
    std::string why = failure;
    if (!bFactoryDefaultPending)
        return;
    bFactoryDefaultPending = false;
    // The hub stops: the drivers are not told, and the reset is put back.
    if (!failed && tFactoryDefaultStop.Stopping())
    {
        failed = true;
        why = kStoppedText;
    }
    std::unique_ptr<FactoryDefaultJob> job(new FactoryDefaultJob);
    job->pConnection = std::move(pFactoryDefaultConnection);
    job->vPorts.swap(vFactoryDefaultPorts);
    job->sBackup = sFactoryDefaultBackup;
    job->pTurn = std::move(pFactoryDefaultTurn);

    if (!failed)
    {
        FactoryDefaultJob* started = job.release();
        if (StartThread(FactoryDefaultThread, started, 0, -1000000).bValid)
            return;
        job.reset(started);
        failed = true;
    }

    // The hub's own reset failed: the configuration of before comes back.
    const CFactoryResetHold alone(true);
    PutResetBack(this, WithoutSeparator(GetConfigurationPath()), job->sBackup,
                 "Factory default failed: " + why);
    std::unique_ptr<CQTXCommunication> connection = std::move(job->pConnection);
    job.reset();
    bFactoryDefaultActive = false;
    if (connection)
        SendAndClose(*connection,
                     FactoryDefaultErrorReply(SystemError(
                         "FactoryDefaultFailed",
                         why.empty() ? std::string("Factory default failed") : why, __LINE__)));
    tFactoryDefaultStop.End();
}

void CSystem::StopFactoryDefault()
{
    using EStep = CFactoryDefaultStop::EStep;
    const EStep step = tFactoryDefaultStop.Stop();
    if (step == EStep::None)
        return;
    const char* const where[] = {"",
                                 "at its own factory defaults",
                                 "while the registered drivers are told",
                                 "while the web server's reset script runs",
                                 "in its store",
                                 "after its store"};
    WriteToLogfile(std::string("The hub stops while a factory default runs, ") +
                   where[static_cast<int>(step)] +
                   (step == EStep::Store ? ": the store ends, and its result is the answer"
                    : step == EStep::Stored
                        ? ": it is done, and answered so"
                        : ": it is put back and answered FactoryDefaultFailed"));
    if (!tFactoryDefaultStop.WaitForEnd(kStopWaitMs))
        WriteToLogfile("ERROR: The hub ends before its factory default has ended: the next start "
                       "settles what it left");
}

// ---- The hub's stop during a reset

CFactoryDefaultStop::CFactoryDefaultStop()
{
    NyMutexCreatePrivate(&m_tMutex);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_tChanged, &attributes);
    pthread_condattr_destroy(&attributes);
}

CFactoryDefaultStop::~CFactoryDefaultStop()
{
    pthread_cond_destroy(&m_tChanged);
    pthread_mutex_destroy(&m_tMutex);
}

namespace
{
// The monotonic clock's time ms milliseconds from now, for pthread_cond_timedwait.
timespec DeadlineIn(int ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L)
    {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}
} // namespace

bool CFactoryDefaultStop::Begin()
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    if (m_bStopping)
        return false;
    m_eStep = EStep::Own;
    return true;
}

void CFactoryDefaultStop::Step(EStep step)
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    m_eStep = step;
}

bool CFactoryDefaultStop::BeginStore()
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    if (m_bStopping)
        return false;
    m_eStep = EStep::Store;
    return true;
}

void CFactoryDefaultStop::End()
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    m_eStep = EStep::None;
    pthread_cond_broadcast(&m_tChanged);
}

bool CFactoryDefaultStop::Stopping() const
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    return m_bStopping;
}

bool CFactoryDefaultStop::WaitForStop(int ms)
{
    const timespec deadline = DeadlineIn(ms);
    LockGuard guard(&m_tMutex);
    guard.Lock();
    while (!m_bStopping)
        if (pthread_cond_timedwait(&m_tChanged, &m_tMutex, &deadline) == ETIMEDOUT)
            break;
    return m_bStopping;
}

bool CFactoryDefaultStop::Watch(int socket)
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    if (m_bStopping)
        return false;
    m_iSocket = socket;
    return true;
}

void CFactoryDefaultStop::Unwatch()
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    m_iSocket = -1;
}

CFactoryDefaultStop::EStep CFactoryDefaultStop::Stop()
{
    LockGuard guard(&m_tMutex);
    guard.Lock();
    m_bStopping = true;
    // The wait for the driver's answer ends: the connection reads as closed.
    if (m_iSocket >= 0)
        shutdown(m_iSocket, SHUT_RDWR);
    pthread_cond_broadcast(&m_tChanged);
    return m_eStep;
}

bool CFactoryDefaultStop::WaitForEnd(int waitMs)
{
    const timespec deadline = DeadlineIn(waitMs);
    LockGuard guard(&m_tMutex);
    guard.Lock();
    while (m_eStep != EStep::None)
        if (pthread_cond_timedwait(&m_tChanged, &m_tMutex, &deadline) == ETIMEDOUT)
            break;
    return m_eStep == EStep::None;
}
