// The module drivers' configurations switched on entering and leaving the static fiber-optic
// mode, and what the driver keeps to give each module its own configuration back.
//
// Entering, an output module is sent its own configuration with the static ranges enabled (and
// a 16-channel digital in/out module with a debounce time, a second document with its inputs
// debounced; a 32-channel digital input module with one, that debounce document alone, recorded,
// kept and decided on as an output module's static configuration is); its own one is kept as
// "Cfg_<port>_Flex.xml" in the driver directory and, stored in flash, in the configuration
// directory, and is sent back on leaving. Beside the kept one lie
// the records, each written before the document goes out ("begun") or once its answer came:
//   Cfg_<port>_StaticSent.xml      the static configuration;
//   Cfg_<port>_StaticAnswer.xml    the module's answer while it runs a static configuration
//                                  (the one record earlier versions wrote);
//   Cfg_<port>_DebounceSent.xml    the debounce document;
//   Cfg_<port>_DebounceAnswer.xml  the module's answer to it;
//   Cfg_<port>_Unanswered.xml      the answer to the last document sent is not known yet.
// What a module runs is told from its answer by DecideModuleRuns, the answer held against the
// records and the kept copy as the reader reads the documents (attribute order, quotes, layout
// and character references aside, and the LockedBy and Errors sections a driver writes into an
// answer):
// - an answer that reads as a record: a document this driver sent; the kept one stays and goes
//   back on leaving;
// - an answer that reads as the kept one: the module runs its normal configuration again;
// - any other answer: a configuration of its own (it was set up anew, or never took the static
//   one), and the kept one gives way to it; but while the answer to a document sent is not
//   known, the way back does not know what such an answer is, nor does an entry where the
//   switch would change nothing in it; an entry takes any other for the module's own and sets
//   the kept one aside as "Cfg_<port>_Flex.before-unknown-answer[.<n>].xml";
// - on the way back after a device-wide reset that the kept one outlived (the reset failed and
//   the configuration directory was put back), an answer of the module's own: not known; the
//   next entry takes it for the module's own (the defaults the reset gave it) and sets the kept
//   one aside as "Cfg_<port>_Flex.before-reset[.<n>].xml";
// - no answer, an answer with an error, a record that does not load, a record or a kept
//   configuration that cannot be written or stored: not known. Every file stays, the module is
//   sent nothing, and the log says so.
// The writes come in an order that never lets the files say more than the facts, whenever a
// kill or a power cut stops them: entering, the begun record goes before the kept
// configuration, and both are in flash before the module is sent anything; leaving, the kept
// configuration goes before the records. Each document sent is built from an answer fetched
// after the store before it, which may wait for another store's turn; when that answer changed,
// the module's files are put back as the try found them, in the reverse order of its writes (the
// kept copies before the records), and the try starts over. A kept
// configuration in the configuration directory without a record is one that an earlier version
// left, and it is taken at its word, as it always was; a copy in the driver directory alone is one
// only until this driver keeps copies beside the configuration directory's, and after that one
// whose counterpart a device-wide reset set aside, never sent. The way back needs no record of its
// own: after a send-back, failed or not, the module answers either as a record (it still runs
// the static configuration) or as the kept one (it runs that again).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "KovePlatform.h"
#include "QTXConfigArchive.h"
#include "QTXConfigStoreLock.h"
#include "QTXConvert.h"
#include "QTXDuf.h"
#include "QTXMessages.h"
#include "QTXXmlCompare.h"

namespace
{
const char kUnit[] = "Duf4Marlott";
constexpr int kDriverTimeoutMs = 1000;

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

CQTXError NoOrWrongConfig(int line)
{
    return StaticFoError("WrongConfigFromDriver", "No or wrong config sent from driver", line);
}

// Throws ErrorInAnswer when the module driver's reply reports an error.
void CheckReply(const std::string& file)
{
    CQTXXml reply;
    if (reply.LoadFile(file.c_str(), "Module") && ReportsError(reply))
        throw ErrorInAnswer(__LINE__);
}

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
    throw NoOrWrongConfig(line);
}

