// The static fiber-optic mode's start-up detection, the hex-switch selection between static and
// normal mode, the fixed configuration sent to the fiber-optic driver, and the module drivers'
// configurations switched on entering and leaving static mode.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "KovePlatform.h"
#include "QTXConvert.h"
#include "QTXDuf.h"
#include "QTXMessages.h"
#include "QTXModuleSections.h"
#include "QTXProduct.h"
#include "QTXReport.h"

const char* const aQwModeNames[3] = {"Off", "qorKOVE-Z-TM", "qorQB-eCAT"};

namespace
{
const char kUnit[] = "Duf4Marlott";
constexpr int kDriverTimeoutMs = 1000;
constexpr int kIdentifyWaitSeconds = 60;

CQTXError StaticFoError(const char* text, const char* parameter, int line)
{
    return CQTXError(text, parameter, kUnit, line, Error, "GeneralError");
}

// The debounce and the self-resetting supply-error ranges of some modules.
struct ExtraRanges
{
    int DebounceFirst = -1, DebounceLast = -1;
    int AutoResetFirst = -1, AutoResetLast = -1;
};
ExtraRanges ExtraRangesOf(int32_t id)
{
    switch (id)
    {
    case 25:
        return {0, 31, -1, -1};
    case 27:
        return {-1, -1, 32, 39};
    case 32:
        return {0, 15, 16, 19};
    case 34:
        return {-1, -1, 5, 5};
    default:
        return {};
    }
}

// Calls f(module, port) for each Module of the identity document's Modules.
template <class F> void ForEachModule(const CQTXXml& identity, F f)
{
    XMLNode modules = identity.GetXMLNodeRoot().getChildNode("Modules");
    int index = 0;
    for (XMLNode module = modules.isEmpty() ? XMLNode() : modules.getChildNode("Module", &index);
         !module.isEmpty(); module = modules.getChildNode("Module", &index))
        f(module, StringToInt(CharPointerToString(module.getChildNode("Port").getText())));
}

// A module driver's answer that reports an error (Errors with an Error under the root).
bool ReportsError(const CQTXXml& answer)
{
    XMLNode errors = answer.GetXMLNodeRoot().getChildNode("Errors");
    return !errors.isEmpty() && !errors.getChildNode("Error").isEmpty();
}

CQTXError ErrorInAnswer(int line)
{
    return StaticFoError("ErrorInAnswer",
                         "Driver reported an error in answer to our configuration request", line);
}

// Throws ErrorInAnswer when the module driver's reply reports an error.
void CheckReply(const std::string& file)
{
    CQTXXml reply;
    if (reply.LoadFile(file.c_str(), "Module") && ReportsError(reply))
        throw ErrorInAnswer(__LINE__);
}
} // namespace

const char* CDuf::QwModeName() const
{
    return aQwModeNames[QwHwMode >= 0 && QwHwMode <= 2 ? QwHwMode : 0];
}

