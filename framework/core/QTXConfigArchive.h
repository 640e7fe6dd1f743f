// The configuration archive "Config.tar.gz": the files "*.xml", "*.sh" and "*.cfg" of the
// configuration directory, packed with tar and compressed with gzip. The hub keeps it in flash
// and unpacks it at start; the updater stores it as well.
//
// The store writes the tar archive itself, in the form GNU tar writes, and compresses it with
// gzip, run from an argument vector. A file with more than one name goes in once, under its first
// name, and its other names as hard links to it, as GNU tar packs them; so does a symbolic link
// to a file in the directory, under the link's name. Every other entry of such a name that is not
// packed (a link that leads elsewhere, a folder, a pipe, a name with a control character) is
// named. So a restore needs no more room than the files took when they were stored.
// Unpacking uncompresses in memory with zlib, stopping at QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes,
// so a small record never grows into a large file. Before anything is written every member is
// checked: only plain files directly in the directory are taken, so no member can leave the
// directory (no absolute path, no "..", no sub-folder, no link or device, whether the name stands
// in the member's header, in a pax extended header or in a GNU long name before it), and no
// member keeps a set-user-ID, set-group-ID or sticky bit. A hard link to a file earlier in the
// archive comes out as a second name of that file. A member that cannot be taken (a sparse file
// among them) is passed over by its size and named with its reason, and the others are taken;
// only a header that cannot be read ends the reading, and an archive cut short gives the members
// that are whole before the cut. The archive stays in memory: the members taken are written as
// files (name, mode, modification time and bytes, nothing else of their headers) into a folder of
// their own, as the hub's files, each one that the file system has no room for left out and
// named; only when the rest came out are the files moved into the directory, all or none,
// otherwise that folder is removed.
#ifndef QTX_CONFIG_ARCHIVE_H
#define QTX_CONFIG_ARCHIVE_H

#include <cstddef>
#include <string>
#include <vector>

// Names of the archive files in the configuration directory.
extern const char* const QTX_CONFIG_ARCHIVE;     // "Config.tar.gz"
extern const char* const QTX_CONFIG_ARCHIVE_TAR; // "Config.tar"

// Longest member name packed and unpacked: the longest file name of the file system. tar keeps
// a name of 100 bytes or more in a GNU long-name header or a pax extended header.
constexpr size_t QTX_CONFIG_ARCHIVE_LONGEST_NAME = 255;

// The file names of the directory that go into the archive: regular files whose names end in
// ".xml", ".sh" or ".cfg" (not hidden, no control characters), sorted, and symbolic links of such
// names that lead to a regular file in the directory (or in a folder of it). leftOut, when given,
// gets a line for each other entry of such a name, which is not listed: a link that leads
// elsewhere (out of the directory, to nothing, or to something that is not a file), a folder, a
// pipe, a device or a socket, and any entry whose name holds a control character.
std::vector<std::string> ListConfigurationFiles(const std::string& directory,
                                                std::vector<std::string>* leftOut = nullptr);

// Packs the configuration files of the directory (a path of this process ending with "/") into
// the file archive, a path ending in ".gz" outside the directory or hidden in it: the tar archive
// is written to the path without ".gz", which gzip replaces by archive. Both are removed first.
// True when the archive was made; otherwise false with the reason in why and neither file left
// behind. Files that take more than QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes in the archive are not
// packed, since they could not be unpacked again. A second name of a file goes in as a hard link to
// its first name, and so does a listed link, under the link's name; leftOut gets the entries left
// out (see ListConfigurationFiles).
bool PackConfigurationArchive(const std::string& directory, const std::string& archive,
                              std::string& why, std::vector<std::string>* leftOut = nullptr);

// Sizes of a configuration archive that is stored in flash: 11 to 327663 bytes.
constexpr size_t QTX_CONFIG_ARCHIVE_MIN_STORED = 11;
constexpr size_t QTX_CONFIG_ARCHIVE_MAX_STORED = 327663;
// Largest uncompressed archive packed or unpacked: 16 MiB. The record lives in the 320 KiB
// partition "/dev/mtd_data", and configuration texts compress far less than 50 to 1; the files
// unpack into the configuration directory, which is in RAM.
constexpr size_t QTX_CONFIG_ARCHIVE_MAX_UNPACKED = 16u << 20;

