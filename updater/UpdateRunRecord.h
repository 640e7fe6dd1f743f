// The record of a run that has begun to change the device and has not finished: the updater's
// own file "..Update.run" in its log folder. It is written whole (beside, then renamed into
// place) before the first change and again before each file the run puts in place, and it lists
// every such file by what it is on disk (device, inode, size and time), not by the path text
// that named it. A run that finds the record of one that never finished takes those files for
// the updater's, not the user's: where a target is still exactly such a file, its
// ".beforeUpdate" is the version from before that run and stays.
//
// The record is gone once a run has finished; the next run then writes backups anew. A record
// that outlives its run (killed after the end) says no more than what is still true of each file
// it names, since a file a user changed or put in its place is another file.
#ifndef UPDATE_RUN_RECORD_H
#define UPDATE_RUN_RECORD_H

#include <cstdint>
#include <set>
#include <string>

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

// The text of a record and back. Parsing takes every line of the record's form and ignores the
// rest; false when the text is not a record (no head line).
std::string RunRecordText(const std::set<SFileIdentity>& files);
bool ParseRunRecord(const std::string& text, std::set<SFileIdentity>& files);

class CUpdateRunRecord
{
public:
    // path: where the record lies (a path of this process).
    explicit CUpdateRunRecord(const std::string& path) : m_sPath(path) {}

    // Reads the record an unfinished run left; its files count as the updater's for this run.
    // True when there was one. What a run killed while it wrote the record left beside it goes.
    bool LoadUnfinished();
    // Writes the record: this run has begun to change the device. False when it cannot be
    // written (nothing is changed then).
    bool Begin();
    // Adds a file this run is about to put in place and writes the record again; false when
    // the record cannot be written.
    bool Add(const SFileIdentity& file);
    // True when the file is one the updater wrote (in this run or an unfinished one).
    bool Wrote(const SFileIdentity& file) const { return m_tFiles.count(file) != 0; }
    // The run finished: the record goes (only once this run wrote it).
    void Finish();
    bool Begun() const { return m_bBegun; }

private:
    bool Store();

    std::string m_sPath;
    std::set<SFileIdentity> m_tFiles;
    bool m_bBegun = false;
};

#endif