bool Exists(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// A file the driver wrote itself, loaded whatever its size; false when it does not load as a
// module configuration.
bool LoadOwnFile(const std::string& path, CQTXXml& document)
{
    document.SetItemBound(XML_UNBOUNDED_ITEMS);
    return document.LoadFile(path.c_str(), "Module");
}

// True when both files load as module configurations that read the same.
bool SameDocumentFiles(const std::string& a, const std::string& b)
{
    CQTXXml first;
    CQTXXml second;
    return LoadOwnFile(a, first) && LoadOwnFile(b, second) &&
           XMLSameModuleConfiguration(first.GetXMLNodeRoot(), second.GetXMLNodeRoot());
}

bool ReadBytes(const std::string& path, std::string& bytes)
{
    return CQTXCommandFile::ReadWholeFile(path.c_str(), bytes);
}

// In the driver directory once this driver kept a module's configuration: from then on every
// copy it keeps there has a counterpart in the configuration directory.
const char kCopiesBesideMark[] = "ModuleCopiesInConfiguration";

// An empty file; false (errno set) when it cannot be written.
bool WriteMark(const std::string& path)
{
    FILE* mark = fopen(path.c_str(), "w");
    return mark != nullptr && fclose(mark) == 0;
}

// In the driver directory from a device-wide FactorySettings until an entry into the static mode
// that decides every module: a kept copy in the configuration directory that outlived it was put
// back by a reset that failed, while the module took its defaults.
const char kResetSinceEntryMark[] = "ModuleResetSinceEntry";

// A device-wide reset since the last entry that decided every module: this driver's mark, or the
// hub's, which it writes for a driver that was down or took the request late.
bool ResetSinceEntry(const std::string& ownMark)
{
    return Exists(ownMark) || Exists(PlatPath(QTX_FACTORY_RESET_SENT));
}

// Each module's switch writes into the configuration directory and stores it in steps, under a
// share of the device-wide reset's hold (CFactoryResetHold): a reset sets the directory aside
// between two modules, never in a step. The switch goes on only while no reset comes or runs: it
// ends before its next store or request to a module where one does, so that the hub, which serves
// its stores and waits for its share, is not kept waiting, and nothing of it lands in the
// directory of a reset. What it wrote stays as a kill would leave it (the records never say
// more than the facts) and goes with the directory the reset sets aside.
void StopWhereAResetComes(const std::string& configurationPath, int line)
{
    // What a reset set aside, or left of it once stored, is there only while it runs, or until
    // the hub settles what a reset it ran left (it waits for the share then).
    const SConfigurationResetPaths reset = ConfigurationResetPaths(configurationPath);
    struct stat st;
    if (FactoryResetComing() || lstat(reset.sSetAside.c_str(), &st) == 0 ||
        lstat(reset.sStored.c_str(), &st) == 0)
        throw StaticFoError("FactoryDefaultRuns",
                            "A device-wide reset comes or runs: the module is not switched further",
                            line);
}

// A test holds the switch at one of its named points: where KOVE_DUF_HOLD_AT names the point
// ("<point>" or "<point>:<n>", its n-th pass), the driver writes "/tmp/DufHeldAt.<point>" when it
// gets there and goes on once that file is gone; only once in the process. Without the variable
// (as on a device) nothing else is read.
void HoldAt(const char* point)
{
    static const char* const wanted = getenv("KOVE_DUF_HOLD_AT");
    static int passes = 0;
    if (wanted == nullptr || passes < 0)
        return;
    const std::string asked(wanted);
    const size_t colon = asked.find(':');
    if (asked.substr(0, colon) != point)
        return;
    const int nth = colon == std::string::npos ? 1 : atoi(asked.c_str() + colon + 1);
    if (++passes < nth)
        return;
    passes = -1;
    const std::string held = PlatPath(std::string("/tmp/DufHeldAt.") + point);
    FILE* mark = fopen(held.c_str(), "w");
    if (mark == nullptr)
        return;
    fclose(mark);
    while (access(held.c_str(), F_OK) == 0)
        usleep(2000);
}

std::vector<DufModuleFile> ReadModuleFiles(const std::vector<std::string>& paths)
{
    std::vector<DufModuleFile> files;
    for (const std::string& path : paths)
    {
        DufModuleFile file{path, Exists(path), false, {}};
        file.Readable = file.Existed && ReadBytes(path, file.Bytes);
        files.push_back(file);
    }
    return files;
}

// A test of a kill at every call of a put-back names the call on a simulated device
// ("KOVE_SIM_KILL_AT_PUT_BACK_CALL", counted from 1 over the driver's life): the driver ends
// itself there with SIGKILL, as a kill -9 from outside would end it. Read only when both are set.
void PutBackCall()
{
    static const long killAt = []
    {
        const char* at = getenv("KOVE_SIM_KILL_AT_PUT_BACK_CALL");
        return getenv("KOVE_SIM") != nullptr && at != nullptr ? strtol(at, nullptr, 10) : 0L;
    }();
    static long calls = 0;
    if (killAt > 0 && ++calls == killAt)
        raise(SIGKILL);
}
} // namespace

std::string CDuf::KeptModuleCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_Flex.xml";
}

std::string CDuf::StaticAnswerCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_StaticAnswer.xml";
}

std::string CDuf::StaticSentCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_StaticSent.xml";
}

std::string CDuf::DebounceAnswerCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_DebounceAnswer.xml";
}

std::string CDuf::DebounceSentCopy(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_DebounceSent.xml";
}

std::string CDuf::UnansweredMark(int port) const
{
    return GetConfigurationPath() + "Cfg_" + std::to_string(port) + "_Unanswered.xml";
}

