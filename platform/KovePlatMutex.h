// The locks of the platform layer: a process-local mutex with the priority-inheritance protocol
// (the layer guards its own tables with it: open simulated descriptors, mapped state files, the
// simulation settings), and the file locks over the files that the processes of a simulated
// device share.
//
// A child made by fork (without exec) can use the device whatever the parent's other threads
// were doing at the fork. It gets every mutex of the layer free (a copy of a mutex that another
// thread held would stay held in the child for good: no thread of the child ever lets go of
// it), the layer's tables whole (the fork waits until no thread is changing one), and none of
// the parent's descriptions of a locked file (a copy would share the parent's file lock, which
// the child would then wait for itself, and which would outlive a parent that ends holding it).
#ifndef KOVE_PLAT_MUTEX_H
#define KOVE_PLAT_MUTEX_H

#include <pthread.h>
#include <sys/types.h>

// Where a mutex stands when a process forks. A table lock that the fork takes, so that the
// child finds the table whole, has a place of its own; the fork takes them in this order, which
// is the order in which the layer's code nests them. Every other mutex is only made free in the
// child.
enum EPlatForkOrder
{
    kPlatForkFree = 0,
    kPlatForkSettings,  // the simulation settings (their loading opens the device's state)
    kPlatForkOpenNodes, // the open simulated descriptors
    kPlatForkStates,    // the mapped state files
    kPlatForkOrders
};

class CPlatMutex
{
public:
    explicit CPlatMutex(EPlatForkOrder order = kPlatForkFree);
    ~CPlatMutex();
    CPlatMutex(const CPlatMutex&) = delete;
    CPlatMutex& operator=(const CPlatMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_tMutex); }
    void unlock() { pthread_mutex_unlock(&m_tMutex); }

private:
    friend struct SPlatForkLocks;
    void Init();

    pthread_mutex_t m_tMutex;
    EPlatForkOrder m_eOrder;
    CPlatMutex* m_pPrev = nullptr;
    CPlatMutex* m_pNext = nullptr;
};

// A descriptor of a file, opened to hold the file's lock (flock). A child made by fork closes
// its copy at once: from then on the object reads as closed in the child. The open and the
// close never meet a fork halfway.
class CPlatLockFile
{
public:
    CPlatLockFile() = default;
    ~CPlatLockFile() { Close(); }
    CPlatLockFile(const CPlatLockFile&) = delete;
    CPlatLockFile& operator=(const CPlatLockFile&) = delete;

    // Opens path (close-on-exec). True when open; an open one is closed first.
    bool Open(const char* path, int flags, mode_t mode = 0);
    // Waits for the exclusive lock. False, with errno, when it cannot be had.
    bool Lock();
    void Unlock();
    // Lets go of the lock, if held, and closes. errno stays as it was.
    void Close();

    bool IsOpen() const { return m_iFd >= 0; }
    int Fd() const { return m_iFd; }

private:
    friend struct SPlatForkLocks;

    int m_iFd = -1;
    CPlatLockFile* m_pPrev = nullptr;
    CPlatLockFile* m_pNext = nullptr;
};

// A lock over a file that several processes of a simulated device map. The kernel lets go
// of it whenever its holder ends, also a holder killed inside a request; a robust mutex in the
// file does not serve there, since its release at the holder's end rests on a list the C library
// registers with the kernel, which a program run under qemu's user mode never gets registered.
// The file lock is held on a description of the file that each process opens for itself (a
// child made by fork closes the copy of its parent's and opens its own at its first lock); the
// threads of one process queue on a mutex of their own first. When a holder ended inside a
// request, the state is taken over as it stands (every request leaves it usable at each step).
class CPlatFileLock
{
public:
    // fd: a descriptor of the file, open as long as the lock is used.
    explicit CPlatFileLock(int fd) : m_iFd(fd) { OpenOwn(); }
    CPlatFileLock(const CPlatFileLock&) = delete;
    CPlatFileLock& operator=(const CPlatFileLock&) = delete;

    // True when locked.
    bool lock()
    {
        m_tLocal.lock();
        if (!m_tOwn.IsOpen())
            OpenOwn();
        if (m_tOwn.IsOpen() && m_tOwn.Lock())
            return true;
        // Opened anew at the next lock.
        m_tOwn.Close();
        m_tLocal.unlock();
        return false;
    }
    void unlock()
    {
        m_tOwn.Unlock();
        m_tLocal.unlock();
    }

private:
    // The same file, whatever name it has now, in a description of this process.
    void OpenOwn();

    int m_iFd;
    CPlatLockFile m_tOwn;
    CPlatMutex m_tLocal;
};

#endif