bool CDuf::InitQWMode()
{
    QTX_FUNCTION_LOG();
    StaticFoCapable = false;
    QwHwMode = 0;
    QwHexSwitch = 0;
    m_tStaticFo = {};
    for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
    {
        aModuleSignals[slot] = {};
        for (int32_t& start : FoStartTable[slot])
            start = -1;
    }

    // The module drivers register one after the other; their names tell the module types.
    const std::string replyFile = FileNameToAbsolutePath("FromSystem.xml");
    CQTXXml identity;
    bool good = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kIdentifyWaitSeconds);
    for (;;)
    {
        good = SendStringToDriver(sXmlStart + "<Identify/>\n", kDriverTimeoutMs,
                                  static_cast<int>(QTX_SYSTEM_PORT), replyFile) &&
               identity.LoadFile(replyFile.c_str(), "System");
        bool booting = false;
        if (good)
            ForEachModule(
                identity,
                [&booting](XMLNode module, int32_t port)
                {
                    if (port >= DUF_MODULE_PORT_FIRST && port <= DUF_MODULE_PORT_LAST &&
                        SameString(CharPointerToString(module.getChildNode("Status").getText()),
                                   "Booting"))
                        booting = true;
                });
        if (!booting || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    const std::string name = good ? CharPointerToString(identity.GetXMLNodeRoot()
                                                            .getChildNode("SystemInfo")
                                                            .getChildNode("Name")
                                                            .getText())
                                  : std::string();
    bool result = good;
    if (SameString(name, "qorKOVE-Z-TM"))
    {
        StaticFoCapable = true;
        if (good)
            ForEachModule(identity,
                          [this](XMLNode module, int32_t port)
                          {
                              const char* moduleName = module.getAttribute("Name");
                              if (moduleName != nullptr && port >= DUF_MODULE_PORT_FIRST &&
                                  port < DUF_MODULE_PORT_FIRST + DUF_STATIC_SLOTS)
                              {
                                  const int id = GetModuleFromProductName(moduleName);
                                  aModuleSignals[port - DUF_MODULE_PORT_FIRST].ModuleId =
                                      id > 0 ? id : 0;
                              }
                          });
        QwHwMode = 1;
        if (!PrepareStaticFoConfiguration())
            QwHwMode = 0;
        StartStaticFoWatcher();
    }
    else if (SameString(name, "qorQB-eCAT"))
    {
        // The bus-module device: the central module in X1, the EtherCAT module in X2.
        QwHwMode = 2;
        aModuleSignals[0].ModuleId = 2;
        aModuleSignals[1].ModuleId = 35;
        if (!SendStringToDriver(sXmlStart + "<Ping/>\n", 10000, DUF_MODULE_PORT_FIRST + 1, ""))
        {
            QwHwMode = 0;
            StoreEvent("eCAT module missing", "copy machines");
            result = false;
        }
        else
        {
            // The switch starts in static mode: the frame is in force until the user settings
            // select the normal mode, and the stored routing configuration is checked with it.
            SelectBusModuleFrame();
        }
    }
    WriteToLogfile(std::string("StaticFO mode is ") + QwModeName());
    unlink(PlatPath(std::string(kStaticFoSignalList)).c_str());
    return result;
}

bool CDuf::PrepareStaticFoConfiguration()
{
    const std::string stored = GetConfigurationPath() + kStaticFoStoredName;
    const std::string factory = FileNameToAbsolutePath(kStaticFoFactoryName);
    const std::string working = PlatPath(std::string(kStaticFoWorkingCopy));
    // Only a stored file that is missing gives way to the factory default here. One that
    // cannot be read, or a working copy that cannot be written, leaves the stored file as it
    // is: the mode is off as for an unusable configuration, and the log says why.
    struct stat status;
    if (stat(stored.c_str(), &status) != 0 && errno == ENOENT)
        CopyFile(stored, factory);
    errno = 0;
    if (!CopyFile(working, stored))
    {
        const int copyError = errno;
        std::string reason;
        const std::string directory = working.substr(0, working.rfind('/') + 1);
        FILE* in = fopen(stored.c_str(), "rb");
        if (in == nullptr)
            reason = "the stored configuration " + stored + " can not be read: " + strerror(errno);
        else
        {
            fclose(in);
            const int directoryError =
                access(directory.c_str(), W_OK | X_OK) != 0 ? errno : copyError;
            reason = std::string("the working copy ") + kStaticFoWorkingCopy +
                     " can not be written: " +
                     (directoryError != 0 ? strerror(directoryError) : "write failed");
        }
        WriteToLogfile("StaticFO: " + reason + "; the stored configuration stays, switching off "
                                               "StaticFO");
        return false;
    }
    bool valid = ReadQWConfig4ZTM(kStaticFoWorkingCopy, true);
    if (!valid)
    {
        WriteToLogfile("StaticFO: Switchong back to factory default as the stored configuration "
                       "is not valid");
        // The user's file is kept aside before the factory default takes its place; one that
        // cannot be kept stays, and the mode goes off as for an unusable configuration.
        valid = (IsFactoryDefaultOf(stored, factory) ||
                 KeepStoredFile(stored, "the static fiber-optic configuration is not valid")) &&
                CopyFile(stored, factory) && CopyFile(working, stored) &&
                ReadQWConfig4ZTM(kStaticFoWorkingCopy, false);
    }
    // A configuration that selects "None" switches the mode off.
    if (valid && m_bStaticFoNone)
        return false;
    if (valid && ConfigForZTM())
        return true;
    WriteToLogfile("StaticFO: Old config and factory default are both invalid, switching off "
                   "StaticFO");
    return false;
}

void CDuf::ProcessUserConfig(const std::string& config)
{
    QTX_FUNCTION_LOG();
    const std::string hex = UserConfigValue(config, "hex");
    if (hex.empty() || (QwHwMode == 0 && !StaticFoCapable))
        return;
    const int32_t low = StringToInt(hex) & 0xF;
    if (low == QwHexSwitch)
        return;
    QwHexSwitch = low;
    // A central-module device whose configuration is unusable keeps the switch, so that a
    // corrected configuration starts in the mode the switch selects.
    if (QwHwMode == 0)
        return;
    SwitchQWMode(QwHexSwitch == 0);
    if (!IsBooting())
        SetHardwareConfiguration();
}

bool CDuf::ReloadRoutingConfiguration()
{
    int setIndex = 0;
    const std::string file = FileNameToAbsolutePath(GetConfigurationFileName(setIndex));
    setIndex = 0;
    // A document of its own: the request in hand keeps its document for the reply.
    CQTXXml document;
    if (!document.LoadFile(file.c_str(), "Module"))
        return false;
    m_bCheckingStoredSet = true;
    bool checked = false;
    try
    {
        checked = CheckRoutingDocument(document, setIndex);
    }
    catch (...)
    {
        m_bCheckingStoredSet = false;
        throw;
    }
    m_bCheckingStoredSet = false;
    return checked;
}

bool CDuf::SwitchQWMode(bool on)
{
    QTX_FUNCTION_LOG();
    switch (QwHwMode)
    {
    case 1:
    {
        const bool reloaded = IsBooting() || ReloadRoutingConfiguration();
        // The reload switches the mode off when the static requests do not fit beside the
        // stored set: the modules keep their normal configurations then.
        return reloaded && QwHwMode == 1 && SwitchModuleConfigurations(on);
    }
    case 2:
        if (on)
        {
            SelectBusModuleFrame();
            SetAndEnableFiberOptic();
        }
        else
            FoStartTable[1][kAnalogIn] = FoStartTable[1][kDigitalIn] = -1;
        for (DufRequest& r : tRequests.Records())
            ApplyBusModuleEnables(r);
        // The transfers to the EtherCAT module are as long as the signals that travel: the
        // stored routing configuration is checked again with them.
        if (!IsBooting())
            ReloadRoutingConfiguration();
        return true;
    default:
        return true;
    }
}

void CDuf::SelectBusModuleFrame()
{
    // The frame follows the output period the fiber-optic driver has stored: the first real set
    // whose period is as long, the largest one without such a set or without a period.
    CQTXXml stored;
    int32_t period = 0;
    bool read = false;
    const std::string file =
        PlatPath(sQTXRootDirectory + "Configuration/Config_62002_FiberOptic_1.xml");
    if (stored.LoadFile(file.c_str(), "Module") &&
        stored.SelectSignalListByName("", "", false) >= 0)
    {
        try
        {
            stored.SelectSignalByNumber(-1, false);
            read = stored.ReadIntProperty("OutputPeriod", &period, 1, false, 0, 0, false);
        }
        catch (CQTXError&)
        {
            read = false;
        }
    }
    m_tStaticFo = {};
    m_tStaticFo.FoMode = 10;
    if (read && period >= 10)
        for (int candidate = 7; candidate <= 10; ++candidate)
            if (aFoSignalSets[candidate].iPeriod >= period)
            {
                m_tStaticFo.FoMode = candidate;
                break;
            }
    // The EtherCAT module's analog inputs begin the output window, its digital inputs follow
    // the analog area.
    FoStartTable[1][kAnalogIn] = static_cast<int32_t>(DUF_FO_OUT_WINDOW);
    FoStartTable[1][kDigitalIn] =
        static_cast<int32_t>(DUF_FO_OUT_WINDOW) + FoSet(m_tStaticFo.FoMode).iBytes;
}

void CDuf::ApplyBusModuleEnables(DufRequest& r)
{
    if (QwHwMode != 2 || r.Requester != DUF_FO_PORT || r.Partner != DUF_MODULE_PORT_FIRST + 1)
        return;
    const FoSignalSet& set = FoSet(m_tStaticFo.FoMode);
    for (DufSignal& s : r.Signals)
    {
        if (QwHexSwitch != 0)
        {
            s.Enable = s.NormalEnable;
            continue;
        }
        // Offsets and lengths in bits; a value that ends where the area ends still fits.
        if (SameString(r.Name, "AnalogIn"))
            s.StaticEnable = s.Offset >= 0 && s.Offset + s.Length <= 8 * set.iBytes;
        else
            s.StaticEnable = s.Offset >= 0 && s.Offset < set.iCount;
        s.Enable = s.StaticEnable;
    }
}

std::string CDuf::FiberOpticDocument() const
{
    int set = m_tStaticFo.FoMode;
    if (m_tStaticFo.FoSlot == 0)
        set = set == 11 ? 2 : set == 12 ? 5 : set == 13 ? 10 : set;
    const FoSignalSet& s = FoSet(set);
    const auto property = [](const char* name, const std::string& value)
    { return "<Property Name=\"" + std::string(name) + "\" Value=\"" + value + "\"/>\n"; };
    return "<?xml version=\"1.0\"?>\n<Module Name=\"FiberOptic\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n<ModuleInfo/>\n<Properties>\n" +
           property("OutputSpeed", "32") + property("OutputFrames", std::to_string(s.iFrames)) +
           property("OutputPeriod", std::to_string(s.iPeriod)) + property("InputSpeed", "32") +
           property("InputFrames", std::to_string(s.iFrames)) +
           property("Slot", std::to_string(m_tStaticFo.FoSlot)) +
           property("Length", std::to_string(s.iPeriod * 144 / 50)) +
           property("MasterModePeriod", "100") +
           property("MasterModeLength", "297;1;0;0;0;0;0;0;0;0;0;0;0;0;0;0") +
           property("MasterModeClassTimes", "10;0") +
           property("MasterModeDeviceClasses", "0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0") +
           "</Properties>\n</Module>\n";
}

bool CDuf::SetAndEnableFiberOptic()
{
    QTX_FUNCTION_LOG();
    return SendStringToDriver(FiberOpticDocument(), kDriverTimeoutMs, DUF_FO_PORT, "");
}

std::string CDuf::KeptModuleCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_Flex.xml";
}