DufModuleRuns DecideModuleRuns(DufModuleRecord record, DufAnswerReads answer, bool entering)
{
    switch (record)
    {
    case DufModuleRecord::None:
        return DufModuleRuns::Own;
    case DufModuleRecord::KeptOnly:
        // An earlier version's kept copy is taken at its word, unless the module runs it.
        return answer == DufAnswerReads::Kept ? DufModuleRuns::Own : DufModuleRuns::Static;
    case DufModuleRecord::Recorded:
        return answer == DufAnswerReads::SentDocument ? DufModuleRuns::Static : DufModuleRuns::Own;
    case DufModuleRecord::AnswerLost:
        if (answer == DufAnswerReads::SentDocument)
            return DufModuleRuns::Static;
        if (answer == DufAnswerReads::Kept)
            return DufModuleRuns::Own;
        // One the switch would change nothing in may as well be a set-up of the user's: not
        // known either way. Any other is the module's own at an entry (the kept copy before it
        // is set aside, not deleted), so that a user's set-up is not refused for good.
        if (!entering || answer == DufAnswerReads::StaticShaped)
            return DufModuleRuns::Unknown;
        return DufModuleRuns::Own;
    case DufModuleRecord::Unreadable:
        return answer == DufAnswerReads::SentDocument ? DufModuleRuns::Static
                                                      : DufModuleRuns::Unknown;
    }
    return DufModuleRuns::Unknown;
}

DufModuleRecord CDuf::ModuleRecordState(int port, std::string& keptFile)
{
    const std::string flex = FileNameToAbsolutePath("Cfg_" + std::to_string(port) + "_Flex.xml");
    keptFile = Exists(KeptModuleCopy(port)) ? KeptModuleCopy(port)
               : Exists(flex)               ? flex
                                            : std::string();
    bool recorded = false;
    bool unreadable = false;
    for (const std::string& record : {StaticSentCopy(port), StaticAnswerCopy(port),
                                      DebounceSentCopy(port), DebounceAnswerCopy(port)})
    {
        if (!Exists(record))
            continue;
        recorded = true;
        CQTXXml document;
        if (!LoadOwnFile(record, document))
        {
            WriteToLogfile("StaticFO: the record " + record + " does not load");
            unreadable = true;
        }
    }
    if (unreadable)
        return DufModuleRecord::Unreadable;
    if (recorded)
        return Exists(UnansweredMark(port)) ? DufModuleRecord::AnswerLost
                                            : DufModuleRecord::Recorded;
    if (keptFile.empty())
        return DufModuleRecord::None;
    // This driver writes the configuration directory's copy with every copy in its own
    // directory: one there alone, after this driver kept copies, is one whose counterpart a
    // device-wide reset set aside. It is never sent.
    if (keptFile == flex && Exists(FileNameToAbsolutePath(kCopiesBesideMark)))
    {
        WriteToLogfile("StaticFO: the kept configuration " + flex +
                       " has no counterpart in the configuration directory since a reset; it "
                       "is not sent");
        unlink(flex.c_str());
        keptFile.clear();
        return DufModuleRecord::None;
    }
    return DufModuleRecord::KeptOnly;
}

DufAnswerReads CDuf::HowAnswerReads(int port, const std::string& answerFile,
                                    const std::string& keptFile, const std::string& staticFile)
{
    CQTXXml answer;
    if (!LoadOwnFile(answerFile, answer))
        return DufAnswerReads::Other;
    for (const std::string& record : {StaticSentCopy(port), StaticAnswerCopy(port),
                                      DebounceSentCopy(port), DebounceAnswerCopy(port)})
    {
        CQTXXml document;
        if (Exists(record) && LoadOwnFile(record, document) &&
            XMLSameModuleConfiguration(document.GetXMLNodeRoot(), answer.GetXMLNodeRoot()))
            return DufAnswerReads::SentDocument;
    }
    if (!keptFile.empty() && SameDocumentFiles(answerFile, keptFile))
        return DufAnswerReads::Kept;
    if (!staticFile.empty() && SameDocumentFiles(answerFile, staticFile))
        return DufAnswerReads::StaticShaped;
    return DufAnswerReads::Other;
}

bool CDuf::RecordModuleAnswer(int port, const std::string& answerFile, const std::string& record)
{
    return HowAnswerReads(port, answerFile, "", "") == DufAnswerReads::SentDocument ||
           WriteModuleRecord(record, answerFile);
}

bool CDuf::ModuleAnswerUnchanged(int port, const std::string& before, const std::string& after)
{
    CQTXXml document;
    bool reportsError = false;
    if (!FetchModuleConfiguration(port, after, document, reportsError))
    {
        WriteToLogfile("StaticFO: module " + std::to_string(port) +
                       " does not answer with its configuration after the store; it is not "
                       "switched, and what is kept of it stays");
        ThrowFetchFailure(reportsError, __LINE__);
    }
    if (SameDocumentFiles(before, after))
        return true;
    WriteToLogfile("StaticFO: module " + std::to_string(port) +
                   " was set up anew while its files were stored; its switch starts over");
    return false;
}

void CDuf::ForgetStaticModuleState(int port)
{
    // The records stay while a kept copy does.
    for (const std::string& kept :
         {KeptModuleCopy(port),
          FileNameToAbsolutePath("Cfg_" + std::to_string(port) + "_Flex.xml")})
        if (unlink(kept.c_str()) != 0 && errno != ENOENT)
        {
            WriteToLogfile("StaticFO: " + kept + " can not be removed: " + strerror(errno));
            return;
        }
    HoldAt("ForgetKeptRemoved");
    for (const std::string& record : {StaticSentCopy(port), StaticAnswerCopy(port),
                                      DebounceSentCopy(port), DebounceAnswerCopy(port)})
        unlink(record.c_str());
    unlink(UnansweredMark(port).c_str());
}

