// The markers of a run that did not end, beside its targets, and the record of an earlier
// updater's run in the log folder.
#include "UpdateRunRecord.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <zlib.h>

#include "QTXGlobal.h"
#include "UpdateArchive.h"

namespace
{
const char kHead[] = "..Update.run 1";
const char kMarkerHead[] = "..Update.unfinished 1";
// A record or a marker lists the files of a few archives: far fewer than this takes.
constexpr size_t kLargestRecord = 4u << 20;

// The whole lines of a file, up to kLargestRecord bytes (a longer one is cut after its last whole
// line within them); false when it cannot be opened.
bool ReadRecordFile(const std::string& path, std::string& text)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    text.clear();
    char buffer[4096];
    size_t n = 0;
    while (text.size() <= kLargestRecord && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    fclose(file);
    if (text.size() > kLargestRecord)
        text.resize(text.rfind('\n', kLargestRecord) + 1);
    return true;
}

// The real path of the folder of a path and the name in it; an empty folder when it is not there.
void SplitRealFolder(const std::string& path, std::string& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string text =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char* real = realpath(text.c_str(), nullptr);
    folder = real != nullptr ? real : "";
    free(real);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A decimal number (no sign, no leading blank) that fits 64 bits, ending at a single blank or at
// the end of the line.
bool TakeNumber(const std::string& line, size_t& at, uint64_t& value)
{
    const size_t start = at;
    value = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
    {
        const uint64_t digit = static_cast<uint64_t>(line[at] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (at == start)
        return false;
    if (at == line.size())
        return true;
    // A blank stands only between two numbers.
    return line[at++] == ' ' && at < line.size();
}
} // namespace

void SyncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

bool SFileIdentity::operator<(const SFileIdentity& other) const
{
    return std::tie(uDevice, uInode, uSize, iSeconds, iNanoseconds) <
           std::tie(other.uDevice, other.uInode, other.uSize, other.iSeconds, other.iNanoseconds);
}

bool FileIdentityOf(const std::string& path, SFileIdentity& identity)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    identity.uDevice = static_cast<uint64_t>(st.st_dev);
    identity.uInode = static_cast<uint64_t>(st.st_ino);
    identity.uSize = static_cast<uint64_t>(st.st_size);
    identity.iSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    identity.iNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return true;
}

std::string RunRecordText(const std::set<SFileIdentity>& files)
{
    std::string text = std::string(kHead) + "\n";
    for (const SFileIdentity& file : files)
        text += std::to_string(file.uDevice) + " " + std::to_string(file.uInode) + " " +
                std::to_string(file.uSize) + " " + std::to_string(file.iSeconds) + " " +
                std::to_string(file.iNanoseconds) + "\n";
    return text;
}

bool ParseRunRecord(const std::string& text, std::set<SFileIdentity>& files)
{
    const size_t headEnd = text.find('\n');
    if (text.compare(0, headEnd, kHead) != 0)
        return false;
    size_t start = headEnd == std::string::npos ? text.size() : headEnd + 1;
    while (start < text.size())
    {
        // Only a whole line counts: one without its end was cut.
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        uint64_t values[5] = {};
        size_t at = 0;
        bool ok = true;
        for (uint64_t& value : values)
            ok = ok && TakeNumber(line, at, value);
        // Times before 1970 or beyond the nanoseconds of a second are no file's.
        if (!ok || at != line.size() || values[3] > INT64_MAX || values[4] > 999999999)
            continue;
        SFileIdentity file;
        file.uDevice = values[0];
        file.uInode = values[1];
        file.uSize = values[2];
        file.iSeconds = static_cast<int64_t>(values[3]);
        file.iNanoseconds = static_cast<int64_t>(values[4]);
        files.insert(file);
    }
    return true;
}

bool CUpdateRunRecord::LoadUnfinished()
{
    // A run killed while it wrote the record left the new one beside it.
    RemoveUpdateTemporariesOf(m_sPath);
    std::string text;
    return ReadRecordFile(m_sPath, text) && ParseRunRecord(text, m_tFiles);
}

void CUpdateRunRecord::Remove()
{
    unlink(m_sPath.c_str());
    RemoveUpdateTemporariesOf(m_sPath);
    m_tFiles.clear();
}

const char kRunMarkerName[] = "..Update.unfinished";

bool SMarkedTarget::operator<(const SMarkedTarget& other) const
{
    return std::tie(sName, uSize, uCrc) < std::tie(other.sName, other.uSize, other.uCrc);
}

std::string RunMarkerText(const std::set<SMarkedTarget>& targets)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text = std::string(kMarkerHead) + "\n";
    for (const SMarkedTarget& target : targets)
    {
        char crc[9];
        snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(target.uCrc));
        // The name in hexadecimal: any byte a file name can hold, and nothing that ends a line.
        std::string name;
        for (unsigned char c : target.sName)
        {
            name += kDigits[c >> 4];
            name += kDigits[c & 15];
        }
        text += std::to_string(target.uSize) + " " + crc + " " + name + "\n";
    }
    return text;
}