std::string CDuf::StaticAnswerCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_StaticAnswer.xml";
}

namespace
{
// Asks a module driver for the configuration it runs, received into `file` and loaded into
// `document`. False when no answer comes, it does not load as a module configuration, or it
// reports an error (then `reportsError` is set).
bool FetchModuleConfiguration(int port, const std::string& file, CQTXXml& document,
                              bool& reportsError)
{
    reportsError = false;
    if (!SendStringToDriver(sXmlStart + "<Configuration/>\n", kDriverTimeoutMs, port, file) ||
        !document.LoadFile(file.c_str(), "Module"))
        return false;
    reportsError = ReportsError(document);
    return !reportsError;
}

void ThrowFetchFailure(bool reportsError, int line)
{
    if (reportsError)
        throw ErrorInAnswer(line);
    throw StaticFoError("WrongConfigFromDriver", "No or wrong config sent from driver", line);
}

// A file's bytes; `exists` false when it cannot be read.
struct FileState
{
    bool exists = false;
    std::string content;
};
FileState ReadState(const std::string& path)
{
    FileState state;
    state.exists = CQTXCommandFile::ReadWholeFile(path.c_str(), state.content);
    return state;
}
bool operator==(const FileState& a, const FileState& b)
{
    return a.exists == b.exists && (!a.exists || a.content == b.content);
}

// A module's answer without what a client's lock writes into it (LockedBy) and without an
// Errors section: the configuration proper, compared to tell whether the module still runs the
// one this driver sent it.
std::string ConfigurationProper(const std::string& answer)
{
    return ApplyTextEdits(answer, FindModuleSectionEdits(answer, "<LockedBy/>"));
}
} // namespace