bool CDuf::PutModuleFilesBack(const std::vector<DufModuleFile>& files)
{
    // The files come in the order the try writes them, the records before the kept copies: what
    // was there goes back in that order, what was not goes in the reverse one. So a kept copy is
    // never left without the record that says it is kept, wherever a kill stops this.
    bool result = true;
    for (const DufModuleFile& file : files)
    {
        std::string now;
        if (!file.Existed || (ReadBytes(file.Path, now) && now == file.Bytes))
            continue;
        // One that could not be read stays as it is.
        if (!file.Readable)
            continue;
        PutBackCall();
        if (!ReplaceFile(file.Path,
                         [&](const std::string& fresh)
                         {
                             FILE* out = fopen(fresh.c_str(), "w");
                             if (out == nullptr)
                                 return false;
                             const bool written = fwrite(file.Bytes.data(), 1, file.Bytes.size(),
                                                         out) == file.Bytes.size();
                             return fclose(out) == 0 && written;
                         }))
            result = false;
    }
    HoldAt("PutBackRewritten");
    for (auto file = files.rbegin(); file != files.rend(); ++file)
    {
        if (file->Existed)
            continue;
        PutBackCall();
        if (unlink(file->Path.c_str()) != 0 && errno != ENOENT)
            result = false;
    }
    PutBackCall();
    return result;
}

bool CDuf::WriteModuleRecord(const std::string& record, const std::string& source)
{
    return (Exists(record) && SameDocumentFiles(source, record)) || CopyFile(record, source);
}

std::map<std::string, std::string> CDuf::ModuleFilesNow() const
{
    std::map<std::string, std::string> files;
    for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
    {
        const int port = DUF_MODULE_PORT_FIRST + slot;
        for (const std::string& path :
             {KeptModuleCopy(port), StaticSentCopy(port), StaticAnswerCopy(port),
              DebounceSentCopy(port), DebounceAnswerCopy(port), UnansweredMark(port)})
        {
            std::string bytes;
            if (ReadBytes(path, bytes))
                files[path] = bytes;
        }
    }
    return files;
}

bool CDuf::StoreModuleFiles()
{
    std::map<std::string, std::string> now = ModuleFilesNow();
    // A device-wide reset since the last entry may have stored its defaults in flash: what this
    // driver stored before is not known to be there any more.
    if (now == m_mStoredModuleFiles &&
        !ResetSinceEntry(FileNameToAbsolutePath(kResetSinceEntryMark)))
        return true;
    if (!StoreConfigurationThroughHub())
        return false;
    m_mStoredModuleFiles.swap(now);
    return true;
}

void CDuf::ForgetModuleCopiesOfAReset()
{
    // Whether the reset holds is known once the configuration directory is seen again.
    if (!WriteMark(FileNameToAbsolutePath(kResetSinceEntryMark)))
        WriteToLogfile("StaticFO: the mark " + FileNameToAbsolutePath(kResetSinceEntryMark) +
                       " can not be written: " + strerror(errno));
    // The configuration directory with what it kept is the hub's to set aside; the copies in
    // this driver's directory belong to it and go with it.
    for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
        unlink(FileNameToAbsolutePath("Cfg_" + std::to_string(DUF_MODULE_PORT_FIRST + slot) +
                                      "_Flex.xml")
                   .c_str());
}

