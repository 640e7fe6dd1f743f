// One updater run at a time on a device. Two runs at once would write the same targets, backups,
// partitions and markers over each other, and each would take the other's work files for what a
// killed run left. A run holds an exclusive lock (flock) on a file of the updater's own,
// "/tmp/..Update.running", from before its first change to its end; the kernel lets go of it when
// the holder ends in any way, so a killed run never blocks the next one. A second run is refused
// with the reason before it changes anything.
//
// The file holds the process id of the holder, for the reason. It is removed by its holder at the
// end (while still held); a run that opened the file just before it was removed sees that its file
// is no longer the one of that name and takes the lock anew.
#ifndef UPDATE_RUN_LOCK_H
#define UPDATE_RUN_LOCK_H

#include <string>
#include <sys/types.h>

class CUpdateRunLock
{
public:
    // path: the lock file (a path of this process).
    explicit CUpdateRunLock(const std::string& path) : m_sPath(path) {}
    ~CUpdateRunLock() { Release(); }
    CUpdateRunLock(const CUpdateRunLock&) = delete;
    CUpdateRunLock& operator=(const CUpdateRunLock&) = delete;

    // Takes the lock. False when another run holds it (holder: its process id, 0 when it cannot
    // be read) or the lock cannot be taken (why: the reason; holder 0).
    bool Take(pid_t& holder, std::string& why);
    // Removes the file and lets go of the lock, when this process holds it.
    void Release();
    bool Held() const { return m_iFd >= 0; }

private:
    std::string m_sPath;
    int m_iFd = -1;
    pid_t m_iHolder = 0;
};

#endif
