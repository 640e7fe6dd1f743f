// The Update request: a PC tool has copied an update archive into "/tmp/Update/" and names it.
// The hub starts the update program with the archive and the options it needs, waits until it
// ends, reads its result file "/tmp/UpdateResult.txt" and answers; after a successful update it
// leaves a reboot pending, which the serving loop carries out. On hardware family 2 the update
// program is "update.exec" from the archive itself; the other families have an installed one,
// which takes the updater's options as one argument.
//
// The request's values never reach a shell: the archive must be a plain file name of the update
// directory, the progress address holds no blank, quote or control character, and every program
// runs from an argument vector. The "update.exec" that runs is a regular file unpacked from the
// archive into the update directory: one left from before is removed first, and a link (which could
// lead anywhere) is refused and neither made executable nor run.
#include "QTXSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KovePlatform.h"
#include "QTXConvert.h"
#include "QTXShell.h"
#include "SystemNetSetup.h"

namespace
{
const char kUpdateDirectory[] = "/tmp/Update/";
const char kResultFile[] = "/tmp/UpdateResult.txt";
const char kUpdater[] = "update.exec";
const char kInstalledUpdater[] = "/Applications/Halvane.exec";
const char kInstalledUpdaterFamily13[] = "/tmp/qor/Halvane.exec";
// The fiber-optic network whose addresses the device translates to its own side.
const char kNatPrefix[] = "172.16.";
const char kNatInterface[] = "ils0";
constexpr size_t kResultBytes = 995;

std::string Attribute(const XMLNode& node, const char* name)
{
    return CharPointerToString(node.getAttribute(name));
}

bool StartsWithWord(const std::string& text, const char* word)
{
    const std::string keyword = word;
    return text.size() >= keyword.size() && SameString(text.substr(0, keyword.size()), keyword);
}

// A file name directly in the update directory.
bool IsPlainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name[0] == '-')
        return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/')
            return false;
    return true;
}

// The progress address goes to the updater as it stands; the updater reads it. Only what could
// change the updater's command line is refused: the installed program takes its options as one
// blank-separated argument, so a blank, a quote, a backslash or a control character could end
// the address and add an option of its own.
bool IsSafeProgressAddress(const std::string& text)
{
    for (char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\')
            return false;
    }
    return true;
}

// Makes the unpacked updater executable, when it is a regular file; a link is not followed.
// False when it is there but not a regular file.
bool MakeUpdaterExecutable(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT; // not unpacked: the run fails and the missing result says so
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular)
        fchmod(fd, 0555);
    close(fd);
    return regular;
}

// The result file as it stands before a run. The file is not removed before the run: where
// another update runs, the run started here is refused and that file may be the other run's
// result. A result is taken as this run's only when the run wrote the file anew.
struct SResultStamp
{
    bool bPresent = false;
    struct stat tStat = {};
};

SResultStamp StampResult()
{
    SResultStamp stamp;
    stamp.bPresent = stat(PlatPath(kResultFile).c_str(), &stamp.tStat) == 0;
    return stamp;
}

bool ResultWrittenSince(const SResultStamp& before)
{
    const SResultStamp now = StampResult();
    if (!now.bPresent)
        return false;
    if (!before.bPresent)
        return true;
    const struct stat& a = before.tStat;
    const struct stat& b = now.tStat;
    return a.st_dev != b.st_dev || a.st_ino != b.st_ino || a.st_size != b.st_size ||
           a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec ||
           a.st_ctim.tv_sec != b.st_ctim.tv_sec || a.st_ctim.tv_nsec != b.st_ctim.tv_nsec;
}

// The updater of family 2 ends with this status when another update runs; it has changed
// nothing and left the other run's result file alone. The installed update program of the other
// families is judged by its result file alone: its exit status says nothing here.
constexpr int kAnotherUpdateRuns = 232;

bool RefusedBecauseAnotherRuns(int family, int status)
{
    return family == QTX_HW_FAMILY_880 && status >= 0 && WIFEXITED(status) &&
           WEXITSTATUS(status) == kAnotherUpdateRuns;
}

// The result text, or false when the file cannot be read.
bool ReadResult(std::string& text)
{
    FILE* file = fopen(PlatPath(kResultFile).c_str(), "r");
    if (file == nullptr)
        return false;
    char buffer[kResultBytes];
    const size_t count = fread(buffer, 1, sizeof buffer, file);
    const bool ok = !ferror(file);
    fclose(file);
    // The text ends at a zero byte, as the program's C string does.
    text.assign(buffer, strnlen(buffer, count));
    return ok;
}
} // namespace

std::string TranslateProgressAddress(CQTX* driver, const std::string& address)
{
    // An address of that network, or the beginning of one ("172.16:1" has its port where the
    // third octet would be): the port is not compared.
    if (address.empty() || !SameString(address.substr(0, address.find(':')), kNatPrefix, true))
        return address;
    uint32_t own = 0;
    if (IFInfoGetIPandMASK(kNatInterface, &own, nullptr) != 0)
    {
        driver->WriteToLogfile("NAT: can not get IP address");
        return address;
    }
    const size_t first = address.find('.');
    const size_t second = first == std::string::npos ? first : address.find('.', first + 1);
    if (second == std::string::npos)
    {
        driver->WriteToLogfile("NAT: didn't find 2nd dot in " + address);
        return address;
    }
    // The address is in network order: its first byte is the first octet.
    const unsigned char* octets = reinterpret_cast<const unsigned char*>(&own);
    const std::string translated =
        std::to_string(octets[0]) + "." + std::to_string(octets[1]) + address.substr(second);
    driver->WriteToLogfile("NAT translated progress address to " + translated);
    return translated;
}