bool CDuf::SwitchModuleConfigurations(bool on)
{
    QTX_FUNCTION_LOG();
    if (!m_bFirstModuleSwitch && on == m_bLastModuleSwitch)
        return true;
    const std::string unstored = FileNameToAbsolutePath("ModuleFilesUnstored");
    if (m_bFirstModuleSwitch)
    {
        // Fresh files of this code's writes that a kill cut short ("..Store.Cfg_<port>_...").
        if (DIR* dir = opendir(GetConfigurationPath().c_str()))
        {
            std::vector<std::string> stale;
            while (const dirent* entry = readdir(dir))
                for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
                {
                    const std::string prefix = std::string(QTX_STORE_TEMPORARY) + "Cfg_" +
                                               std::to_string(DUF_MODULE_PORT_FIRST + slot) + "_";
                    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
                        stale.push_back(GetConfigurationPath() + entry->d_name);
                }
            closedir(dir);
            for (const std::string& path : stale)
                unlink(path.c_str());
        }
        // What the configuration directory holds at the first switch came from flash, unless
        // an earlier run of the driver changed it and did not see it stored (a power cycle
        // takes the mark with it, and the directory comes from flash again).
        m_mStoredModuleFiles = ModuleFilesNow();
        if (Exists(unstored))
            m_mStoredModuleFiles[""] = "not known";
    }
    // Marked before the module files change, cleared once flash has them. A mark that cannot
    // be written stops the switch as a store that fails does: without it a restarted driver
    // would not know that flash may lack the files.
    if (!WriteMark(unstored))
    {
        WriteToLogfile("StaticFO: the mark " + unstored + " can not be written (" +
                       strerror(errno) + "); the modules are not switched");
        return false;
    }
    m_bFirstModuleSwitch = false;
    m_bLastModuleSwitch = on;
    // An entry decides anew what each module runs; the mark of a reset before it goes only once
    // every module was decided, so that a module this entry leaves alone, or a kill on the way,
    // finds it still on the way back.
    if (on)
        m_bResetBeforeEntry = ResetSinceEntry(FileNameToAbsolutePath(kResetSinceEntryMark));

    // A module driver that fails stops the switch: the modules after it stay as they are
    // until the next one.
    bool result = true;
    try
    {
        for (int slot = 0; slot < DUF_STATIC_SLOTS; ++slot)
        {
            // One module's switch at a time holds the share.
            const CFactoryResetHold share(false);
            if (!share.Held())
                throw StaticFoError("FactoryDefaultRuns", share.Why().c_str(), __LINE__);
            StopWhereAResetComes(GetConfigurationPath(), __LINE__);
            if (on)
                EnterStaticModuleState(slot);
            else
                LeaveStaticModuleState(slot);
        }
    }
    catch (CQTXError& error)
    {
        WriteToLogfile("StaticFO ERROR: " + error.ToString());
        result = false;
    }
    if (on && result)
    {
        // Not where a new reset comes or runs: its mark stays.
        const CFactoryResetHold share(false);
        struct stat st;
        const SConfigurationResetPaths reset = ConfigurationResetPaths(GetConfigurationPath());
        if (share.Held() && !FactoryResetComing() && lstat(reset.sSetAside.c_str(), &st) != 0 &&
            lstat(reset.sStored.c_str(), &st) != 0)
        {
            unlink(PlatPath(QTX_FACTORY_RESET_SENT).c_str());
            unlink(FileNameToAbsolutePath(kResetSinceEntryMark).c_str());
        }
    }
    // The files in the configuration directory go to flash as stored configurations do.
    if (StoreModuleFiles())
        unlink(unstored.c_str());
    else
        WriteToLogfile("StaticFO: the kept module configurations could not be stored in flash");
    return result;
}

void CDuf::EnterStaticModuleState(int slot)
{
    // Each try fetches the module's configuration after its last wait; one that changes at
    // every try is not switched.
    constexpr int kTries = 3;
    for (int attempt = 1; !TryEnterStaticModuleState(slot); ++attempt)
        if (attempt == kTries)
            throw StaticFoError("ModuleStateUnknown",
                                "The module's configuration changes while it is switched",
                                __LINE__);
}

