// The updater's units: command line, target description, control document, CRC, paths,
// version texts, the zip archive and the records of the update partitions.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "KoveTestSupport.h"
#include "QTXFlashRecord.h"
#include "QTXUpdate.h"
#include "UpdateArchive.h"
#include "UpdateCommandLine.h"
#include "UpdateControl.h"
#include "UpdateFiles.h"
#include "UpdateRunLock.h"
#include "UpdateRunRecord.h"
#include "UpdateTarget.h"

using namespace kovetest;

namespace
{
void Write(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// Makes a zip archive with the system's zip in the directory: name -> contents.
std::string MakeZip(const CTempDir& dir,
                    const std::vector<std::pair<std::string, std::string>>& files)
{
    const std::string content = dir.Path() + "/content";
    std::vector<std::string> command{"/usr/bin/env",       "-C", content, "zip", "-q", "-X",
                                     dir.Path() + "/a.zip"};
    for (const auto& file : files)
    {
        const std::string path = content + "/" + file.first;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Write(path, file.second);
        command.push_back(file.first);
    }
    EXPECT_EQ(RunCommand(command), 0);
    return dir.Path() + "/a.zip";
}
} // namespace

TEST(UpdateCommandLine, OptionsAndRefusals)
{
    const struct
    {
        std::vector<std::string> arguments;
        bool accepted;
        uint32_t mask;
    } cases[] = {
        {{"-sLoT=-1,2"}, true, 9},
        {{"-Slot=40"}, true, 0},
        {{"-Slot=30,31,99999999999999999999"}, true, 1u << 31},
        {{"-Slot=-2"}, false, 0},
        {{"-Slot=1,,2"}, false, 0},
        {{"-Slot=1x"}, false, 0},
        {{"-Slot="}, false, 0},
        {{"-NoHDD"}, true, 62},
        {{"7", "-force"}, true, 63},
        {{"-Simulate=1"}, false, 0},
        {{"-Dir"}, false, 0},
        {{"-Unknown"}, false, 0},
        {{"File=x"}, false, 0},
        {{"12"}, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments[0]);
        SUpdateOptions options;
        std::string bad;
        EXPECT_EQ(ParseUpdateOptions(c.arguments, options, bad), c.accepted) << bad;
        if (c.accepted)
        {
            EXPECT_EQ(options.uSlotMask, c.mask);
        }
        else
        {
            EXPECT_FALSE(bad.empty());
        }
    }

    SUpdateOptions options;
    std::string bad;
    ASSERT_TRUE(ParseUpdateOptions({"-file=fw.zip", "-DIR=/tmp/Update/", "3",
                                    "-SendProgressTo=10.0.0.7:62098", "-ResultFile=/r.txt",
                                    "-Simulate", "-Force", "-NoBackup", "-Produce=X", "-Slot=0"},
                                   options, bad));
    EXPECT_EQ(options.sFile, "fw.zip");
    EXPECT_EQ(options.sDirectory, "/tmp/Update/");
    EXPECT_EQ(options.sProgressTo, "10.0.0.7:62098");
    EXPECT_EQ(options.sResultFile, "/r.txt");
    EXPECT_TRUE(options.bSimulate && options.bForce && options.bNoBackup && options.bProduce);
    EXPECT_EQ(options.sProduce, "X");
    EXPECT_EQ(options.uSlotMask, 2u);
    EXPECT_EQ(options.vsIgnored, std::vector<std::string>{"3"});
}

TEST(UpdateTarget, FirstMatchingLineWithWildcards)
{
    const std::string text = "\n"
                             "57.31???? x  Z;<NoHwModuleUpdate> y\n"
                             "52.374??? x  A;<B;>C;;AVR1 y\n"
                             "52.374030 x  Exact y\n";
    STargetMatch match = MatchTarget(text, "52.374031");
    ASSERT_TRUE(match.bMatched);
    EXPECT_EQ(match.sParts, "A;<B;>C;;AVR1");
    bool noHw = true;
    EXPECT_EQ(SplitPartList(match.sParts, noHw),
              (std::vector<std::string>{"A", "<B", ">C", "AVR1"}));
    EXPECT_FALSE(noHw);

    // The "?" of one line do not carry over to the next: "57.31????" turns no position of the
    // number into "?" for the lines after it.
    match = MatchTarget("52.3740?? x A y\n52.37403? x B y\n", "52.374012");
    ASSERT_TRUE(match.bMatched);
    EXPECT_EQ(match.sParts, "A");
    match = MatchTarget("5?.?????? x A y\n52.374030 x B y\n", "52.374012");
    EXPECT_EQ(match.sParts, "A");
    // A wildcard line that does not match leaves the device's own number for the next line.
    match = MatchTarget("57.31???? x Z y\n52.374030 x Own y\n", "52.374030");
    ASSERT_TRUE(match.bMatched);
    EXPECT_EQ(match.sParts, "Own");
    match = MatchTarget("52.37403? x B y\n", "52.374012");
    EXPECT_FALSE(match.bMatched);
    EXPECT_EQ(match.sPattern, "52.37403?");

    match = MatchTarget(text, "57.310000");
    EXPECT_EQ(SplitPartList(match.sParts, noHw), std::vector<std::string>{"Z"});
    EXPECT_TRUE(noHw);
    EXPECT_TRUE(SplitPartList(".", noHw).empty());
    EXPECT_FALSE(MatchTarget("", "52.374030").bMatched);
    EXPECT_FALSE(MatchTarget(std::string("\0\0\n", 3), "52.374030").bMatched);
}

TEST(UpdateControl, GroupsAndFlashDestinations)
{
    const std::string document =
        "<?xml version=\"1.0\"?>\n<Version>"
        "<Files Version=\"02\" Name=\"fpga\" Type=\"Flash\" ArchiveDir=\"img\" "
        "DestinationDir=\"/dev/mtd_fpga:70000\"><File>fpga.bin</File></Files>"
        "<Files Type=\"Execute\" DestinationDir=\"/bin\"><File SkipArgumentQuotes=\"true\" "
        "Argument0=\"a b\" Argument1=\"c\" Argument3=\"never\">run</File></Files>"
        "<files type=\"HDD\"><file Verify=\"false\" Overwrite=\"false\" "
        "DestinationDir=\"/x\">y.txt</file></files>"
        "</Version>";
    std::vector<SUpdateGroup> groups;
    std::string why;
    ASSERT_TRUE(ParseControlDocument(document.data(), document.size(), groups, why)) << why;
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].sVersion, "02");
    EXPECT_EQ(groups[0].vFiles[0].sName, "fpga.bin");
    EXPECT_EQ(groups[1].vFiles[0].vsArguments, (std::vector<std::string>{"a b", "c"}));
    EXPECT_TRUE(groups[1].vFiles[0].bSkipArgumentQuotes);
    EXPECT_FALSE(groups[2].vFiles[0].bVerify || groups[2].vFiles[0].bOverwrite);
    EXPECT_EQ(groups[2].vFiles[0].sDestinationDir, "/x");

    for (const char* broken : {"", "<Version><Files></Version>", "<Other/>", "\xFF\xFE<"})
        EXPECT_FALSE(ParseControlDocument(broken, strlen(broken), groups, why)) << broken;

    const struct
    {
        const char* destination;
        bool ok;
        size_t block;
    } flash[] = {{"/dev/mtd_fpga:70000", true, 70000},
                 {"/dev/mtd_boot:10", true, 10},
                 {"/dev/mtd_fpga:71680", true, 71680},
                 {"/dev/mtd_fpga:71681", false, 0},
                 {"/dev/mtd_fpga:5", false, 0},
                 {"/dev/mtd_fpga", false, 0},
                 {"/dev/mtd_fpga:", false, 0},
                 {"/dev/mtd_fpga:1e4", false, 0},
                 {"/dev/mtd_fpga:99999999999999999999", false, 0}};
    for (const auto& c : flash)
    {
        std::string device;
        size_t block = 0;
        EXPECT_EQ(SplitFlashDestination(c.destination, device, block), c.ok) << c.destination;
        EXPECT_EQ(block, c.block) << c.destination;
    }
}

