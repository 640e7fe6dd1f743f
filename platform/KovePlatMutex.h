// A process-local mutex with the priority-inheritance protocol, usable with
// std::lock_guard and std::unique_lock. The platform layer guards its own
// tables (open simulated descriptors, the simulation settings) with it; the
// files that several processes share are guarded by CPlatFileLock.
#ifndef KOVE_PLAT_MUTEX_H
#define KOVE_PLAT_MUTEX_H

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

class CPlatMutex
{
public:
    CPlatMutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // Where the protocol is not available the mutex stays a plain one.
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        if (pthread_mutex_init(&m_tMutex, &attr) != 0)
            pthread_mutex_init(&m_tMutex, nullptr);
        pthread_mutexattr_destroy(&attr);
    }
    ~CPlatMutex() { pthread_mutex_destroy(&m_tMutex); }
    CPlatMutex(const CPlatMutex&) = delete;
    CPlatMutex& operator=(const CPlatMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_tMutex); }
    void unlock() { pthread_mutex_unlock(&m_tMutex); }

private:
    pthread_mutex_t m_tMutex;
};

// A lock over a file that several processes of a simulated device map. The kernel lets go
// of it whenever its holder ends, also a holder killed inside a request; a robust mutex in the
// file does not serve there, since its release at the holder's end rests on a list the C library
// registers with the kernel, which a program run under qemu's user mode never gets registered.
// The file lock is held on a description of the file that each process opens for itself (a
// child made by fork shares its parent's descriptions, and with them their locks); the threads
// of one process queue on a mutex of their own first. When a holder ended inside a request, the
// state is taken over as it stands (every request leaves it usable at each step).
class CPlatFileLock
{
public:
    // fd: a descriptor of the file, open as long as the lock is used.
    explicit CPlatFileLock(int fd) : m_iFd(fd) { OpenOwn(); }
    ~CPlatFileLock()
    {
        if (m_iOwnFd >= 0 && m_tOwner == getpid())
            close(m_iOwnFd);
    }
    CPlatFileLock(const CPlatFileLock&) = delete;
    CPlatFileLock& operator=(const CPlatFileLock&) = delete;

    // True when locked.
    bool lock()
    {
        m_tLocal.lock();
        if (m_tOwner != getpid())
            OpenOwn();
        int r = -1;
        if (m_iOwnFd >= 0)
        {
            do
                r = flock(m_iOwnFd, LOCK_EX);
            while (r != 0 && errno == EINTR);
        }
        if (r != 0)
        {
            // Opened anew at the next lock.
            if (m_iOwnFd >= 0)
                close(m_iOwnFd);
            m_iOwnFd = -1;
            m_tOwner = 0;
            m_tLocal.unlock();
        }
        return r == 0;
    }
    void unlock()
    {
        flock(m_iOwnFd, LOCK_UN);
        m_tLocal.unlock();
    }

private:
    // The same file, whatever name it has now, in a description of this process. A copy a fork
    // left of the parent's is closed: the parent's lock stays with the parent's.
    void OpenOwn()
    {
        if (m_iOwnFd >= 0)
            close(m_iOwnFd);
        const std::string self = "/proc/self/fd/" + std::to_string(m_iFd);
        m_iOwnFd = open(self.c_str(), O_RDWR | O_CLOEXEC);
        m_tOwner = getpid();
    }

    int m_iFd;
    int m_iOwnFd = -1;
    pid_t m_tOwner = 0;
    CPlatMutex m_tLocal;
};

#endif