bool CDuf::TryEnterStaticModuleState(int slot)
{
    const int port = DUF_MODULE_PORT_FIRST + slot;
    const std::string p = std::to_string(port);
    const ModuleSignals& module = aModuleSignals[slot];
    const ExtraRanges extra = ExtraRangesOf(module.ModuleId);
    const bool receivesSignals =
        module.Range[kDigitalOut].ByteLength != 0 || module.Range[kAnalogOut].ByteLength != 0;
    const bool debounces = extra.DebounceFirst >= 0 && m_tStaticFo.DebounceTime > 0;
    // A module the switch sends any document keeps its normal configuration. The first document
    // is the static configuration, or for a module without outputs the debounce document, which
    // is then recorded, kept and decided on as the static configuration of one with outputs.
    const bool switched = receivesSignals || debounces;
    const std::string flex = FileNameToAbsolutePath("Cfg_" + p + "_Flex.xml");
    const std::string keptCopy = KeptModuleCopy(port);
    const std::string sentRecord = StaticSentCopy(port);
    const std::string unanswered = UnansweredMark(port);
    const std::string staticFile = FileNameToAbsolutePath("Cfg_" + p + "_StticFO.xml");
    const std::string reply = FileNameToAbsolutePath("Cfg_" + p + "_Reply.xml");
    const std::string answer = FileNameToAbsolutePath("Cfg_" + p + "_Answer.xml");
    const std::string again = FileNameToAbsolutePath("Cfg_" + p + "_Again.xml");
    const std::string debounce = FileNameToAbsolutePath("CfgDeb_" + p + "_StticFO.xml");
    const std::string debounceReply = FileNameToAbsolutePath("CfgDeb_" + p + "_Reply.xml");
    const std::string firstDocument = receivesSignals ? staticFile : debounce;
    const std::string firstRecord = receivesSignals ? sentRecord : DebounceSentCopy(port);
    // The debounce document: the module's configuration with its inputs debounced.
    const auto writeDebounceDocument = [&](CQTXXml& document)
    {
        if (document.SelectSignalListByName("", "DigitalIn", false) < extra.DebounceLast)
            throw StaticFoError("SignalConfigError", "Error while changing signal configuration",
                                __LINE__);
        for (int n = extra.DebounceFirst; n <= extra.DebounceLast; ++n)
        {
            document.SelectSignalByNumber(n, false);
            document.WriteStringProperty("Debouncing", "4");
            document.WriteStringProperty("Duration", std::to_string(m_tStaticFo.DebounceTime));
        }
        if (!document.StoreFile(debounce.c_str(), false))
            throw NoOrWrongConfig(__LINE__);
    };

    // A try that starts over before its send leaves the files as it found them. They are named
    // in the order the try writes them: the records, then the kept copies.
    const std::vector<DufModuleFile> asFound =
        ReadModuleFiles({StaticAnswerCopy(port), sentRecord, DebounceSentCopy(port),
                         DebounceAnswerCopy(port), unanswered, flex, keptCopy});
    const auto startOver = [&](const std::vector<DufModuleFile>& files)
    {
        if (!PutModuleFilesBack(files))
        {
            WriteToLogfile("StaticFO: the files of module " + p +
                           " can not be put back as they were before the try; it is not "
                           "switched");
            throw StaticFoError("KeepConfigError", "The module's files can not be put back",
                                __LINE__);
        }
        return false;
    };
    // A try after a start-over begins anew: not where a reset comes.
    StopWhereAResetComes(GetConfigurationPath(), __LINE__);
    if (switched)
    {
        CQTXXml document;
        bool reportsError = false;
        if (!FetchModuleConfiguration(port, answer, document, reportsError))
        {
            WriteToLogfile("StaticFO: module " + p +
                           " does not answer with its configuration; it is not switched, and "
                           "what is kept of it stays");
            ThrowFetchFailure(reportsError, __LINE__);
        }
        std::string keptFile;
        DufModuleRecord record = ModuleRecordState(port, keptFile);
        // A copy in the driver directory alone is nothing kept for an entry: the module's
        // answer is its configuration then, as it always was.
        if (record == DufModuleRecord::KeptOnly && keptFile == flex)
        {
            record = DufModuleRecord::None;
            keptFile.clear();
        }
        for (int t : {kDigitalOut, kAnalogOut})
        {
            const SignalRange& range = module.Range[t];
            if (range.ByteLength == 0 || !receivesSignals)
                continue;
            if (document.SelectSignalListByName("", g_aSignalListNames[t], false) <
                range.LastSignal)
                throw StaticFoError("SignalConfigError",
                                    "Error while changing signal configuration", __LINE__);
            for (int n = range.FirstSignal; n <= range.LastSignal; ++n)
            {
                document.SelectSignalByNumber(n, false);
                document.WriteStringProperty("Enable", "true");
                if (t == kAnalogOut)
                    document.WriteStringProperty("PowerOn", "true");
            }
        }
        if (extra.AutoResetFirst >= 0 && receivesSignals)
        {
            document.SelectSignalListByName("", "DigitalOut", false);
            for (int n = extra.AutoResetFirst; n <= extra.AutoResetLast; ++n)
            {
                document.SelectSignalByNumber(n, false);
                document.WriteStringProperty("AutoResetSupplyError", "true");
            }
        }
        if (!receivesSignals)
            writeDebounceDocument(document);
        else if (!document.StoreFile(staticFile.c_str(), false))
            throw NoOrWrongConfig(__LINE__);
        const DufModuleRuns runs =
            DecideModuleRuns(record, HowAnswerReads(port, answer, keptFile, firstDocument), true);
        if (runs == DufModuleRuns::Unknown)
        {
            WriteToLogfile("StaticFO: what module " + p +
                           " runs is not known; it is not switched, and what is kept of it stays");
            throw StaticFoError("ModuleStateUnknown", "The module's configuration is not known",
                                __LINE__);
        }
        if (runs == DufModuleRuns::Static)
        {
            // The module was not switched back since: the normal configuration kept then stays.
            // Of the two copies, one may be left alone (a kill while they went); the one left
            // is copied to the other place, so that flash has it too.
            const bool kept = Exists(keptCopy);
            if (!kept && Exists(flex) && !CopyFile(keptCopy, flex))
                WriteToLogfile("StaticFO: the kept configuration " + flex +
                               " can not be copied to " + keptCopy);
            if (!kept && !Exists(flex))
                WriteToLogfile("StaticFO: module " + p +
                               " runs the static configuration, but its normal configuration is "
                               "not kept");
            else if (kept && !Exists(flex) &&
                     (!WriteMark(FileNameToAbsolutePath(kCopiesBesideMark)) ||
                      !CopyFile(flex, keptCopy)))
                WriteToLogfile("StaticFO: the kept configuration " + keptCopy +
                               " can not be copied to " + flex);
            // Its answer now is one of a static configuration; it is recorded unless it reads
            // as the one about to be sent, which the begun record takes in.
            if (!SameDocumentFiles(answer, firstDocument) &&
                !RecordModuleAnswer(port, answer, StaticAnswerCopy(port)))
                throw StaticFoError("KeepConfigError",
                                    "The module's static configuration can not be recorded",
                                    __LINE__);
        }
        else
        {
            // After a device-wide reset the module's own configuration may be the defaults it
            // took, where the reset was not kept: the user's one kept before stays as a file.
            const bool afterReset = m_bResetBeforeEntry && record != DufModuleRecord::None;
            if (record == DufModuleRecord::AnswerLost || afterReset)
            {
                if (record == DufModuleRecord::AnswerLost)
                    WriteToLogfile("StaticFO: module " + p +
                                   " answers with a configuration that reads as none this driver "
                                   "sent, while the answer to the last one was not known; it is "
                                   "taken as the module's own");
                else
                    WriteToLogfile("StaticFO: module " + p +
                                   " answers with a configuration of its own after a device-wide "
                                   "reset; it is taken as the module's own");
                // It may as well be the module's own form of a document sent, or the defaults of
                // a reset that was not kept: the kept copy before it is set aside, never
                // overwriting one set aside before.
                if (!keptFile.empty() && !SameDocumentFiles(answer, keptFile))
                {
                    const std::string base = GetConfigurationPath() + "Cfg_" + p +
                                             (afterReset && record != DufModuleRecord::AnswerLost
                                                  ? "_Flex.before-reset"
                                                  : "_Flex.before-unknown-answer");
                    std::string aside = base + ".xml";
                    for (int n = 2; Exists(aside); ++n)
                        aside = base + "." + std::to_string(n) + ".xml";
                    if (!CopyFile(aside, keptFile))
                    {
                        WriteToLogfile("StaticFO: the kept configuration of module " + p +
                                       " can not be set aside as " + aside +
                                       "; it is not switched");
                        throw StaticFoError("KeepConfigError",
                                            "The module's configuration can not be kept", __LINE__);
                    }
                    WriteToLogfile("StaticFO: the kept configuration " + keptFile + " of module " +
                                   p + " is set aside as " + aside);
                }
            }
            if (!keptFile.empty() && SameDocumentFiles(answer, keptFile))
                WriteToLogfile("StaticFO: module " + p + " runs its kept normal configuration");
            else if (record != DufModuleRecord::None)
                WriteToLogfile("StaticFO: module " + p +
                               " was set up anew since the static configuration was sent; its "
                               "configuration is kept as the normal one");
            ForgetStaticModuleState(port);
        }
        // Begun: what is about to be sent, before anything else of this entry is kept; the
        // answer to it is not known until it is recorded, unless the module runs it already.
        // The answer now decided what an answer lost before left open.
        const bool runsItAlready = SameDocumentFiles(answer, firstDocument);
        if (!WriteModuleRecord(firstRecord, firstDocument) ||
            !(runsItAlready ? unlink(unanswered.c_str()) == 0 || errno == ENOENT
                            : CopyFile(unanswered, firstDocument)))
            throw StaticFoError("KeepConfigError", "The static configuration can not be recorded",
                                __LINE__);
        HoldAt("EntrySentRecorded");
        if (runs != DufModuleRuns::Static &&
            (!WriteMark(FileNameToAbsolutePath(kCopiesBesideMark)) || !CopyFile(flex, answer) ||
             !CopyFile(keptCopy, answer)))
        {
            WriteToLogfile("StaticFO: the normal configuration of module " + p +
                           " can not be kept in " + keptCopy + "; it is not switched");
            throw StaticFoError("KeepConfigError", "The module's configuration can not be kept",
                                __LINE__);
        }
        HoldAt("EntryKept");
        // Only what is in flash outlives a power cut. The store may wait for another one's
        // turn: what is sent is built from an answer fetched after it.
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!StoreModuleFiles())
        {
            WriteToLogfile("StaticFO: the kept configuration of module " + p +
                           " can not be stored in flash; it is not switched");
            throw StaticFoError("KeepConfigError", "The module's configuration can not be stored",
                                __LINE__);
        }
        HoldAt("EntryStored");
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!ModuleAnswerUnchanged(port, answer, again))
            return startOver(asFound);
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        const std::string& firstReply = receivesSignals ? reply : debounceReply;
        if (!SendFileToDriver(firstDocument, kDriverTimeoutMs, port, firstReply))
            throw NoOrWrongConfig(__LINE__);
        CheckReply(firstReply);
    }
    std::string answerRecord = receivesSignals ? StaticAnswerCopy(port) : DebounceAnswerCopy(port);
    // A module with outputs and a debounce time: the debounce document comes second.
    if (debounces && receivesSignals)
    {
        CQTXXml document;
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!SendStringToDriver(sXmlStart + "<Configuration/>\n", kDriverTimeoutMs, port, answer) ||
            !document.LoadFile(answer.c_str(), "Module"))
            throw NoOrWrongConfig(__LINE__);
        if (ReportsError(document))
            throw ErrorInAnswer(__LINE__);
        writeDebounceDocument(document);
        // The answer to the static configuration is known now; the debounce document is
        // recorded as begun, in flash, before it is sent, and built from an answer fetched
        // after the store.
        // An answer that reads as the kept configuration (the module did not take the
        // static one) is no record of a static one.
        if (!SameDocumentFiles(answer, keptCopy) &&
            !RecordModuleAnswer(port, answer, StaticAnswerCopy(port)))
            throw StaticFoError("KeepConfigError", "The debounce configuration can not be recorded",
                                __LINE__);
        // A start-over drops the debounce document not sent; the answer to the static one
        // is known by now.
        std::vector<DufModuleFile> beforeDebounce =
            ReadModuleFiles({DebounceSentCopy(port), unanswered});
        beforeDebounce.back().Existed = false;
        if (!WriteModuleRecord(DebounceSentCopy(port), debounce) ||
            (!SameDocumentFiles(answer, debounce) && !CopyFile(unanswered, debounce)))
            throw StaticFoError("KeepConfigError", "The debounce configuration can not be recorded",
                                __LINE__);
        HoldAt("DebounceRecorded");
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!StoreModuleFiles())
        {
            WriteToLogfile("StaticFO: the debounce configuration of module " + p +
                           " can not be stored in flash; it is not sent");
            throw StaticFoError("KeepConfigError", "The module's configuration can not be stored",
                                __LINE__);
        }
        HoldAt("DebounceStored");
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!ModuleAnswerUnchanged(port, answer, again))
            return startOver(beforeDebounce);
        answerRecord = DebounceAnswerCopy(port);
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!SendFileToDriver(debounce, kDriverTimeoutMs, port, debounceReply))
            throw NoOrWrongConfig(__LINE__);
        CheckReply(debounceReply);
    }
    if (switched)
    {
        // Done: what the module answers now is what it runs in static mode, recorded unless it
        // reads as a record. Without it the answer stays not known. An answer that reads as the
        // kept configuration says that the module did not take the static one.
        CQTXXml current;
        bool reportsError = false;
        std::string keptFile;
        ModuleRecordState(port, keptFile);
        StopWhereAResetComes(GetConfigurationPath(), __LINE__);
        if (!FetchModuleConfiguration(port, answer, current, reportsError))
            WriteToLogfile("StaticFO: module " + p +
                           " does not answer with its configuration after the static one; its "
                           "answer is not known");
        else if (HowAnswerReads(port, answer, keptFile, "") == DufAnswerReads::Kept)
        {
            WriteToLogfile("StaticFO: module " + p +
                           " answers with its normal configuration after the static one was "
                           "sent");
            unlink(unanswered.c_str());
        }
        else if (!RecordModuleAnswer(port, answer, answerRecord))
            WriteToLogfile("StaticFO: the static configuration of module " + p +
                           " can not be recorded in " + answerRecord);
        else
            unlink(unanswered.c_str());
        HoldAt("EntryAnswerRecorded");
    }
    return true;
}