TEST(UpdateTexts, CrcPathsVersions)
{
    EXPECT_EQ(UpdateCrcFinish(UpdateCrc32(kUpdateCrcStart, "123456789", 9)), 0x1898913Fu);
    // Blocks of any size give the same CRC as the whole.
    EXPECT_EQ(UpdateCrcFinish(UpdateCrc32(UpdateCrc32(kUpdateCrcStart, "1234", 4), "56789", 5)),
              0x1898913Fu);

    const char* joins[][3] = {{"/tmp/Update/", "a.txt", "/tmp/Update/a.txt"},
                              {"/tmp/Update//", "/a.txt", "/tmp/Update/a.txt"},
                              {"", "a\\b.txt", "a/b.txt"},
                              {"dir\\sub", "f", "dir/sub/f"}};
    for (const auto& j : joins)
        EXPECT_EQ(JoinPath(j[0], j[1]), j[2]);

    const char* versions[][2] = {{"03", "03.0000"},      {"3.1", "XX.xxxx"},      {"01.2", "01.2"},
                                 {"01.2345", "01.2345"}, {"01.23456", "XX.xxxx"}, {"", "XX.xxxx"}};
    for (const auto& v : versions)
        EXPECT_EQ(NormaliseModuleVersion(v[0]), v[1]);

    EXPECT_EQ(VersionTextToNumber("v01.02.003x"), 102003u);
    EXPECT_EQ(VersionTextToNumber("fw_v12.34.567"), 1234567u);
    EXPECT_EQ(VersionTextToNumber("v01.02.003"), 102003u);
    EXPECT_EQ(VersionTextToNumber("v1.02.003"), 0u);
    EXPECT_EQ(VersionTextToNumber("x01.02.0030"), 0u);
    EXPECT_EQ(VersionNumberToText(102003), "v01.02.003");
    EXPECT_EQ(UpdateTypeText(4 | 0x80), "Module X1");
    EXPECT_EQ(UpdateTypeText(16), "AVR X5");
    EXPECT_EQ(UpdateTypeText(3), "");
}

