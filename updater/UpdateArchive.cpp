// The update archive read and written with minizip.
#include "UpdateArchive.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "QTXFlashRecord.h"
#include "QTXGlobal.h"

namespace
{
// Names longer than this are refused; no member of an update archive comes near it.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kCopyBytes = 65536;

unzFile Zip(void* handle)
{
    return static_cast<unzFile>(handle);
}

// minizip 1.1 takes a size of the directory from the zip64 extra field only where unsigned long
// has 32 bits: on a 64-bit host the size stays 0xFFFFFFFF, the mark that the extra field holds
// it. The sizes are read from that field here (uncompressed size first, then the compressed
// one, each present only when its field is so marked), so that every host reads the same.
constexpr uint64_t kZip64Marked = 0xFFFFFFFFu;
constexpr unsigned kZip64ExtraId = 0x0001;

uint64_t Le(const unsigned char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

bool TakeZip64Sizes(unzFile zip, unz_file_info64& facts)
{
    if (facts.uncompressed_size != kZip64Marked && facts.compressed_size != kZip64Marked)
        return true;
    std::string field(facts.size_file_extra, '\0');
    if (field.empty() ||
        unzGetCurrentFileInfo64(zip, nullptr, nullptr, 0, &field[0],
                                static_cast<uLong>(field.size()), nullptr, 0) != UNZ_OK)
        return false;
    const unsigned char* extra = reinterpret_cast<const unsigned char*>(field.data());
    size_t at = 0;
    while (field.size() - at >= 4)
    {
        const unsigned id = static_cast<unsigned>(Le(&extra[at], 2));
        const size_t length = static_cast<size_t>(Le(&extra[at + 2], 2));
        at += 4;
        if (length > field.size() - at)
            return false;
        if (id == kZip64ExtraId)
        {
            size_t next = at;
            for (ZPOS64_T* size : {&facts.uncompressed_size, &facts.compressed_size})
                if (*size == kZip64Marked)
                {
                    if (next + 8 > at + length)
                        return false;
                    *size = Le(&extra[next], 8);
                    next += 8;
                }
            return true;
        }
        at += length;
    }
    return false;
}

// Systems whose zip tools keep a file's mode, links among them, in the external attributes:
// Unix, Atari, BeOS, OS X and AtheOS.
bool IsLinkHost(unsigned host)
{
    return host == 3 || host == 5 || host == 16 || host == 19 || host == 30;
}

// Links followed at most in one name, as the kernel follows them.
constexpr int kMaxLinkHops = 40;

// The parts of a name between its "/"; empty parts and "." are left out.
std::vector<std::string> NameParts(const std::string& name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string JoinParts(const std::vector<std::string>& parts)
{
    std::string name;
    for (const std::string& part : parts)
        name += (name.empty() ? "" : "/") + part;
    return name;
}

// The name and facts of the member at the archive's current position; false when they cannot
// be read or the name is not a plain text of at most kMaxNameBytes.
bool CurrentMember(unzFile zip, SArchiveMember& member, unz_file_info64* info = nullptr)
{
    unz_file_info64 local;
    unz_file_info64& facts = info != nullptr ? *info : local;
    char name[kMaxNameBytes + 1] = {};
    if (unzGetCurrentFileInfo64(zip, &facts, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        facts.size_filename > kMaxNameBytes || strlen(name) != facts.size_filename ||
        !TakeZip64Sizes(zip, facts))
        return false;
    member.sName = name;
    member.uSize = facts.uncompressed_size;
    member.uCompressedSize = facts.compressed_size;
    member.uCrc = static_cast<uint32_t>(facts.crc);
    member.iMethod = static_cast<int>(facts.compression_method);
    member.bEncrypted = (facts.flag & 1) != 0;
    member.uDosDate = static_cast<uint32_t>(facts.dosDate);
    // The upper half of the external attributes holds the file's mode where the archive was made
    // on a system with symbolic links (as unzip reads it).
    const unsigned host = static_cast<unsigned>(facts.version >> 8) & 0xFF;
    const uint32_t mode = static_cast<uint32_t>(facts.external_fa >> 16) & 0xFFFF;
    member.bLink = IsLinkHost(host) && (mode & S_IFMT) == S_IFLNK;
    return true;
}

// Reads the current member to its end into the descriptor (or nowhere when fd < 0), and into
// text when one is given. False when
// it cannot be opened, its data is damaged (its CRC, computed here, or its size differs from
// the directory) or it goes on beyond maxBytes. minizip compares the CRC itself only when the
// size it took from the directory was right, so the check here does not rely on it; a stored
// member ends with its size, whatever minizip took for the size of its stored bytes.
bool ReadCurrent(unzFile zip, const SArchiveMember& member, int fd,
                 uint64_t maxBytes = UPDATE_MAX_MEMBER_BYTES, std::string* text = nullptr)
{
    if (!UnreadableReason(member).empty() || unzOpenCurrentFile(zip) != UNZ_OK)
        return false;
    std::vector<char> buffer(kCopyBytes);
    uint64_t done = 0;
    uLong crc = crc32(0, nullptr, 0);
    bool ok = true;
    while (!(member.iMethod == 0 && done == member.uSize))
    {
        const uint64_t want = member.iMethod == 0
                                  ? std::min<uint64_t>(buffer.size(), member.uSize - done)
                                  : buffer.size();
        const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(want));
        if (n < 0)
        {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
        if (done > maxBytes || done > member.uSize)
        {
            ok = false;
            break;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
        if (text != nullptr)
            text->append(buffer.data(), static_cast<size_t>(n));
        if (fd >= 0 &&
            FlashWriteFully(fd, buffer.data(), static_cast<size_t>(n)) != static_cast<size_t>(n))
        {
            ok = false;
            break;
        }
    }
    const int closed = unzCloseCurrentFile(zip);
    return ok && closed == UNZ_OK && done == member.uSize && crc == member.uCrc;
}

// The local time of an MS-DOS date and time (date in the upper 16 bits); -1 when none.
time_t DosDateToTime(uint32_t dosDate)
{
    struct tm parts = {};
    parts.tm_year = static_cast<int>(dosDate >> 25) + 80;
    parts.tm_mon = static_cast<int>((dosDate >> 21) & 0x0F) - 1;
    parts.tm_mday = static_cast<int>((dosDate >> 16) & 0x1F);
    parts.tm_hour = static_cast<int>((dosDate >> 11) & 0x1F);
    parts.tm_min = static_cast<int>((dosDate >> 5) & 0x3F);
    parts.tm_sec = static_cast<int>(dosDate & 0x1F) * 2;
    parts.tm_isdst = -1;
    if (parts.tm_mon < 0 || parts.tm_mday < 1)
        return -1;
    return mktime(&parts);
}

std::string JoinDirectory(const std::string& directory, const std::string& name)
{
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool IsTemplateChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool MakeParentDirectories(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 || QTXMakeDirectories(path.substr(0, slash));
}
} // namespace

std::string UnreadableReason(const SArchiveMember& member)
{
    // Method 99 is the encryption of other zip programs, in place of the compression method.
    if (member.bEncrypted || member.iMethod == 99)
        return "is encrypted";
    if (member.iMethod == 0 || member.iMethod == Z_DEFLATED)
        return "";
    std::string method;
    switch (member.iMethod)
    {
    case 1:
        method = "shrink";
        break;
    case 6:
        method = "implode";
        break;
    case 9:
        method = "deflate64";
        break;
    case 12:
        method = "bzip2";
        break;
    case 14:
        method = "LZMA";
        break;
    case 93:
        method = "zstd";
        break;
    case 95:
        method = "xz";
        break;
    case 98:
        method = "PPMd";
        break;
    default:
        method = "method " + std::to_string(member.iMethod);
        break;
    }
    return "is compressed with " + method + ", which the updater cannot unpack";
}

bool IsSafeMemberName(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name.size() > kMaxNameBytes)
        return false;
    size_t start = 0;
    while (start <= name.size())
    {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        // A trailing "/" names a folder, never a file to unpack.
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\')
            return false;
    return true;
}

std::string UpdateTemporaryTemplate(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t longest = NAME_MAX - strlen("..Update.") - strlen(".XXXXXX.before");
    if (name.size() > longest)
        name.resize(longest);
    return directory + "..Update." + name + ".XXXXXX";
}

bool IsUpdateTemporaryOf(const std::string& fileName, const std::string& name)
{
    const std::string form = UpdateTemporaryTemplate(name);
    const size_t stem = form.size() - 6;
    std::string rest;
    if (fileName.size() == form.size())
        rest = "";
    else if (fileName.size() == form.size() + 7)
        rest = ".before";
    else
        return false;
    if (fileName.compare(0, stem, form, 0, stem) != 0 ||
        fileName.compare(form.size(), std::string::npos, rest) != 0)
        return false;
    for (size_t i = stem; i < form.size(); ++i)
        if (!IsTemplateChar(fileName[i]))
            return false;
    return true;
}

void RemoveUpdateTemporariesOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir))
        if (IsUpdateTemporaryOf(entry->d_name, name))
            found.push_back(entry->d_name);
    closedir(dir);
    for (const std::string& file : found)
    {
        // A file made beside the target is always a regular file; a second name of the previous
        // version is whatever that version is (a link replaced itself gives a link): unlinking a
        // link removes the link alone, never what it leads to.
        const bool secondName = file.size() == UpdateTemporaryTemplate(name).size() + 7;
        const std::string leftover = JoinDirectory(directory, file);
        struct stat st;
        if (lstat(leftover.c_str(), &st) == 0 &&
            (S_ISREG(st.st_mode) || (secondName && !S_ISDIR(st.st_mode))))
            unlink(leftover.c_str());
    }
}

CUpdateArchive::~CUpdateArchive()
{
    Close();
}

void CUpdateArchive::Close()
{
    if (m_pZip != nullptr)
        unzClose(Zip(m_pZip));
    m_pZip = nullptr;
    m_vMembers.clear();
    m_tNames.clear();
    m_tLinkContent.clear();
    m_tLinkProblem.clear();
    m_tLinkFolder.clear();
}

bool CUpdateArchive::Open(const std::string& path)
{
    Close();
    m_sWhy.clear();
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr)
    {
        m_sWhy = "not a zip archive, or it cannot be read";
        return false;
    }
    m_pZip = zip;
    // The texts of the link members, read as they come; a link that cannot be read has none.
    std::map<std::string, std::string> linkTexts;
    int r = unzGoToFirstFile(zip);
    while (r == UNZ_OK)
    {
        SArchiveMember member;
        if (!CurrentMember(zip, member))
        {
            m_sWhy = "the directory of the archive is damaged";
            Close();
            return false;
        }
        std::string text;
        if (member.bLink && member.uSize <= UPDATE_MAX_LINK_BYTES &&
            ReadCurrent(zip, member, -1, UPDATE_MAX_LINK_BYTES, &text) &&
            text.find('\0') == std::string::npos)
            linkTexts[member.sName] = text;
        m_tNames.insert(member.sName);
        m_vMembers.push_back(member);
        r = unzGoToNextFile(zip);
    }
    if (r != UNZ_END_OF_LIST_OF_FILE)
    {
        m_sWhy = "the directory of the archive is damaged";
        Close();
        return false;
    }
    FollowLinks(linkTexts);
    return true;
}

void CUpdateArchive::FollowLinks(const std::map<std::string, std::string>& texts)
{
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < m_vMembers.size(); ++i)
        index.emplace(m_vMembers[i].sName, i);
    m_tLinkFolder.clear();
    for (const SArchiveMember& link : m_vMembers)
    {
        if (!link.bLink)
            continue;
        // The name is followed part by part from the top of the archive, as the file system
        // follows a path below the update directory: a part that is a link member is replaced by
        // its text, read from the link's folder.
        std::vector<std::string> done;
        std::vector<std::string> todo = NameParts(link.sName);
        std::reverse(todo.begin(), todo.end());
        std::string problem;
        int hops = 0;
        while (problem.empty() && !todo.empty())
        {
            const std::string part = todo.back();
            todo.pop_back();
            if (part == "..")
            {
                if (done.empty())
                    problem = "leads out of the update directory";
                else
                    done.pop_back();
                continue;
            }
            done.push_back(part);
            const auto found = index.find(JoinParts(done));
            if (found == index.end() || !m_vMembers[found->second].bLink)
                continue;
            const auto text = texts.find(found->first);
            if (++hops > kMaxLinkHops)
                problem = "is a link that leads round in a loop";
            else if (text == texts.end())
                problem = "is a link whose text cannot be read";
            else if (text->second.empty() || text->second[0] == '/')
                problem = "leads out of the update directory";
            else
            {
                done.pop_back();
                std::vector<std::string> more = NameParts(text->second);
                todo.insert(todo.end(), more.rbegin(), more.rend());
            }
        }
        const std::string target = JoinParts(done);
        const auto found = index.find(target);
        if (problem.empty() && found != index.end() && IsSafeMemberName(target))
        {
            m_tLinkContent[link.sName] = found->second;
            continue;
        }
        // A link to a folder of the archive (as "zip -r -y" stores a linked folder) is whole, but
        // gives no file.
        const auto below = index.lower_bound(target + "/");
        if (problem.empty() && !target.empty() && below != index.end() &&
            below->first.compare(0, target.size() + 1, target + "/") == 0)
            m_tLinkFolder[link.sName] = target;
        else if (problem.empty())
            problem = "is a link to " +
                      (target.empty() ? std::string("the archive's top") : target) +
                      ", which the archive does not hold";
        if (!problem.empty())
            m_tLinkProblem[link.sName] = problem;
    }
}