void CDuf::LeaveStaticModuleState(int slot)
{
    const int port = DUF_MODULE_PORT_FIRST + slot;
    const std::string p = std::to_string(port);
    // Whatever its kind, a module the switch sent a document has its records and its kept copy:
    // without them there is nothing to give back.
    const std::string flex = FileNameToAbsolutePath("Cfg_" + p + "_Flex.xml");
    const std::string reply = FileNameToAbsolutePath("Cfg_" + p + "_Reply.xml");
    const std::string answer = FileNameToAbsolutePath("Cfg_" + p + "_Answer.xml");
    std::string keptFile;
    const DufModuleRecord record = ModuleRecordState(port, keptFile);
    if (record == DufModuleRecord::None)
        return;

    // Only the driver directory's file, without a record, is one an earlier version kept
    // before the configuration directory had a copy: it is sent as it always was.
    if (record != DufModuleRecord::KeptOnly || keptFile != flex)
    {
        CQTXXml current;
        bool reportsError = false;
        if (!FetchModuleConfiguration(port, answer, current, reportsError))
        {
            WriteToLogfile("StaticFO: module " + p +
                           " does not answer with its configuration; what is kept of it stays "
                           "and nothing is sent to it");
            ThrowFetchFailure(reportsError, __LINE__);
        }
        const DufModuleRuns runs =
            DecideModuleRuns(record, HowAnswerReads(port, answer, keptFile, ""), false);
        if (runs == DufModuleRuns::Unknown)
        {
            WriteToLogfile("StaticFO: what module " + p +
                           " runs is not known; what is kept of it stays and nothing is sent "
                           "to it");
            throw StaticFoError("ModuleStateUnknown", "The module's configuration is not known",
                                __LINE__);
        }
        const bool runsKept = !keptFile.empty() && SameDocumentFiles(answer, keptFile);
        if (runs == DufModuleRuns::Own && !runsKept &&
            ResetSinceEntry(FileNameToAbsolutePath(kResetSinceEntryMark)) &&
            Exists(KeptModuleCopy(port)))
        {
            WriteToLogfile("StaticFO: module " + p +
                           " answers with a configuration of its own after a device-wide reset "
                           "that its kept configuration outlived (the reset failed); what it "
                           "runs is not known, what is kept of it stays and nothing is sent to "
                           "it");
            throw StaticFoError("ModuleStateUnknown", "The module's configuration is not known",
                                __LINE__);
        }
        if (runs == DufModuleRuns::Own)
        {
            if (runsKept)
                WriteToLogfile("StaticFO: module " + p +
                               " runs its kept normal configuration; nothing is sent to it");
            else
                WriteToLogfile("StaticFO: module " + p +
                               " runs a configuration of its own since the static one was sent; "
                               "that one stays");
            ForgetStaticModuleState(port);
            return;
        }
    }
    if (keptFile.empty())
    {
        WriteToLogfile("StaticFO: module " + p +
                       " runs the static configuration, but its normal configuration is not "
                       "kept; it keeps the static one");
        ForgetStaticModuleState(port);
        return;
    }
    StopWhereAResetComes(GetConfigurationPath(), __LINE__);
    if (!SendFileToDriver(keptFile, kDriverTimeoutMs, port, reply))
        throw NoOrWrongConfig(__LINE__);
    CheckReply(reply);
    HoldAt("BackSent");
    // The module runs its normal configuration again.
    ForgetStaticModuleState(port);
}