bool CDuf::SwitchModuleConfigurations(bool on)
{
    QTX_FUNCTION_LOG();
    if (!m_bFirstModuleSwitch && on == m_bLastModuleSwitch)
        return true;
    m_bFirstModuleSwitch = false;
    m_bLastModuleSwitch = on;

    // A module's normal configuration is kept in the driver directory and, while the module runs
    // the static configuration this driver sent it, also in the configuration directory beside
    // the module's answer to Configuration right after it took that static configuration. Both
    // go to flash with the stored configurations, so the way back to normal mode has them after
    // a power cycle too. Whether the module still runs the static configuration is decided from
    // what it answers now: a module that was set up anew since (its driver was not ready when
    // the static mode was left, and got its own configuration later) answers with that one,
    // which is its normal configuration and takes the kept one's place.
    std::vector<std::pair<std::string, FileState>> copiesBefore;
    for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
        for (const std::string& copy : {KeptModuleCopy(DUF_MODULE_PORT_FIRST + slot),
                                        StaticAnswerCopy(DUF_MODULE_PORT_FIRST + slot)})
            copiesBefore.emplace_back(copy, ReadState(copy));

    bool result = true;
    try
    {
        for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
        {
            const int port = DUF_MODULE_PORT_FIRST + slot;
            const std::string p = std::to_string(port);
            const ModuleSignals& module = aModuleSignals[slot];
            const ExtraRanges extra = ExtraRangesOf(module.ModuleId);
            const std::string flex = FileNameToAbsolutePath("Cfg_" + p + "_Flex.xml");
            const std::string keptCopy = KeptModuleCopy(port);
            const std::string staticAnswer = StaticAnswerCopy(port);
            const std::string staticFile = FileNameToAbsolutePath("Cfg_" + p + "_StticFO.xml");
            const std::string reply = FileNameToAbsolutePath("Cfg_" + p + "_Reply.xml");
            const std::string answer = FileNameToAbsolutePath("Cfg_" + p + "_Answer.xml");
            const bool receivesSignals = module.Range[kDigitalOut].ByteLength != 0 ||
                                         module.Range[kAnalogOut].ByteLength != 0;
            // The module's answer (in `received`) is the static configuration this driver sent
            // it when it equals the answer recorded after that. Without a record (the answer
            // could not be had after the static configuration was sent, or an earlier version
            // kept the copy) the copy's word is taken.
            const auto runsStatic = [&](const std::string& received)
            {
                const FileState recorded = ReadState(staticAnswer);
                const FileState now = ReadState(received);
                return !recorded.exists ||
                       (now.exists &&
                        ConfigurationProper(now.content) == ConfigurationProper(recorded.content));
            };
            // The module runs no static configuration of this driver: nothing is left to send
            // back, and a later start in normal mode must not send the kept one over what the
            // module runs.
            // The copies go before the record: a copy left alone by a kill in between is still
            // compared with it, never sent on its own word.
            const auto forgetStaticState = [&]
            {
                unlink(flex.c_str());
                unlink(keptCopy.c_str());
                unlink(staticAnswer.c_str());
            };
            if (receivesSignals)
            {
                if (!on)
                {
                    // The driver directory's file is the one written last; after a power cycle
                    // only the copy is left. A file an earlier version kept counts the same.
                    bool inDirectory = access(flex.c_str(), F_OK) == 0;
                    const bool copied = access(keptCopy.c_str(), F_OK) == 0;
                    // The driver directory's copy, left alone where the kept one could not be
                    // written, is held against the recorded answer too; without a record (an
                    // earlier version's file) its word is taken as it always was.
                    if (copied || (inDirectory && access(staticAnswer.c_str(), F_OK) == 0))
                    {
                        CQTXXml current;
                        bool reportsError = false;
                        if (!FetchModuleConfiguration(port, answer, current, reportsError))
                            ThrowFetchFailure(reportsError, __LINE__);
                        if (!runsStatic(answer))
                        {
                            WriteToLogfile("StaticFO: module " + p +
                                           " runs a configuration of its own since the static "
                                           "one was sent; that one stays");
                            forgetStaticState();
                            inDirectory = false;
                        }
                    }
                    if (inDirectory || (copied && access(keptCopy.c_str(), F_OK) == 0))
                    {
                        if (!SendFileToDriver(inDirectory ? flex : keptCopy, kDriverTimeoutMs, port,
                                              reply))
                            throw StaticFoError("WrongConfigFromDriver",
                                                "No or wrong config sent from driver", __LINE__);
                        CheckReply(reply);
                        // The module runs its normal configuration again.
                        forgetStaticState();
                    }
                }
                else
                {
                    // The reply is received into a file of its own; it takes the place of the
                    // kept configuration only when it loads as the module's configuration,
                    // reports no error and is not the static configuration this driver sent
                    // (the module was not switched back since): a request that fails in any
                    // way leaves the one kept before, which the way back to normal mode sends.
                    CQTXXml document;
                    bool reportsError = false;
                    if (!FetchModuleConfiguration(port, staticFile, document, reportsError))
                        ThrowFetchFailure(reportsError, __LINE__);
                    const bool copied = access(keptCopy.c_str(), F_OK) == 0;
                    if (copied && runsStatic(staticFile))
                    {
                        if (access(flex.c_str(), F_OK) != 0 && !CopyFile(flex, keptCopy))
                            WriteToLogfile("StaticFO: the kept configuration " + keptCopy +
                                           " can not be copied to " + flex);
                    }
                    else
                    {
                        if (copied)
                            WriteToLogfile("StaticFO: module " + p +
                                           " was set up anew since the static configuration "
                                           "was sent; its configuration is kept as the normal one");
                        // Without a kept normal configuration the module stays as it is.
                        if (!CopyFile(flex, staticFile))
                            throw StaticFoError("KeepConfigError",
                                                "The module's configuration can not be kept",
                                                __LINE__);
                        if (!CopyFile(keptCopy, staticFile))
                        {
                            // A copy of an older configuration would stand for a wrong fact.
                            unlink(keptCopy.c_str());
                            WriteToLogfile("StaticFO: the normal configuration of module " + p +
                                           " can not be kept in " + keptCopy);
                        }
                    }
                    // The record of the static configuration sent before goes with it: it is
                    // written again once the module has taken the new one.
                    unlink(staticAnswer.c_str());
                    for (int t : {kDigitalOut, kAnalogOut})
                    {
                        const SignalRange& range = module.Range[t];
                        if (range.ByteLength == 0)
                            continue;
                        if (document.SelectSignalListByName("", g_aSignalListNames[t], false) <
                            range.LastSignal)
                            throw StaticFoError("SignalConfigError",
                                                "Error while changing signal configuration",
                                                __LINE__);
                        for (int n = range.FirstSignal; n <= range.LastSignal; ++n)
                        {
                            document.SelectSignalByNumber(n, false);
                            document.WriteStringProperty("Enable", "true");
                            if (t == kAnalogOut)
                                document.WriteStringProperty("PowerOn", "true");
                        }
                    }
                    if (extra.AutoResetFirst >= 0)
                    {
                        document.SelectSignalListByName("", "DigitalOut", false);
                        for (int n = extra.AutoResetFirst; n <= extra.AutoResetLast; ++n)
                        {
                            document.SelectSignalByNumber(n, false);
                            document.WriteStringProperty("AutoResetSupplyError", "true");
                        }
                    }
                    if (!document.StoreFile(staticFile.c_str(), false) ||
                        !SendFileToDriver(staticFile, kDriverTimeoutMs, port, reply))
                        throw StaticFoError("WrongConfigFromDriver",
                                            "No or wrong config sent from driver", __LINE__);
                    CheckReply(reply);
                }
            }
            if (extra.DebounceFirst >= 0 && m_tStaticFo.DebounceTime > 0 && on)
            {
                const std::string debounce = FileNameToAbsolutePath("CfgDeb_" + p + "_StticFO.xml");
                const std::string debounceReply =
                    FileNameToAbsolutePath("CfgDeb_" + p + "_Reply.xml");
                CQTXXml document;
                if (!SendStringToDriver(sXmlStart + "<Configuration/>\n", kDriverTimeoutMs, port,
                                        debounce) ||
                    !document.LoadFile(debounce.c_str(), "Module"))
                    throw StaticFoError("WrongConfigFromDriver",
                                        "No or wrong config sent from driver", __LINE__);
                if (document.SelectSignalListByName("", "DigitalIn", false) < extra.DebounceLast)
                    throw StaticFoError("SignalConfigError",
                                        "Error while changing signal configuration", __LINE__);
                for (int n = extra.DebounceFirst; n <= extra.DebounceLast; ++n)
                {
                    document.SelectSignalByNumber(n, false);
                    document.WriteStringProperty("Debouncing", "4");
                    document.WriteStringProperty("Duration",
                                                 std::to_string(m_tStaticFo.DebounceTime));
                }
                if (!document.StoreFile(debounce.c_str(), false) ||
                    !SendFileToDriver(debounce, kDriverTimeoutMs, port, debounceReply))
                    throw StaticFoError("WrongConfigFromDriver",
                                        "No or wrong config sent from driver", __LINE__);
                CheckReply(debounceReply);
            }
            if (receivesSignals && on)
            {
                // What the module answers now is what it runs in static mode; the next switch
                // compares its answer with this record.
                CQTXXml current;
                bool reportsError = false;
                if (!FetchModuleConfiguration(port, answer, current, reportsError) ||
                    !CopyFile(staticAnswer, answer))
                    WriteToLogfile("StaticFO: the static configuration of module " + p +
                                   " can not be recorded in " + staticAnswer);
            }
        }
    }
    catch (CQTXError& error)
    {
        WriteToLogfile("StaticFO ERROR: " + error.ToString());
        result = false;
    }
    // The copies in the configuration directory go to flash as stored configurations do.
    bool copiesChanged = false;
    for (const auto& [copy, before] : copiesBefore)
        copiesChanged = copiesChanged || !(ReadState(copy) == before);
    if (copiesChanged && !StoreConfigurationThroughHub())
        WriteToLogfile("StaticFO: the kept module configurations could not be stored in flash");
    return result;
}
