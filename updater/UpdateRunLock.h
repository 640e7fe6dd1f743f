// One updater run at a time on a device. Two runs at once would write the same targets, backups,
// partitions and markers over each other, and each would take the other's work files for what a
// killed run left. A run holds an exclusive lock (flock) on a file of the updater's own,
// "/tmp/..Update.running", from before its first change to its end; the kernel lets go of it when
// the holder ends in any way, so a killed run never blocks the next one. A second run is refused
// with the reason before it changes anything.
//
// The file holds the process id of the holder and the result file it writes (its real path, on a
// line of its own), for the refused run: the reason names the holder, and a refused run never
// writes its refusal into the result file of the run that holds the lock. It is removed by its
// holder at the end (while still held); a run that opened the file just before it was removed sees
// that its file is no longer the one of that name and takes the lock anew.
#ifndef UPDATE_RUN_LOCK_H
#define UPDATE_RUN_LOCK_H

#include <string>
#include <sys/types.h>

// The text of the lock file and back: "<process id>\n<result file>\n". Parsing gives the process
// id (0 when there is none) and the result file (empty when the text names none: a holder that
// did not write it yet, or an earlier updater that writes only its id); false when the text holds
// no process id.
std::string RunLockText(pid_t holder, const std::string& result);
bool ParseRunLock(const std::string& text, pid_t& holder, std::string& result);

// The result file path (a path of this process) as the lock file records it: absolute, its folder
// through its real path and a name that is a link followed to the file it leads to (a link that
// leads nowhere by the path it names), so that two runs started from other folders or given
// other links compare the same file alike. Where the folder is not there, the path made
// absolute.
std::string RunLockResultPath(const std::string& path);

class CUpdateRunLock
{
public:
    // path: the lock file (a path of this process).
    explicit CUpdateRunLock(const std::string& path) : m_sPath(path) {}
    ~CUpdateRunLock() { Release(); }
    CUpdateRunLock(const CUpdateRunLock&) = delete;
    CUpdateRunLock& operator=(const CUpdateRunLock&) = delete;

    // Takes the lock for a run that writes the result file result (see RunLockResultPath). False
    // when another run holds it (holder: its process id, 0 when it cannot be read; holderResult:
    // the result file that run writes, empty when it cannot be known) or the lock cannot be taken
    // (why: the reason; holder 0).
    bool Take(const std::string& result, pid_t& holder, std::string& holderResult,
              std::string& why);
    // Removes the file and lets go of the lock, when this process holds it.
    void Release();
    bool Held() const { return m_iFd >= 0; }

private:
    std::string m_sPath;
    int m_iFd = -1;
    pid_t m_iHolder = 0;
};

#endif
