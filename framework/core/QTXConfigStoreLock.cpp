// The turn of a configuration store: exclusive flocks on files in "/tmp" (a place in the queue,
// then the turn), taken within a bounded wait, and the store's own work folder beside them.
#include "QTXConfigStoreLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KovePlatform.h"

const char* const QTX_CONFIG_STORE_LOCK = "/tmp/ConfigurationStore.lock";
const char* const QTX_CONFIG_STORE_QUEUE = "/tmp/ConfigurationStore.queue";
const char* const QTX_CONFIG_STORE_FOLDER = "/tmp/ConfigurationStore/";
const char* const QTX_FACTORY_RESET_HOLD = "/tmp/FactoryDefault.lock";
const char* const QTX_FACTORY_RESET_COMING = "/tmp/FactoryDefault.coming";
const char* const QTX_FACTORY_RESET_SENT = "/tmp/FactoryDefault.sent";

namespace
{
// The names tar and gzip pack to, in the folder of the store's process; the same as stores in the
// configuration directory had, so that the name in the gzip header is the one it always was.
const char kTar[] = "Config.tar";
const char kArchive[] = "Config.tar.gz";

int64_t MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string Duration(int ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

int OpenLockFile(const char* devicePath, std::string& why)
{
    const int fd = open(PlatPath(devicePath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        why = std::string("can not open ") + devicePath + ": " + strerror(errno);
    return fd;
}

// Takes the flock of the open file before the deadline (monotonic, ns). flock has no timed wait:
// it is tried again in short steps, growing from 1 ms to 20 ms, so that a short store before this
// one costs little time and a long one little processor time.
bool TakeLock(int fd, const char* devicePath, int64_t deadline, int waitMs, std::string& why)
{
    int64_t stepNs = 1000000;
    for (;;)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        const int error = errno;
        const bool busy = error == EWOULDBLOCK || error == EINTR;
        const int64_t left = deadline - MonotonicNs();
        if (!busy || left <= 0)
        {
            // Behind a place in the queue too, this store waited for the turn of another.
            why = busy ? "another store of the configuration (of the hub or of the updater) held " +
                             std::string(QTX_CONFIG_STORE_LOCK) + " for more than " +
                             Duration(waitMs)
                       : std::string("can not lock ") + devicePath + ": " + strerror(error);
            return false;
        }
        const int64_t sleepNs = std::min(stepNs, left);
        struct timespec pause = {static_cast<time_t>(sleepNs / 1000000000),
                                 static_cast<long>(sleepNs % 1000000000)};
        nanosleep(&pause, nullptr);
        stepNs = std::min<int64_t>(2 * stepNs, 20000000);
    }
}

// What the holder of the turn wrote into the lock file about itself; empty when nothing.
std::string HolderOf(int fd)
{
    char text[256];
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return std::string();
    std::string holder(text, static_cast<size_t>(got));
    const size_t end = holder.find('\n');
    return end == std::string::npos ? holder : holder.substr(0, end);
}

bool IsProcessId(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Removes what a store killed while it packed left in the store's folder: the archive files in
// the folder of its process id, then that folder, when nothing else is in it.
void RemoveLeftWorkFiles(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir))
    {
        if (!IsProcessId(entry->d_name))
            continue;
        const std::string own = folder + entry->d_name + "/";
        unlink((own + kTar).c_str());
        unlink((own + kArchive).c_str());
        rmdir(own.c_str());
    }
    closedir(dir);
}
} // namespace

CConfigurationStoreLock::CConfigurationStoreLock(int waitMs, const std::string& holder)
{
    const int64_t deadline =
        MonotonicNs() + static_cast<int64_t>(waitMs > 0 ? waitMs : 0) * 1000000;
    // First the place in the queue, then the turn; the place goes as soon as the turn is taken
    // (or not), so that the next store queues behind this one.
    const int queue = OpenLockFile(QTX_CONFIG_STORE_QUEUE, m_sWhy);
    if (queue < 0)
        return;
    const int fd = OpenLockFile(QTX_CONFIG_STORE_LOCK, m_sWhy);
    const bool taken = fd >= 0 &&
                       TakeLock(queue, QTX_CONFIG_STORE_QUEUE, deadline, waitMs, m_sWhy) &&
                       TakeLock(fd, QTX_CONFIG_STORE_LOCK, deadline, waitMs, m_sWhy);
    close(queue);
    if (!taken)
    {
        if (fd >= 0)
        {
            const std::string other = HolderOf(fd);
            if (!other.empty())
                m_sWhy += "; it is held by " + other;
            close(fd);
        }
        return;
    }
    // The lock file says who holds the turn: nothing for a store, which is soon done. Where it
    // cannot be written, only the reason of a store refused meanwhile is the poorer for it.
    const std::string named =
        holder.empty() ? std::string() : holder + " (process " + std::to_string(getpid()) + ")\n";
    bool described = ftruncate(fd, 0) == 0;
    if (described && !named.empty())
        described = pwrite(fd, named.data(), named.size(), 0) == static_cast<ssize_t>(named.size());
    static_cast<void>(described);

    const std::string folder = PlatPath(QTX_CONFIG_STORE_FOLDER);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        m_sWhy = std::string("can not make ") + QTX_CONFIG_STORE_FOLDER + ": " + strerror(errno);
        close(fd);
        return;
    }
    RemoveLeftWorkFiles(folder);
    m_sFolder = folder + std::to_string(getpid()) + "/";
    if (mkdir(m_sFolder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        m_sWhy = std::string("can not make a folder in ") + QTX_CONFIG_STORE_FOLDER + ": " +
                 strerror(errno);
        close(fd);
        return;
    }
    m_sArchive = m_sFolder + kArchive;
    m_iFile = fd;
}

CConfigurationStoreLock::~CConfigurationStoreLock()
{
    if (m_iFile < 0)
        return;
    // The store removed its archive; what is left after a failure goes with the folder.
    unlink((m_sFolder + kTar).c_str());
    unlink(m_sArchive.c_str());
    rmdir(m_sFolder.c_str());
    // Closing the only descriptor of the lock's open file lets go of the lock.
    close(m_iFile);
}

CFactoryResetHold::CFactoryResetHold(bool alone, int waitMs)
{
    const int fd = OpenLockFile(QTX_FACTORY_RESET_HOLD, m_sWhy);
    if (fd < 0)
        return;
    const int64_t deadline = MonotonicNs() + static_cast<int64_t>(waitMs) * 1000000;
    int64_t stepNs = 1000000;
    // Without a bound: the hub holds it alone only for a set-aside, a store and a removal or
    // put-back, a switch a share only for one module's steps.
    while (flock(fd, (alone ? LOCK_EX : LOCK_SH) | (waitMs < 0 ? 0 : LOCK_NB)) != 0)
    {
        const int error = errno;
        const int64_t left = deadline - MonotonicNs();
        if (error == EINTR || (waitMs >= 0 && error == EWOULDBLOCK && left > 0))
        {
            if (error != EINTR)
            {
                const int64_t sleepNs = std::min(stepNs, left);
                struct timespec pause = {static_cast<time_t>(sleepNs / 1000000000),
                                         static_cast<long>(sleepNs % 1000000000)};
                nanosleep(&pause, nullptr);
                stepNs = std::min<int64_t>(2 * stepNs, 20000000);
            }
            continue;
        }
        m_sWhy = error == EWOULDBLOCK ? std::string(QTX_FACTORY_RESET_HOLD) +
                                            " was held for more than " + Duration(waitMs)
                                      : std::string("can not lock ") + QTX_FACTORY_RESET_HOLD +
                                            ": " + strerror(error);
        close(fd);
        return;
    }
    m_iFile = fd;
}

CFactoryResetHold::CFactoryResetHold(bool alone, const std::function<bool()>& waitMore)
{
    const int fd = OpenLockFile(QTX_FACTORY_RESET_HOLD, m_sWhy);
    if (fd < 0)
        return;
    int64_t stepNs = 1000000;
    while (flock(fd, (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
    {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR)
        {
            m_sWhy = std::string("can not lock ") + QTX_FACTORY_RESET_HOLD + ": " + strerror(error);
            close(fd);
            return;
        }
        if (!waitMore())
        {
            m_sWhy = std::string(QTX_FACTORY_RESET_HOLD) +
                     " is still held by a driver that takes its factory defaults";
            close(fd);
            return;
        }
        struct timespec pause = {0, static_cast<long>(stepNs)};
        nanosleep(&pause, nullptr);
        stepNs = std::min<int64_t>(2 * stepNs, 20000000);
    }
    m_iFile = fd;
}

CFactoryResetHold::~CFactoryResetHold()
{
    if (m_iFile >= 0)
        close(m_iFile);
}

CFactoryResetComing::CFactoryResetComing()
{
    std::string why;
    const int fd = OpenLockFile(QTX_FACTORY_RESET_COMING, why);
    if (fd < 0)
        return;
    // Only the hub takes it alone, and a switch looks at it for an instant.
    int result;
    while ((result = flock(fd, LOCK_EX)) != 0 && errno == EINTR)
    {
    }
    if (result != 0)
        close(fd);
    else
        m_iFile = fd;
}

CFactoryResetComing::~CFactoryResetComing()
{
    if (m_iFile >= 0)
        close(m_iFile);
}

bool FactoryResetComing()
{
    const int fd = open(PlatPath(QTX_FACTORY_RESET_COMING).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool coming = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return coming;
}