TEST(UpdateArchive, MembersAreTakenByExactSafeNamesAndChecked)
{
    const struct
    {
        const char* name;
        bool safe;
    } names[] = {{"Files/a.txt", true}, {"Target.txt", true},   {"../x", false},
                 {"a/../../x", false},  {"/etc/passwd", false}, {"a//b", false},
                 {"a/./b", false},      {"a\\b", false},        {"bad\nname", false},
                 {"", false},           {"dir/", false}};
    for (const auto& n : names)
        EXPECT_EQ(IsSafeMemberName(n.name), n.safe) << n.name;

    CTempDir dir;
    const std::string zip = MakeZip(dir, {{"Target.txt", "52.374030 x Files y\n"},
                                          {"Files/a.txt", std::string(200000, 'a')},
                                          {"img/fpga.bin", "image"},
                                          {"[ab]*.txt", "wildcards are plain characters"}});
    CUpdateArchive archive;
    ASSERT_TRUE(archive.Open(zip)) << archive.Why();
    EXPECT_TRUE(archive.Has("Files/a.txt"));
    EXPECT_FALSE(archive.Has("files/a.txt"));
    std::string bad;
    EXPECT_TRUE(archive.CheckAll(bad)) << bad;
    const std::string out = dir.Path() + "/out";
    EXPECT_TRUE(archive.Extract("Files/a.txt", out + "/Files/a.txt"));
    EXPECT_EQ(ReadFile(out + "/Files/a.txt"), std::string(200000, 'a'));
    EXPECT_TRUE(archive.Extract("[ab]*.txt", out + "/w.txt"));
    EXPECT_FALSE(archive.Extract("Files/missing.txt", out + "/m.txt"));
    EXPECT_FALSE(std::filesystem::exists(out + "/m.txt"));
    // A member larger than the bound is not unpacked at all.
    EXPECT_FALSE(archive.Extract("Files/a.txt", out + "/big.txt", 199999));
    EXPECT_EQ(archive.Why(), "is larger than 199999 bytes");
    EXPECT_FALSE(std::filesystem::exists(out + "/big.txt"));
    EXPECT_TRUE(archive.Extract("Files/a.txt", out + "/big.txt", 200000)) << archive.Why();

    // The flash images leave the archive; the rest stays as it was, the archive keeps its
    // permissions, and a user's file of the name "<archive>.new" stays too.
    archive.Close();
    Write(zip + ".new", "the user's");
    chmod(zip.c_str(), 0640);
    std::string why;
    ASSERT_TRUE(CUpdateArchive::RemoveMembers(zip, {"img/fpga.bin"}, why)) << why;
    EXPECT_EQ(ReadFile(zip + ".new"), "the user's");
    EXPECT_EQ(std::filesystem::status(zip).permissions(), std::filesystem::perms(0640));
    ASSERT_TRUE(archive.Open(zip));
    EXPECT_FALSE(archive.Has("img/fpga.bin"));
    EXPECT_TRUE(archive.CheckAll(bad)) << bad;
    std::string listing;
    EXPECT_EQ(RunCommand({"/usr/bin/env", "unzip", "-t", "-qq", zip}, &listing), 0) << listing;

    ASSERT_TRUE(
        CUpdateArchive::PackFile(dir.Path() + "/c.zip", out + "/w.txt", "Compatibility.xml"));
    ASSERT_TRUE(archive.Open(dir.Path() + "/c.zip"));
    EXPECT_EQ(archive.Members().size(), 1u);
    EXPECT_TRUE(archive.Extract("Compatibility.xml", out + "/c.xml"));
    EXPECT_EQ(ReadFile(out + "/c.xml"), "wildcards are plain characters");

    // A member whose data does not match its CRC is refused, and nothing of it stays.
    std::string bytes = ReadFile(zip);
    const size_t at = bytes.find("52.374030");
    ASSERT_NE(at, std::string::npos) << "stored uncompressed by zip";
    bytes[at] = '6';
    Write(zip, bytes);
    ASSERT_TRUE(archive.Open(zip));
    EXPECT_FALSE(archive.CheckAll(bad));
    EXPECT_EQ(bad, "Target.txt");
    EXPECT_EQ(archive.Why(), "does not match its CRC");
    EXPECT_FALSE(archive.Extract("Target.txt", out + "/t.txt"));
    EXPECT_FALSE(std::filesystem::exists(out + "/t.txt"));

    Write(dir.Path() + "/no.zip", "PK\x03\x04 not a zip");
    EXPECT_FALSE(archive.Open(dir.Path() + "/no.zip"));
    EXPECT_FALSE(archive.Open(dir.Path() + "/missing.zip"));
}

