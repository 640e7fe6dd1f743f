// The record of an unfinished run: what the updater wrote, by file identity, written whole
// before each change.
#include "UpdateRunRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "QTXGlobal.h"
#include "UpdateArchive.h"

namespace
{
const char kHead[] = "..Update.run 1";
// A record lists the files of one archive: far fewer than this takes.
constexpr size_t kLargestRecord = 4u << 20;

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
    FILE* file = fopen(m_sPath.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while (text.size() <= kLargestRecord && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    fclose(file);
    // A record cut at its end keeps its whole lines.
    if (text.size() > kLargestRecord)
        text.resize(text.rfind('\n', kLargestRecord) + 1);
    return ParseRunRecord(text, m_tFiles);
}

bool CUpdateRunRecord::Begin()
{
    m_bBegun = Store();
    return m_bBegun;
}

bool CUpdateRunRecord::Add(const SFileIdentity& file)
{
    const bool added = m_tFiles.insert(file).second;
    if (Store())
        return true;
    if (added)
        m_tFiles.erase(file);
    return false;
}

void CUpdateRunRecord::Finish()
{
    // A run that changed nothing leaves the record of an unfinished one where it is.
    if (!m_bBegun)
        return;
    unlink(m_sPath.c_str());
    m_bBegun = false;
}

bool CUpdateRunRecord::Store()
{
    const size_t slash = m_sPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
        QTXMakeDirectories(m_sPath.substr(0, slash));
    std::string temporary = UpdateTemporaryTemplate(m_sPath);
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = RunRecordText(m_tFiles);
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), m_sPath.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}
