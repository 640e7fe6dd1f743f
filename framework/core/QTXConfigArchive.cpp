// The configuration archive: packing with tar and gzip from argument vectors, uncompressing with
// zlib within a bound, the check of an archive's members before anything of it is unpacked, and
// unpacking with tar into a folder of its own.
#include "QTXConfigArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "KovePlatform.h"
#include "QTXDigest.h"
#include "QTXFlashRecord.h"
#include "QTXShell.h"
#include "QTXStringFile.h"

const char* const QTX_CONFIG_ARCHIVE = "Config.tar.gz";
const char* const QTX_CONFIG_ARCHIVE_TAR = "Config.tar";

namespace
{
constexpr size_t kBlock = 512;
constexpr size_t kInflateChunk = 65536;
// The folder in the configuration directory that tar unpacks into (hidden, so never packed).
const char kStaging[] = ".Restore";

// Fields of a tar header.
constexpr size_t kModeField = 100;
constexpr size_t kChecksumField = 148;

bool EndsWith(const std::string& text, const char* suffix)
{
    const size_t length = strlen(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// A name as it may stand in a message: control characters shown as "?", a long one cut.
std::string Shown(const std::string& name)
{
    constexpr size_t kLongest = 64;
    std::string shown = name.substr(0, kLongest);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (name.size() > kLongest)
        shown += "...";
    return shown;
}

// Why a member name is not a plain file name of the directory ("" when it is one).
std::string NameProblem(const std::string& name)
{
    if (name.empty())
        return "a member has an empty name";
    if (name.size() > QTX_CONFIG_ARCHIVE_LONGEST_NAME)
        return "member name \"" + Shown(name) + "\" is longer than " +
               std::to_string(QTX_CONFIG_ARCHIVE_LONGEST_NAME) + " bytes";
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return "member \"" + Shown(name) + "\" would leave the configuration directory";
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "member name \"" + Shown(name) + "\" holds a control character";
    return "";
}

bool IsPlainName(const std::string& name)
{
    return NameProblem(name).empty();
}

// An octal number field of a tar header: digits, then blanks or zero bytes.
bool ParseOctal(const unsigned char* field, size_t length, uint64_t& value)
{
    value = 0;
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
    {
        if (value > (UINT64_MAX >> 3))
            return false;
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != 0)
            return false;
    return digits;
}

std::string FieldText(const unsigned char* field, size_t length)
{
    size_t n = 0;
    while (n < length && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

bool ReadWholeFile(const std::string& path, std::string& data, off_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size <= limit;
    data.clear();
    char buffer[65536];
    while (ok)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
        ok = static_cast<off_t>(data.size()) <= limit;
    }
    close(fd);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = FlashWriteFully(fd, data.data(), data.size()) == data.size();
    return close(fd) == 0 && written;
}

bool Succeeded(int status)
{
    return status == 0;
}

// Writes the tar archive of the listed files of the directory to path, as the store packs it: each
// file in GNU form under its name (a name of 100 bytes or more in a long-name header before it),
// with its mode, modification time and bytes; a name of a file packed before it (a second name of
// it, or a listed link that leads to it) as a hard link to that first name, so that a restore
// gives the file its names back and needs no more room than the files took. A name that is gone
// or is no longer a file when it is read is passed over. False with the reason in why when a file
// cannot be read or the archive would take more than QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes.
bool WriteConfigurationTar(const std::string& directory, const std::vector<std::string>& names,
                           const std::string& path, std::string& why);
} // namespace

std::vector<std::string> ListConfigurationFiles(const std::string& directory,
                                                std::vector<std::string>* leftOut)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    // The directory as the links in it are resolved against.
    char* real = realpath(directory.c_str(), nullptr);
    const std::string inside = real != nullptr ? std::string(real) + "/" : std::string();
    free(real);
    std::vector<std::string> lines;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        // Hidden names (the restore's folder, a store's fresh file) are no configuration files.
        if (name[0] == '.' ||
            !(EndsWith(name, ".xml") || EndsWith(name, ".sh") || EndsWith(name, ".cfg")))
            continue;
        struct stat st;
        if (lstat((directory + name).c_str(), &st) != 0)
        {
            // Removed while the directory was read.
            if (errno != ENOENT)
                lines.push_back("\"" + Shown(name) + "\": " + strerror(errno));
            continue;
        }
        const char* kind = S_ISREG(st.st_mode)    ? "file"
                           : S_ISLNK(st.st_mode)  ? "link"
                           : S_ISDIR(st.st_mode)  ? "folder"
                           : S_ISFIFO(st.st_mode) ? "pipe"
                           : S_ISSOCK(st.st_mode) ? "socket"
                                                  : "device";
        std::string problem;
        if (!IsPlainName(name))
            problem = "has a name with a control character";
        else if (S_ISREG(st.st_mode))
            names.push_back(name);
        else if (S_ISLNK(st.st_mode))
        {
            // A link is taken for the file it leads to, when that is a file in the directory.
            char* target = realpath((directory + name).c_str(), nullptr);
            if (target == nullptr)
                problem = "leads to nothing";
            else if (inside.empty() || strncmp(target, inside.c_str(), inside.size()) != 0)
                problem = "leads out of the configuration directory";
            else if (stat(target, &st) != 0 || !S_ISREG(st.st_mode))
                problem = "leads to something that is not a file";
            free(target);
            if (problem.empty())
                names.push_back(name);
        }
        else
            problem = "is not a file";
        if (!problem.empty())
            lines.push_back(std::string(kind) + " \"" + Shown(name) + "\" " + problem);
    }
    std::sort(lines.begin(), lines.end());
    if (leftOut != nullptr)
        leftOut->insert(leftOut->end(), lines.begin(), lines.end());
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool PackConfigurationArchive(const std::string& directory, const std::string& archive,
                              std::string& why, std::vector<std::string>* leftOut)
{
    if (!EndsWith(archive, ".gz"))
    {
        why = "the configuration archive's name \"" + Shown(archive) + "\" does not end in .gz";
        return false;
    }
    // gzip makes archive of it.
    const std::string tar = archive.substr(0, archive.size() - 3);
    unlink(tar.c_str());
    unlink(archive.c_str());

    const std::vector<std::string> names = ListConfigurationFiles(directory, leftOut);
    // A second name of a file packed before it, and a link listed (which leads to a file of the
    // directory), go in as hard links to its first name. Files that take more than the bound
    // are refused: they could not be unpacked again.
    bool packed = WriteConfigurationTar(directory, names, tar, why);
    if (packed && !Succeeded(ExecuteProgram({"gzip", "-f", "--", tar}, true)))
    {
        packed = false;
        why = "gzip could not compress the configuration archive";
    }
    unlink(tar.c_str());
    if (!packed)
        unlink(archive.c_str());
    return packed;
}

bool TakeConfigurationArchive(const std::string& directory, const std::string& archive,
                              std::string& data, std::string& why,
                              std::vector<std::string>* leftOut)
{
    data.clear();
    if (!PackConfigurationArchive(directory, archive, why, leftOut))
        return false;
    const bool read =
        ReadWholeFile(archive, data, static_cast<off_t>(QTX_CONFIG_ARCHIVE_MAX_STORED));
    unlink(archive.c_str());
    if (!read || data.size() < QTX_CONFIG_ARCHIVE_MIN_STORED)
    {
        data.clear();
        why = "the archive is missing or larger than " +
              std::to_string(QTX_CONFIG_ARCHIVE_MAX_STORED) + " bytes";
        return false;
    }
    return true;
}

namespace
{
struct STarMember
{
    std::string sName;
    size_t uHeader; // offset of the member's own header
    // The file's data: its own, or for a hard link the data of the earlier member it names.
    size_t uData;
    size_t uSize;
    bool bLink;
    // Its modification time in seconds, 0 where it cannot be read.
    uint64_t uTime;
};

struct SPaxFacts
{
    bool bPath = false;
    std::string sPath;
    bool bSize = false;
    uint64_t uSize = 0;
    bool bLinkPath = false;
    std::string sLinkPath;
    // The modification time in whole seconds, when the record holds one that can be read.
    bool bTime = false;
    uint64_t uTime = 0;
    // The member is a sparse file; its name as the sparse records give it, if they do.
    bool bSparse = false;
    std::string sSparseName;
};

bool ParseDecimal(const std::string& text, uint64_t& value)
{
    value = 0;
    if (text.empty())
        return false;
    for (char c : text)
    {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// The records "<length> <keyword>=<value>\n" of a pax extended header. False with the reason
// when a record is malformed or its size cannot be read. A link target is taken for the hard
// link behind the header, and the records of a sparse file mark the member as one. Only the
// whole seconds of the modification time are taken, when they can be read; other times, owners
// and character sets are not needed to restore a file, whatever they hold.
bool ParsePaxRecords(const unsigned char* data, size_t size, size_t offset, SPaxFacts& facts,
                     std::string& why)
{
    const std::string where = "extended header at byte " + std::to_string(offset);
    size_t at = 0;
    while (at < size)
    {
        // Records may be followed by zero bytes up to the end of the header's data.
        if (data[at] == 0 &&
            std::all_of(data + at, data + size, [](unsigned char c) { return c == 0; }))
            break;
        size_t digits = at;
        uint64_t length = 0;
        while (digits < size && data[digits] >= '0' && data[digits] <= '9' && length <= size)
            length = length * 10 + (data[digits++] - '0');
        if (digits == at || digits >= size || data[digits] != ' ' || length > size - at ||
            length < digits - at + 3 || data[at + length - 1] != '\n')
        {
            why = where + " holds a malformed record";
            return false;
        }
        const std::string record(reinterpret_cast<const char*>(data) + digits + 1,
                                 at + length - 1 - (digits + 1));
        at += length;
        const size_t equals = record.find('=');
        if (equals == std::string::npos || equals == 0)
        {
            why = where + " holds a malformed record";
            return false;
        }
        const std::string keyword = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        if (keyword == "path")
        {
            facts.bPath = true;
            facts.sPath = value;
        }
        else if (keyword == "size")
        {
            facts.bSize = true;
            if (!ParseDecimal(value, facts.uSize))
            {
                why = where + " holds a bad size";
                return false;
            }
        }
        else if (keyword == "linkpath")
        {
            facts.bLinkPath = true;
            facts.sLinkPath = value;
        }
        else if (keyword == "mtime")
        {
            // Seconds, perhaps with a fraction; one before 1970 is not taken.
            const std::string seconds = value.substr(0, value.find('.'));
            facts.bTime = ParseDecimal(seconds, facts.uTime);
            if (!facts.bTime)
                facts.uTime = 0;
        }
        else if (keyword.compare(0, 11, "GNU.sparse.") == 0)
        {
            facts.bSparse = true;
            if (keyword == "GNU.sparse.name")
                facts.sSparseName = value;
        }
    }
    return true;
}

// Bytes of a member written anew to be unpacked: a long-name header with its name where that
// takes 100 bytes or more, its header and its data, in whole blocks.
uint64_t Rewritten(const std::string& name, uint64_t size)
{
    const uint64_t longName =
        name.size() >= 100 ? kBlock + (name.size() + kBlock) / kBlock * kBlock : 0;
    return longName + kBlock + (size + kBlock - 1) / kBlock * kBlock;
}

// What a header's type flag makes of a member that is not a plain file, for the refusal.
std::string KindOf(unsigned char type)
{
    switch (type)
    {
    case '1':
    case '2':
        return "is a link";
    case '5':
        return "is a folder";
    case '3':
    case '4':
    case '6':
        return "is a device or a pipe";
    case 'S':
        return "is a sparse file";
    default:
        break;
    }
    char text[48];
    if (type >= 0x20 && type < 0x7F)
        snprintf(text, sizeof text, "is not a plain file (type '%c')", type);
    else
        snprintf(text, sizeof text, "is not a plain file (type %u)", static_cast<unsigned>(type));
    return text;
}

// The member walk; members, when given, gets every member to unpack in archive order. The
// archive's own folder ("./", which "tar -C dir -cf x ." writes first) is passed over. A hard
// link whose target is a file earlier in the archive is taken (the store packs a second name of a
// file that way, and so did the stores of earlier versions); any other link is not. With copies,
// such a link counts as a copy of its file, and the copies must keep the archive within
// QTX_CONFIG_ARCHIVE_MAX_UNPACKED bytes; without, it takes no room (the restore links it).
// Without skipped (the check) the first member that cannot be taken refuses the archive. With
// skipped (the restore) such a member is left out with its reason added to skipped, and the walk
// goes on behind it; where the archive cannot be read any further (a header whose checksum or
// size is bad, an extended header that cannot be used, data that ends inside a header) the walk
// ends with the reason added, and the members before stay.
bool CheckTar(const unsigned char* data, size_t size, std::string& why,
              std::vector<STarMember>* members, std::vector<std::string>* skipped,
              bool copies = true)
{
    if (data == nullptr && size > 0)
    {
        why = "no archive";
        return false;
    }
    // Leaves a member or the rest of the archive out; false when the archive is refused.
    const auto leaveOut = [&](const std::string& reason)
    {
        if (skipped == nullptr)
        {
            why = reason;
            return false;
        }
        skipped->push_back(reason);
        return true;
    };
    std::vector<STarMember> found;
    // The last member of each name so far: what a hard link behind it names.
    std::map<std::string, size_t> latest;
    // Bytes of the archive made ready to unpack, where copies of linked files make it grow.
    uint64_t prepared = 0;
    size_t at = 0;
    // The extended headers that stand before the next member, if any: a pax extended header
    // ('x') or a GNU long name ('L'), and a GNU long link name ('K'), which GNU tar writes before
    // a hard link together with a long name.
    bool extended = false;
    bool longLink = false;
    SPaxFacts pax;
    // The walk ended before the end of the archive.
    bool stopped = false;
    while (at < size)
    {
        if (size - at < kBlock)
        {
            if (!leaveOut("archive ends inside a header at byte " + std::to_string(at)))
                return false;
            stopped = true;
            break;
        }
        const unsigned char* header = data + at;
        if (std::all_of(header, header + kBlock, [](unsigned char c) { return c == 0; }))
            break; // end of the archive; what follows is padding

        uint64_t stored = 0;
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; ++i)
            sum += (i >= kChecksumField && i < kChecksumField + 8) ? ' ' : header[i];
        if (!ParseOctal(header + kChecksumField, 8, stored) || stored != sum)
        {
            if (!leaveOut("bad header checksum at byte " + std::to_string(at)))
                return false;
            stopped = true;
            break;
        }
        const unsigned char type = header[156];
        uint64_t length = 0;
        if (extended && pax.bSize)
            length = pax.uSize;
        else if (!ParseOctal(header + 124, 12, length))
        {
            if (!leaveOut("bad member size at byte " + std::to_string(at)))
                return false;
            stopped = true;
            break;
        }
        // An old GNU sparse member ('S') may carry more of its map in blocks between its header
        // and its data, each telling whether another one follows.
        size_t dataAt = at + kBlock;
        bool more = type == 'S' && header[482] != 0;
        while (more && size - dataAt >= kBlock)
        {
            more = data[dataAt + 504] != 0;
            dataAt += kBlock;
        }
        const uint64_t blocks = length / kBlock + (length % kBlock != 0 ? 1 : 0);
        const bool cut = more || blocks > (size - dataAt) / kBlock;
        const size_t next = cut ? size : dataAt + static_cast<size_t>(blocks) * kBlock;
        // Headers that describe the member behind them: a pax extended header ('x' for the next
        // member, 'g' for all that follow), whose records may rename the member, give its size
        // or its link target, GNU tar's long name ('L'), whose data is the next member's name,
        // and its long link name ('K'), whose data is the next member's link target. One that
        // cannot be used leaves the member behind it unknown: the walk ends there.
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K')
        {
            const std::string where = std::to_string(at);
            std::string problem;
            SPaxFacts facts;
            if (cut)
                problem = "extended header at byte " + where + " is longer than the archive";
            else if ((type == 'K' && longLink) || (type != 'K' && extended) ||
                     (type == 'g' && longLink))
                problem = "two extended headers in a row at byte " + where;
            else if (type == 'L' || type == 'K')
            {
                std::string& text = type == 'L' ? facts.sPath : facts.sLinkPath;
                text = FieldText(header + kBlock, static_cast<size_t>(length));
                if (text.empty())
                    problem = std::string(type == 'L' ? "long name" : "long link name") +
                              " at byte " + where + " is empty";
                (type == 'L' ? facts.bPath : facts.bLinkPath) = true;
            }
            else if (ParsePaxRecords(header + kBlock, static_cast<size_t>(length), at, facts,
                                     problem) &&
                     type == 'g' &&
                     (facts.bPath || facts.bSize || facts.bLinkPath || facts.bSparse))
                problem = "global extended header at byte " + where + " renames or resizes members";
            if (!problem.empty())
            {
                if (!leaveOut(problem))
                    return false;
                stopped = true;
                break;
            }
            if (type == 'g')
            {
                at = next;
                continue;
            }
            if (type == 'K')
                longLink = true;
            else
            {
                extended = true;
                pax.bPath = facts.bPath;
                pax.sPath = facts.sPath;
                pax.bSize = facts.bSize;
                pax.uSize = facts.uSize;
                pax.bTime = facts.bTime;
                pax.uTime = facts.uTime;
                pax.bSparse = facts.bSparse;
                pax.sSparseName = facts.sSparseName;
            }
            if (facts.bLinkPath)
            {
                pax.bLinkPath = true;
                pax.sLinkPath = facts.sLinkPath;
            }
            at = next;
            continue;
        }
        std::string name = FieldText(header, 100);
        // The name prefix exists in POSIX archives only ("ustar" and a zero byte); GNU
        // archives keep other fields there.
        if (memcmp(header + 257, "ustar", 6) == 0)
        {
            const std::string prefix = FieldText(header + 345, 155);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        if (extended && pax.bPath)
            name = pax.sPath;
        const SPaxFacts facts = pax;
        extended = false;
        longLink = false;
        pax = SPaxFacts();
        if (name.compare(0, 2, "./") == 0)
            name.erase(0, 2);
        const size_t here = at;
        at = next;
        if (type == '5' && (name.empty() || name == "." || name == "./"))
        {
            // The folder that was packed: the configuration directory itself.
            if (cut && !leaveOut("folder entry at byte " + std::to_string(here) +
                                 " is longer than the archive"))
                return false;
            continue;
        }
        // Why the member is not taken ("" when it is). A sparse one in pax form may carry a
        // made-up name in its header and its own in the sparse records.
        std::string problem;
        if (facts.bSparse)
            problem = "member \"" + Shown(facts.sSparseName.empty() ? name : facts.sSparseName) +
                      "\" is a sparse file";
        else if (type != '0' && type != 0 && type != '1')
            problem = "member \"" + Shown(name) + "\" " + KindOf(type);
        else
            problem = NameProblem(name);
        if (problem.empty() && name == kStaging)
            problem = "member \"" + name + "\" has the name of the folder the restore unpacks into";
        if (problem.empty() && cut)
            problem = "member \"" + Shown(name) + "\" is cut short: it is longer than the archive";
        uint64_t time = facts.uTime;
        if (!facts.bTime && !ParseOctal(header + 136, 12, time))
            time = 0;
        STarMember member{name, here, here + kBlock, static_cast<size_t>(length), false, time};
        if (problem.empty() && type == '1')
        {
            std::string target = facts.bLinkPath ? facts.sLinkPath : FieldText(header + 157, 100);
            if (target.compare(0, 2, "./") == 0)
                target.erase(0, 2);
            const auto earlier = latest.find(target);
            const uint64_t copy = earlier == latest.end() || !copies
                                      ? 0
                                      : Rewritten(name, found[earlier->second].uSize);
            if (earlier == latest.end())
                problem = "member \"" + Shown(name) + "\" is a link to \"" + Shown(target) +
                          "\", which is no file before it in the archive";
            else if (prepared + copy > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
                problem = "member \"" + Shown(name) + "\": the copies of linked files take more " +
                          "than " + std::to_string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED) + " bytes";
            else
            {
                member.bLink = true;
                member.uData = found[earlier->second].uData;
                member.uSize = found[earlier->second].uSize;
                prepared += copy;
            }
        }
        else if (problem.empty() && facts.bLinkPath)
            problem = "member \"" + Shown(name) + "\" is a plain file with a link target";
        else if (problem.empty())
            prepared += Rewritten(name, length);
        if (!problem.empty())
        {
            if (!leaveOut(problem))
                return false;
            // A hard link behind it names no file of this name.
            latest.erase(name);
            continue;
        }
        latest[name] = found.size();
        found.push_back(member);
    }
    if (!stopped && (extended || longLink) && !leaveOut("archive ends after an extended header"))
        return false;
    if (members != nullptr)
        *members = std::move(found);
    return true;
}

// Writes the mode field (seven octal digits and a zero byte) and the checksum field (six octal
// digits, a zero byte and a blank, as tar writes it) of a header.
void WriteModeAndChecksum(unsigned char* header, uint64_t mode)
{
    char field[9];
    snprintf(field, sizeof field, "%07o", static_cast<unsigned>(mode));
    memcpy(header + kModeField, field, 8);
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
        sum += (i >= kChecksumField && i < kChecksumField + 8) ? ' ' : header[i];
    snprintf(field, sizeof field, "%06o", static_cast<unsigned>(sum));
    memcpy(header + kChecksumField, field, 7);
    header[kChecksumField + 7] = ' ';
}

// Appends a header of GNU form: name (the first 100 bytes of it), type, mode, size,
// modification time and, for a hard link, the name it links to (the first 100 bytes of it), no
// owner; the checksum made for it.
void AppendHeader(std::string& out, const std::string& name, char type, uint64_t mode,
                  uint64_t size, uint64_t mtime, const std::string& linkTo = std::string())
{
    unsigned char header[kBlock] = {};
    memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
    memcpy(header + 157, linkTo.data(), std::min<size_t>(linkTo.size(), 100));
    char field[13];
    memcpy(header + 108, "0000000", 8);
    memcpy(header + 116, "0000000", 8);
    snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
    memcpy(header + 124, field, 12);
    // Eleven octal digits reach the year 2242; a later time is not kept.
    snprintf(field, sizeof field, "%011llo",
             static_cast<unsigned long long>(mtime <= 077777777777ull ? mtime : 0));
    memcpy(header + 136, field, 12);
    header[156] = static_cast<unsigned char>(type);
    memcpy(header + 257, "ustar  ", 8);
    WriteModeAndChecksum(header, mode & 0777);
    out.append(reinterpret_cast<const char*>(header), kBlock);
}

void AppendPadded(std::string& out, const char* data, size_t size)
{
    out.append(data, size);
    out.append((kBlock - size % kBlock) % kBlock, '\0');
}

// A GNU long-name header ('L', the name of the member behind it) or long-link header ('K', the
// name it links to), as GNU tar writes one for a name of 100 bytes or more.
void AppendLongName(std::string& out, char type, const std::string& name)
{
    AppendHeader(out, "././@LongLink", type, 0644, name.size() + 1, 0);
    AppendPadded(out, name.c_str(), name.size() + 1);
}

// The mode a member's header gives it (0644 where it cannot be read).
uint64_t MemberMode(const std::string& tar, const STarMember& member)
{
    uint64_t mode = 0;
    if (!ParseOctal(reinterpret_cast<const unsigned char*>(tar.data()) + member.uHeader +
                        kModeField,
                    8, mode))
        mode = 0644;
    return mode;
}

// A member written anew to be unpacked: a plain file of its name, mode and modification time
// with its data (for a hard link the data of the file it names); a name of 100 bytes or more
// goes before it in a GNU long-name header.
void AppendMember(std::string& out, const std::string& tar, const STarMember& member)
{
    if (member.sName.size() >= 100)
        AppendLongName(out, 'L', member.sName);
    AppendHeader(out, member.sName, '0', MemberMode(tar, member), member.uSize, member.uTime);
    AppendPadded(out, tar.data() + member.uData, member.uSize);
}

// Reads an open file to its end, at most limit bytes; false when it cannot be read or holds more.
bool ReadOpenFile(int fd, std::string& data, size_t limit)
{
    data.clear();
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > limit)
            return false;
    }
}

bool WriteConfigurationTar(const std::string& directory, const std::vector<std::string>& names,
                           const std::string& path, std::string& why)
{
    const std::string tooLarge = "the configuration files take more than " +
                                 std::to_string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED) + " bytes";
    // The first name packed of each file, by its device and inode.
    std::map<std::pair<dev_t, ino_t>, std::string> packed;
    std::string out;
    for (const std::string& name : names)
    {
        // A name that became a pipe since the directory was read holds nothing up.
        const int fd = open((directory + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT)
            continue; // removed since the directory was read
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0)
        {
            why = "\"" + Shown(name) + "\" cannot be read: " + strerror(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        if (!S_ISREG(st.st_mode))
        {
            close(fd);
            continue; // no longer a file
        }
        const uint64_t mtime = st.st_mtime < 0 ? 0 : static_cast<uint64_t>(st.st_mtime);
        const auto first = packed.find({st.st_dev, st.st_ino});
        if (first != packed.end())
        {
            close(fd);
            // GNU tar's order: the long link name, then the long name.
            if (first->second.size() >= 100)
                AppendLongName(out, 'K', first->second);
            if (name.size() >= 100)
                AppendLongName(out, 'L', name);
            AppendHeader(out, name, '1', st.st_mode, 0, mtime, first->second);
        }
        else
        {
            // The archive holds at most the bound (checked after each member).
            const size_t room = QTX_CONFIG_ARCHIVE_MAX_UNPACKED - out.size();
            std::string data;
            const bool read = ReadOpenFile(fd, data, room);
            const int error = errno;
            close(fd);
            if (!read)
            {
                why = data.size() > room
                          ? tooLarge
                          : "\"" + Shown(name) + "\" cannot be read: " + strerror(error);
                return false;
            }
            if (name.size() >= 100)
                AppendLongName(out, 'L', name);
            AppendHeader(out, name, '0', st.st_mode, data.size(), mtime);
            AppendPadded(out, data.data(), data.size());
            packed.emplace(std::make_pair(st.st_dev, st.st_ino), name);
        }
        if (out.size() > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
        {
            why = tooLarge;
            return false;
        }
    }
    // Two zero blocks end the archive; tar pads it to whole records of 20 blocks.
    out.append(2 * kBlock, '\0');
    out.append((20 * kBlock - out.size() % (20 * kBlock)) % (20 * kBlock), '\0');
    if (out.size() > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
    {
        why = tooLarge;
        return false;
    }
    if (!WriteWholeFile(path, out))
    {
        why = "the configuration archive cannot be written: " + std::string(strerror(errno));
        unlink(path.c_str());
        return false;
    }
    return true;
}

// Room that a write needs and the file system does not have.
bool IsWantOfRoom(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Writes a member as a new file at path, with its mode and modification time. 0, or the errno of
// the step that failed, with nothing left at path.
int WriteUnpackedFile(const std::string& path, const std::string& tar, const STarMember& member)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const char* data = tar.data() + member.uData;
    size_t done = 0;
    int error = 0;
    while (error == 0 && done < member.uSize)
    {
        const ssize_t n = write(fd, data + done, member.uSize - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO;
    }
    // The mode as the header gives it, without the umask; a time that cannot be kept is none.
    const uint64_t mtime = member.uTime <= 077777777777ull ? member.uTime : 0;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    if (error == 0 && fchmod(fd, static_cast<mode_t>(MemberMode(tar, member) & 0777)) != 0)
        error = errno;
    if (error == 0)
        futimens(fd, times);
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        unlink(path.c_str());
    return error;
}

// Writes the members into the folder fresh, in archive order, as tar unpacks them: a later member
// of a name replaces an earlier one, and a hard link becomes a second name of the file it names
// (or a file of its own where that file is not there). A member that the file system has no room
// for is left out, named in skipped and in noRoom, and the next is tried; a hard link to it is
// left out with it. names gets the names written, each once, in the order they first came. False
// with the reason in why when a member cannot be written for another cause.
bool WriteUnpackedMembers(const std::string& fresh, const std::string& tar,
                          const std::vector<STarMember>& members, std::vector<std::string>& names,
                          std::vector<std::string>& skipped, std::vector<std::string>* noRoom,
                          std::string& why)
{
    // The name in fresh that holds the data of each member written, by the data's place in tar,
    // and the other way round.
    std::map<size_t, std::string> holders;
    std::map<std::string, size_t> holding;
    std::set<size_t> withoutRoom;
    std::set<std::string> seen;
    std::set<std::string> written;
    std::vector<std::string> order;
    for (const STarMember& member : members)
    {
        const std::string& name = member.sName;
        const std::string path = fresh + "/" + name;
        if (seen.insert(name).second)
            order.push_back(name);
        if (written.erase(name) > 0)
        {
            unlink(path.c_str());
            const auto held = holding.find(name);
            if (held != holding.end())
            {
                holders.erase(held->second);
                holding.erase(held);
            }
        }
        int error = ENOSPC;
        const auto holder = holders.find(member.uData);
        if (member.bLink && holder != holders.end() &&
            link((fresh + "/" + holder->second).c_str(), path.c_str()) == 0)
            error = 0;
        else if (withoutRoom.count(member.uData) == 0)
            error = WriteUnpackedFile(path, tar, member);
        if (error == 0)
        {
            written.insert(name);
            if (holders.emplace(member.uData, name).second)
                holding[name] = member.uData;
            continue;
        }
        if (!IsWantOfRoom(error))
        {
            why = "member \"" + Shown(name) + "\" cannot be written out: " + strerror(error);
            return false;
        }
        withoutRoom.insert(member.uData);
        skipped.push_back("member \"" + Shown(name) + "\" (" + std::to_string(member.uSize) +
                          " bytes): the configuration directory has no room for it");
        if (noRoom != nullptr)
            noRoom->push_back(name);
    }
    names.clear();
    for (const std::string& name : order)
        if (written.count(name) != 0)
            names.push_back(name);
    return true;
}

// True when the directory holds an entry.
bool HoldsEntries(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return false;
    bool any = false;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        {
            any = true;
            break;
        }
    closedir(dir);
    return any;
}

} // namespace

bool InflateConfigurationArchive(const unsigned char* data, size_t size, std::string& tar,
                                 std::string& why, std::vector<std::string>* damage)
{
    tar.clear();
    z_stream stream{};
    // 16 + 15: a gzip stream with the largest window.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    {
        why = "the configuration archive cannot be uncompressed: no memory";
        return false;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::vector<std::string> faults;
    size_t done = 0;
    bool ok = size > 0;
    while (ok)
    {
        // At most one chunk beyond the bound is ever uncompressed.
        tar.resize(done + kInflateChunk);
        stream.next_out = reinterpret_cast<Bytef*>(&tar[done]);
        stream.avail_out = static_cast<uInt>(kInflateChunk);
        int result = inflate(&stream, Z_NO_FLUSH);
        done += kInflateChunk - stream.avail_out;
        if (done > QTX_CONFIG_ARCHIVE_MAX_UNPACKED)
        {
            why = "the configuration archive uncompresses to more than " +
                  std::to_string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED) + " bytes";
            ok = false;
            break;
        }
        // The trailer of a gzip member, which stands behind all of its data, holds the check
        // and the length of that data: when they do not match, the data came out all the same.
        if (result == Z_DATA_ERROR && stream.msg != nullptr &&
            (strcmp(stream.msg, "incorrect data check") == 0 ||
             strcmp(stream.msg, "incorrect length check") == 0))
        {
            why = "the configuration archive does not match the check in its gzip trailer";
            if (damage == nullptr)
            {
                ok = false;
                break;
            }
            faults.push_back(why + ": a restored file may not be as it was stored");
            // The length behind a check that does not match has not been read yet.
            if (strcmp(stream.msg, "incorrect data check") == 0)
            {
                const uInt length = std::min<uInt>(stream.avail_in, 4);
                stream.next_in += length;
                stream.avail_in -= length;
            }
            result = Z_STREAM_END;
        }
        if (result == Z_STREAM_END)
        {
            // gzip writes one member; more members may follow one another, nothing else.
            if (stream.avail_in == 0)
                break;
            if (stream.avail_in < 2 || stream.next_in[0] != 0x1F || stream.next_in[1] != 0x8B)
            {
                why = "the configuration archive is followed by other data";
                if (damage == nullptr)
                    ok = false;
                else
                    faults.push_back(why + " (" + std::to_string(stream.avail_in) +
                                     " bytes), which is passed over");
                break;
            }
            inflateReset(&stream);
            continue;
        }
        if (result != Z_OK)
        {
            // Z_BUF_ERROR: the input ended before the stream did. What came before the end
            // is the start of the archive as it was packed.
            why = result == Z_BUF_ERROR ? "the configuration archive is cut short"
                                        : "the configuration archive is damaged";
            if (result == Z_BUF_ERROR && damage != nullptr)
            {
                faults.push_back(why);
                break;
            }
            ok = false;
        }
    }
    inflateEnd(&stream);
    if (!ok)
    {
        tar.clear();
        tar.shrink_to_fit();
        if (why.empty())
            why = "the configuration archive is empty";
        return false;
    }
    tar.resize(done);
    if (damage != nullptr)
        damage->insert(damage->end(), faults.begin(), faults.end());
    return true;
}

bool MoveUnpackedFiles(const std::string& directory, const std::string& fresh,
                       const std::string& kept, const std::vector<std::string>& names,
                       std::string& why, int (*move)(const char*, const char*))
{
    std::vector<bool> replaces(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i)
    {
        const std::string& name = names[i];
        struct stat st;
        if (lstat((fresh + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        {
            why = "member \"" + Shown(name) + "\" did not come out of the archive as a file";
            return false;
        }
        const std::string target = directory + name;
        if (lstat(target.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
        {
            why = "\"" + Shown(name) + "\" is a folder in the configuration directory";
            return false;
        }
        if (link(target.c_str(), (kept + "/" + name).c_str()) != 0)
        {
            why = "\"" + Shown(name) + "\" cannot be kept while it is replaced: " + strerror(errno);
            return false;
        }
        replaces[i] = true;
    }
    size_t moved = 0;
    for (; moved < names.size(); ++moved)
    {
        const std::string& name = names[moved];
        if (move((fresh + "/" + name).c_str(), (directory + name).c_str()) != 0)
        {
            why = "member \"" + Shown(name) +
                  "\" cannot be moved into the configuration directory: " + strerror(errno);
            break;
        }
    }
    if (moved == names.size())
        return true;
    // Undone last to first: a replaced file takes its place again, a new one goes.
    while (moved-- > 0)
    {
        const std::string target = directory + names[moved];
        if (replaces[moved])
            rename((kept + "/" + names[moved]).c_str(), target.c_str());
        else
            unlink(target.c_str());
    }
    return false;
}

bool UnpackConfigurationData(const std::string& directory, const unsigned char* data, size_t size,
                             std::string& why, std::vector<std::string>& skipped,
                             SConfigurationRestoreRoom* room)
{
    skipped.clear();
    if (room != nullptr)
        *room = SConfigurationRestoreRoom();
    const std::string staging = directory + kStaging;
    // The members are written into "new"; "old" keeps the files that the restore replaces until
    // it is done.
    const std::string fresh = staging + "/new";
    const std::string kept = staging + "/old";
    // What an interrupted restore left behind goes first.
    DeleteDirectory(staging.c_str());
    if (room != nullptr)
        room->bDirectoryInUse = HoldsEntries(directory);

    std::string tar;
    std::vector<STarMember> members;
    std::vector<std::string> names;
    bool ok = false;
    // A stream cut short gives the members that are whole before the cut; one with a damaged
    // trailer or other bytes behind it gives all of them, and says so. The archive stays in
    // memory: the directory takes only the files.
    if (InflateConfigurationArchive(data, size, tar, why, &skipped))
    {
        CheckTar(reinterpret_cast<const unsigned char*>(tar.data()), tar.size(), why, &members,
                 &skipped, false);
        if (members.empty() && !skipped.empty())
            why = "no member of the configuration archive can be restored";
        else if (mkdir(staging.c_str(), 0700) != 0 || mkdir(fresh.c_str(), 0700) != 0 ||
                 mkdir(kept.c_str(), 0700) != 0)
            why = std::string("the configuration archive cannot be unpacked: ") + strerror(errno);
        else
            ok = WriteUnpackedMembers(fresh, tar, members, names, skipped,
                                      room != nullptr ? &room->vLeftOut : nullptr, why);
    }
    tar.clear();
    tar.shrink_to_fit();
    if (ok)
        ok = MoveUnpackedFiles(directory, fresh, kept, names, why, rename);
    DeleteDirectory(staging.c_str());
    return ok;
}

bool UnpackConfigurationArchive(const std::string& directory, std::string& why,
                                std::vector<std::string>& skipped, SConfigurationRestoreRoom* room)
{
    const std::string archive = directory + QTX_CONFIG_ARCHIVE;
    std::string compressed;
    const bool read =
        ReadWholeFile(archive, compressed, static_cast<off_t>(QTX_CONFIG_ARCHIVE_MAX_UNPACKED));
    // Its room is free before anything of it is unpacked.
    unlink(archive.c_str());
    unlink((directory + QTX_CONFIG_ARCHIVE_TAR).c_str());
    if (!read)
    {
        DeleteDirectory((directory + kStaging).c_str());
        skipped.clear();
        if (room != nullptr)
            *room = SConfigurationRestoreRoom();
        why = "the configuration archive cannot be read or is too large";
        return false;
    }
    return UnpackConfigurationData(directory,
                                   reinterpret_cast<const unsigned char*>(compressed.data()),
                                   compressed.size(), why, skipped, room);
}

bool CheckConfigurationTar(const unsigned char* data, size_t size, std::string& why)
{
    return CheckTar(data, size, why, nullptr, nullptr);
}

bool PrepareConfigurationTar(std::string& tar, std::vector<std::string>& names, std::string& why,
                             std::vector<std::string>* skipped)
{
    names.clear();
    std::vector<STarMember> members;
    if (!CheckTar(reinterpret_cast<const unsigned char*>(tar.data()), tar.size(), why, &members,
                  skipped))
        return false;
    // Only the members to unpack are written, with the two end blocks behind them: the
    // archive's own folder entry, global headers and every field that tar could refuse are left
    // behind, and a hard link becomes a copy of the file it names.
    std::set<std::string> seen;
    std::string ready;
    ready.reserve(tar.size());
    for (const STarMember& member : members)
    {
        AppendMember(ready, tar, member);
        if (seen.insert(member.sName).second)
            names.push_back(member.sName);
    }
    ready.append(2 * kBlock, '\0');
    tar.swap(ready);
    return true;
}

const char* const QTX_CONFIG_RESTORED_MARK = "/tmp/ConfigurationRestored";

const char* const QTX_CONFIG_RESTORE_NOTE = "/tmp/ConfigurationRestore";

namespace
{
const char kNoteBegun[] = "begun";
const char kNoteFailed[] = "failed";
} // namespace

bool MarkConfigurationRecordOfThisBoot()
{
    const int fd =
        open(PlatPath(QTX_CONFIG_RESTORED_MARK).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || close(fd) != 0)
        return false;
    unlink(PlatPath(QTX_CONFIG_RESTORE_NOTE).c_str());
    return true;
}

bool NoteConfigurationRestore(EConfigurationRestoreNote note)
{
    const std::string path = PlatPath(QTX_CONFIG_RESTORE_NOTE);
    const std::string fresh = path + ".new";
    const char* text = note == EConfigurationRestoreNote::Begun ? kNoteBegun : kNoteFailed;
    if (!WriteWholeFile(fresh, std::string(text) + "\n"))
    {
        const int error = errno;
        unlink(fresh.c_str());
        errno = error;
        return false;
    }
    return rename(fresh.c_str(), path.c_str()) == 0;
}

SConfigurationResetPaths ConfigurationResetPaths(const std::string& directory)
{
    std::string base =
        directory.empty() ? PlatPath("/Applications/tmp/Driver/Configuration") : directory;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    SConfigurationResetPaths paths;
    paths.sSetAside = base + ".before-factory-default";
    paths.sRecordNote = base + ".factory-default-record";
    paths.sStored = base + ".factory-default-stored";
    return paths;
}

std::string ConfigurationRecordNote(const std::string& data)
{
    return "KCFG " + std::to_string(static_cast<unsigned long long>(data.size())) + " " +
           Sha3Hex(data) + "\n";
}

std::string ConfigurationStoreRefusal(int partition, const std::string& directory, bool setAside)
{
    // A reset holds the turn until what it set aside is gone: a set-aside directory found with the
    // turn held is one whose hub ended.
    struct stat st;
    const std::string aside = ConfigurationResetPaths(directory).sSetAside;
    if (!setAside && lstat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "a device-wide reset whose hub ended left the configuration directory set aside "
               "as " +
               aside.substr(aside.rfind('/') + 1) +
               ", and the directory may hold a reset done in part; the hub settles it (puts it "
               "back, or removes it where flash holds the reset) when it starts or stores";
    if (access(PlatPath(QTX_CONFIG_RESTORED_MARK).c_str(), F_OK) == 0)
        return std::string();
    // The lengths the start-up run restores.
    std::vector<unsigned char> data;
    switch (ReadStoredFlashRecord(partition, "KCFG", 2, 0x4FFFF, data))
    {
    case EStoredFlashRecord::None:
    case EStoredFlashRecord::BadLength:
    case EStoredFlashRecord::ShortRead:
        // Nothing the restore could take.
        return std::string();
    case EStoredFlashRecord::Whole:
    case EStoredFlashRecord::Copy:
    case EStoredFlashRecord::Unchecked:
    case EStoredFlashRecord::Cleared:
        break;
    }
    // Which of the start-up run's ends left the record: the note tells.
    std::string note;
    ReadWholeFile(PlatPath(QTX_CONFIG_RESTORE_NOTE), note, 64);
    const char* why = "the start-up run ended before its restore";
    if (note == std::string(kNoteBegun) + "\n")
        why = "the start-up run ended during its restore";
    else if (note == std::string(kNoteFailed) + "\n")
        why = "the start-up run's restore failed for a cause of the device: the partition or "
              "the configuration folder could not be read or written, or the folder, holding "
              "files of this boot, had no room for the stored ones";
    return std::string("the configuration record in /dev/mtd_data was not restored in this "
                       "boot (") +
           why + "); it is kept for the next start";
}
