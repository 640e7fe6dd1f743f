// Stored configurations (ten numbered sets per driver), the copy of the factory defaults over
// them, the user configuration from the system driver and the module's identity stamp.
//
// Every file that a restart needs is replaced as a whole: the new content is written beside
// the old file and then renamed over it, so a failed write never leaves a cut file behind.
#include "QTX.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QTXDigest.h"
#include "QTXMessages.h"
#include "QTXModuleSections.h"
#include "QTXProduct.h"
#include "QTXStringFile.h"

std::string sEepromFileName = "EEProm.bin";

namespace
{
constexpr size_t kCopyBlockBytes = 4096;
// Number of configuration sets of a driver.
constexpr int kConfigurationSets = 10;

// Identity stamp in the module's EEPROM image.
constexpr size_t kStampImageBytes = 512;
constexpr size_t kStampSerialNumber = 16;
constexpr size_t kStampProductName = 32;
constexpr size_t kStampOrderNumber = 64;
constexpr size_t kStampHwVersion = 128;
constexpr size_t kStampSwVersion = 130;
// Module drivers in slots 0 to 4 carry a stamp.
constexpr uint32_t kStampFirstPort = 62100;
constexpr uint32_t kStampLastPort = 62104;

constexpr int kSystemTimeoutMs = 1000;
constexpr unsigned short kGetUserConfigTag = 27;

bool EndsWith(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a file's data and its directory entry through to the storage, so that a rename that
// follows publishes complete content.
void SyncFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// The name pattern (for mkstemp) of a fresh file beside `path`: "..Store.<name>.XXXXXX", a name
// with "..", which no stored or user file has, so the start of a driver can tell what a cut
// store left behind (see RemoveInterruptedStores), and a hidden one, which the configuration
// archive never packs. A long name is shortened to fit the file system's bound for a name.
std::string FreshFilePattern(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t longest = NAME_MAX - strlen(QTX_STORE_TEMPORARY) - strlen(".XXXXXX");
    if (name.size() > longest)
        name.resize(longest);
    return directory + QTX_STORE_TEMPORARY + name + ".XXXXXX";
}

// Copies the rest of `in` into `out` and closes `out`; false when reading or writing fails.
bool CopyStream(FILE* in, FILE* out)
{
    char block[kCopyBlockBytes];
    bool ok = true;
    size_t got;
    while (ok && (got = fread(block, 1, sizeof block, in)) > 0)
        ok = fwrite(block, 1, got, out) == got;
    ok = ok && !ferror(in);
    return (fclose(out) == 0) && ok;
}

// True when both files can be read and hold the same bytes.
bool SameContent(const std::string& first, const std::string& second)
{
    FILE* a = fopen(first.c_str(), "rb");
    FILE* b = fopen(second.c_str(), "rb");
    bool same = a != nullptr && b != nullptr;
    while (same)
    {
        char blockA[kCopyBlockBytes];
        char blockB[kCopyBlockBytes];
        const size_t gotA = fread(blockA, 1, sizeof blockA, a);
        const size_t gotB = fread(blockB, 1, sizeof blockB, b);
        same = gotA == gotB && memcmp(blockA, blockB, gotA) == 0 && !ferror(a) && !ferror(b);
        if (gotA == 0)
            break;
    }
    if (a != nullptr)
        fclose(a);
    if (b != nullptr)
        fclose(b);
    return same;
}

// A file's bytes; false when it cannot be read whole.
bool ReadWhole(const std::string& file, std::string& text)
{
    bool complete = false;
    return CQTXCommandFile::ReadWholeFile(file.c_str(), text, &complete) && complete;
}

// A configuration's text as it stands for its settings: the answer to a Configuration request
// writes the lock holder into the stored file and drops its Errors section there, which changes
// no setting.
std::string ConfigurationProper(const std::string& text)
{
    return ApplyTextEdits(text, FindModuleSectionEdits(text, "<LockedBy/>"));
}

// True when both files hold the same configuration: the same bytes, or bytes that differ only
// where the answer to a Configuration request rewrote its sections.
bool SameConfiguration(const std::string& first, const std::string& second)
{
    if (SameContent(first, second))
        return true;
    std::string a;
    std::string b;
    return ReadWhole(first, a) && ReadWhole(second, b) &&
           ConfigurationProper(a) == ConfigurationProper(b);
}

// The name a stored configuration is kept under when the factory defaults take its place:
// "Config_62101_XY_3.xml" is kept as "Config_62101_XY_3.kept.xml", beside it. The store of the
// configuration directory packs it; a configuration's own name has no "." before its
// extension, so it is never taken for one; and a copy cut short leaves a fresh file that the
// next start removes with those of the configurations.
std::string KeptName(const std::string& path)
{
    return (EndsWith(path, ".xml") ? path.substr(0, path.size() - 4) : path) + ".kept.xml";
}

// The name of the check that remembers what a factory-defaults step stored as a configuration:
// "Config_62101_XY_3.xml" has it in "Config_62101_XY_3.factory.xml", beside it, so that the
// store of the configuration directory packs it with the file it speaks of.
std::string FactoryCheckName(const std::string& path)
{
    return (EndsWith(path, ".xml") ? path.substr(0, path.size() - 4) : path) + ".factory.xml";
}

// The content of that check for `text`. A file is what the step stored when the check made of
// its configuration (ConfigurationProper) holds the same bytes, so that a Configuration
// request's rewrite of the file leaves it the step's; the checks of earlier versions were made
// of the file's bytes as they stood. The check is only ever compared whole, never read piece by
// piece.
std::string FactoryCheckText(const std::string& text)
{
    return "<?xml version=\"1.0\"?>\n<FactoryDefaultStored Bytes=\"" +
           std::to_string(static_cast<unsigned long long>(text.size())) + "\" Sha3=\"" +
           Sha3Hex(text) + "\"/>\n";
}

// Whether `check` is the check of the regular file `file`: of its configuration, or of its
// bytes.
bool IsCheckOf(const std::string& check, const std::string& file)
{
    struct stat info;
    std::string text;
    if (check.empty() || stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !ReadWhole(file, text))
        return false;
    return check == FactoryCheckText(ConfigurationProper(text)) || check == FactoryCheckText(text);
}

// The text from `offset` up to its terminating zero, never beyond the end of the image.
std::string StampText(const unsigned char* image, size_t offset, size_t length)
{
    const char* text = reinterpret_cast<const char*>(image + offset);
    return std::string(text, strnlen(text, length));
}
} // namespace

bool CQTX::ReplaceFile(const std::string& path,
                       const std::function<bool(const std::string&)>& write)
{
    std::string temporary = FreshFilePattern(path);
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return false;
    // The new file gets the mode of the one it replaces.
    struct stat old;
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    close(fd);

    if (!write(temporary))
    {
        unlink(temporary.c_str());
        return false;
    }
    SyncFile(temporary);
    if (rename(temporary.c_str(), path.c_str()) != 0)
    {
        unlink(temporary.c_str());
        return false;
    }
    SyncFile(DirectoryOf(path));
    return true;
}

void CQTX::RemoveInterruptedStores()
{
    if (ulPort == 0)
        return;
    // Only the fresh files of this driver's own configurations: another driver may be storing
    // its own at this moment. Files that end like the fresh files of earlier versions ("." and
    // six letters or digits behind the name) stay: a user's file can have such a name too.
    const std::string prefix =
        std::string(QTX_STORE_TEMPORARY) + "Config_" + std::to_string(ulPort) + "_";
    DIR* dir = opendir(sConfigurationDirectory.c_str());
    if (dir == nullptr)
        return;
    // A fresh file made beside one of those fresh files (the refresh of a factory file before
    // it is compared with a stored one) starts with the prefix once more.
    const std::string nested = QTX_STORE_TEMPORARY + prefix;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 &&
            name.compare(0, nested.size(), nested) != 0)
            continue;
        struct stat st;
        if (lstat((sConfigurationDirectory + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        if (unlink((sConfigurationDirectory + name).c_str()) == 0)
            WriteToLogfile("Removed " + name + ", left by an interrupted store");
}

std::string CQTX::StripSetNumber(const std::string& name) const
{
    // A set number is "_<digit>" right before a four-character extension.
    const size_t n = name.size();
    if (n < 6 || name[n - 6] != '_' || !isdigit(static_cast<unsigned char>(name[n - 5])))
        return name;
    const std::string stripped = name.substr(0, n - 6) + name.substr(n - 4);
    if (!sFileName.empty())
    {
        // The framework names set n "Config_<port>_<file name>_<n>.xml": the number is its own
        // when the name without it still ends with the file name; a name that ends with the
        // file name as it is belongs to a module whose name ends in "_<digit>".
        const std::string moduleEnding = "_" + sFileName + name.substr(n - 4);
        if (EndsWith(stripped, moduleEnding))
            return stripped;
        if (EndsWith(name, moduleEnding))
            return name;
    }
    return stripped;
}

std::string CQTX::GetConfigurationFileName(int& setIndex)
{
    return AddFileNumber(sConfigurationDirectory + "Config_" + std::to_string(ulPort) + "_" +
                             sFileName + ".xml",
                         setIndex);
}

std::string CQTX::GetFactorySettingFileName()
{
    return "FactoryDefault.xml";
}

std::string CQTX::GetDUFConfigurationFileName()
{
    return "ForDUF.xml";
}

bool CQTX::StoreConfiguration(const std::string& name, int setIndex)
{
    if (name.empty())
        return true;

    // The module-description sections of the document travel with the stored configuration.
    UpdateConfigurationFileXml("", false);

    const std::string path = FileNameToAbsolutePath(AddFileNumber(StripSetNumber(name), setIndex));
    CQTXCommandFile* document = pCurrentCommandFile;
    // What a factory-defaults step stores (the factory file as the driver's check left it) is
    // remembered before it takes its place, so that it is never kept over a user's file later.
    // A file of a set that the step did not replace with its factory file (a set without one,
    // or a file that could not be kept) is kept first, as CopyFactoryDefault keeps them; one
    // that cannot be kept stays.
    const bool factoryStep = bFactoryDefault;
    const bool stored =
        document != nullptr &&
        (!factoryStep || FactoryStepMayReplace(path)) &&
        ReplaceFile(path,
                    [this, document, factoryStep, &path](const std::string& file)
                    {
                        // Bytes the same as those in place need no check: the step replaced
                        // that file with its factory file, or it was kept, or it matches.
                        return document->StoreFile(file.c_str(), false) &&
                               (!factoryStep || SameContent(file, path) ||
                                RememberFactoryStore(file, path));
                    });
    if (!stored)
        SendErrorMessage(StoreConfigurationError(), false);
    return stored;
}

CQTXError CQTX::StoreConfigurationError()
{
    return CQTXError("ErrorWritingConfiguration", "Error while writeing the configuration file",
                     __FILE__, __LINE__, Error, "GeneralError");
}

void CQTX::CopyFactoryDefault(const std::string& factoryName, const std::string& configName,
                              const std::string& reason)
{
    const std::string factory = FileNameToAbsolutePath(factoryName);
    const std::string config = FileNameToAbsolutePath(StripSetNumber(configName));
    vFactoryReplaced.clear();
    for (int set = 0; set < kConfigurationSets; ++set)
    {
        const std::string copied = AddFileNumber(config, set);
        const std::string source = AddFileNumber(factory, set);
        // A set without a factory file keeps its configuration.
        if (access(source.c_str(), R_OK) != 0)
            continue;
        // A stored file that could not be kept stays as it is: losing it is worse than
        // starting without the factory defaults of that set.
        if (!IsFactoryDefaultOf(copied, source) &&
            !KeepStoredFile(copied, reason.empty() ? "the factory defaults replace it" : reason))
            continue;
        if (CopyFile(copied, source))
        {
            UpdateConfigurationFileXml(copied, false);
            vFactoryReplaced.push_back(copied);
        }
    }
}

bool CQTX::KeepStoredFile(const std::string& stored, const std::string& why)
{
    const std::string kept = KeptName(stored);
    if (CopyFile(kept, stored))
    {
        WriteToLogfile("Stored configuration " + stored + " kept as " + kept + ": " + why);
        return true;
    }
    WriteToLogfile("Stored configuration " + stored + " could not be kept as " + kept + ": " +
                   why + "; it stays in place");
    return false;
}

bool CQTX::RememberFactoryStore(const std::string& written, const std::string& stored)
{
    std::string text;
    const std::string check =
        ReadWhole(written, text) ? FactoryCheckText(ConfigurationProper(text)) : std::string();
    const std::string name = FactoryCheckName(stored);
    const bool remembered =
        !check.empty() && ReplaceFile(name,
                                      [&check](const std::string& file)
                                      {
                                          FILE* out = fopen(file.c_str(), "wbe");
                                          const bool ok = out != nullptr &&
                                                          fwrite(check.data(), 1, check.size(),
                                                                 out) == check.size();
                                          return (out == nullptr || fclose(out) == 0) && ok;
                                      });
    if (!remembered)
        WriteToLogfile("The check of the factory defaults stored as " + stored +
                       " could not be written to " + name + "; they are not stored");
    return remembered;
}

bool CQTX::FactoryStepMayReplace(const std::string& stored)
{
    struct stat info;
    if (stat(stored.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
        std::find(vFactoryReplaced.begin(), vFactoryReplaced.end(), stored) !=
            vFactoryReplaced.end() ||
        IsFactoryStore(stored))
        return true;
    return KeepStoredFile(stored, "the factory defaults are stored in its place");
}

bool CQTX::IsFactoryStore(const std::string& stored)
{
    const std::string name = FactoryCheckName(stored);
    std::string check;
    if (FILE* in = fopen(name.c_str(), "rbe"))
    {
        // A check is far shorter than this; a longer file is none.
        char text[512];
        const size_t got = fread(text, 1, sizeof text, in);
        fclose(in);
        check.assign(text, got);
    }
    return IsCheckOf(check, stored);
}

bool CQTX::IsFactoryDefaultOf(const std::string& stored, const std::string& factory)
{
    struct stat info;
    if (stat(stored.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
        SameConfiguration(stored, factory) || IsFactoryStore(stored))
        return true;

    // The factory file as it becomes in the place of a stored one: copied, its module sections
    // refreshed. A stored file with these bytes is the factory default as the driver stored it
    // before (after an earlier start or request that took the factory defaults).
    std::string preview = FreshFilePattern(stored);
    const int fd = mkstemp(&preview[0]);
    if (fd < 0)
        return false;
    FILE* out = fdopen(fd, "wb");
    if (out == nullptr)
        close(fd);
    FILE* in = fopen(factory.c_str(), "rb");
    bool same = false;
    if (in != nullptr && out != nullptr)
    {
        same = CopyStream(in, out) && UpdateConfigurationFileXml(preview, false) &&
               SameConfiguration(stored, preview);
        out = nullptr;
    }
    if (in != nullptr)
        fclose(in);
    if (out != nullptr)
        fclose(out);
    unlink(preview.c_str());
    return same;
}

bool CQTX::CopyFile(const std::string& destination, const std::string& source)
{
    const std::string from = FileNameToAbsolutePath(source);
    const std::string to = FileNameToAbsolutePath(destination);

    FILE* in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    const bool copied = ReplaceFile(to,
                                    [in](const std::string& file)
                                    {
                                        FILE* out = fopen(file.c_str(), "wb");
                                        return out != nullptr && CopyStream(in, out);
                                    });
    fclose(in);
    return copied;
}

std::string CQTX::GetUserConfig()
{
    const std::string replyFile = FileNameToAbsolutePath("UsrCfg.xml");
    if (!SendStringToDriver(sXmlStart + "<GetUserConfig/>\n", kSystemTimeoutMs,
                            static_cast<int>(QTX_SYSTEM_PORT), replyFile))
        return "";

    CQTXXml reply;
    if (!reply.LoadFile(replyFile.c_str(), kGetUserConfigTag))
    {
        WriteToLogfile("GetUserConfig() failed");
        return "";
    }
    const char* value = reply.GetXMLNodeRoot().getAttribute("Value");
    return value != nullptr ? value : "";
}

void CQTX::ProcessStampData()
{
    if (ulPort < kStampFirstPort || ulPort > kStampLastPort)
        return;

    // One byte more than the image, so that every text in it ends within the buffer.
    unsigned char image[kStampImageBytes + 1] = {};
    size_t got = 0;
    FILE* file = fopen(FileNameToAbsolutePath(sEepromFileName).c_str(), "rb");
    if (file != nullptr)
    {
        got = fread(image, 1, kStampImageBytes, file);
        fclose(file);
    }

    if (got == kStampImageBytes &&
        SameString(StampText(image, kStampProductName, kStampImageBytes - kStampProductName),
                   sModuleName))
    {
        sOrderNumber = StampText(image, kStampOrderNumber, kStampImageBytes - kStampOrderNumber);
        sSerialNumber = StampText(image, kStampSerialNumber, kStampImageBytes - kStampSerialNumber);
        sHwVersion = StampText(image, kStampHwVersion, 2);
        sSwVersion = StampText(image, kStampSwVersion, 2);
        return;
    }

    const int id = GetModuleFromProductName(sModuleName.c_str());
    if (id == 0)
        return;
    sOrderNumber = GetModuleOrderNumber(id);
    sSerialNumber = "0";
    sHwVersion = "--";
    sSwVersion = "--";
}