// A member stored as a link ("zip -y") unpacks as the member it leads to inside the archive,
// followed from the link's folder through other links as the file system would; one that leads
// out of the archive, to nothing it holds or round in a loop is refused with the reason, by its
// name, and so is the whole archive in its check. A link to a folder of the archive leaves the
// archive whole but gives no file.
TEST(UpdateArchive, ALinkMemberUnpacksAsTheMemberItLeadsTo)
{
    CTempDir dir;
    const std::string tree = dir.Path() + "/tree";
    for (const char* folder : {"/Files/sub", "/Other"})
        std::filesystem::create_directories(tree + folder);
    Write(tree + "/Files/a.txt", "new a\n");
    Write(tree + "/Other/b.txt", "new b\n");
    const struct
    {
        const char* name;
        const char* text; // of the link
        const char* data; // unpacked; nullptr: refused
        const char* why;  // the reason of a refusal
    } links[] = {
        {"Files/link.txt", "a.txt", "new a\n", ""},
        {"Files/dot.txt", "./sub/../a.txt", "new a\n", ""},
        {"Files/chain.txt", "link.txt", "new a\n", ""},
        {"Files/other", "../Other", nullptr, "is a link to the folder Other, not to a file"},
        {"Files/b.txt", "other/b.txt", "new b\n", ""},
        {"Files/sub/up.txt", "../../Other/b.txt", "new b\n", ""},
        {"Files/out.txt", "../../etc/passwd", nullptr, "leads out of the update directory"},
        {"Files/absolute.txt", "/etc/passwd", nullptr, "leads out of the update directory"},
        {"Files/gone.txt", "missing.txt", nullptr,
         "is a link to Files/missing.txt, which the archive does not hold"},
        {"Files/loop1.txt", "loop2.txt", nullptr, "is a link that leads round in a loop"},
        {"Files/loop2.txt", "loop1.txt", nullptr, "is a link that leads round in a loop"},
    };
    for (const auto& link : links)
        ASSERT_EQ(symlink(link.text, (tree + "/" + link.name).c_str()), 0) << link.name;
    const std::string zip = dir.Path() + "/links.zip";
    ASSERT_EQ(RunCommand({"/usr/bin/env", "-C", tree, "zip", "-q", "-r", "-y", "-X", zip, "Files",
                          "Other"}),
              0);
    CUpdateArchive archive;
    ASSERT_TRUE(archive.Open(zip)) << archive.Why();
    const std::string out = dir.Path() + "/out";
    for (const auto& link : links)
    {
        SCOPED_TRACE(link.name);
        ASSERT_TRUE(archive.Has(link.name));
        std::filesystem::remove(out);
        EXPECT_EQ(archive.Extract(link.name, out), link.data != nullptr) << archive.Why();
        if (link.data == nullptr)
        {
            EXPECT_EQ(archive.Why(), link.why);
            EXPECT_EQ(archive.NoFileReason(link.name), link.why);
            const bool folder = std::string(link.name) == "Files/other";
            EXPECT_EQ(archive.LinkProblem(link.name), folder ? "" : link.why);
            EXPECT_EQ(archive.Content(link.name), nullptr);
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        EXPECT_FALSE(std::filesystem::is_symlink(out));
        EXPECT_EQ(ReadFile(out), link.data);
        ASSERT_NE(archive.Content(link.name), nullptr);
        EXPECT_FALSE(archive.Content(link.name)->bLink);
        EXPECT_EQ(archive.Content(link.name)->uSize, strlen(link.data));
        // The bound is the data's, not the link text's.
        EXPECT_FALSE(archive.Extract(link.name, out, strlen(link.data) - 1));
    }
    // The check names the first link that cannot be followed, in the archive's order.
    std::string bad;
    EXPECT_FALSE(archive.CheckAll(bad));
    const auto named = std::find_if(std::begin(links), std::end(links),
                                    [&bad](const auto& link) { return bad == link.name; });
    ASSERT_NE(named, std::end(links)) << bad;
    EXPECT_EQ(named->data, nullptr);
    EXPECT_NE(bad, "Files/other");
    EXPECT_EQ(archive.Why(), named->why);

    // Only links that lead to files and folders: the check passes, and a member a link leads to
    // is kept in the archive where the link stays.
    const std::string good = dir.Path() + "/good.zip";
    ASSERT_EQ(RunCommand({"/usr/bin/env", "-C", tree, "zip", "-q", "-y", "-X", good, "Files/a.txt",
                          "Files/link.txt", "Files/chain.txt", "Other/b.txt", "Files/other"}),
              0);
    ASSERT_TRUE(archive.Open(good)) << archive.Why();
    EXPECT_TRUE(archive.CheckAll(bad)) << bad << " " << archive.Why();
    std::set<std::string> removed{"Files/a.txt", "Other/b.txt"};
    archive.KeepLinkedMembers(removed);
    EXPECT_EQ(removed, std::set<std::string>{"Other/b.txt"});
    removed = {"Files/a.txt", "Files/link.txt", "Files/chain.txt"};
    archive.KeepLinkedMembers(removed);
    EXPECT_EQ(removed.size(), 3u);
}

TEST(UpdateFlashRecords, BlocksArePaddedToPagesWithinThePartition)
{
    EXPECT_EQ(FlashRecordPaddedBytes(1044), 1056u);
    EXPECT_EQ(FlashRecordPaddedBytes(1045), 2112u);
    EXPECT_EQ(FlashRecordPaddedBytes(67572), 67584u);
    EXPECT_EQ(FlashRecordPaddedBytes(67573), 67584u + 1056u);

    CTempDir dir;
    const struct
    {
        uint32_t length;
        uint64_t room;
        bool ok;
        uint64_t written;
    } cases[] = {
        {1044, 4096, true, 1056},
        {1045, 4096, true, 2112},
        {100000, 200000, true, 67584 + 31 * 1056},
        // The last page is cut at the end of the partition, never written past it.
        {1045, 1057, true, 1057},
        {1046, 1057, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.length);
        Write(dir.Path() + "/src", std::string(c.length, 'd'));
        Write(dir.Path() + "/part", "");
        const int source = open((dir.Path() + "/src").c_str(), O_RDONLY);
        const int partition = open((dir.Path() + "/part").c_str(), O_RDWR);
        uint64_t lastProgress = 0;
        EXPECT_EQ(WriteFlashRecordBlocks(partition, source, c.length, "UPDT", c.room,
                                         [&](uint64_t done) { lastProgress = done; }),
                  c.ok);
        close(source);
        close(partition);
        if (!c.ok)
            continue;
        EXPECT_EQ(lastProgress, c.length);
        const std::string written = ReadFile(dir.Path() + "/part");
        ASSERT_EQ(written.size(), c.written);
        const QTXFlashRecordHead head =
            DecodeFlashRecordHead(reinterpret_cast<const unsigned char*>(written.data()));
        EXPECT_TRUE(IsFlashRecord(head, "UPDT"));
        EXPECT_EQ(head.uLength, c.length);
        EXPECT_EQ(written.substr(12, c.length), std::string(c.length, 'd'));
        EXPECT_EQ(written.substr(12 + c.length),
                  std::string(c.written - 12 - c.length, static_cast<char>(0xFF)));
    }
}

TEST(UpdateFiles, WritesWithBackupAndAVerifyRetryKeepsTheRealBackup)
{
    CTempDir dir;
    const std::string zip = MakeZip(dir, {{"Files/a.txt", "new a"}, {"Files/b.txt", "new b"}});
    const std::string target = dir.Path() + "/target/";
    std::filesystem::create_directories(target);
    Write(target + "a.txt", "old a");
    Write(target + "b.txt", "old b");
    CUpdateFiles files(dir.Path() + "/work/", zip, false, nullptr);
    std::string why;
    ASSERT_TRUE(files.OpenArchive(why)) << why;

    ASSERT_TRUE(files.Add(target + "a.txt", "Files", "a.txt", kPartFile));
    EXPECT_FALSE(files.WriteCurrent(false, 0));
    EXPECT_FALSE(files.WriteCurrent(false, MaxFlashBlockSize + 1));
    ASSERT_TRUE(files.WriteCurrent(false, 3));
    EXPECT_EQ(ReadFile(target + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(target + "a.txt.beforeUpdate"), "old a");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/work/Files/a.txt"));

    // An existing file that is to be kept is skipped and not verified.
    ASSERT_TRUE(files.Add(target + "b.txt", "Files", "b.txt", kPartFile));
    ASSERT_TRUE(files.WriteCurrent(true, 65536));
    EXPECT_EQ(files.Entries().back().iState, kEntrySkipped);

    // The target changed after it was written: the verify writes it once more, and the first
    // version stays the backup.
    Write(target + "a.txt", "damaged");
    EXPECT_TRUE(files.VerifyAll());
    EXPECT_EQ(ReadFile(target + "a.txt"), "new a");
    EXPECT_EQ(ReadFile(target + "a.txt.beforeUpdate"), "old a");
    EXPECT_EQ(ReadFile(target + "b.txt"), "old b");
    EXPECT_EQ(files.State(), kEntryVerified);
    // -NoBackup: the previous versions go once everything was verified.
    bDeleteBackupFiles = true;
    files.Close();
    bDeleteBackupFiles = false;
    EXPECT_FALSE(std::filesystem::exists(target + "a.txt.beforeUpdate"));

    // Names that would leave the update directory are refused before anything is unpacked.
    for (const char* name : {"../x", "/../x", "a/../../x"})
        EXPECT_FALSE(files.Add(target + "x", "Files", name, kPartFile)) << name;
    EXPECT_FALSE(files.Add(target + "x", "..", "x", kPartFile));
}

// A file whose new version cannot be written whole (here the file size limit stands for a full
// file system) stays as it was, with the backup an earlier update left, and nothing is left
// beside it.
TEST(UpdateFiles, AWriteThatCannotBeCompletedLeavesTheTargetAsItWas)
{
    CTempDir dir;
    const std::string zip = MakeZip(dir, {{"Files/a.txt", std::string(200000, 'n')}});
    const std::string target = dir.Path() + "/target/";
    const struct
    {
        const char* what;
        std::map<std::string, std::string> before; // the target directory
    } cases[] = {
        {"replacing", {{"a.txt", "old a"}, {"a.txt.beforeUpdate", "older a"}}},
        {"new file", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        for (const auto& file : c.before)
            Write(target + file.first, file.second);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            CUpdateFiles files(dir.Path() + "/work/", zip, false, nullptr);
            std::string why;
            if (!files.OpenArchive(why) ||
                !files.Add(target + "a.txt", "Files", "a.txt", kPartFile) ||
                !files.Unpack("Files/a.txt"))
                _exit(2);
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(files.WriteCurrent(false, 65536) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::map<std::string, std::string> after;
        for (const auto& entry : std::filesystem::directory_iterator(target))
            after[entry.path().filename().string()] = ReadFile(entry.path().string());
        EXPECT_EQ(after, c.before);
    }
}

// The next run removes beside a target only files of the form the updater gives its own
// temporary files of that target: "..Update.<name>.XXXXXX" (the name cut to fit), or that with
// ".before"; a user's file of a similar name, a file of another target's form and a folder stay.
// A temporary file is a regular file, so a link of its form stays; a second name of the previous
// version is whatever that version was, so a link of that form goes, and the file it names stays.
TEST(UpdateFiles, LeftoversOfAKilledRunAreToldFromAUsersFiles)
{
    CTempDir dir;
    const std::string longName(300, 'n');
    const std::string longForm =
        UpdateTemporaryTemplate(dir.Path() + "/" + longName).substr(dir.Path().size() + 1);
    ASSERT_LE(longForm.size() + strlen(".before"), size_t(NAME_MAX));
    const struct
    {
        std::string file;
        std::string target;
        bool removed;
    } cases[] = {
        {"..Update.a.txt.Ab3dE9", "a.txt", true},
        {"..Update.a.txt.Ab3dE9.before", "a.txt", true},
        {longForm.substr(0, longForm.size() - 6) + "x1Y2z3", longName, true},
        {"..Update.a.txt.Ab3dE", "a.txt", false},
        {"..Update.a.txt.Ab3dE9x", "a.txt", false},
        {"..Update.a.txt.Ab-dE9", "a.txt", false},
        {"..Update.a.txt.Ab3dE9.beforeUpdate", "a.txt", false},
        {".Update.a.txt.Ab3dE9", "a.txt", false},
        {"..Update.b.txt.Ab3dE9", "a.txt", false},
        {"a.txt.beforeUpdate", "a.txt", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(IsUpdateTemporaryOf(c.file, c.target), c.removed);
        const std::string path = dir.Path() + "/" + c.file;
        Write(path, "x");
        RemoveUpdateTemporariesOf(dir.Path() + "/" + c.target);
        EXPECT_EQ(std::filesystem::exists(path), !c.removed);
        std::filesystem::remove(path);
    }
    Write(dir.Path() + "/kept", "kept");
    ASSERT_EQ(symlink("kept", (dir.Path() + "/..Update.a.txt.Ab3dE9").c_str()), 0);
    ASSERT_EQ(symlink("kept", (dir.Path() + "/..Update.a.txt.Ab3dE9.before").c_str()), 0);
    std::filesystem::create_directory(dir.Path() + "/..Update.a.txt.x1Y2z3.before");
    RemoveUpdateTemporariesOf(dir.Path() + "/a.txt");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() + "/..Update.a.txt.Ab3dE9"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.Path() + "/..Update.a.txt.Ab3dE9.before"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/..Update.a.txt.x1Y2z3.before"));
    EXPECT_EQ(ReadFile(dir.Path() + "/kept"), "kept");
}

// The record of an unfinished run gives back the files it was written with; a damaged line is
// left out, and a text without the record's head is no record.
TEST(UpdateRunRecord, RecordGivesBackItsFilesAndLeavesOutDamagedLines)
{
    SFileIdentity one;
    one.uDevice = 2049;
    one.uInode = 18446744073709551615u;
    one.uSize = 7;
    one.iSeconds = 1700000000;
    one.iNanoseconds = 999999999;
    SFileIdentity two = one;
    two.uInode = 12;
    const std::string head = RunRecordText({});
    const std::string good = RunRecordText({one, two});
    const std::string line = "2049 12 7 1700000000 999999999\n";
    const struct
    {
        const char* what;
        std::string text;
        bool record;
        std::set<SFileIdentity> files;
    } cases[] = {
        {"written", good, true, {one, two}},
        {"empty record", head, true, {}},
        {"no head", line, false, {}},
        {"other head", "..Update.run 2\n" + line, false, {}},
        {"a field missing", head + "2049 12 7 1700000000\n" + line, true, {two}},
        {"a field too many", head + "2049 12 7 1700000000 1 1\n", true, {}},
        {"nanoseconds beyond a second", head + "2049 12 7 1700000000 1000000000\n", true, {}},
        {"sign", head + "2049 12 7 -1 0\n", true, {}},
        {"beyond 64 bits", head + "2049 18446744073709551616 7 1 0\n", true, {}},
        {"blank at the end", head + "2049 12 7 1700000000 999999999 \n", true, {}},
        {"line cut", good.substr(0, good.size() - 5), true, {two}},
        {"blank at the start", head + " 2049 12 7 1700000000 999999999\n", true, {}},
        {"two blanks", head + "2049  12 7 1700000000 999999999\n", true, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::set<SFileIdentity> files;
        EXPECT_EQ(ParseRunRecord(c.text, files), c.record);
        EXPECT_TRUE(files.size() == c.files.size() &&
                    std::equal(files.begin(), files.end(), c.files.begin(),
                               [](const SFileIdentity& a, const SFileIdentity& b)
                               { return !(a < b) && !(b < a); }));
    }

    // Read back by the next run, with what a run killed while it wrote the record left beside it
    // removed; gone once a run has ended.
    CTempDir dir;
    std::filesystem::create_directories(dir.Path() + "/log");
    const std::string path = dir.Path() + "/log/..Update.run";
    CUpdateRunRecord none(path);
    EXPECT_FALSE(none.LoadUnfinished());
    Write(path, RunRecordText({one}));
    Write(dir.Path() + "/log/..Update...Update.run.Ab3dE9", "..Update.run 1\n");
    CUpdateRunRecord next(path);
    ASSERT_TRUE(next.LoadUnfinished());
    EXPECT_TRUE(next.Wrote(one));
    EXPECT_FALSE(next.Wrote(two));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/log/..Update...Update.run.Ab3dE9"));
    next.Remove();
    EXPECT_FALSE(next.Wrote(one));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path() + "/log"));
}

// A marker gives back its targets, whatever bytes their names hold; a damaged line is left out,
// and a text without the marker's head is no marker.
TEST(UpdateRunMarkers, MarkerGivesBackItsTargetsAndLeavesOutDamagedLines)
{
    const SMarkedTarget plain{"a.txt", 7, 0x1898913Fu};
    const SMarkedTarget odd{std::string("n\x01 \n\xff\\x", 6), 18446744073709551615u, 0};
    const SMarkedTarget longest{std::string(NAME_MAX, 'x'), 0, 0xFFFFFFFFu};
    const std::string head = RunMarkerText({});
    const std::string good = RunMarkerText({plain, odd, longest});
    const std::string line = "7 1898913f 612e747874\n"; // plain
    const std::string tooLong(2 * NAME_MAX + 2, '7');
    const struct
    {
        const char* what;
        std::string text;
        bool marker;
        std::set<SMarkedTarget> targets;
    } cases[] = {
        {"written", good, true, {plain, odd, longest}},
        {"empty marker", head, true, {}},
        {"no head", line, false, {}},
        {"head without its line end", head.substr(0, head.size() - 1), false, {}},
        {"the earlier updater's record", "..Update.run 1\n" + line, false, {}},
        {"line cut", good.substr(0, good.size() - 3), true, {plain, odd}},
        {"upper-case digits", head + "7 1898913F 612e747874\n" + line, true, {plain}},
        {"CRC of seven digits", head + "7 898913f 612e747874\n", true, {}},
        {"no name", head + "7 1898913f \n", true, {}},
        {"odd name digits", head + "7 1898913f 612e74787\n", true, {}},
        {"name longer than a file name", head + "0 ffffffff " + tooLong + "\n", true, {}},
        {"slash in the name", head + "7 1898913f 612f62\n", true, {}},
        {"zero byte in the name", head + "7 1898913f 6100\n", true, {}},
        {"dot dot", head + "7 1898913f 2e2e\n", true, {}},
        {"size beyond 64 bits", head + "18446744073709551616 1898913f 61\n", true, {}},
        {"blank at the end", head + "7 1898913f 612e747874 \n" + line, true, {plain}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::set<SMarkedTarget> targets;
        EXPECT_EQ(ParseRunMarker(c.text, targets), c.marker);
        EXPECT_EQ(targets, c.targets);
    }

    // The CRC is zip's.
    CTempDir dir;
    Write(dir.Path() + "/check", "123456789");
    uint32_t crc = 0;
    ASSERT_TRUE(FileCrc32(dir.Path() + "/check", crc));
    EXPECT_EQ(crc, 0xCBF43926u);
    EXPECT_FALSE(FileCrc32(dir.Path() + "/missing", crc));
}

// A run's markers: one in each folder of its targets before the first change there (a folder
// named under two paths gets one marker with the targets of both), kept by a run that changed
// nothing, read by the next run with what the runs before listed, and gone once a run that began
// ends, with what a run killed while it wrote a marker left beside it.
TEST(UpdateRunMarkers, MarkersLieBesideTheTargetsUntilARunEnds)
{
    CTempDir dir;
    const std::string data = dir.Path() + "/data";
    const std::string later = dir.Path() + "/later"; // not there before the run writes into it
    std::filesystem::create_directories(data);
    std::filesystem::create_directory_symlink("data", dir.Path() + "/alias");
    auto marker = [](const std::string& folder)
    {
        std::set<SMarkedTarget> targets;
        EXPECT_TRUE(ParseRunMarker(ReadFile(folder + "/..Update.unfinished"), targets));
        return targets;
    };

    CUpdateRunMarkers first;
    first.Plan(data + "/a.txt", 5, 0xA);
    first.Plan(dir.Path() + "/alias/b.txt", 6, 0xB);
    first.Plan(later + "/c.txt", 7, 0xC);
    EXPECT_FALSE(first.LoadUnfinished());
    first.Begin();
    ASSERT_TRUE(first.Prepare(data + "/a.txt", 5, 0xA));
    EXPECT_EQ(marker(data), (std::set<SMarkedTarget>{{"a.txt", 5, 0xA}, {"b.txt", 6, 0xB}}));
    // A target found only as it is written is listed too.
    ASSERT_TRUE(first.Prepare(dir.Path() + "/alias/d.txt", 8, 0xD));
    EXPECT_EQ(marker(data).size(), 3u);
    EXPECT_FALSE(first.Prepare(later + "/c.txt", 7, 0xC)); // the folder is not there
    std::filesystem::create_directories(later);
    ASSERT_TRUE(first.Prepare(later + "/c.txt", 7, 0xC));
    EXPECT_EQ(marker(later), (std::set<SMarkedTarget>{{"c.txt", 7, 0xC}}));
    // Killed here, while it wrote a marker.
    Write(data + "/..Update...Update.unfinished.Ab3dE9", "..Update.unfinished 1\n");

    CUpdateRunMarkers second;
    second.Plan(dir.Path() + "/alias/a.txt", 50, 0xAA);
    second.Plan(later + "/e.txt", 9, 0xE);
    ASSERT_TRUE(second.LoadUnfinished());
    EXPECT_FALSE(std::filesystem::exists(data + "/..Update...Update.unfinished.Ab3dE9"));
    EXPECT_TRUE(second.UnfinishedVersion(data + "/a.txt", 5, 0xA));
    EXPECT_TRUE(second.UnfinishedVersion(dir.Path() + "/alias/d.txt", 8, 0xD));
    EXPECT_TRUE(second.MayHoldUnfinishedVersion(data + "/a.txt", 5));
    EXPECT_FALSE(second.MayHoldUnfinishedVersion(data + "/a.txt", 50));
    EXPECT_FALSE(second.UnfinishedVersion(data + "/a.txt", 5, 0xB));
    EXPECT_FALSE(second.UnfinishedVersion(data + "/b.txt", 5, 0xA));
    EXPECT_TRUE(second.UnfinishedVersion(later + "/c.txt", 7, 0xC));
    EXPECT_EQ(second.UnfinishedTargets().size(), 4u);
    // A run that changed nothing leaves the markers where they are.
    second.End();
    EXPECT_TRUE(std::filesystem::exists(data + "/..Update.unfinished"));
    second.Begin();
    // Its own marker keeps what the run before listed.
    ASSERT_TRUE(second.Prepare(data + "/a.txt", 50, 0xAA));
    EXPECT_EQ(marker(data).size(), 4u);
    EXPECT_EQ(marker(data).count({"a.txt", 50, 0xAA}), 1u);
    second.End();
    EXPECT_TRUE(std::filesystem::is_empty(data));
    EXPECT_TRUE(std::filesystem::is_empty(later));
}

// One run at a time: a second holder is refused with the first's process id and result file,
// the file goes with its holder, and a file whose holder died without removing it is taken.
TEST(UpdateRunLock, SecondRunIsRefusedUntilTheFirstLetsGo)
{
    CTempDir dir;
    const std::string path = dir.Path() + "/tmp/..Update.running";
    CUpdateRunLock first(path);
    pid_t holder = -1;
    std::string result;
    std::string why;
    ASSERT_TRUE(first.Take("/tmp/UpdateResult.txt", holder, result, why)) << why;
    CUpdateRunLock second(path);
    EXPECT_FALSE(second.Take("/tmp/Update.err", holder, result, why));
    EXPECT_EQ(holder, getpid());
    EXPECT_EQ(result, "/tmp/UpdateResult.txt");
    EXPECT_EQ(why, "");
    EXPECT_TRUE(first.Held());
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(second.Take("/tmp/Update.err", holder, result, why)) << why;
    second.Release();

    // A process holding the lock is killed: the kernel lets go, the file stays and is taken.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        CUpdateRunLock held(path);
        pid_t h = 0;
        std::string w;
        std::string r;
        const char taken = held.Take("/tmp/Update.err", h, r, w) ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1 || taken != 'y')
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 'y');
    CUpdateRunLock third(path);
    EXPECT_FALSE(third.Take("/tmp/Update.err", holder, result, why));
    EXPECT_EQ(holder, child);
    EXPECT_EQ(result, "/tmp/Update.err");
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_TRUE(third.Take("/tmp/Update.err", holder, result, why)) << why;

    // A link in the place of the file is not followed.
    third.Release();
    Write(dir.Path() + "/other", "other");
    ASSERT_EQ(symlink((dir.Path() + "/other").c_str(), path.c_str()), 0);
    CUpdateRunLock fourth(path);
    EXPECT_FALSE(fourth.Take("/tmp/Update.err", holder, result, why));
    EXPECT_NE(why, "");
    EXPECT_EQ(ReadFile(dir.Path() + "/other"), "other");
}

// The lock file's record: a holder's id and result file read back as written; a record without a
// whole result line names no result file (the refused run then writes none), and one without an
// id is no record. A result path is recorded through its folder's real path.
TEST(UpdateRunLock, RecordNamesTheHolderAndItsResultFile)
{
    const struct
    {
        std::string text;
        bool parsed;
        pid_t holder;
        std::string result;
    } cases[] = {
        {RunLockText(1234, "/tmp/UpdateResult.txt"), true, 1234, "/tmp/UpdateResult.txt"},
        {RunLockText(1234, "relative.txt"), true, 1234, ""},
        {RunLockText(1234, "/a\nb"), true, 1234, ""},
        {"1234\n", true, 1234, ""},
        {"1234\n/tmp/UpdateResult.txt", true, 1234, ""},
        {"1234\n/tmp/a\n/tmp/b\n", true, 1234, ""},
        {"1234\ntmp/a\n", true, 1234, ""},
        {"1234", false, 0, ""},
        {"-1\n/tmp/a\n", false, 0, ""},
        {"0\n/tmp/a\n", false, 0, ""},
        {"99999999999\n/tmp/a\n", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        pid_t holder = -1;
        std::string result = "x";
        EXPECT_EQ(ParseRunLock(c.text, holder, result), c.parsed);
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(result, c.result);
    }

    CTempDir dir;
    std::filesystem::create_directories(dir.Path() + "/real");
    ASSERT_EQ(symlink("real", (dir.Path() + "/link").c_str()), 0);
    char* real = realpath(dir.Path().c_str(), nullptr);
    const std::string base = real;
    free(real);
    EXPECT_EQ(RunLockResultPath(dir.Path() + "/link/r.txt"), base + "/real/r.txt");
    EXPECT_EQ(RunLockResultPath(dir.Path() + "/real/../real/r.txt"), base + "/real/r.txt");
    EXPECT_EQ(RunLockResultPath(dir.Path() + "/gone/r.txt"), dir.Path() + "/gone/r.txt");
    // A name that is a link is the file it leads to, there or not, through every link.
    Write(base + "/real/there.txt", "x");
    const struct
    {
        const char* name;
        const char* text;
        std::string path;
    } links[] = {
        {"/to-there.txt", "real/there.txt", base + "/real/there.txt"},
        {"/real/to-r.txt", "../link/r.txt", base + "/real/r.txt"},
        {"/chain.txt", "real/to-r.txt", base + "/real/r.txt"},
        {"/absolute.txt", "/nowhere/at/all.txt", "/nowhere/at/all.txt"},
        {"/loop1.txt", "loop2.txt", ""},
        {"/loop2.txt", "loop1.txt", ""},
    };
    for (const auto& link : links)
        ASSERT_EQ(symlink(link.text, (dir.Path() + link.name).c_str()), 0);
    for (const auto& link : links)
    {
        SCOPED_TRACE(link.name);
        const std::string path = RunLockResultPath(dir.Path() + link.name);
        if (!link.path.empty())
            EXPECT_EQ(path, link.path);
        else
            EXPECT_TRUE(path == base + "/loop1.txt" || path == base + "/loop2.txt") << path;
    }
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path() + "/link");
    const std::string relative = RunLockResultPath("r.txt");
    std::filesystem::current_path(here);
    EXPECT_EQ(relative, base + "/real/r.txt");
}