// Packs the configuration directory into the file archive (as PackConfigurationArchive) and
// takes the archive into data, for storing it in flash; the archive file is removed in every
// case. A store packs to a name of its own (CConfigurationStoreLock::ArchivePath). False with the
// reason in why when it cannot be made or its size is outside the stored range. leftOut gets the
// entries left out, as PackConfigurationArchive.
bool TakeConfigurationArchive(const std::string& directory, const std::string& archive,
                              std::string& data, std::string& why,
                              std::vector<std::string>* leftOut = nullptr);

// What a restore left out for want of room in the configuration directory.
struct SConfigurationRestoreRoom
{
    // The names of the members that the directory's file system had no room for.
    std::vector<std::string> vLeftOut;
    // The directory held entries when the restore began: their room may be free at another start.
    bool bDirectoryInUse = false;
};

// Unpacks a configuration archive (gzip data in memory) into the directory (a path ending with
// "/"), after checking every member; nothing of the archive is written but the files, and the
// folder they are unpacked into is removed in every case. Each member that cannot be taken is left
// out, with a line naming it and the reason in skipped; so is the rest of an archive that cannot
// be read to its end (a gzip stream or a tar archive cut short, a damaged header), whose whole
// members before that point are taken. A gzip stream whose check does not match its data, or that
// other bytes follow, gives its members all the same, with a line in skipped naming the damage. A
// member that the directory has no room for is left out as well (and a hard link to it), named in
// skipped and in room; the members after it are tried. True when the members taken were unpacked
// and moved in (skipped tells whether that was all of them); otherwise false with the reason in
// why, and the directory as it was (also when moving the files into it fails half-way: the files
// replaced so far come back). An archive of members of which none can be taken restores nothing
// and is false.
bool UnpackConfigurationData(const std::string& directory, const unsigned char* data, size_t size,
                             std::string& why, std::vector<std::string>& skipped,
                             SConfigurationRestoreRoom* room = nullptr);

// Unpacks directory + "Config.tar.gz" as UnpackConfigurationData does; the archive and a
// "Config.tar" beside it are removed before anything is unpacked.
bool UnpackConfigurationArchive(const std::string& directory, std::string& why,
                                std::vector<std::string>& skipped,
                                SConfigurationRestoreRoom* room = nullptr);

// Moves the files names from the folder fresh into the directory (a path ending with "/"), all
// or none: each file that one of them replaces first gets a second name in the folder kept, so
// that when a move fails the moves before it are undone (a replaced file takes its place again,
// a new one goes) and the directory is as it was. move is the call that moves one file (rename;
// another only in tests). True when every file was moved; otherwise false with the reason in
// why.
bool MoveUnpackedFiles(const std::string& directory, const std::string& fresh,
                       const std::string& kept, const std::vector<std::string>& names,
                       std::string& why, int (*move)(const char*, const char*));

// Uncompresses a gzip archive (one or more gzip members, nothing behind them) into tar. False
// with the reason in why when it is damaged, cut short, followed by other bytes, or would
// uncompress to more than QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes; tar is then empty. With damage,
// a stream whose data came out but is not whole is true all the same, with a line for each fault
// added to damage: one that ends early (tar gets what uncompressed before the end), one whose
// check or length in its trailer does not match the data, and one that other bytes follow (which
// are passed over). A stream that cannot be uncompressed further, or grows beyond the bound, is
// false in either case.
bool InflateConfigurationArchive(const unsigned char* data, size_t size, std::string& tar,
                                 std::string& why, std::vector<std::string>* damage = nullptr);

// Checks an uncompressed tar archive in memory: every header's checksum, its size against the
// data present, and its member (a plain file with a plain name of at most
// QTX_CONFIG_ARCHIVE_LONGEST_NAME bytes, not the name of the restore's own folder ".Restore").
// Archives in ustar, GNU and pax form are read: a pax extended header may give the next member's
// name, size and modification time, a GNU long-name header its name (both checked as the
// member's own); a sparse member (in GNU or pax form) is refused, as are a global extended
// header that renames or resizes members and an extended header that no member follows. Times,
// owners and other fields that a restored file's bytes do not depend on are not checked. A hard
// link is taken
// when its target (in its header, a pax extended header or a GNU long link name) is a member
// before it, and when the copies of linked files keep the archive within
// QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes; any other link is refused. The archive's own folder
// ("./", as "tar -C dir -cf x ." writes it) is passed over. An archive may end with zero blocks
// or without them. True when every member may be unpacked; otherwise false with the reason in
// why.
bool CheckConfigurationTar(const unsigned char* data, size_t size, std::string& why);