std::vector<std::string> BuildUpdateCommand(int family, const std::string& file,
                                            const std::string& progress, bool force)
{
    std::vector<std::string> command;
    const std::string resultOption = std::string("-ResultFile=") + kResultFile;
    if (family == QTX_HW_FAMILY_880)
    {
        command = {PlatPath(std::string(kUpdateDirectory) + kUpdater), "-file=" + file,
                   std::string("-dir=") + kUpdateDirectory};
        if (!progress.empty())
            command.push_back("-SendProgressTo=" + progress);
        command.push_back(resultOption);
        if (force)
            command.push_back("-Force");
        return command;
    }
    // The installed program takes the updater's options as one argument.
    std::string options = "-p= ";
    if (!progress.empty())
        options += "-SendProgressTo=" + progress + " ";
    options += resultOption + " " + (force ? "-Force" : "");
    return {PlatPath(family == 13 ? kInstalledUpdaterFamily13 : kInstalledUpdater), "-e", options,
            std::string(kUpdateDirectory) + file};
}

void CSystem::ProcessUpdate()
{
    XMLNode root = tXmlCommandFile.GetXMLNodeRoot();
    const std::string file = Attribute(root, "File");
    if (file.empty())
        throw CQTXEXmlError("MissingFileName", "Attribute File is missing or empty", __FILE__,
                            __LINE__, Error);
    if (!IsPlainFileName(file))
        throw CQTXEXmlError("WrongFileName",
                            "Attribute File must name a file in the directory /tmp/Update/",
                            __FILE__, __LINE__, Error);
    std::string progress = Attribute(root, "SendProgressTo");
    if (!IsSafeProgressAddress(progress))
        throw CQTXEXmlError("WrongAddress",
                            "Attribute SendProgressTo must not hold blanks, quotes, backslashes "
                            "or control characters",
                            __FILE__, __LINE__, Error);

    bFastBlinking = true;
    WriteToLogfile("Starting system update >>>");
    const int family = GetHWFamily();
    const std::string directory = PlatPath(std::string(kUpdateDirectory));
    if (family == QTX_HW_FAMILY_880)
    {
        // The updater travels in the archive; a failure shows in the result file.
        const std::string updater = directory + kUpdater;
        unlink(updater.c_str());
        ExecuteProgram({"unzip", "-o", "-qq", directory + file, kUpdater, "-d", directory}, true);
        if (!MakeUpdaterExecutable(updater))
        {
            unlink(updater.c_str());
            bFastBlinking = false;
            WriteToLogfile("<<< system update refused: update.exec is not a regular file");
            throw CQTXError("UpdateFailed", "update.exec in the archive is not a regular file",
                            __FILE__, __LINE__, Error, "GeneralError");
        }
    }
    progress = TranslateProgressAddress(this, progress);

    // Runs the updater and reads the result it wrote; false when it wrote none. An update that
    // another one keeps from running is answered as such.
    std::string result;
    auto run = [&](bool force)
    {
        const SResultStamp before = StampResult();
        const int status = ExecuteProgram(BuildUpdateCommand(family, file, progress, force), true);
        WriteToLogfile("<<< system update finished");
        // The updater ends so also where it cannot make sure that no other update runs; then
        // it wrote the reason into this run's result file, which a refused run never does.
        if (RefusedBecauseAnotherRuns(family, status) &&
            !(ResultWrittenSince(before) && ReadResult(result) &&
              StartsWithWord(result, "ERROR: Can not make sure that no other update is running")))
        {
            bFastBlinking = false;
            WriteToLogfile("The update was refused: another update is running");
            throw CQTXError("UpdateFailed", "Another update is running: nothing was changed",
                            __FILE__, __LINE__, Error, "GeneralError");
        }
        return ResultWrittenSince(before) && ReadResult(result);
    };
    bool read = run(true);
    if (read && StartsWithWord(result, "Syntax error"))
    {
        // The program refused its arguments: once more without forcing.
        read = run(false);
    }
    if (!read)
    {
        bFastBlinking = false;
        throw CQTXError("UpdateFailed", "Update process failed", __FILE__, __LINE__, Error,
                        "GeneralError");
    }
    if (!StartsWithWord(result, "Update done"))
    {
        bFastBlinking = false;
        throw CQTXError("UpdateFailed", result.empty() ? "Unknown error" : result, __FILE__,
                        __LINE__, Error, "GeneralError");
    }

    const char* noReset = getenv("NORESET_AFTER_UPDATE");
    if (noReset != nullptr && SameString(noReset, "YES"))
    {
        root.updateAttribute("UserResetNeeded", nullptr, "Status");
        bFastBlinking = false;
        return;
    }
    root.updateAttribute("Done", nullptr, "Status");
    WriteToLogfile("Reboot after update pending");
    bRebootPending = true;
}
