// The lock of the updater's run: flock on a file of its own, released by the kernel when the
// holder ends.
#include "UpdateRunLock.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "QTXGlobal.h"

namespace
{
// How often the lock is tried anew when its file was replaced meanwhile.
constexpr int kAttempts = 20;
// A holder writes its record just after it took the lock: a refused run that finds the file still
// empty looks again this often, 2 ms apart.
constexpr int kRecordLooks = 100;
// Links followed at most from the result file's name, as the kernel follows them.
constexpr int kLinkHops = 40;
// The record: an id and a path.
constexpr size_t kLargestRecord = 24 + PATH_MAX + 1;

// The holder's process id and result file from the lock file (see ParseRunLock).
void ReadRecord(int fd, pid_t& holder, std::string& result)
{
    holder = 0;
    result.clear();
    std::string text(kLargestRecord, '\0');
    for (int look = 0; look < kRecordLooks; ++look)
    {
        const ssize_t n = pread(fd, &text[0], text.size(), 0);
        if (n < 0)
            return;
        if (n > 0)
        {
            ParseRunLock(text.substr(0, static_cast<size_t>(n)), holder, result);
            return;
        }
        struct timespec pause = {0, 2000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
}
} // namespace

std::string RunLockText(pid_t holder, const std::string& result)
{
    std::string text = std::to_string(holder) + "\n";
    // A path that would not read back as it is written is left out: the refused run then never
    // writes a result file, which may be this one.
    if (!result.empty() && result[0] == '/' && result.find('\n') == std::string::npos &&
        result.find('\0') == std::string::npos && result.size() <= PATH_MAX)
        text += result + "\n";
    return text;
}

bool ParseRunLock(const std::string& text, pid_t& holder, std::string& result)
{
    holder = 0;
    result.clear();
    const size_t end = text.find('\n');
    if (end == 0 || end == std::string::npos || end > 10)
        return false;
    // At most ten digits: the value fits 64 bits on every processor.
    uint64_t value = 0;
    for (size_t i = 0; i < end; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (value == 0 || value > INT32_MAX)
        return false;
    holder = static_cast<pid_t>(value);
    // The result file: one whole line of an absolute path, and nothing behind it.
    const std::string rest = text.substr(end + 1);
    if (rest.size() >= 2 && rest.size() - 1 <= PATH_MAX && rest[0] == '/' &&
        rest.find('\n') == rest.size() - 1 && rest.find('\0') == std::string::npos)
        result = rest.substr(0, rest.size() - 1);
    return true;
}

std::string RunLockResultPath(const std::string& path)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/')
    {
        char* here = getcwd(nullptr, 0);
        absolute = std::string(here != nullptr ? here : "") + "/" + path;
        free(here);
    }
    // The folder through its real path; a name that is a link is followed to the file it leads
    // to, there or not: a refused run given a link to the running run's result file (which that
    // run may not have written yet) must see that file.
    std::vector<char> text(PATH_MAX + 1);
    for (int hop = 0; hop < kLinkHops; ++hop)
    {
        const size_t slash = absolute.rfind('/');
        const std::string name = absolute.substr(slash + 1);
        if (name.empty() || name == "." || name == "..")
            return absolute;
        char* real = realpath(slash == 0 ? "/" : absolute.substr(0, slash).c_str(), nullptr);
        if (real == nullptr)
            return absolute;
        const std::string folder = real;
        free(real);
        const std::string file = (folder == "/" ? "" : folder) + "/" + name;
        const ssize_t n = readlink(file.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<size_t>(n) >= text.size())
            return file;
        const std::string target(text.data(), static_cast<size_t>(n));
        absolute = target[0] == '/' ? target : (folder == "/" ? "" : folder) + "/" + target;
    }
    // Links in a loop: no file is written through them.
    return absolute;
}

bool CUpdateRunLock::Take(const std::string& result, pid_t& holder, std::string& holderResult,
                          std::string& why)
{
    holder = 0;
    holderResult.clear();
    why.clear();
    if (m_iFd >= 0)
        return true;
    const size_t slash = m_sPath.rfind('/');
    if (slash != std::string::npos && slash > 0)
        QTXMakeDirectories(m_sPath.substr(0, slash));
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        // Never through a link: the file is the updater's own.
        const int fd = open(m_sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
        {
            why = "can not open " + m_sPath + ": " + strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int error = errno;
            if (error == EWOULDBLOCK)
                ReadRecord(fd, holder, holderResult);
            else
                why = "can not lock " + m_sPath + ": " + strerror(error);
            close(fd);
            return false;
        }
        // The holder before removed the file after this process opened it: the lock is on a file
        // no longer there.
        struct stat held;
        struct stat named;
        if (fstat(fd, &held) == 0 && lstat(m_sPath.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        {
            // In one write: a refused run reads the whole record or none.
            const std::string text = RunLockText(getpid(), result);
            if (ftruncate(fd, 0) != 0 ||
                pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            {
                // The lock holds without the record; a refused run then names no holder and
                // writes no result file.
            }
            m_iFd = fd;
            m_iHolder = getpid();
            return true;
        }
        close(fd);
    }
    why = "can not lock " + m_sPath + ": it is replaced all the time";
    return false;
}

void CUpdateRunLock::Release()
{
    if (m_iFd < 0)
        return;
    // A child forked by the holder shares the lock but never ends it.
    if (getpid() == m_iHolder)
        unlink(m_sPath.c_str());
    close(m_iFd);
    m_iFd = -1;
}