bool ParseRunMarker(const std::string& text, std::set<SMarkedTarget>& targets)
{
    const size_t headEnd = text.find('\n');
    if (headEnd == std::string::npos || text.compare(0, headEnd, kMarkerHead) != 0)
        return false;
    size_t start = headEnd + 1;
    while (start < text.size())
    {
        // Only a whole line counts: one without its end was cut.
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t at = 0;
        uint64_t size = 0;
        if (!TakeNumber(line, at, size) || at + 9 >= line.size() || line[at + 8] != ' ')
            continue;
        uint32_t crc = 0;
        bool ok = true;
        for (size_t i = at; i < at + 8 && ok; ++i)
        {
            const int digit = HexValue(line[i]);
            ok = digit >= 0;
            crc = crc << 4 | static_cast<uint32_t>(ok ? digit : 0);
        }
        at += 9;
        // A name of one to NAME_MAX bytes, two digits each; no "/" and no zero byte.
        const size_t digits = line.size() - at;
        if (!ok || digits % 2 != 0 || digits / 2 > NAME_MAX)
            continue;
        std::string name;
        for (; at < line.size() && ok; at += 2)
        {
            const int high = HexValue(line[at]);
            const int low = HexValue(line[at + 1]);
            const int byte = high >= 0 && low >= 0 ? high * 16 + low : -1;
            ok = byte > 0 && byte != '/';
            name += static_cast<char>(byte);
        }
        if (ok && name != "." && name != "..")
            targets.insert({name, size, crc});
    }
    return true;
}

bool FileCrc32(const std::string& path, uint32_t& crc)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    uLong value = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> buffer(1u << 16);
    ssize_t n = 0;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            value = crc32(value, buffer.data(), static_cast<uInt>(n));
    close(fd);
    crc = static_cast<uint32_t>(value);
    return n == 0;
}

void CUpdateRunMarkers::Plan(const std::string& target, uint64_t size, uint32_t crc)
{
    SPlanned planned;
    planned.sTarget = target;
    const size_t slash = target.rfind('/');
    planned.tEntry = {slash == std::string::npos ? target : target.substr(slash + 1), size, crc};
    if (!planned.tEntry.sName.empty())
        m_vPlanned.push_back(planned);
}

const std::string& CUpdateRunMarkers::FolderOf(SPlanned& planned)
{
    if (planned.sFolder.empty())
    {
        std::string name;
        SplitRealFolder(planned.sTarget, planned.sFolder, name);
    }
    return planned.sFolder;
}

bool CUpdateRunMarkers::LoadUnfinished()
{
    bool found = false;
    for (SPlanned& planned : m_vPlanned)
    {
        const std::string& folder = FolderOf(planned);
        if (folder.empty() || m_tFolders.count(folder) != 0)
            continue;
        SFolder& state = m_tFolders[folder];
        const std::string marker = folder + "/" + kRunMarkerName;
        // A run killed while it wrote the marker left the new one beside it.
        RemoveUpdateTemporariesOf(marker);
        std::string text;
        state.bRead = ReadRecordFile(marker, text) && ParseRunMarker(text, state.tRead);
        found = found || state.bRead;
    }
    return found;
}

