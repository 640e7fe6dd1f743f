// What tells a run that an earlier one did not end. A run has ended once it wrote its result,
// whatever the result; a run that did not end (killed, a power cut) left targets that may hold the
// versions it installed, and their ".beforeUpdate" backups hold the versions from before it. The
// next run keeps those backups: a target that still holds a version such a run installed is not
// the user's version.
//
// The fact lies where the targets lie: a marker "..Update.unfinished" in each folder the run
// writes files into, written whole (beside, then renamed into place) before the run's first change
// there. It lists every target of the run in that folder with the size and CRC-32 of the version
// the run brings, and what markers of earlier runs that did not end listed there. A marker dies
// with its folder, exactly as the targets do: a folder in RAM loses both at a power cut, one in
// flash keeps both. The markers go just before the run writes its result, so that a run with a
// result is never taken for one that did not end.
//
// Earlier updaters kept one record "..Update.run" in the log folder, listing the files they wrote
// by what they are on disk (device, inode, size and time). It is still read, so that a run after
// a killed run of an earlier updater keeps the backups from before it, and it goes once a run has
// ended.
#ifndef UPDATE_RUN_RECORD_H
#define UPDATE_RUN_RECORD_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What a file is on disk: the same file keeps it, a file written anew or a user's change does
// not.
struct SFileIdentity
{
    uint64_t uDevice = 0;
    uint64_t uInode = 0;
    uint64_t uSize = 0;
    int64_t iSeconds = 0;     // time of the last change of its data
    int64_t iNanoseconds = 0; // 0 to 999999999

    bool operator<(const SFileIdentity& other) const;
};

// The identity of the file at path itself (a final symbolic link is not followed; the folders
// on the way are); false when there is none.
bool FileIdentityOf(const std::string& path, SFileIdentity& identity);

// The text of an earlier updater's record and back. Parsing takes every line of the record's form
// and ignores the rest; false when the text is not a record (no head line).
std::string RunRecordText(const std::set<SFileIdentity>& files);
bool ParseRunRecord(const std::string& text, std::set<SFileIdentity>& files);

// The record "log/..Update.run" of an earlier updater's run that did not end.
class CUpdateRunRecord
{
public:
    // path: where the record lies (a path of this process).
    explicit CUpdateRunRecord(const std::string& path) : m_sPath(path) {}

    // Reads the record; its files count as the updater's for this run. True when there was one.
    // What a run killed while it wrote the record left beside it goes.
    bool LoadUnfinished();
    // True when the file is one the record lists.
    bool Wrote(const SFileIdentity& file) const { return m_tFiles.count(file) != 0; }
    // A run has ended after it changed the device: the record goes.
    void Remove();

private:
    std::string m_sPath;
    std::set<SFileIdentity> m_tFiles;
};

// One target as a marker lists it: its name in the folder, and the size and CRC-32 (as zip
// computes it) of the version a run installs there.
struct SMarkedTarget
{
    std::string sName;
    uint64_t uSize = 0;
    uint32_t uCrc = 0;

    bool operator<(const SMarkedTarget& other) const;
    bool operator==(const SMarkedTarget& other) const
    {
        return sName == other.sName && uSize == other.uSize && uCrc == other.uCrc;
    }
};

// The name of the marker in a target's folder.
extern const char kRunMarkerName[]; // "..Update.unfinished"

// The text of a marker and back. Parsing takes every whole line of the marker's form and ignores
// the rest; false when the text is not a marker (no head line).
std::string RunMarkerText(const std::set<SMarkedTarget>& targets);
bool ParseRunMarker(const std::string& text, std::set<SMarkedTarget>& targets);

// Brings what was done in the folder of path (a file renamed into place or removed) onto the
// disk, before what depends on it follows.
void SyncFolderOf(const std::string& path);

// The CRC-32 of a file's data as zip computes it (zlib's crc32); false when it cannot be read.
bool FileCrc32(const std::string& path, uint32_t& crc);

// The markers of one run, in the folders of its targets.
class CUpdateRunMarkers
{
public:
    // A target this run may write (a path of this process) and the version it brings.
    void Plan(const std::string& target, uint64_t size, uint32_t crc);
    // Reads the markers that runs which did not end left in the folders of the planned targets,
    // and removes what a run killed while it wrote a marker left beside it. True when there was
    // a marker.
    bool LoadUnfinished();
    // The targets the markers read name (paths of this process): what those runs left beside
    // them goes before this run changes anything.
    std::vector<std::string> UnfinishedTargets() const;
    // True when a marker read names a version of this size for the target: only then is the
    // target's data worth a look.
    bool MayHoldUnfinishedVersion(const std::string& target, uint64_t size) const;
    // True when a marker read names this version for the target: a run that did not end
    // installed it.
    bool UnfinishedVersion(const std::string& target, uint64_t size, uint32_t crc) const;
    // From here on the run changes the device.
    void Begin() { m_bBegun = true; }
    bool Begun() const { return m_bBegun; }
    // Before the first change in the target's folder (it must be there): the folder's marker
    // lists the target with the version it takes, the other targets this run planned there and
    // those of the marker read there. False when it cannot be written; nothing in the folder has
    // been changed then.
    bool Prepare(const std::string& target, uint64_t size, uint32_t crc);
    // The target holds the version this run brings (renamed into place).
    void Installed(const std::string& target);
    // The run ends with a result, once it began (a run that changed nothing leaves the markers of
    // the runs before it): every marker it read or wrote goes, but for the targets a run that did
    // not end installed and this one did not: those still hold that run's versions, and the
    // folder's marker is written anew with them alone.
    void End();

private:
    struct SFolder
    {
        std::set<SMarkedTarget> tRead;    // from the marker of a run that did not end
        std::set<SMarkedTarget> tWritten; // in the marker this run wrote
        std::set<std::string> tInstalled; // the names this run installed
        bool bRead = false;
        bool bWritten = false;
    };
    struct SPlanned
    {
        std::string sTarget;
        std::string sFolder; // the real path of its folder, once it is there
        SMarkedTarget tEntry;
    };
    // The folder of a planned target (resolved once it is there); empty while it is not there.
    const std::string& FolderOf(SPlanned& planned);
    const SFolder* ReadFolderOf(const std::string& target, std::string& name) const;
    // Writes the folder's marker whole with these targets (beside, then renamed into place).
    static bool WriteMarker(const std::string& folder, const std::set<SMarkedTarget>& targets);

    std::vector<SPlanned> m_vPlanned;
    std::map<std::string, SFolder> m_tFolders; // by the real path of the folder
    bool m_bBegun = false;
};

#endif
