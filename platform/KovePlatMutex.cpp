#include "KovePlatMutex.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace
{
pthread_once_t g_tSetup = PTHREAD_ONCE_INIT;
// Guards the lists below. Nothing is locked under it, and a fork takes it last.
pthread_mutex_t g_tRegistry;
CPlatMutex* g_pMutexes = nullptr;
CPlatLockFile* g_pFiles = nullptr;
// The table locks, by their place in the fork's order; changed under g_tRegistry.
std::atomic<CPlatMutex*> g_apOrdered[kPlatForkOrders];
// The table locks the fork in progress took (the forking thread holds g_tRegistry meanwhile).
CPlatMutex* g_apTaken[kPlatForkOrders];

void InitMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Where the protocol is not available the mutex stays a plain one.
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (pthread_mutex_init(mutex, &attr) != 0)
        pthread_mutex_init(mutex, nullptr);
    pthread_mutexattr_destroy(&attr);
}

class CRegistryGuard
{
public:
    CRegistryGuard() { pthread_mutex_lock(&g_tRegistry); }
    ~CRegistryGuard() { pthread_mutex_unlock(&g_tRegistry); }
    CRegistryGuard(const CRegistryGuard&) = delete;
    CRegistryGuard& operator=(const CRegistryGuard&) = delete;
};
} // namespace

// What a fork does with the layer's locks.
struct SPlatForkLocks
{
    template <typename T> static void Link(T*& first, T* item)
    {
        item->m_pPrev = nullptr;
        item->m_pNext = first;
        if (first != nullptr)
            first->m_pPrev = item;
        first = item;
    }

    template <typename T> static void Unlink(T*& first, T* item)
    {
        if (item->m_pPrev != nullptr)
            item->m_pPrev->m_pNext = item->m_pNext;
        else if (first == item)
            first = item->m_pNext;
        if (item->m_pNext != nullptr)
            item->m_pNext->m_pPrev = item->m_pPrev;
        item->m_pPrev = item->m_pNext = nullptr;
    }

    static void Setup() { pthread_once(&g_tSetup, Once); }

    static void Once()
    {
        InitMutex(&g_tRegistry);
        pthread_atfork(Prepare, Parent, Child);
    }

    // The table locks in their order, then the lists. A table lock made meanwhile (each is made
    // once, at the first use of its table) lets the fork start over, so that the order holds.
    static void Prepare()
    {
        for (;;)
        {
            CPlatMutex* taken[kPlatForkOrders] = {};
            for (int i = 1; i < kPlatForkOrders; ++i)
                if ((taken[i] = g_apOrdered[i].load()) != nullptr)
                    taken[i]->lock();
            pthread_mutex_lock(&g_tRegistry);
            bool same = true;
            for (int i = 1; i < kPlatForkOrders; ++i)
                same = same && g_apOrdered[i].load() == taken[i];
            if (same)
            {
                for (int i = 0; i < kPlatForkOrders; ++i)
                    g_apTaken[i] = taken[i];
                return;
            }
            pthread_mutex_unlock(&g_tRegistry);
            for (int i = kPlatForkOrders - 1; i > 0; --i)
                if (taken[i] != nullptr)
                    taken[i]->unlock();
        }
    }

    static void Parent()
    {
        CPlatMutex* taken[kPlatForkOrders];
        for (int i = 0; i < kPlatForkOrders; ++i)
            taken[i] = g_apTaken[i];
        pthread_mutex_unlock(&g_tRegistry);
        for (int i = kPlatForkOrders - 1; i > 0; --i)
            if (taken[i] != nullptr)
                taken[i]->unlock();
    }

    // The child's only thread: every mutex made afresh (the copies of those the parent's
    // threads held are held by no thread of the child), every lock file's copy closed.
    static void Child()
    {
        for (CPlatMutex* m = g_pMutexes; m != nullptr; m = m->m_pNext)
            m->Init();
        for (CPlatLockFile* f = g_pFiles; f != nullptr; f = f->m_pNext)
        {
            close(f->m_iFd);
            f->m_iFd = -1;
        }
        g_pFiles = nullptr;
        InitMutex(&g_tRegistry);
    }

    static void Add(CPlatMutex* m)
    {
        Setup();
        CRegistryGuard guard;
        Link(g_pMutexes, m);
        if (m->m_eOrder > kPlatForkFree && m->m_eOrder < kPlatForkOrders)
            g_apOrdered[m->m_eOrder].store(m);
    }

    static void Remove(CPlatMutex* m)
    {
        CRegistryGuard guard;
        Unlink(g_pMutexes, m);
        if (m->m_eOrder > kPlatForkFree && m->m_eOrder < kPlatForkOrders)
        {
            CPlatMutex* self = m;
            g_apOrdered[m->m_eOrder].compare_exchange_strong(self, nullptr);
        }
    }

    static bool Open(CPlatLockFile* f, const char* path, int flags, mode_t mode)
    {
        Setup();
        CRegistryGuard guard;
        f->m_iFd = open(path, flags | O_CLOEXEC, mode);
        if (f->m_iFd >= 0)
            Link(g_pFiles, f);
        return f->m_iFd >= 0;
    }

    static void Close(CPlatLockFile* f)
    {
        CRegistryGuard guard;
        if (f->m_iFd < 0)
            return;
        // Let go explicitly: a child that was forked past the fork handlers (a raw clone) may
        // still have a copy of the description.
        flock(f->m_iFd, LOCK_UN);
        close(f->m_iFd);
        f->m_iFd = -1;
        Unlink(g_pFiles, f);
    }
};

CPlatMutex::CPlatMutex(EPlatForkOrder order) : m_eOrder(order)
{
    Init();
    SPlatForkLocks::Add(this);
}

CPlatMutex::~CPlatMutex()
{
    SPlatForkLocks::Remove(this);
    pthread_mutex_destroy(&m_tMutex);
}

void CPlatMutex::Init()
{
    InitMutex(&m_tMutex);
}

bool CPlatLockFile::Open(const char* path, int flags, mode_t mode)
{
    Close();
    return SPlatForkLocks::Open(this, path, flags, mode);
}

bool CPlatLockFile::Lock()
{
    if (m_iFd < 0)
    {
        errno = EBADF;
        return false;
    }
    while (flock(m_iFd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

void CPlatLockFile::Unlock()
{
    if (m_iFd >= 0)
        flock(m_iFd, LOCK_UN);
}

void CPlatLockFile::Close()
{
    if (m_iFd < 0)
        return;
    const int e = errno;
    SPlatForkLocks::Close(this);
    errno = e;
}

void CPlatFileLock::OpenOwn()
{
    const std::string self = "/proc/self/fd/" + std::to_string(m_iFd);
    m_tOwn.Open(self.c_str(), O_RDWR);
}