const SArchiveMember* CUpdateArchive::Content(const std::string& name) const
{
    const auto link = m_tLinkContent.find(name);
    if (link != m_tLinkContent.end())
        return &m_vMembers[link->second];
    if (!Has(name) || m_tLinkProblem.count(name) != 0 || m_tLinkFolder.count(name) != 0)
        return nullptr;
    for (const SArchiveMember& member : m_vMembers)
        if (member.sName == name)
            return &member;
    return nullptr;
}

void CUpdateArchive::KeepLinkedMembers(std::set<std::string>& removed) const
{
    for (const auto& link : m_tLinkContent)
        if (removed.count(link.first) == 0)
            removed.erase(m_vMembers[link.second].sName);
}

std::string CUpdateArchive::LinkProblem(const std::string& name) const
{
    const auto problem = m_tLinkProblem.find(name);
    return problem == m_tLinkProblem.end() ? std::string() : problem->second;
}

std::string CUpdateArchive::NoFileReason(const std::string& name) const
{
    if (!IsSafeMemberName(name))
        return "leads out of the update directory";
    if (!LinkProblem(name).empty())
        return LinkProblem(name);
    const auto folder = m_tLinkFolder.find(name);
    if (folder != m_tLinkFolder.end())
        return "is a link to the folder " + folder->second + ", not to a file";
    return Content(name) == nullptr ? "is not in the archive" : "";
}

