// The update archive: a zip file that the PC tool copies into "/tmp/Update/". The updater takes
// single members out of it when it needs them, checks every member against its CRC before it
// changes anything, removes the flash images once they are written (so the archive it keeps in
// flash is smaller), and packs the compatibility list into a zip of its own.
//
// The archive is read with minizip (zlib's zip reader and writer, linked statically): members
// are found by their exact names, no program runs, and a member's name never becomes a path
// or a command line by itself. Names that could lead out of the update directory ("..", an
// absolute path, a back slash, control characters) are refused, and so are members stored with
// encryption or a compression method other than deflate. The sizes of zip64 archives are read
// from their extra fields; the CRC of every member is computed here as it is read.
//
// What a member may unpack to is bounded before and while it is unpacked: the update directory
// lies in RAM, and a few compressed bytes can stand for a very large member.
//
// A member stored as a symbolic link ("zip -y") holds the text of the link, which unzip would
// make into a link. It is never unpacked as that text: it stands for the member it leads to
// inside the archive (its text read from the link's folder, through other links, as the file
// system would follow it), and unpacks to that member's data. A link that leads out of the
// update directory, to nothing the archive holds or round in a loop is refused with the reason,
// and so is the archive; a link to a folder of the archive is whole, but gives no file.
#ifndef UPDATE_ARCHIVE_H
#define UPDATE_ARCHIVE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Largest member unpacked: 32 MiB, twice the largest flash of a module (16 MiB) and far more
// than a boot image, an FPGA image or a program of the device; the update partitions that keep
// the archive hold 2 MiB each.
constexpr uint64_t UPDATE_MAX_MEMBER_BYTES = 32u << 20;
// Largest document that the updater or the hub reads whole (the target description, a part's
// control document, the compatibility list): 1 MiB.
constexpr uint64_t UPDATE_MAX_DOCUMENT_BYTES = 1u << 20;

// A name that can be unpacked below a directory: not empty, relative, no ".." or "."
// component, no empty component, no back slash, no control character.
bool IsSafeMemberName(const std::string& name);

// Temporary files of the updater take a fresh name beside the file they stand for:
// "..Update.<name>.XXXXXX" (the name cut to fit), made with mkostemp or mkdtemp. No member of an
// archive has such a name (".." names are refused above), and a user's file has it only by
// choosing the updater's own form.
std::string UpdateTemporaryTemplate(const std::string& path);
// True when the file name (without directory) is one the updater gives a temporary file of the
// name: "..Update.<name>.XXXXXX", or that with ".before" (a second name of a previous version),
// where XXXXXX are six letters or digits as mkostemp makes them.
bool IsUpdateTemporaryOf(const std::string& fileName, const std::string& name);
// Removes what a run killed while it wrote path left beside it (see IsUpdateTemporaryOf): the
// regular files of the temporary form, and second names of the previous version of any kind but
// a folder (a link that was the previous version is linked as a link); nothing else.
void RemoveUpdateTemporariesOf(const std::string& path);

struct SArchiveMember
{
    std::string sName;
    uint64_t uSize = 0;
    uint64_t uCompressedSize = 0;
    uint32_t uCrc = 0;
    int iMethod = 0; // 0 stored, 8 deflated; the updater reads no other method
    bool bEncrypted = false;
    uint32_t uDosDate = 0; // the member's time in the archive (MS-DOS date and time)
    bool bLink = false;    // stored as a symbolic link: its data is the link's text
};

// Longest text of a link member that is read; a longer one is no link of a file system.
constexpr uint64_t UPDATE_MAX_LINK_BYTES = 4095;

// Why the updater cannot unpack the member, whatever its data: "is encrypted", "is compressed
// with bzip2, which the updater cannot unpack", ...; empty when it can.
std::string UnreadableReason(const SArchiveMember& member);

class CUpdateArchive
{
public:
    CUpdateArchive() = default;
    ~CUpdateArchive();
    CUpdateArchive(const CUpdateArchive&) = delete;
    CUpdateArchive& operator=(const CUpdateArchive&) = delete;

    // Opens the archive and reads its directory; false (with the reason in Why()) when it is no
    // zip archive that can be read.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_pZip != nullptr; }
    const std::string& Why() const { return m_sWhy; }
    const std::vector<SArchiveMember>& Members() const { return m_vMembers; }

    // True when the archive holds a member of exactly this name.
    bool Has(const std::string& name) const;
    // The member whose data the name unpacks to: the member of that name, or for a link member
    // the member it leads to; nullptr when there is none (see LinkProblem).
    const SArchiveMember* Content(const std::string& name) const;
    // Why the link member cannot be followed ("leads out of the update directory", "is a link to
    // Files/b.txt, which the archive does not hold", ...); empty for a link that can (to a file or
    // a folder of the archive) and for a member that is no link.
    std::string LinkProblem(const std::string& name) const;
    // Why the name gives no file to unpack (not safe, not in the archive, a link that cannot be
    // followed or that leads to a folder); empty where Content gives its member.
    std::string NoFileReason(const std::string& name) const;
    // Takes out of the names of members to remove every member that a link member which stays
    // leads to, so that no link of the archive is left leading nowhere.
    void KeepLinkedMembers(std::set<std::string>& removed) const;
    // Unpacks the member into the file at path (its folders are made), with the member's time;
    // a link member as the data of the member it leads to (see Content). False, with nothing
    // left at path and the reason in Why(), when the member is missing, its name is not safe,
    // it is a link that cannot be followed, it is larger than maxBytes, its data is damaged (the
    // CRC or the size does not match) or the file cannot be written. No more than maxBytes are
    // ever written.
    bool Extract(const std::string& name, const std::string& path,
                 uint64_t maxBytes = UPDATE_MAX_MEMBER_BYTES);
    // Reads every member through and compares it with its CRC; false with the first damaged,
    // unsafe, unreadable (encrypted, another compression method), too large (above
    // UPDATE_MAX_MEMBER_BYTES) or link member that cannot be followed in bad and what is wrong
    // with it in Why() ("does not match its CRC", "leads out of the update directory", "is
    // encrypted", ...). Why() after a failed Extract also says what is wrong with the member
    // ("is larger than 1048576 bytes", ...).
    bool CheckAll(std::string& bad);

    // Writes the archive at path again without the named members (the rest is copied as it is
    // stored) and reopens it. False, with the archive unchanged, when that fails.
    static bool RemoveMembers(const std::string& path, const std::set<std::string>& names,
                              std::string& why);
    // Makes a zip archive at zipPath that holds the file at filePath as memberName, with the
    // file's time (local time, as the zip tool stores it).
    static bool PackFile(const std::string& zipPath, const std::string& filePath,
                         const std::string& memberName);

private:
    bool Locate(const std::string& name);
    // Reads the texts of the link members and finds the member each leads to.
    void FollowLinks(const std::map<std::string, std::string>& texts);

    void* m_pZip = nullptr;
    std::string m_sWhy;
    std::vector<SArchiveMember> m_vMembers;
    std::set<std::string> m_tNames;
    // Link members: the index of the member each leads to, or why it cannot be followed.
    std::map<std::string, size_t> m_tLinkContent;
    std::map<std::string, std::string> m_tLinkProblem;
    std::map<std::string, std::string> m_tLinkFolder; // links to a folder: the folder
};

#endif