std::vector<std::string> CUpdateRunMarkers::UnfinishedTargets() const
{
    std::vector<std::string> targets;
    for (const auto& folder : m_tFolders)
        for (const SMarkedTarget& target : folder.second.tRead)
            targets.push_back(folder.first + "/" + target.sName);
    return targets;
}

const CUpdateRunMarkers::SFolder* CUpdateRunMarkers::ReadFolderOf(const std::string& target,
                                                                  std::string& name) const
{
    std::string folder;
    SplitRealFolder(target, folder, name);
    const auto found = m_tFolders.find(folder);
    return found == m_tFolders.end() || !found->second.bRead ? nullptr : &found->second;
}

bool CUpdateRunMarkers::MayHoldUnfinishedVersion(const std::string& target, uint64_t size) const
{
    std::string name;
    const SFolder* folder = ReadFolderOf(target, name);
    if (folder == nullptr)
        return false;
    for (auto it = folder->tRead.lower_bound({name, 0, 0});
         it != folder->tRead.end() && it->sName == name; ++it)
        if (it->uSize == size)
            return true;
    return false;
}

bool CUpdateRunMarkers::UnfinishedVersion(const std::string& target, uint64_t size,
                                          uint32_t crc) const
{
    std::string name;
    const SFolder* folder = ReadFolderOf(target, name);
    return folder != nullptr && folder->tRead.count({name, size, crc}) != 0;
}

bool CUpdateRunMarkers::Prepare(const std::string& target, uint64_t size, uint32_t crc)
{
    std::string folder;
    std::string name;
    SplitRealFolder(target, folder, name);
    if (folder.empty())
        return false;
    SFolder& state = m_tFolders[folder];
    // Every target planned in this folder, under whatever path it was named, and this one.
    std::set<SMarkedTarget> wanted = state.tWritten;
    wanted.insert({name, size, crc});
    for (SPlanned& planned : m_vPlanned)
        if (FolderOf(planned) == folder)
            wanted.insert(planned.tEntry);
    if (state.bWritten && wanted.size() == state.tWritten.size())
        return true;
    std::set<SMarkedTarget> all = wanted;
    all.insert(state.tRead.begin(), state.tRead.end());

    if (!WriteMarker(folder, all))
        return false;
    state.tWritten = wanted;
    state.bWritten = true;
    return true;
}

bool CUpdateRunMarkers::WriteMarker(const std::string& folder,
                                    const std::set<SMarkedTarget>& targets)
{
    const std::string marker = folder + "/" + kRunMarkerName;
    std::string temporary = UpdateTemporaryTemplate(marker);
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = RunMarkerText(targets);
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), marker.c_str()) == 0;
    if (!ok)
    {
        unlink(temporary.c_str());
        return false;
    }
    // The marker is on the disk before the change it stands for.
    SyncFolderOf(marker);
    return true;
}

void CUpdateRunMarkers::Installed(const std::string& target)
{
    std::string folder;
    std::string name;
    SplitRealFolder(target, folder, name);
    if (!folder.empty())
        m_tFolders[folder].tInstalled.insert(name);
}

void CUpdateRunMarkers::End()
{
    if (!m_bBegun)
        return;
    for (auto& folder : m_tFolders)
    {
        if (!folder.second.bRead && !folder.second.bWritten)
            continue;
        const std::string marker = folder.first + "/" + kRunMarkerName;
        // What a run that did not end installed and this run left alone may still be there,
        // whatever the target is: a link to a file in its folder keeps the link, and the file it
        // leads to holds the version.
        std::set<SMarkedTarget> left;
        for (const SMarkedTarget& target : folder.second.tRead)
        {
            struct stat st;
            if (folder.second.tInstalled.count(target.sName) == 0 &&
                stat((folder.first + "/" + target.sName).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == target.uSize)
                left.insert(target);
        }
        if (left.empty() || !WriteMarker(folder.first, left))
            unlink(marker.c_str());
        RemoveUpdateTemporariesOf(marker);
        SyncFolderOf(marker);
        folder.second = SFolder();
    }
    m_bBegun = false;
}