// Checks an uncompressed tar archive as CheckConfigurationTar does and makes it ready to unpack:
// the archive is written anew with only the members to unpack, each as a plain file in GNU form
// (a name of 100 bytes or more in a long-name header before it) followed by two zero blocks. A
// member keeps its name, its data, its mode without the set-user-ID, set-group-ID and sticky bits
// (a mode that cannot be read becomes 0644) and its modification time (from a pax extended header
// or its own header; 0 where neither can be read); no other field of its headers is taken. A hard
// link becomes a plain file with the data of the member it names. names gets the member
// names as they come out of the archive (without a leading "./"), each once. False with the reason
// in why when the check refuses the archive. With skipped, nothing is refused: each member the
// check would refuse is left out with its reason added to skipped, and where the archive cannot
// be read further the rest is, with the reason (the members before it stay).
bool PrepareConfigurationTar(std::string& tar, std::vector<std::string>& names, std::string& why,
                             std::vector<std::string>* skipped = nullptr);

// The configuration record in flash is this boot's once the start-up run's restore has run to its
// end (whatever it found) or a store wrote it; until then the configuration directory does not
// hold what the record holds, and a store would write the record over with less. The mark lives
// in RAM: a power cycle clears it.
extern const char* const QTX_CONFIG_RESTORED_MARK; // "/tmp/ConfigurationRestored"

// Marks the record in flash as this boot's, and removes the note below; false (errno set) when
// the mark cannot be made.
bool MarkConfigurationRecordOfThisBoot();

// Where the start-up run's restore came, while the record is not this boot's: the note is
// "begun" from the start of the restore and "failed" once it failed for a cause of the device (a
// partition or a configuration folder that could not be read or written, a folder with files of
// this boot that had no room for the stored ones). No note means that no
// restore began in this boot. It lives in RAM beside the mark, so that a refused store can say
// which it was.
extern const char* const QTX_CONFIG_RESTORE_NOTE; // "/tmp/ConfigurationRestore"
enum class EConfigurationRestoreNote
{
    Begun,
    Failed,
};
// Writes the note (whole, by a rename); false (errno set) when it cannot be written.
bool NoteConfigurationRestore(EConfigurationRestoreNote note);

// A device-wide reset of the hub sets the configuration directory aside, so that a reset that is
// not stored can put it back, and fills a fresh one; it holds the stores' turn from before the
// set-aside until what it set aside is gone, so that no other store writes the half-reset
// directory to flash. Its names lie beside the configuration directory, in RAM with it:
struct SConfigurationResetPaths
{
    // "<directory>.before-factory-default": the directory as it was before the reset.
    std::string sSetAside;
    // "<directory>.factory-default-record": the record the reset stores (ConfigurationRecordNote),
    // written before the record is. A set-aside directory with this note, where flash holds the
    // record it names, belongs to a reset that was stored.
    std::string sRecordNote;
    // "<directory>.factory-default-stored": the set-aside directory once the reset is stored and
    // before anything of it is removed; what is left of it is only ever removed.
    std::string sStored;
};
// The names for the configuration directory `directory` (with or without its final "/"; the
// device's configuration directory when empty).
SConfigurationResetPaths ConfigurationResetPaths(const std::string& directory = std::string());
// The note of a record's data: its tag, length and SHA3-256, one line.
std::string ConfigurationRecordNote(const std::string& data);

// Why the configuration record in the open data partition may not be written over now: the record
// holds something the restore could take and this boot did not restore it (the reason says why,
// from the note above), or a device-wide reset whose hub ended left the configuration directory
// set aside (the directory may hold that reset done in part; the hub settles it). Empty
// when it may. directory: the configuration directory (the device's when empty); setAside: the
// store is that of the reset that set the directory aside, which runs.
std::string ConfigurationStoreRefusal(int partition, const std::string& directory = std::string(),
                                      bool setAside = false);

#endif