bool CUpdateArchive::Has(const std::string& name) const
{
    return m_tNames.count(name) != 0;
}

bool CUpdateArchive::Locate(const std::string& name)
{
    return m_pZip != nullptr && Has(name) && unzLocateFile(Zip(m_pZip), name.c_str(), 1) == UNZ_OK;
}

bool CUpdateArchive::Extract(const std::string& name, const std::string& path, uint64_t maxBytes)
{
    m_sWhy.clear();
    // A link member unpacks to the data of the member it leads to.
    const SArchiveMember* content = Content(name);
    m_sWhy = NoFileReason(name);
    if (m_sWhy.empty() && (content == nullptr || !Locate(content->sName)))
        m_sWhy = "is not in the archive";
    SArchiveMember member;
    if (m_sWhy.empty() && !CurrentMember(Zip(m_pZip), member))
        m_sWhy = "has a damaged directory entry";
    else if (m_sWhy.empty())
        m_sWhy = UnreadableReason(member);
    if (m_sWhy.empty() && member.uSize > maxBytes)
        m_sWhy = "is larger than " + std::to_string(maxBytes) + " bytes";
    if (!m_sWhy.empty())
        return false;
    if (!MakeParentDirectories(path))
    {
        m_sWhy = "cannot be unpacked: its folder cannot be made";
        return false;
    }
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        m_sWhy = std::string("cannot be unpacked: ") + strerror(errno);
        return false;
    }
    const bool read = ReadCurrent(Zip(m_pZip), member, fd, maxBytes);
    // The member keeps its time, as unzip gives it.
    const time_t when = DosDateToTime(member.uDosDate);
    if (read && when != -1)
    {
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        futimens(fd, times);
    }
    const bool closed = close(fd) == 0;
    if (!read || !closed)
    {
        m_sWhy = read ? "cannot be unpacked: writing failed" : "is damaged, or writing it failed";
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool CUpdateArchive::CheckAll(std::string& bad)
{
    m_sWhy.clear();
    if (m_pZip == nullptr)
    {
        bad = "the archive";
        m_sWhy = "cannot be read";
        return false;
    }
    int r = unzGoToFirstFile(Zip(m_pZip));
    while (r == UNZ_OK)
    {
        SArchiveMember member;
        if (!CurrentMember(Zip(m_pZip), member))
        {
            bad = "the archive's directory";
            m_sWhy = "is damaged";
            return false;
        }
        // Folders are stored as names ending in "/" and hold no data.
        const bool folder = !member.sName.empty() && member.sName.back() == '/';
        const std::string plain =
            folder ? member.sName.substr(0, member.sName.size() - 1) : member.sName;
        if (!IsSafeMemberName(plain))
            m_sWhy = "leads out of the update directory";
        else if (!UnreadableReason(member).empty())
            m_sWhy = UnreadableReason(member);
        else if (member.uSize > UPDATE_MAX_MEMBER_BYTES)
            m_sWhy = "is larger than " + std::to_string(UPDATE_MAX_MEMBER_BYTES) + " bytes";
        else if (!ReadCurrent(Zip(m_pZip), member, -1))
            m_sWhy = "does not match its CRC";
        else if (!LinkProblem(member.sName).empty())
            m_sWhy = LinkProblem(member.sName);
        if (!m_sWhy.empty())
        {
            bad = member.sName.empty() ? "a member without a name" : member.sName;
            return false;
        }
        r = unzGoToNextFile(Zip(m_pZip));
    }
    if (r != UNZ_END_OF_LIST_OF_FILE)
    {
        bad = "the archive's directory";
        m_sWhy = "is damaged";
        return false;
    }
    return true;
}

bool CUpdateArchive::RemoveMembers(const std::string& path, const std::set<std::string>& names,
                                   std::string& why)
{
    unzFile in = unzOpen64(path.c_str());
    if (in == nullptr)
    {
        why = "the archive cannot be read";
        return false;
    }
    // The new archive takes a fresh name beside the old one, never a user's file.
    std::string temporary = UpdateTemporaryTemplate(path);
    const int reserved = mkostemp(&temporary[0], O_CLOEXEC);
    if (reserved < 0)
    {
        why = std::string("the new archive cannot be made: ") + strerror(errno);
        unzClose(in);
        return false;
    }
    // It keeps the permissions of the archive it replaces.
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        fchmod(reserved, st.st_mode & 07777);
    close(reserved);
    zipFile out = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
    bool ok = out != nullptr;
    if (!ok)
        why = "the new archive cannot be made";
    std::vector<char> buffer(kCopyBytes);
    int r = ok ? unzGoToFirstFile(in) : UNZ_OK;
    while (ok && r == UNZ_OK)
    {
        SArchiveMember member;
        unz_file_info64 info;
        ok = CurrentMember(in, member, &info);
        if (ok && names.count(member.sName) == 0)
        {
            // The member's stored bytes are copied as they are, without unpacking them.
            int method = 0;
            int level = 0;
            zip_fileinfo facts{};
            facts.dosDate = info.dosDate;
            facts.internal_fa = info.internal_fa;
            facts.external_fa = info.external_fa;
            ok = unzOpenCurrentFile2(in, &method, &level, 1) == UNZ_OK;
            if (ok)
            {
                ok = zipOpenNewFileInZip2_64(out, member.sName.c_str(), &facts, nullptr, 0, nullptr,
                                             0, nullptr, method, level, 1,
                                             member.uSize >= 0xFFFFFFFFull ? 1 : 0) == ZIP_OK;
                // Exactly the member's stored bytes: its compressed size as the directory says.
                uint64_t copied = 0;
                while (ok && copied < member.uCompressedSize)
                {
                    const uint64_t left = member.uCompressedSize - copied;
                    const int n = unzReadCurrentFile(
                        in, buffer.data(),
                        static_cast<unsigned>(std::min<uint64_t>(left, buffer.size())));
                    ok = n > 0 && zipWriteInFileInZip(out, buffer.data(),
                                                      static_cast<unsigned>(n)) == ZIP_OK;
                    copied += n > 0 ? static_cast<uint64_t>(n) : 0;
                }
                ok = zipCloseFileInZipRaw64(out, member.uSize, member.uCrc) == ZIP_OK && ok;
                ok = unzCloseCurrentFile(in) == UNZ_OK && ok;
            }
            if (!ok)
                why = "member " + member.sName + " cannot be copied";
        }
        else if (!ok)
            why = "the directory of the archive is damaged";
        if (ok)
            r = unzGoToNextFile(in);
    }
    if (ok && r != UNZ_END_OF_LIST_OF_FILE)
    {
        ok = false;
        why = "the directory of the archive is damaged";
    }
    if (out != nullptr && zipClose(out, nullptr) != ZIP_OK && ok)
    {
        ok = false;
        why = "the new archive cannot be written";
    }
    unzClose(in);
    if (ok && rename(temporary.c_str(), path.c_str()) != 0)
    {
        ok = false;
        why = std::string("the new archive cannot take the old one's place: ") + strerror(errno);
    }
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

bool CUpdateArchive::PackFile(const std::string& zipPath, const std::string& filePath,
                              const std::string& memberName)
{
    const int fd = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unlink(zipPath.c_str());
    zipFile out = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    bool ok = out != nullptr;
    zip_fileinfo facts{};
    // The file's time in local time, an odd second rounded up to the next even one (the
    // zip tool's rounding: the format keeps two-second steps).
    struct stat st;
    struct tm parts;
    if (fstat(fd, &st) == 0)
    {
        const time_t when = st.st_mtime + (st.st_mtime & 1);
        if (localtime_r(&when, &parts) != nullptr && parts.tm_year >= 80)
        {
            facts.tmz_date.tm_sec = static_cast<uInt>(parts.tm_sec);
            facts.tmz_date.tm_min = static_cast<uInt>(parts.tm_min);
            facts.tmz_date.tm_hour = static_cast<uInt>(parts.tm_hour);
            facts.tmz_date.tm_mday = static_cast<uInt>(parts.tm_mday);
            facts.tmz_date.tm_mon = static_cast<uInt>(parts.tm_mon);
            facts.tmz_date.tm_year = static_cast<uInt>(parts.tm_year + 1900);
        }
    }
    ok = ok && zipOpenNewFileInZip64(out, memberName.c_str(), &facts, nullptr, 0, nullptr, 0,
                                     nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) == ZIP_OK;
    std::vector<char> buffer(kCopyBytes);
    ssize_t n = 0;
    while (ok && (n = read(fd, buffer.data(), buffer.size())) > 0)
        ok = zipWriteInFileInZip(out, buffer.data(), static_cast<unsigned>(n)) == ZIP_OK;
    ok = ok && n == 0;
    if (out != nullptr)
    {
        ok = zipCloseFileInZip(out) == ZIP_OK && ok;
        ok = zipClose(out, nullptr) == ZIP_OK && ok;
    }
    close(fd);
    if (!ok)
        unlink(zipPath.c_str());
    return ok;
}
