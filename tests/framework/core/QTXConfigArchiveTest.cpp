// The configuration archive: the member check, packing and unpacking with tar and gzip, and the
// head of the flash records it is stored in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "KoveTestSupport.h"
#include "QTXConfigArchive.h"
#include "QTXFlashRecord.h"
#include "TarImage.h"

using namespace kovetest;

namespace
{
bool Check(const std::string& image, std::string* why = nullptr)
{
    std::string reason;
    const bool ok = CheckConfigurationTar(reinterpret_cast<const unsigned char*>(image.data()),
                                          image.size(), reason);
    if (why)
        *why = reason;
    return ok;
}

void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// The data compressed by the system's gzip.
std::string Gzip(const std::string& data)
{
    CTempDir work;
    const std::string path = work.Path() + "/data";
    Write(path, data);
    EXPECT_EQ(RunCommand({"/usr/bin/env", "gzip", "-f", path}), 0);
    return ReadFile(path + ".gz");
}

bool Inflate(const std::string& gz, std::string& tar, std::string& why)
{
    return InflateConfigurationArchive(reinterpret_cast<const unsigned char*>(gz.data()), gz.size(),
                                       tar, why);
}

// Unpacks the archive of the directory; true when nothing was left out.
bool Unpack(const std::string& directory, std::string& why)
{
    std::vector<std::string> skipped;
    const bool ok = UnpackConfigurationArchive(directory, why, skipped);
    for (const std::string& line : skipped)
        why += (why.empty() ? "" : "; ") + line;
    return ok && skipped.empty();
}

// The archive with one byte of it changed, counted from its end.
std::string FlippedFromEnd(std::string archive, size_t fromEnd)
{
    archive[archive.size() - fromEnd] ^= 0x40;
    return archive;
}

std::vector<std::string> Entries(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
} // namespace

TEST(QTXConfigArchive, MemberCheckTakesOnlyPlainFilesOfTheDirectory)
{
    EXPECT_TRUE(Check(""));
    EXPECT_TRUE(Check(TarImage({})));
    EXPECT_TRUE(Check(TarImage({{"Config_62000_System.xml", "<Module/>"}, {"./run.sh", "x"}})));
    EXPECT_TRUE(Check(TarImage({{"a.cfg", std::string(1000, 'a')}}, false)));

    const struct
    {
        CTarMember member;
        const char* reason;
    } refused[] = {
        {{"/etc/passwd", "x"}, "leave"},
        {{"../escape.xml", "x"}, "leave"},
        {{"..", ""}, "leave"},
        {{"sub/inner.xml", "x"}, "leave"},
        {{"inner.xml", "x", '0', ".."}, "leave"},
        {{"bad\nname.xml", "x"}, "holds a control character"},
        {{"link.xml", "", '2'}, "\"link.xml\" is a link"},
        {{"hard.xml", "", '1'}, "\"hard.xml\" is a link to \"\", which is no file before it"},
        {{"dir", "", '5'}, "\"dir\" is a folder"},
        {{"fifo", "", '6'}, "\"fifo\" is a device or a pipe"},
        {{"volume", "", 'V'}, "\"volume\" is not a plain file (type 'V')"},
        {{"././@LongLink", "long.xml", 'L'}, "ends after an extended header"},
        {{"././@LongLink", "target", 'K'}, "ends after an extended header"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.member.sName);
        std::string why;
        EXPECT_FALSE(Check(TarImage({{"good.xml", "x"}, c.member}), &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    std::string image = TarImage({{"good.xml", std::string(600, 'g')}});
    std::string why;
    EXPECT_FALSE(Check(image.substr(0, 700), &why)); // data cut short
    EXPECT_NE(why.find("longer than the archive"), std::string::npos) << why;
    EXPECT_FALSE(Check(image.substr(0, 300), &why));
    EXPECT_NE(why.find("inside a header"), std::string::npos) << why;
    image[10] = 'X'; // the checksum no longer fits
    EXPECT_FALSE(Check(image, &why));
    EXPECT_NE(why.find("checksum"), std::string::npos) << why;
}

// pax archives: an extended header names and sizes the member behind it, and that name is
// checked like the header's own.
TEST(QTXConfigArchive, PaxExtendedHeadersNameTheNextMember)
{
    const std::string times = PaxRecords({{"mtime", "1796973368.397767823"}, {"atime", "1"}});
    std::string tar = TarImage({{"PaxHeaders/x", PaxRecords({{"path", "renamed.xml"}}), 'x'},
                                {"header-name.xml", "<R/>", '0', "", 04644},
                                {"PaxHeaders/y", times + PaxRecords({{"size", "600"}}), 'x'},
                                {"sized.xml", std::string(600, 's')},
                                {"GlobalHead", PaxRecords({{"comment", "made here"}}), 'g'},
                                {"plain.xml", "<P/>"}});
    // The header of "sized.xml" says 0 bytes: the size comes from the extended header.
    const size_t sized = tar.find("sized.xml");
    ASSERT_NE(sized, std::string::npos);
    std::string rewritten = TarImage({{"sized.xml", ""}}).substr(0, 512);
    tar.replace(sized, 512, rewritten);
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(PrepareConfigurationTar(tar, names, why)) << why;
    EXPECT_EQ(names, (std::vector<std::string>{"renamed.xml", "sized.xml", "plain.xml"}));
    EXPECT_TRUE(Check(tar, &why)) << why;
    // The whole seconds of the pax time stand in the header tar is given.
    char seconds[13];
    snprintf(seconds, sizeof seconds, "%011o", 1796973368u);
    EXPECT_EQ(tar.substr(1024 + 136, 11), seconds);

    const struct
    {
        const char* what;
        std::vector<CTarMember> members;
        const char* reason;
    } refused[] = {
        {"up", {{"h", PaxRecords({{"path", "../escape.xml"}}), 'x'}, {"fine.xml", "x"}}, "leave"},
        {"sub-folder",
         {{"h", PaxRecords({{"path", "sub/in.xml"}}), 'x'}, {"in.xml", "x"}},
         "leave"},
        {"absolute", {{"h", PaxRecords({{"path", "/etc/passwd"}}), 'x'}, {"p.xml", "x"}}, "leave"},
        {"link", {{"h", PaxRecords({{"path", "l.xml"}}), 'x'}, {"l.xml", "", '2'}}, "is a link"},
        {"link target", {{"h", PaxRecords({{"linkpath", "/etc"}}), 'x'}, {"l.xml", ""}}, "plain"},
        {"long link name of a plain file",
         {{"././@LongLink", std::string("good.xml") + '\0', 'K'}, {"l.xml", ""}},
         "plain file with a link target"},
        {"sparse",
         {{"h", PaxRecords({{"GNU.sparse.size", "9"}}), 'x'}, {"s.xml", ""}},
         "\"s.xml\" is a sparse file"},
        {"global name", {{"g", PaxRecords({{"path", "a.xml"}}), 'g'}, {"b.xml", ""}}, "renames"},
        {"two in a row", {{"h", "", 'x'}, {"h", "", 'x'}, {"a.xml", ""}}, "in a row"},
        {"nothing behind", {{"h", PaxRecords({{"path", "a.xml"}}), 'x'}}, "ends after"},
        {"bad length", {{"h", "5 path=a.xml\n", 'x'}, {"a.xml", ""}}, "malformed"},
        {"no keyword", {{"h", "5 =x\n", 'x'}, {"a.xml", ""}}, "malformed"},
        {"bad size", {{"h", PaxRecords({{"size", "1e3"}}), 'x'}, {"a.xml", ""}}, "bad size"},
        {"huge size",
         {{"h", PaxRecords({{"size", "99999999999999999999"}}), 'x'}, {"a.xml", ""}},
         "bad size"},
        {"size beyond the data",
         {{"h", PaxRecords({{"size", "4096"}}), 'x'}, {"a.xml", "x"}},
         "longer than the archive"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Check(TarImage(c.members), &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    // What the system's tar writes in pax form comes back.
    CTempDir from;
    CTempDir to;
    Write(from.Path() + "/a.xml", "<A/>");
    ASSERT_EQ(RunCommand({"/usr/bin/env", "tar", "--format=pax", "-c", "-f",
                          to.Path() + "/Config.tar", "-C", from.Path(), "a.xml"}),
              0);
    ASSERT_EQ(RunCommand({"/usr/bin/env", "gzip", "-f", to.Path() + "/Config.tar"}), 0);
    ASSERT_TRUE(Unpack(to.Path() + "/", why)) << why;
    EXPECT_EQ(Entries(to.Path()), std::vector<std::string>{"a.xml"});
    EXPECT_EQ(ReadFile(to.Path() + "/a.xml"), "<A/>");
}

// Names of 100 bytes or more: GNU tar writes them in a long-name header ('L') before the member,
// in pax form as the path of an extended header. Both are checked as the member's own name, up
// to the longest name a file may have. The archive's own folder ("./") is passed over and left
// out of what tar unpacks.
TEST(QTXConfigArchive, LongNamesAndTheArchivesOwnFolder)
{
    const std::string longest = std::string(251, 'n') + ".xml";
    const std::string tooLong = std::string(252, 'n') + ".xml";
    const auto gnu = [](const std::string& name, const std::string& data)
    {
        return std::vector<CTarMember>{{"././@LongLink", name + '\0', 'L'},
                                       {name.substr(0, 100), data}};
    };
    const struct
    {
        const char* what;
        std::vector<CTarMember> members;
        const char* reason; // nullptr: accepted with the single name "long"
    } cases[] = {
        {"GNU, 255 bytes", gnu(longest, "<L/>"), nullptr},
        {"pax, 255 bytes",
         {{"PaxHeaders/l", PaxRecords({{"path", "./" + longest}}), 'x'}, {"cut", "<L/>"}},
         nullptr},
        {"GNU, 256 bytes", gnu(tooLong, "<L/>"), "is longer than 255 bytes"},
        {"pax, 256 bytes",
         {{"PaxHeaders/l", PaxRecords({{"path", tooLong}}), 'x'}, {"cut", "<L/>"}},
         "is longer than 255 bytes"},
        {"GNU, sub-folder", gnu("sub/" + longest.substr(4), "x"), "would leave"},
        {"GNU, empty", gnu("", "x"), "long name at byte 0 is empty"},
        {"GNU, twice",
         {{"././@LongLink", longest + '\0', 'L'},
          {"././@LongLink", longest + '\0', 'L'},
          {"cut", "x"}},
         "two extended headers in a row"},
        {"a folder named otherwise", {{"./sub/", "", '5'}, {"a.xml", "x"}}, "is a folder"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string tar = TarImage(c.members);
        std::vector<std::string> names;
        std::string why;
        EXPECT_EQ(PrepareConfigurationTar(tar, names, why), c.reason == nullptr);
        if (c.reason == nullptr)
            EXPECT_EQ(names, std::vector<std::string>{longest}) << why;
        else
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }

    // "tar -C dir -cf x ." begins with the folder itself; what tar is given no longer has it.
    std::string tar = TarImage(
        {{"./", "", '5', "", 0700}, {"./a.xml", "<A/>"}, {".", "", '5'}, {"b.xml", "<B/>"}});
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(PrepareConfigurationTar(tar, names, why)) << why;
    EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "b.xml"}));
    std::string without = TarImage({{"./a.xml", "<A/>"}, {"b.xml", "<B/>"}});
    ASSERT_TRUE(PrepareConfigurationTar(without, names, why)) << why;
    EXPECT_EQ(tar, without);
}

TEST(QTXConfigArchive, PackAndUnpackRoundTrip)
{
    CTempDir from;
    CTempDir to;
    const std::string source = from.Path() + "/";
    const std::string target = to.Path() + "/";
    Write(source + "Config_62000_System.xml", "<Module Name=\"System\"/>\n");
    Write(source + "start.sh", "echo start\n");
    Write(source + "fo.cfg", "speed=1\n");
    Write(source + "notes.txt", "not packed\n");
    Write(source + "-dash.xml", "a name like an option\n");
    // The fresh file of a store in progress is never packed.
    Write(source + "..Store.Config_62000_System.xml.Ab12Cd", "<Module");
    mkdir((source + "folder.xml").c_str(), 0755);
    EXPECT_EQ(
        ListConfigurationFiles(source),
        (std::vector<std::string>{"-dash.xml", "Config_62000_System.xml", "fo.cfg", "start.sh"}));

    std::string why;
    ASSERT_TRUE(PackConfigurationArchive(source, why)) << why;
    const std::string archive = ReadFile(source + "Config.tar.gz");
    ASSERT_GT(archive.size(), 10u);
    EXPECT_TRUE(ReadFile(source + "Config.tar").empty());

    Write(target + "Config.tar.gz", archive);
    ASSERT_TRUE(Unpack(target, why)) << why;
    EXPECT_EQ(ReadFile(target + "Config_62000_System.xml"), "<Module Name=\"System\"/>\n");
    EXPECT_EQ(ReadFile(target + "-dash.xml"), "a name like an option\n");
    EXPECT_EQ(ReadFile(target + "fo.cfg"), "speed=1\n");
    EXPECT_TRUE(ReadFile(target + "notes.txt").empty());
    struct stat st;
    EXPECT_NE(stat((target + "Config.tar.gz").c_str(), &st), 0);
    EXPECT_NE(stat((target + "Config.tar").c_str(), &st), 0);

    // An empty directory still makes an archive: a few dozen bytes.
    CTempDir empty;
    ASSERT_TRUE(PackConfigurationArchive(empty.Path() + "/", why)) << why;
    const size_t emptySize = ReadFile(empty.Path() + "/Config.tar.gz").size();
    EXPECT_GT(emptySize, 10u);
    EXPECT_LT(emptySize, 100u);
}

// A symbolic link to a file of the directory is stored under the link's name as a second name of
// that file, and comes back as one; a link that leads out of the directory, to nothing or to a
// folder is left out and named.
TEST(QTXConfigArchive, StoredLinksComeBackAsTheFilesTheyLeadTo)
{
    CTempDir from;
    CTempDir to;
    const std::string source = from.Path() + "/conf/";
    std::filesystem::create_directories(source + "sub");
    Write(source + "a.xml", "<A/>");
    Write(source + "sub/inner.cfg", "inner=1\n");
    Write(from.Path() + "/outside.xml", "<Outside/>");
    const struct
    {
        std::string name;
        std::string target;
        const char* leftOut; // nullptr: stored with the data of the target
    } links[] = {
        {"link.xml", "a.xml", nullptr},
        {"absolute.xml", source + "a.xml", nullptr},
        {"chain.xml", "link.xml", nullptr},
        {"inner.cfg", "sub/inner.cfg", nullptr},
        {"out.xml", "../outside.xml", "leads out of the configuration directory"},
        {"up.xml", "sub/../../outside.xml", "leads out of the configuration directory"},
        {"gone.cfg", "missing.xml", "leads to nothing"},
        {"folder.sh", "sub", "leads to something that is not a file"},
    };
    for (const auto& l : links)
        ASSERT_EQ(symlink(l.target.c_str(), (source + l.name).c_str()), 0) << l.name;
    // Links without a name of the configuration are neither stored nor named.
    ASSERT_EQ(symlink("../outside.xml", (source + "notes.txt").c_str()), 0);

    std::string why;
    std::vector<std::string> leftOut;
    ASSERT_TRUE(PackConfigurationArchive(source, why, &leftOut)) << why;
    Write(to.Path() + "/Config.tar.gz", ReadFile(source + "Config.tar.gz"));
    ASSERT_TRUE(Unpack(to.Path() + "/", why)) << why;
    EXPECT_EQ(Entries(to.Path()), (std::vector<std::string>{"a.xml", "absolute.xml", "chain.xml",
                                                            "inner.cfg", "link.xml"}));
    std::vector<std::string> expectedLeftOut;
    struct stat a;
    ASSERT_EQ(stat((to.Path() + "/a.xml").c_str(), &a), 0);
    EXPECT_EQ(a.st_nlink, 4u);
    for (const auto& l : links)
    {
        if (l.leftOut != nullptr)
        {
            expectedLeftOut.push_back("link \"" + l.name + "\" " + l.leftOut);
            continue;
        }
        struct stat st;
        ASSERT_EQ(lstat((to.Path() + "/" + l.name).c_str(), &st), 0) << l.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << l.name;
        EXPECT_EQ(st.st_ino == a.st_ino, l.name != "inner.cfg") << l.name;
        EXPECT_EQ(ReadFile(to.Path() + "/" + l.name), l.name == "inner.cfg" ? "inner=1\n" : "<A/>");
    }
    std::sort(leftOut.begin(), leftOut.end());
    std::sort(expectedLeftOut.begin(), expectedLeftOut.end());
    EXPECT_EQ(leftOut, expectedLeftOut);
}

// A member the restore cannot take is passed over by its size, left out and named with its
// reason; the members around it come back. So do the whole members before the point where a
// record is cut short, in its gzip stream or in its tar archive, and all the members of a stream
// whose trailer does not match or that other bytes follow, with the fault named. A field that a
// file's bytes do not depend on (a time, an owner) costs nothing. Nothing is ever written outside
// the directory.
TEST(QTXConfigArchive, UnpackTakesWhatCanBeTakenAndNamesTheRest)
{
    CTempDir dir;
    const std::string target = dir.Path() + "/conf/";
    const std::string outside = dir.Path() + "/outside.xml";
    const CTarMember a{"a.xml", "<A/>"};
    const CTarMember b{"./b.sh", "echo b"};
    const CTarMember m{"m.xml", "<M/>"};
    const auto Among = [&](std::vector<CTarMember> odd)
    {
        odd.insert(odd.begin(), a);
        odd.push_back(b);
        return Gzip(TarImage(odd));
    };
    const auto Between = [&](const CTarMember& odd) { return Among({odd}); };
    // A sparse file between a.xml and b.sh, packed by the system's tar.
    CTempDir source;
    Write(source.Path() + "/a.xml", "<A/>");
    Write(source.Path() + "/b.sh", "echo b");
    ASSERT_TRUE(WriteSparseFile(source.Path() + "/s.xml", 6));
    const auto SparseByTar = [&](const std::vector<std::string>& options)
    {
        std::vector<std::string> command = {"/usr/bin/env", "tar", "-S"};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {"-C", source.Path(), "-czf",
                                       source.Path() + "/sparse.tar.gz", "a.xml", "s.xml", "b.sh"});
        EXPECT_EQ(RunCommand(command), 0);
        return ReadFile(source.Path() + "/sparse.tar.gz");
    };
    const std::string sparseMap = "1\n65536\n4\n";
    const std::vector<CTarMember> paxSparse = {
        {"h",
         PaxRecords({{"GNU.sparse.major", "1"},
                     {"GNU.sparse.minor", "0"},
                     {"GNU.sparse.name", "s.xml"},
                     {"GNU.sparse.realsize", "65540"}}),
         'x'},
        {"./GNUSparseFile.0/s.xml",
         sparseMap + std::string(512 - sparseMap.size(), '\0') + "<S/>"}};
    // a.xml, m.xml and b.sh, m.xml's header with the field at an offset overwritten.
    const auto Garbled = [&](size_t field, const std::string& text) {
        return Gzip(WithHeaderField(TarImage({a, m, b}), 1024, field, text));
    };
    const auto PaxBefore = [&](const char* keyword) {
        return Among({{"h", PaxRecords({{keyword, "yesterday"}}), 'x'}, m});
    };
    const std::string ab = TarImage({a, b});
    const std::string abGz = Gzip(ab);
    // The third member's data does not compress: a cut of the stream falls inside it.
    std::string noise(40000, '\0');
    uint32_t state = 1;
    for (char& c : noise)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    const std::string three = TarImage({a, b, {"c.xml", noise}, {"d.xml", "<D/>"}});
    const size_t cHeader = 2 * 1024;
    std::string badHeader = three;
    badHeader[cHeader + 10] ^= 1;
    const std::string gz = Gzip(three);
    const struct
    {
        const char* what;
        std::string archive;
        std::vector<const char*> reasons; // one line left out for each
        std::vector<std::string> files = {"a.xml", "b.sh"};
    } cases[] = {
        {"a symbolic link",
         Between({"link.xml", "", '2', "", 0777, "a.xml"}),
         {"member \"link.xml\" is a link"}},
        {"a folder", Between({"sub/", "", '5', "", 0755}), {"member \"sub/\" is a folder"}},
        {"a name with a control character",
         Between({"bad\nname.xml", "x"}),
         {"member name \"bad?name.xml\" holds a control character"}},
        {"a path up",
         Between({"../outside.xml", "escaped"}),
         {"member \"../outside.xml\" would leave the configuration directory"}},
        {"an absolute path", Between({outside, "escaped"}), {"would leave the configuration"}},
        {"a file in a folder", Between({"sub/a.xml", "<Sub/>"}), {"\"sub/a.xml\" would leave"}},
        {"a pipe", Between({"fifo.xml", "", '6'}), {"\"fifo.xml\" is a device or a pipe"}},
        {"a hard link to nothing before it",
         Between({"h.xml", "", '1', "", 0644, "z.xml"}),
         {"\"h.xml\" is a link to \"z.xml\", which is no file before it"}},
        {"the tar cut inside a member",
         Gzip(three.substr(0, cHeader + 512 + 1000)),
         {"member \"c.xml\" is cut short"}},
        {"the tar cut inside a header",
         Gzip(three.substr(0, cHeader + 100)),
         {"archive ends inside a header at byte 2048"}},
        {"a damaged header", Gzip(badHeader), {"bad header checksum at byte 2048"}},
        {"the gzip stream cut short",
         gz.substr(0, gz.size() / 2),
         {"the configuration archive is cut short", "member \"c.xml\" is cut short"}},
        {"a sparse file in pax form", Among(paxSparse), {"member \"s.xml\" is a sparse file"}},
        {"a sparse file by tar, pax",
         SparseByTar({"--format=pax"}),
         {"\"s.xml\" is a sparse file"}},
        {"a sparse file by tar, pax 0.1",
         SparseByTar({"--format=posix", "--sparse-version=0.1"}),
         {"\"s.xml\" is a sparse file"}},
        {"a sparse file by tar, pax 0.0",
         SparseByTar({"--format=posix", "--sparse-version=0.0"}),
         {"\"s.xml\" is a sparse file"}},
        {"a sparse file by tar, GNU",
         SparseByTar({"--format=gnu"}),
         {"\"s.xml\" is a sparse file"}},
        {"the name of the restore's folder",
         Between({".Restore", "x"}),
         {"member \".Restore\" has the name of the folder the restore unpacks into"}},
        // What tar itself would refuse, with nothing a file's bytes depend on.
        {"a time that is no number", Garbled(136, "yesterday!!"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"an owner that is no number", Garbled(108, "root\0\0\0"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"a mode that is no number", Garbled(100, "rw-r--r"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"a pax time that is no number", PaxBefore("mtime"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"a pax owner that is no number", PaxBefore("uid"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"a pax access time that is no number", PaxBefore("atime"), {}, {"a.xml", "b.sh", "m.xml"}},
        {"a flipped byte in the gzip trailer's check",
         FlippedFromEnd(abGz, 8),
         {"does not match the check in its gzip trailer"}},
        {"a flipped byte in the gzip trailer's length",
         FlippedFromEnd(abGz, 1),
         {"does not match the check in its gzip trailer"}},
        {"a flipped check in the first of two gzip members",
         FlippedFromEnd(Gzip(ab.substr(0, 1024)), 5) + Gzip(ab.substr(1024)),
         {"does not match the check in its gzip trailer"}},
        {"bytes after the gzip stream",
         abGz + "junk",
         {"the configuration archive is followed by other data (4 bytes)"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        Write(target + "Config.tar.gz", c.archive);
        std::string why;
        std::vector<std::string> skipped;
        ASSERT_TRUE(UnpackConfigurationArchive(target, why, skipped)) << why;
        EXPECT_EQ(Entries(target), c.files);
        EXPECT_EQ(ReadFile(target + "a.xml"), "<A/>");
        EXPECT_EQ(ReadFile(target + "b.sh"), "echo b");
        if (c.files.size() > 2)
        {
            EXPECT_EQ(ReadFile(target + "m.xml"), "<M/>");
        }
        EXPECT_FALSE(std::filesystem::exists(outside));
        ASSERT_EQ(skipped.size(), c.reasons.size()) << testing::PrintToString(skipped);
        for (size_t i = 0; i < skipped.size(); ++i)
            EXPECT_NE(skipped[i].find(c.reasons[i]), std::string::npos) << skipped[i];
    }
}

TEST(QTXConfigArchive, UncompressingStopsAtTheBound)
{
    const std::string tar = TarImage({{"a.xml", "<A/>"}});
    const std::string gz = Gzip(tar);
    // Just over the bound: a few kilobytes compressed.
    const std::string bomb = Gzip(std::string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED + 1, '\0'));
    const struct
    {
        const char* what;
        std::string data;
        const char* reason; // nullptr: accepted, the tar comes back
    } cases[] = {
        {"one member", gz, nullptr},
        {"two members one after the other", Gzip(tar.substr(0, 512)) + Gzip(tar.substr(512)),
         nullptr},
        {"exactly the bound", Gzip(std::string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED, '\0')), nullptr},
        {"over the bound", bomb, "more than 16777216 bytes"},
        {"cut short", gz.substr(0, gz.size() - 9), "cut short"},
        {"other bytes behind", gz + "junk", "followed by other data"},
        {"a trailer that does not match", FlippedFromEnd(gz, 8), "does not match the check"},
        {"not gzip", "not gzip at all", "damaged"},
        {"empty", "", "empty"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string out = "stale";
        std::string why;
        const bool ok = Inflate(c.data, out, why);
        EXPECT_EQ(ok, c.reason == nullptr) << why;
        if (c.reason != nullptr)
        {
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_TRUE(out.empty());
        }
        else
        {
            EXPECT_EQ(out.size(), c.data == gz || c.data.size() < 1000
                                      ? tar.size()
                                      : QTX_CONFIG_ARCHIVE_MAX_UNPACKED);
        }
    }
}

TEST(QTXConfigArchive, RestoredMembersKeepNoSetIdBits)
{
    std::string tar = TarImage({{"./suid.sh", "echo root", '0', "", 04755},
                                {"sgid.cfg", "x", '0', "", 02750},
                                {"sticky.xml", "<S/>", '0', "", 01644},
                                {"plain.xml", "<P/>", '0', "", 0600},
                                {"suid.sh", "echo again", '0', "", 06777}});
    std::vector<std::string> names;
    std::string why;
    ASSERT_TRUE(PrepareConfigurationTar(tar, names, why)) << why;
    EXPECT_EQ(names, (std::vector<std::string>{"suid.sh", "sgid.cfg", "sticky.xml", "plain.xml"}));
    // The headers still check, with the bits gone from their modes.
    EXPECT_TRUE(Check(tar, &why)) << why;
    EXPECT_EQ(tar.substr(100, 8), std::string("0000755\0", 8));
    EXPECT_EQ(tar.substr(3 * 1024 + 100, 8), std::string("0000600\0", 8));

    // Unpacked by the real tar (as root it would keep every bit of the header).
    CTempDir dir;
    const std::string target = dir.Path() + "/";
    Write(target + "plain.xml", "<Old/>");
    Write(target + "Config.tar.gz", Gzip(TarImage({{"suid.sh", "echo root", '0', "", 04755},
                                                   {"sgid.cfg", "x", '0', "", 02750},
                                                   {"plain.xml", "<P/>", '0', "", 0600}})));
    ASSERT_TRUE(Unpack(target, why)) << why;
    const struct
    {
        const char* name;
        mode_t mode;
    } modes[] = {{"suid.sh", 0755}, {"sgid.cfg", 0750}, {"plain.xml", 0600}};
    for (const auto& m : modes)
    {
        struct stat st;
        ASSERT_EQ(stat((target + m.name).c_str(), &st), 0) << m.name;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.name;
    }
    EXPECT_EQ(ReadFile(target + "plain.xml"), "<P/>");
    EXPECT_EQ(Entries(target), (std::vector<std::string>{"plain.xml", "sgid.cfg", "suid.sh"}));
}

TEST(QTXConfigArchive, RefusedArchiveLeavesTheDirectoryAsItWas)
{
    CTempDir dir;
    const std::string target = dir.Path() + "/";
    Write(target + "keep.xml", "<Keep/>");
    // An interrupted restore left its folder behind.
    std::filesystem::create_directories(target + ".Restore");
    Write(target + ".Restore/old.xml", "<Old/>");
    const struct
    {
        const char* what;
        std::string archive;
        const char* reason;
    } cases[] = {
        {"a bomb", Gzip(TarImage({{"big.xml", std::string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED, 'x')}})),
         "more than"},
        {"not gzip", "not gzip at all", "damaged"},
        // Nothing that can be taken: nothing is restored.
        {"only members that leave", Gzip(TarImage({{"../keep.xml", "<New/>"}, {"/keep.xml", "x"}})),
         "would leave"},
        {"cut before the first member is whole",
         Gzip(TarImage({{"keep.xml", std::string(4000, 'n')}})).substr(0, 30), "cut short"},
        {"cut in the first header", Gzip(TarImage({{"keep.xml", "<New/>"}}).substr(0, 300)),
         "ends inside a header"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Write(target + "Config.tar.gz", c.archive);
        std::string why;
        EXPECT_FALSE(Unpack(target, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(Entries(target), std::vector<std::string>{"keep.xml"});
        EXPECT_EQ(ReadFile(target + "keep.xml"), "<Keep/>");
    }

    // Files that could not be unpacked again are not packed either.
    Write(target + "big.cfg", std::string(QTX_CONFIG_ARCHIVE_MAX_UNPACKED, 'x'));
    std::string why;
    EXPECT_FALSE(PackConfigurationArchive(target, why));
    EXPECT_NE(why.find("more than 16777216 bytes"), std::string::npos) << why;
    EXPECT_EQ(Entries(target), (std::vector<std::string>{"big.cfg", "keep.xml"}));
}

TEST(QTXFlashRecord, HeadIsLittleEndianWithAZeroWord)
{
    unsigned char head[QTX_FLASH_RECORD_HEAD_BYTES];
    EncodeFlashRecordHead("KCFG", 0x00012345, head);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 12),
              std::string("KCFG\0\0\0\0\x45\x23\x01\0", 12));
    QTXFlashRecordHead decoded = DecodeFlashRecordHead(head);
    EXPECT_STREQ(decoded.acTag, "KCFG");
    EXPECT_EQ(decoded.uLength, 0x12345u);
    EXPECT_TRUE(IsFlashRecord(decoded, "KCFG"));
    EXPECT_FALSE(IsFlashRecord(decoded, "COMB"));
    head[5] = 1;
    EXPECT_FALSE(IsFlashRecord(DecodeFlashRecordHead(head), "KCFG"));
}

// A file with two names: a hard link member comes back as a second name of the file it names,
// when that file stands before it in the archive, however the names are written; a link to
// anything else is left out, and the file comes back alone. A link takes no room: one to a file
// of 9 MiB comes back within the bound.
TEST(QTXConfigArchive, HardLinksComeBackAsSecondNamesOfEarlierMembers)
{
    const std::string longA = std::string(150, 'a') + ".xml";
    const std::string longB = std::string(150, 'b') + ".xml";
    const CTarMember a{"a.xml", "<A/>"};
    const auto Linked = [](const char* name, const std::string& target, char type = '1')
    { return CTarMember{name, "", type, "", 0600, target}; };
    const struct
    {
        const char* what;
        std::vector<CTarMember> members;
        std::vector<std::string> files; // restored, all names of one file with the data of a.xml
        const char* reason;             // the link left out, if one is
        std::string data = "<A/>";
    } cases[] = {
        {"target in the header", {a, Linked("b.xml", "a.xml")}, {"a.xml", "b.xml"}, nullptr},
        {"names with ./",
         {{"./a.xml", "<A/>"}, Linked("./b.xml", "./a.xml")},
         {"a.xml", "b.xml"},
         nullptr},
        {"a link to a link",
         {a, Linked("b.xml", "a.xml"), Linked("c.xml", "b.xml")},
         {"a.xml", "b.xml", "c.xml"},
         nullptr},
        {"pax names",
         {a, {"h", PaxRecords({{"path", longB}, {"linkpath", "./a.xml"}}), 'x'}, Linked("cut", "")},
         {"a.xml", longB},
         nullptr},
        // GNU tar: the long link name ('K') and then the long name ('L') before the link.
        {"GNU long names",
         {{"././@LongLink", longA + '\0', 'L'},
          {longA.substr(0, 100), "<A/>"},
          {"././@LongLink", longA + '\0', 'K'},
          {"././@LongLink", longB + '\0', 'L'},
          Linked("cut", "cut")},
         {longA, longB},
         nullptr},
        {"a later member",
         {Linked("b.xml", "a.xml"), a},
         {"a.xml"},
         "is a link to \"a.xml\", which is no"},
        {"a file outside",
         {a, Linked("b.xml", "/etc/passwd")},
         {"a.xml"},
         "which is no file before it"},
        {"a file above", {a, Linked("b.xml", "../a.xml")}, {"a.xml"}, "which is no file before it"},
        {"a symbolic link", {a, Linked("b.xml", "a.xml", '2')}, {"a.xml"}, "\"b.xml\" is a link"},
        {"a link to a large file",
         {{"a.xml", std::string(9u << 20, 'x')}, Linked("b.xml", "a.xml")},
         {"a.xml", "b.xml"},
         nullptr,
         std::string(9u << 20, 'x')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CTempDir dir;
        const std::string target = dir.Path() + "/";
        Write(target + "Config.tar.gz", Gzip(TarImage(c.members)));
        std::string why;
        std::vector<std::string> skipped;
        ASSERT_TRUE(UnpackConfigurationArchive(target, why, skipped)) << why;
        std::vector<std::string> expected = c.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Entries(target), expected);
        ASSERT_EQ(skipped.size(), c.reason == nullptr ? 0u : 1u);
        if (c.reason != nullptr)
        {
            EXPECT_NE(skipped[0].find(c.reason), std::string::npos) << skipped[0];
        }
        struct stat first;
        ASSERT_EQ(stat((target + c.files[0]).c_str(), &first), 0);
        EXPECT_EQ(first.st_nlink, c.files.size());
        EXPECT_EQ(ReadFile(target + c.files[0]), c.data);
        for (const std::string& name : c.files)
        {
            struct stat st;
            ASSERT_EQ(stat((target + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, first.st_ino) << name;
        }
    }

    // The store packs the second name of a file as a link member; the system's tar (as an
    // earlier version restores) unpacks it as a second name, and so does the restore, as it does
    // an archive that the system's tar packed.
    CTempDir from;
    Write(from.Path() + "/a.xml", "<Shared/>");
    ASSERT_EQ(link((from.Path() + "/a.xml").c_str(), (from.Path() + "/b.xml").c_str()), 0);
    std::string why;
    ASSERT_TRUE(PackConfigurationArchive(from.Path() + "/", why)) << why;
    const std::string stored = ReadFile(from.Path() + "/Config.tar.gz");
    std::string tar;
    ASSERT_TRUE(Inflate(stored, tar, why)) << why;
    ASSERT_GT(tar.size(), 2048u);
    EXPECT_EQ(tar[156], '0');
    EXPECT_EQ(tar.substr(512, 9), "<Shared/>");
    EXPECT_EQ(tar[1024 + 156], '1');
    EXPECT_EQ(tar.substr(1024 + 157, 6), std::string("a.xml\0", 6));

    ASSERT_EQ(RunCommand({"/usr/bin/env", "tar", "c", "-f", from.Path() + "/Config.tar", "-C",
                          from.Path(), "a.xml", "b.xml"}),
              0);
    ASSERT_EQ(ReadFile(from.Path() + "/Config.tar")[1024 + 156], '1');
    for (const bool byTar : {true, false})
        for (const std::string& archive : {stored, Gzip(ReadFile(from.Path() + "/Config.tar"))})
        {
            SCOPED_TRACE(byTar ? "unpacked by tar" : "restored");
            CTempDir to;
            Write(to.Path() + "/Config.tar.gz", archive);
            if (byTar)
            {
                ASSERT_EQ(RunCommand({"/usr/bin/env", "tar", "xzf", to.Path() + "/Config.tar.gz",
                                      "-C", to.Path()}),
                          0);
                std::filesystem::remove(to.Path() + "/Config.tar.gz");
            }
            else
                ASSERT_TRUE(Unpack(to.Path() + "/", why)) << why;
            EXPECT_EQ(Entries(to.Path()), (std::vector<std::string>{"a.xml", "b.xml"}));
            struct stat st[2];
            ASSERT_EQ(stat((to.Path() + "/a.xml").c_str(), &st[0]), 0);
            ASSERT_EQ(stat((to.Path() + "/b.xml").c_str(), &st[1]), 0);
            EXPECT_EQ(st[0].st_ino, st[1].st_ino);
            EXPECT_EQ(ReadFile(to.Path() + "/b.xml"), "<Shared/>");
        }
}

// A restore needs no more room in the directory than the files took when they were stored: a
// second name and a link come back as names of one file, and no archive lies beside them. A file
// that the directory still has no room for is left out and named, and so is a second name of it;
// the files after it come back.
TEST(QTXConfigArchive, ARestoreNeedsNoMoreRoomThanTheFilesTook)
{
    CTempDir work;
    const std::string target = work.Path() + "/small/";
    CSmallFileSystem small(target, 2u << 20);
    if (!small.Usable())
        GTEST_SKIP() << small.Why();
    const std::string big(1200000, 'x');
    const auto StoredSet = [&](const std::vector<std::pair<std::string, std::string>>& files,
                               const std::vector<std::pair<std::string, std::string>>& links)
    {
        CTempDir from;
        for (const auto& file : files)
            Write(from.Path() + "/" + file.first, file.second);
        for (const auto& l : links)
        {
            const std::string path = from.Path() + "/" + l.first;
            if (l.second[0] == '>')
                EXPECT_EQ(symlink(l.second.c_str() + 1, path.c_str()), 0);
            else
                EXPECT_EQ(link((from.Path() + "/" + l.second).c_str(), path.c_str()), 0);
        }
        std::string why;
        EXPECT_TRUE(PackConfigurationArchive(from.Path() + "/", why)) << why;
        return ReadFile(from.Path() + "/Config.tar.gz");
    };
    const auto Restore = [&](const std::string& archive, std::vector<std::string>& skipped,
                             SConfigurationRestoreRoom& room)
    {
        std::string why;
        EXPECT_TRUE(UnpackConfigurationData(target,
                                            reinterpret_cast<const unsigned char*>(archive.data()),
                                            archive.size(), why, skipped, &room))
            << why;
    };

    std::vector<std::string> skipped;
    SConfigurationRestoreRoom room;
    Restore(
        StoredSet({{"a.xml", big}, {"d.cfg", "d=1\n"}}, {{"b.xml", "a.xml"}, {"c.xml", ">a.xml"}}),
        skipped, room);
    EXPECT_TRUE(skipped.empty()) << testing::PrintToString(skipped);
    EXPECT_EQ(Entries(target), (std::vector<std::string>{"a.xml", "b.xml", "c.xml", "d.cfg"}));
    struct stat st;
    ASSERT_EQ(lstat((target + "c.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 3u);
    EXPECT_EQ(ReadFile(target + "b.xml"), big);
    EXPECT_FALSE(room.bDirectoryInUse);

    // Two files of 1.2 MB do not fit into 2 MiB.
    for (const auto& entry : std::filesystem::directory_iterator(target))
        std::filesystem::remove(entry.path());
    const std::string other(1200000, 'y');
    Restore(StoredSet({{"big1.xml", big}, {"big2.xml", other}, {"small.xml", "<S/>"}},
                      {{"big3.xml", "big2.xml"}}),
            skipped, room);
    EXPECT_EQ(Entries(target), (std::vector<std::string>{"big1.xml", "small.xml"}));
    EXPECT_EQ(ReadFile(target + "big1.xml"), big);
    EXPECT_EQ(room.vLeftOut, (std::vector<std::string>{"big2.xml", "big3.xml"}));
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(
        skipped[0],
        "member \"big2.xml\" (1200000 bytes): the configuration directory has no room for it");
    EXPECT_FALSE(room.bDirectoryInUse);

    // Files that the directory held take room that another start may have.
    Restore(StoredSet({{"small.xml", "<T/>"}}, {}), skipped, room);
    EXPECT_TRUE(room.bDirectoryInUse);
    EXPECT_EQ(ReadFile(target + "small.xml"), "<T/>");
}

namespace
{
// A move that fails at its failAt-th call, as one onto a file that cannot be replaced.
int gMoves = 0;
int gFailAt = 0;
int MoveFailingOnce(const char* from, const char* to)
{
    if (++gMoves == gFailAt)
    {
        errno = EBUSY;
        return -1;
    }
    return rename(from, to);
}
} // namespace

// The files of a restore are moved in one after another; when one move fails, the moves before
// it are undone: replaced files are back under their names as the same files, new ones gone.
TEST(QTXConfigArchive, AMoveThatFailsPartWayUndoesTheMovesBeforeIt)
{
    const std::vector<std::string> names = {"a.xml", "b.xml", "c.sh"};
    for (int failAt : {1, 2, 3, 0})
    {
        SCOPED_TRACE(failAt);
        CTempDir dir;
        const std::string target = dir.Path() + "/conf/";
        const std::string fresh = dir.Path() + "/new";
        const std::string kept = dir.Path() + "/old";
        for (const std::string& folder : {target, fresh, kept})
            std::filesystem::create_directories(folder);
        Write(target + "a.xml", "<OldA/>");
        Write(target + "c.sh", "old c");
        Write(target + "own.xml.backup", "mine");
        chmod((target + "c.sh").c_str(), 0750);
        struct stat before[2];
        ASSERT_EQ(stat((target + "a.xml").c_str(), &before[0]), 0);
        ASSERT_EQ(stat((target + "c.sh").c_str(), &before[1]), 0);
        for (const std::string& name : names)
            Write(fresh + "/" + name, "new " + name);

        gMoves = 0;
        gFailAt = failAt;
        std::string why;
        const bool moved = MoveUnpackedFiles(target, fresh, kept, names, why, MoveFailingOnce);
        EXPECT_EQ(moved, failAt == 0) << why;
        if (failAt == 0)
        {
            EXPECT_EQ(Entries(target),
                      (std::vector<std::string>{"a.xml", "b.xml", "c.sh", "own.xml.backup"}));
            for (const std::string& name : names)
                EXPECT_EQ(ReadFile(target + name), "new " + name);
            continue;
        }
        EXPECT_NE(why.find("member \"" + names[failAt - 1] + "\" cannot be moved"),
                  std::string::npos)
            << why;
        // The caller removes the folder of kept names; no other name of the files is left.
        std::filesystem::remove_all(kept);
        EXPECT_EQ(Entries(target), (std::vector<std::string>{"a.xml", "c.sh", "own.xml.backup"}));
        EXPECT_EQ(ReadFile(target + "a.xml"), "<OldA/>");
        EXPECT_EQ(ReadFile(target + "c.sh"), "old c");
        EXPECT_EQ(ReadFile(target + "own.xml.backup"), "mine");
        struct stat after[2];
        ASSERT_EQ(stat((target + "a.xml").c_str(), &after[0]), 0);
        ASSERT_EQ(stat((target + "c.sh").c_str(), &after[1]), 0);
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ(after[i].st_ino, before[i].st_ino) << i;
            EXPECT_EQ(after[i].st_mode, before[i].st_mode) << i;
            EXPECT_EQ(after[i].st_nlink, 1u) << i;
        }
    }
}
