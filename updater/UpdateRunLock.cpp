// The lock of the updater's run: flock on a file of its own, released by the kernel when the
// holder ends.
#include "UpdateRunLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QTXGlobal.h"

namespace
{
// How often the lock is tried anew when its file was replaced meanwhile.
constexpr int kAttempts = 20;

pid_t ReadHolder(int fd)
{
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long value = strtol(text, &end, 10);
    return value > 0 && end != text && *end == '\n' ? static_cast<pid_t>(value) : 0;
}
} // namespace

bool CUpdateRunLock::Take(pid_t& holder, std::string& why)
{
    holder = 0;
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
                holder = ReadHolder(fd);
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
            const std::string text = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 ||
                pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            {
                // The lock holds without the id; only the reason of a refusal lacks it.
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
