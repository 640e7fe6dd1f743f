// The updater seen from outside: "update" installs archives made with the system's zip on a
// simulated device, reports its progress by UDP, leaves its result file and the flash records
// that the hub reads at its next start; the hub's Update request runs it from the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FakeHub.h"
#include "KoveTestSupport.h"
#include "QTXFlashRecord.h"
#include "RequestClient.h"

using namespace kovetest;

namespace
{
const std::string kHead = "<?xml version=\"1.0\"?>\n";
const std::string kFamily2 = "0x00880000";
const std::string kResult = "/tmp/UpdateResult.txt";

void Write(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

uint32_t Le32(const std::string& data, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
    return value;
}

std::string Version(const std::string& groups)
{
    return kHead + "<Version>\n" + groups + "</Version>\n";
}

// The records of an update partition behind its status block: tag -> data (every record
// takes whole pages).
std::map<std::string, std::string> UpdateRecords(const std::string& partition)
{
    std::map<std::string, std::string> records;
    for (size_t at = 1056; at + 12 <= partition.size();)
    {
        const std::string tag = partition.substr(at, 4);
        const uint32_t length = Le32(partition, at + 8);
        if (tag == "\xFF\xFF\xFF\xFF" || at + 12 + length > partition.size())
            break;
        records[tag] = partition.substr(at + 12, length);
        at += (12 + length + 1055) / 1056 * 1056;
    }
    return records;
}

// A member of a zip archive given as bytes, as the system's unzip reads it.
std::string ZipMember(const std::string& zip, const std::string& member)
{
    CTempDir work;
    Write(work.Path() + "/a.zip", zip);
    std::string out;
    EXPECT_EQ(RunCommand({"/usr/bin/env", "unzip", "-p", work.Path() + "/a.zip", member}, &out), 0);
    return out;
}

// Every file below the directory with its bytes; a link by its text, a folder as "<folder>".
std::map<std::string, std::string> Snapshot(const std::string& directory)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        files[entry.path().lexically_relative(directory).string()] =
            entry.is_symlink() ? "<link to " + std::filesystem::read_symlink(entry).string() + ">"
            : entry.is_regular_file() ? ReadFile(entry.path().string())
                                      : "<folder>";
    return files;
}

// A part "Files" that replaces a.txt and keeps b.txt, writes an FPGA image into
// "/dev/mtd_fpga" in blocks of 70000 bytes and brings a configuration file.
std::map<std::string, std::string> FullArchive(const std::string& image)
{
    return {
        {"Target.txt", "57.310000 x Other y\n52.374??? x Config y\n"},
        {"Compatibility.xml", "<Compatibility><OverallRelease><Version>01</Version>"
                              "<SubVersion>02</SubVersion><Build>003</Build></OverallRelease>"
                              "</Compatibility>\n"},
        {"Files/Version_Files.xml",
         Version("<Files Version=\"2\" Name=\"data\" Type=\"HDD\" ArchiveDir=\"Files\" "
                 "DestinationDir=\"/Applications/data/\">"
                 "<File>a.txt</File><File Overwrite=\"false\">b.txt</File></Files>\n"
                 "<Files Version=\"07\" Name=\"fpga\" Type=\"Flash\" ArchiveDir=\"img\" "
                 "DestinationDir=\"/dev/mtd_fpga:70000\"><File>fpga.bin</File></Files>\n")},
        {"Files/a.txt", "new a\n"},
        {"Files/b.txt", "new b\n"},
        {"img/fpga.bin", image},
        {"Config/Version_Config.xml",
         Version(
             "<Files Version=\"1\" Type=\"HDD\" ArchiveDir=\"Config\" "
             "DestinationDir=\"/tmp/Driver/Configuration/\"><File>Updated.xml</File></Files>\n")},
        {"Config/Updated.xml", "<Module/>\n"},
    };
}

// A UDP receiver on 127.0.0.1 for the progress records.
class CProgressReceiver
{
public:
    CProgressReceiver() : m_iSocket(kovetest::LoopbackSocket(SOCK_DGRAM, &m_iPort, 20)) {}
    ~CProgressReceiver() { close(m_iSocket); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_iPort); }

    struct SRecord
    {
        int iCurrent;
        int iTotal;
        float fFraction;
        std::string sText;
    };
    // Every record up to and with "Update finished" (or until none comes for 20 s).
    std::vector<SRecord> Records()
    {
        std::vector<SRecord> records;
        char buffer[2048];
        for (;;)
        {
            const ssize_t n = recv(m_iSocket, buffer, sizeof buffer, 0);
            if (n < 12)
                break;
            const std::string data(buffer, static_cast<size_t>(n));
            EXPECT_EQ(data.substr(0, 2), "#P");
            EXPECT_EQ(data[2] | data[3] << 8, n);
            const uint32_t bits = Le32(data, 8);
            float fraction;
            memcpy(&fraction, &bits, sizeof fraction);
            records.push_back({static_cast<unsigned char>(data[6]) | data[7] << 8,
                               static_cast<unsigned char>(data[4]) | data[5] << 8, fraction,
                               std::string(data.c_str() + 12)});
            if (records.back().sText == "Update finished")
                break;
        }
        return records;
    }

private:
    int m_iPort = 0; // before the socket: the constructor fills it
    int m_iSocket = -1;
};

class Updater : public testing::Test
{
protected:
    explicit Updater(const std::vector<std::string>& createArgs = {"--slots", ""})
        : tDevice(createArgs)
    {
        Write(tDevice.Path("/Applications/data/a.txt"), "old a\n", 0755);
        Write(tDevice.Path("/Applications/data/b.txt"), "old b\n");
    }

    // Packs the files with the system's zip into "/tmp/Update/<name>"; stored uncompressed
    // when asked, so that a test can change a member's bytes; options go to zip as they are. A
    // name may begin with "../": zip keeps it so.
    // Links (name -> the link's text) go in as links, as "zip -y" stores them.
    void MakeArchive(const std::map<std::string, std::string>& files,
                     const std::string& name = "fw.qor", bool store = false,
                     const std::vector<std::string>& options = {},
                     const std::map<std::string, std::string>& links = {})
    {
        CTempDir work;
        const std::string content = work.Path() + "/in";
        std::vector<std::string> command{"/usr/bin/env", "-C", content, "zip", "-q", "-X"};
        if (store)
            command.push_back("-0");
        if (!links.empty())
            command.push_back("-y");
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(tDevice.Path("/tmp/Update/") + name);
        std::filesystem::remove(command.back());
        for (const auto& file : files)
        {
            Write(content + "/" + file.first, file.second,
                  file.first == "update.exec" ? 0755 : 0644);
            command.push_back(file.first);
        }
        for (const auto& link : links)
        {
            const std::filesystem::path path = content + "/" + link.first;
            std::filesystem::create_directories(path.parent_path());
            std::filesystem::create_symlink(link.second, path);
            command.push_back(link.first);
        }
        ASSERT_EQ(RunCommand(command), 0);
    }

    // What a refused run must leave as it was: the files below "/Applications" and the drivers'
    // folder (with their request files and routing configurations) but the logs and the
    // updater's own folder, and the flash partitions.
    std::map<std::string, std::string> DeviceState() const
    {
        std::map<std::string, std::string> state;
        for (const char* folder : {"/Applications", "/tmp/Driver"})
            if (std::filesystem::exists(tDevice.Path(folder)))
                for (const auto& file : Snapshot(tDevice.Path(folder)))
                {
                    const std::string name = folder + ("/" + file.first) + "/";
                    if (name.find("/log/") == std::string::npos &&
                        name.find("/tmp/Driver/Update/") == std::string::npos)
                        state[folder + ("/" + file.first)] = file.second;
                }
        // A partition by its size and a digest of its bytes.
        for (const auto& entry : std::filesystem::directory_iterator(tDevice.Path("/dev")))
            if (entry.path().filename().string().rfind("mtd", 0) == 0)
            {
                const std::string bytes = ReadFile(entry.path().string());
                state["/dev/" + entry.path().filename().string()] =
                    std::to_string(bytes.size()) + " bytes, digest " +
                    std::to_string(std::hash<std::string>()(bytes));
            }
        return state;
    }

    // The names whose state differs between the two, each with both states (cut short).
    static std::string Changes(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after)
    {
        auto state = [](const std::map<std::string, std::string>& states, const std::string& name)
        {
            const auto found = states.find(name);
            return found == states.end() ? std::string("<none>") : found->second;
        };
        std::set<std::string> names;
        for (const auto* states : {&before, &after})
            for (const auto& entry : *states)
                names.insert(entry.first);
        std::string changes;
        for (const std::string& name : names)
            if (state(before, name) != state(after, name))
                changes += name + ": " + state(before, name).substr(0, 80) + " -> " +
                           state(after, name).substr(0, 80) + "\n";
        return changes;
    }

    // Runs the updater to its end; its exit status (-1 when it did not end).
    int Run(const std::vector<std::string>& arguments)
    {
        std::filesystem::remove(tDevice.Path(kResult));
        CTestProcess update(tDevice, "update", arguments);
        const int status = update.WaitExit(std::chrono::seconds(120));
        sOutput = update.Output();
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A run's arguments. Without a -SendProgressTo of the test's own, progress goes to a port
    // nobody reads: a run then asks no hub to blink, which, with no hub to answer, would take a
    // second at its start and at its end.
    std::vector<std::string> Arguments(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments{"-file=fw.qor", "-dir=/tmp/Update/",
                                           "-ResultFile=" + kResult};
        arguments.insert(arguments.end(), more.begin(), more.end());
        if (std::none_of(more.begin(), more.end(),
                         [](const std::string& a) { return a.rfind("-SendProgressTo=", 0) == 0; }))
            arguments.push_back("-SendProgressTo=127.0.0.1:9");
        return arguments;
    }

    std::string Result() const { return ReadFile(tDevice.Path(kResult)); }
    std::string Data(const std::string& name) const
    {
        return ReadFile(tDevice.Path("/Applications/data/" + name));
    }

    CSimDevice tDevice;
    std::string sOutput;
};

class UpdaterFamily2 : public Updater
{
protected:
    UpdaterFamily2() : Updater({"--family", kFamily2, "--slots", ""}) {}

    // An archive for this device with one file for "/Applications/data/".
    void MakeOneFileArchive(const std::string& name, const std::string& data)
    {
        MakeArchive({
            {"Target.txt", "52.374??? x . y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml",
             Version("<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                     "DestinationDir=\"/Applications/data/\"><File>" +
                     name + "</File></Files>\n")},
            {"Files/" + name, data},
        });
    }
};

TEST_F(UpdaterFamily2, InstallsFilesAndFlashAndLeavesTheRecordsTheHubReads)
{
    std::string image(150000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + i / 251);
    MakeArchive(FullArchive(image));
    const std::string archiveWithImage = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    CProgressReceiver progress;

    ASSERT_EQ(Run(Arguments({"-SendProgressTo=" + progress.Address()})), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_EQ(Data("a.txt"), "new a\n");
    EXPECT_EQ(Data("a.txt.beforeUpdate"), "old a\n");
    EXPECT_EQ(Data("b.txt"), "old b\n");
    EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/Applications/data/b.txt.beforeUpdate")));
    // A replaced program stays one.
    EXPECT_EQ(std::filesystem::status(tDevice.Path("/Applications/data/a.txt")).permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_fpga")).substr(0, image.size()), image);
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_production")).substr(130, 6), std::string("070000"));
    EXPECT_NE(ReadFile(tDevice.Path("/tmp/Update/UpdateLog.txt")).find("Starting new download"),
              std::string::npos);
    // The work files are gone, the archive with them.
    for (const char* gone : {"fw.qor", "Target.txt", "Compatibility.xml", "Compatibility.xml.zip",
                             "Files", "img", "Config"})
        EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/tmp/Update/") + gone)) << gone;

    // Progress: steps in order, each fraction within its step, the last record the end.
    const auto records = progress.Records();
    ASSERT_FALSE(records.empty());
    for (size_t i = 1; i < records.size(); ++i)
    {
        EXPECT_GE(records[i].iCurrent, records[i - 1].iCurrent) << records[i].sText;
        EXPECT_GE(records[i].fFraction, 0.0f);
        EXPECT_LE(records[i].fFraction, 1.0f);
    }
    EXPECT_EQ(records.front().sText, "Preparing update");
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [](const auto& r) { return r.sText == "Verify"; }),
              records.end());
    EXPECT_EQ(records.back().sText, "Update finished");
    EXPECT_EQ(records.back().iCurrent, records.back().iTotal);
    EXPECT_EQ(records.back().fFraction, 1.0f);

    // "/dev/mtd_update": the status block, the packed list, the archive without the image.
    const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
    ASSERT_EQ(update.substr(0, 8), std::string("FREP\0\0\0\0", 8));
    EXPECT_EQ(Le32(update, 8), update.size());
    EXPECT_EQ(Le32(update, 12), 1056u);
    ASSERT_EQ(update.substr(1056, 4), "COMB");
    const uint32_t listLength = Le32(update, 1064);
    const size_t archiveAt = 1056 + (12 + listLength + 1055) / 1056 * 1056;
    ASSERT_EQ(update.substr(archiveAt, 4), "UPDT");
    const uint32_t archiveLength = Le32(update, archiveAt + 8);
    EXPECT_LT(archiveLength, archiveWithImage.size());
    CTempDir check;
    Write(check.Path() + "/kept.zip", update.substr(archiveAt + 12, archiveLength));
    std::string listing;
    EXPECT_EQ(RunCommand({"/usr/bin/env", "unzip", "-l", check.Path() + "/kept.zip"}, &listing), 0);
    EXPECT_NE(listing.find("Files/a.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("img/fpga.bin"), std::string::npos) << listing;
    // "/dev/mtd_data": the configuration with the new file, stored as the hub stores it: whole,
    // with its check.
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_data")).substr(0, 4), "KCFG");
    const int data = open(tDevice.Path("/dev/mtd_data").c_str(), O_RDONLY);
    std::vector<unsigned char> stored;
    EXPECT_TRUE(ReadStoredFlashRecord(data, "KCFG", 2, 0x4FFFF, stored) ==
                EStoredFlashRecord::Whole);
    close(data);

    // The hub of a fresh start finds the compatibility list and the configuration: the boot's
    // start-up run restores them.
    std::filesystem::remove(tDevice.Path("/Applications/tmp/Driver/Configuration/Updated.xml"));
    std::string startup;
    ASSERT_TRUE(RunHubStartup(tDevice, &startup)) << startup;
    CTestProcess hub(tDevice, "systemdriver");
    ASSERT_TRUE(hub.WaitForPort(62000)) << hub.Output();
    EXPECT_NE(ReadFile(tDevice.Path("/tmp/Compatibility.xml")).find("<Build>003</Build>"),
              std::string::npos);
    EXPECT_EQ(ReadFile(tDevice.Path("/Applications/tmp/Driver/Configuration/Updated.xml")),
              "<Module/>\n");
    const CReply identity = SendRequest(62000, kHead + "<Identify/>", tDevice.Dir() + "/id.xml");
    EXPECT_TRUE(identity.Has("v01.02.003")) << identity.sText;
}

// A boot whose start-up run ended before its restore has a configuration directory without the
// stored files: the update's store leaves the record in flash for the next start.
TEST_F(UpdaterFamily2, NoConfigurationStoreOverARecordThisBootDidNotRestore)
{
    const std::string configuration = tDevice.Path("/Applications/tmp/Driver/Configuration/");
    Write(configuration + "Precious.xml", "<Module Keep=\"1\"/>\n");
    MakeArchive(FullArchive("image"));
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    const std::string stored = ReadFile(tDevice.Path("/dev/mtd_data"));
    ASSERT_EQ(stored.substr(0, 4), "KCFG");

    // Power cycle; the start-up run is killed before its restore.
    tDevice.PowerCycle();
    MakeArchive(FullArchive("image"));
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_data")), stored);
    EXPECT_NE(
        ReadFile(tDevice.Path("/tmp/Update/UpdateLog.txt")).find("was not restored in this boot"),
        std::string::npos);

    // The next boot restores every stored file.
    std::string startup;
    ASSERT_TRUE(RunHubStartup(tDevice, &startup)) << startup;
    EXPECT_EQ(ReadFile(configuration + "Precious.xml"), "<Module Keep=\"1\"/>\n");
}

// The hub stores the configuration directory while an update stores it too: each store waits
// for its turn. Every hub store is done, every update's store is done, and the record in flash
// is whole and holds what the update brought.
TEST_F(UpdaterFamily2, HubAndUpdaterStoresTakeTheirTurn)
{
    const std::string configuration = tDevice.Path("/Applications/tmp/Driver/Configuration/");
    for (int i = 0; i < 8; ++i)
        Write(configuration + "Config_6200" + std::to_string(i) + ".xml",
              "<Module Index=\"" + std::to_string(i) + "\">" + std::string(3000, 'a' + i) +
                  "</Module>\n");
    std::string startup;
    ASSERT_TRUE(RunHubStartup(tDevice, &startup)) << startup;
    CTestProcess hub(tDevice, "systemdriver");
    ASSERT_TRUE(hub.WaitForPort(62000)) << hub.Output();

    // Each round is one more meeting of an update's store with the hub's: the whole sweep in
    // the plain build, two rounds where an emulator or the sanitizers make each one many times
    // slower.
    const int rounds = RunsWholeSweeps() ? 25 : 2;
    CTempDir work;
    for (int round = 1; round <= rounds; ++round)
    {
        SCOPED_TRACE(round);
        const std::string updated = "<Module Round=\"" + std::to_string(round) + "\"/>\n";
        MakeArchive({
            {"Target.txt", "52.374??? x Config y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml",
             Version("<Files Version=\"" + std::to_string(round) +
                     "\" Type=\"HDD\" ArchiveDir=\"Files\" "
                     "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n")},
            {"Files/a.txt", "round " + std::to_string(round) + "\n"},
            {"Config/Version_Config.xml",
             Version("<Files Version=\"" + std::to_string(round) +
                     "\" Type=\"HDD\" ArchiveDir=\"Config\" "
                     "DestinationDir=\"/tmp/Driver/Configuration/\"><File>Updated.xml</File>"
                     "</Files>\n")},
            {"Config/Updated.xml", updated},
        });
        // The hub stores one after another for as long as the update runs.
        std::atomic<bool> updating{true};
        int stores = 0;
        std::vector<std::string> refused;
        std::thread storing(
            [&]
            {
                while (updating)
                {
                    const CReply reply = SendRequest(62000, kHead + "<StoreConfiguration/>",
                                                     work.Path() + "/store.xml");
                    ++stores;
                    if (!reply.Has("Status=\"Done\""))
                        refused.push_back(reply.sText);
                }
            });
        const int status = Run(Arguments());
        updating = false;
        storing.join();
        ASSERT_EQ(status, 0) << sOutput;
        EXPECT_GT(stores, 0);
        EXPECT_EQ(refused, std::vector<std::string>{})
            << ReadFile(tDevice.Path("/Applications/tmp/Driver/log/Slot62000_log.txt"));
        const std::string log =
            ReadFile(tDevice.Path("/Applications/tmp/Driver/log/Update_log.txt"));
        EXPECT_EQ(CountOf(log, "Storing configuration done"), round) << log;
        EXPECT_EQ(log.find("Storing configuration failed"), std::string::npos) << log;

        // The record: whole, the update's file in it.
        const int data = open(tDevice.Path("/dev/mtd_data").c_str(), O_RDONLY);
        std::vector<unsigned char> stored;
        EXPECT_TRUE(ReadStoredFlashRecord(data, "KCFG", 2, 0x4FFFF, stored) ==
                    EStoredFlashRecord::Whole);
        close(data);
        Write(work.Path() + "/record.tar.gz", std::string(stored.begin(), stored.end()));
        std::filesystem::remove_all(work.Path() + "/record");
        std::filesystem::create_directories(work.Path() + "/record");
        ASSERT_EQ(RunCommand({"/usr/bin/env", "tar", "-xzf", work.Path() + "/record.tar.gz", "-C",
                              work.Path() + "/record"}),
                  0);
        EXPECT_EQ(ReadFile(work.Path() + "/record/Updated.xml"), updated);
        EXPECT_EQ(ReadFile(work.Path() + "/record/Config_62007.xml"),
                  ReadFile(configuration + "Config_62007.xml"));
    }
    // No work file of a store is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(configuration))
        EXPECT_EQ(entry.path().filename().string().find("Config.tar"), std::string::npos)
            << entry.path();
    EXPECT_TRUE(std::filesystem::is_empty(tDevice.Path("/tmp/ConfigurationStore")));
}

// An archive refused by what it alone shows (its target, its control documents, its members,
// its links, its compatibility list) or a command line refused leaves every target, the drivers'
// files and the flash partitions as they were, with the reason in the result file.
TEST_F(Updater, RefusalsLeaveTheDeviceAsItWas)
{
    const auto archive = FullArchive("image");
    auto noTarget = archive;
    noTarget.erase("Target.txt");
    auto otherDevice = archive;
    otherDevice["Target.txt"] = "57.310000 x A y\n52.37402? x B y\n";
    auto brokenControl = archive;
    brokenControl["Files/Version_Files.xml"] = "<Version><Files></Version>";
    // Members that unpack to more than the updater takes: a few kilobytes in the archive each.
    auto hugeTarget = archive;
    hugeTarget["Target.txt"] += std::string(1 << 20, ' ');
    auto hugeMember = archive;
    hugeMember["Files/a.txt"] = std::string((32u << 20) + 1, '\0');
    auto hugeControl = archive;
    hugeControl["Files/Version_Files.xml"] += std::string(1 << 20, ' ');
    // The end of the run stores the compatibility list: one that is not there, or that the hub
    // could not read whole, is known from the archive alone.
    auto noList = archive;
    noList.erase("Compatibility.xml");
    auto hugeList = archive;
    hugeList["Compatibility.xml"] += std::string(1 << 20, ' ');
    auto hugePartsList = archive;
    hugePartsList["Files/Version_Files.xml"] =
        Version("<Files Version=\"2\" Name=\"data\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n"
                "<Files Version=\"1\" Name=\"list\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/tmp/Update/\"><File>Compatibility.xml</File></Files>\n");
    hugePartsList["Files/Compatibility.xml"] = hugeList["Compatibility.xml"];
    // Link members ("zip -y") that lead out of the update directory or to no member: the one
    // the file list installs, or one it does not name.
    auto linked = archive;
    linked.erase("Files/a.txt");
    const struct
    {
        const char* what;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> links;
        std::vector<std::string> arguments;
        int status;
        std::string result;
    } cases[] = {
        {"syntax", archive, {}, Arguments({"-Dir"}), 255, "Syntax error"},
        {"below -1", archive, {}, Arguments({"-Slot=-2"}), 255, "Syntax error"},
        {"no target",
         noTarget,
         {},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Target description missing."},
        {"other device",
         otherDevice,
         {},
         Arguments(),
         234,
         "ERROR: This update file can not be used for this hardware. Ordering number of this "
         "device (52.374030) and ordering number of update file (52.37402?) do not match"},
        {"not xml",
         brokenControl,
         {},
         Arguments(),
         236,
         "Error in update file: Files/Version_Files.xml is currupt"},
        {"huge target",
         hugeTarget,
         {},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Target.txt is larger than 1048576 bytes."},
        {"huge member",
         hugeMember,
         {},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Files/a.txt is larger than 33554432 bytes."},
        {"huge control document",
         hugeControl,
         {},
         Arguments(),
         236,
         "Error in update file: Files/Version_Files.xml is missing or corrupt"},
        {"no compatibility list",
         noList,
         {},
         Arguments(),
         226,
         "ERROR: Can not store compatibility list: the update file holds no Compatibility.xml"},
        {"no compatibility list, simulated",
         noList,
         {},
         Arguments({"-Simulate"}),
         226,
         "ERROR: Can not store compatibility list: the update file holds no Compatibility.xml"},
        {"huge compatibility list",
         hugeList,
         {},
         Arguments(),
         226,
         "ERROR: Can not store compatibility list: Compatibility.xml is larger than 1048576 "
         "bytes"},
        {"huge compatibility list of a part",
         hugePartsList,
         {},
         Arguments(),
         226,
         "ERROR: Can not store compatibility list: Files/Compatibility.xml is larger than "
         "1048576 bytes"},
        {"installed link out of the update directory",
         linked,
         {{"Files/a.txt", "../../../Applications/data/b.txt"}},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Files/a.txt leads out of the update directory."},
        {"installed link to a missing member",
         linked,
         {{"Files/a.txt", "gone.txt"}},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Files/a.txt is a link to Files/gone.txt, which the archive "
         "does not hold."},
        {"another link out of the update directory",
         archive,
         {{"Files/extra.txt", "/Applications/data/b.txt"}},
         Arguments(),
         233,
         "ERROR: Corrupt update file: Files/extra.txt leads out of the update directory."},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    // Where sweeps take a sample: one refusal of each kind (the command line, the target, the
    // control documents, a member, the compatibility list, a link) and the last row; the huge
    // target among them, whose line in the log is read below. The compatibility list is met by
    // a real run and a simulated one: only a real run has parts it could install before the
    // refusal.
    const std::set<std::string> sample{"syntax",
                                       "huge target",
                                       "not xml",
                                       "huge member",
                                       "no compatibility list",
                                       "no compatibility list, simulated",
                                       "installed link out of the update directory",
                                       "another link out of the update directory"};
    for (const auto& c : cases)
    {
        if (!RunsWholeSweeps() && sample.count(c.what) == 0)
            continue;
        SCOPED_TRACE(c.what);
        MakeArchive(c.files, "fw.qor", false, {}, c.links);
        const auto before = DeviceState();
        EXPECT_EQ(Run(c.arguments), c.status) << sOutput;
        EXPECT_EQ(Result(), c.result);
        EXPECT_EQ(Changes(before, DeviceState()), "");
        // Nothing unpacked stays behind: the update directory holds the archive and the logs.
        for (const auto& entry : std::filesystem::directory_iterator(tDevice.Path("/tmp/Update")))
        {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "fw.qor" || name == "UpdateLog.txt" || name == "Event.log") << name;
        }
    }
    const std::string log = ReadFile(tDevice.Path("/tmp/Update/UpdateLog.txt"));
    const size_t unpack = log.find("ERROR: Can not unpack Target.txt [" +
                                   tDevice.Path("/tmp/Update/..Update.unpacked."));
    ASSERT_NE(unpack, std::string::npos) << log;
    const std::string line = log.substr(unpack, log.find('\n', unpack) - unpack);
    EXPECT_NE(line.find("/Target.txt]: the member is larger than 1048576 bytes."),
              std::string::npos)
        << line;
    // A syntax error shows the usage.
    EXPECT_NE(sOutput.find("Program stopped because of error"), std::string::npos) << sOutput;

    // A member whose bytes do not match its CRC: nothing is written from the archive.
    MakeArchive(archive, "fw.qor", true);
    std::string bytes = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    const size_t at = bytes.find("new a");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'N';
    Write(tDevice.Path("/tmp/Update/fw.qor"), bytes);
    EXPECT_EQ(Run(Arguments()), 233) << sOutput;
    EXPECT_EQ(Result(), "ERROR: Corrupt update file: Files/a.txt does not match its CRC.");

    // A simulated run checks everything and changes nothing.
    MakeArchive(archive);
    EXPECT_EQ(Run(Arguments({"-Simulate"})), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_TRUE(std::filesystem::exists(tDevice.Path("/tmp/Update/fw.qor")));

    EXPECT_EQ(Data("a.txt"), "old a\n");
    EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/Applications/data/a.txt.beforeUpdate")));
    EXPECT_FALSE(std::filesystem::exists(
        tDevice.Path("/Applications/tmp/Driver/Configuration/Updated.xml")));
    for (const char* partition : {"/dev/mtd_update", "/dev/mtd_fpga", "/dev/mtd_data"})
    {
        const std::string data = ReadFile(tDevice.Path(partition));
        EXPECT_EQ(data, std::string(data.size(), static_cast<char>(0xFF))) << partition;
    }
    EXPECT_NE(ReadFile(tDevice.Path("/tmp/Update/Event.log")).find("Update failed!"),
              std::string::npos);
}

// The compatibility list stored in "COMB" is the one in the update directory at the end: the
// archive's own, or one a part of the run put there; never one an earlier run left, and an
// archive that brings none is refused before it changes anything.
TEST_F(UpdaterFamily2, CompatibilityListOfTheUpdateDirectoryIsStored)
{
    const std::string own = "<Compatibility><Build>own</Build></Compatibility>\n";
    const std::string part = "<Compatibility><Build>part</Build></Compatibility>\n";
    auto delivering = FullArchive("image");
    delivering["Files/Version_Files.xml"] =
        Version("<Files Version=\"2\" Name=\"data\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n"
                "<Files Version=\"1\" Name=\"list\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/tmp/Update/\"><File>Compatibility.xml</File></Files>\n");
    delivering["Files/Compatibility.xml"] = part;
    auto both = delivering;
    both["Compatibility.xml"] = own;
    delivering.erase("Compatibility.xml");
    auto neither = FullArchive("image");
    neither.erase("Compatibility.xml");
    // A part that does not overwrite a list lying in the update directory puts none there.
    auto keeping = delivering;
    const std::string overwriting = "<File>Compatibility.xml</File>";
    std::string& control = keeping["Files/Version_Files.xml"];
    control.replace(control.find(overwriting), overwriting.size(),
                    "<File Overwrite=\"false\">Compatibility.xml</File>");
    const struct
    {
        const char* what;
        std::map<std::string, std::string> files;
        std::string leftOver; // in the update directory before the run
        bool linked;          // the list there is a link to a file of the user's beside it
        int status;
        std::string list;
    } cases[] = {
        {"delivered by a part", delivering, "", false, 0, part},
        {"a part's before the archive's", both, "", false, 0, part},
        {"left by an earlier run", neither, own, false, 226, ""},
        {"a part's that keeps one lying there", keeping, own, false, 226, ""},
        {"a part's written through the user's link", delivering, own, true, 0, part},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: a list stored, a list refused, and the user's link.
        if (!InSweepSample(i, std::size(cases), 2))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        MakeArchive(c.files);
        Write(tDevice.Path("/dev/mtd_update"), std::string(2u << 20, '\xFF'));
        std::filesystem::remove(tDevice.Path("/tmp/Update/Compatibility.xml"));
        std::filesystem::remove_all(tDevice.Path("/tmp/Update/mine"));
        if (c.linked)
        {
            std::filesystem::create_directories(tDevice.Path("/tmp/Update/mine"));
            Write(tDevice.Path("/tmp/Update/mine/list.xml"), c.leftOver);
            std::filesystem::create_symlink("mine/list.xml",
                                            tDevice.Path("/tmp/Update/Compatibility.xml"));
        }
        else if (!c.leftOver.empty())
            Write(tDevice.Path("/tmp/Update/Compatibility.xml"), c.leftOver);
        Write(tDevice.Path("/Applications/data/a.txt"), "old a\n");
        const auto before = DeviceState();
        EXPECT_EQ(Run(Arguments()), c.status) << sOutput;
        const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
        if (c.status != 0)
        {
            EXPECT_EQ(Result(), "ERROR: Can not store compatibility list: the update file holds "
                                "no Compatibility.xml");
            EXPECT_EQ(Changes(before, DeviceState()), "");
            EXPECT_EQ(ReadFile(tDevice.Path("/tmp/Update/Compatibility.xml")), c.leftOver);
            continue;
        }
        EXPECT_EQ(Result(), "Update done");
        ASSERT_EQ(update.substr(0, 4), "FREP");
        const auto records = UpdateRecords(update);
        ASSERT_EQ(records.count("COMB"), 1u);
        EXPECT_EQ(ZipMember(records.at("COMB"), "Compatibility.xml"), c.list);
        EXPECT_EQ(records.count("UPDT"), 1u);
        if (c.linked)
        {
            // The user's link stays; their list is kept under the link's name.
            EXPECT_TRUE(std::filesystem::is_symlink(tDevice.Path("/tmp/Update/Compatibility.xml")));
            EXPECT_EQ(ReadFile(tDevice.Path("/tmp/Update/Compatibility.xml.beforeUpdate")), own);
        }
        else
            EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/tmp/Update/Compatibility.xml")));
    }
}

// A member stored as a link ("zip -r -y" of a tree with links) is installed as the member it leads
// to inside the archive: a regular file with that member's bytes, never the link's text nor a
// link; a link as the compatibility list is stored as the list it leads to. The backup of the
// user's version and a rerun go by those bytes: a rerun finds the target holding this version.
TEST_F(UpdaterFamily2, ALinkMemberIsInstalledAsTheMemberItLeadsTo)
{
    Write(tDevice.Path("/Applications/data/link.txt"), "old link\n");
    const std::string list = "<Compatibility><Build>linked</Build></Compatibility>\n";
    MakeArchive({{"Target.txt", "52.374??? x . y\n"},
                 {"Files/Version_Files.xml",
                  Version("<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                          "DestinationDir=\"/Applications/data/\"><File>a.txt</File>"
                          "<File>link.txt</File><File>deep.txt</File></Files>\n")},
                 {"Files/a.txt", "new a\n"},
                 {"Other/b.txt", "new b\n"},
                 {"Other/list.xml", list}},
                "fw.qor", false, {},
                {{"Files/link.txt", "a.txt"},
                 {"Files/other", "../Other"},
                 {"Files/deep.txt", "other/b.txt"},
                 {"Compatibility.xml", "Other/list.xml"}});
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE(run == 0 ? "first run" : "rerun");
        Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
        ASSERT_EQ(Run(Arguments()), 0) << sOutput;
        EXPECT_EQ(Result(), "Update done");
        for (const auto& installed : std::map<std::string, std::string>{
                 {"a.txt", "new a\n"}, {"link.txt", "new a\n"}, {"deep.txt", "new b\n"}})
        {
            EXPECT_FALSE(
                std::filesystem::is_symlink(tDevice.Path("/Applications/data/") + installed.first))
                << installed.first;
            EXPECT_EQ(Data(installed.first), installed.second) << installed.first;
        }
        EXPECT_EQ(Data("a.txt.beforeUpdate"), "old a\n");
        EXPECT_EQ(Data("link.txt.beforeUpdate"), "old link\n");
        EXPECT_FALSE(
            std::filesystem::exists(tDevice.Path("/Applications/data/deep.txt.beforeUpdate")));
        const auto records = UpdateRecords(ReadFile(tDevice.Path("/dev/mtd_update")));
        ASSERT_EQ(records.count("COMB"), 1u);
        EXPECT_EQ(ZipMember(records.at("COMB"), "Compatibility.xml"), list);
    }
}

// Bytes that do not compress, the same for the same seed.
std::string Noise(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes)
    {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// An archive larger than what is left of "/dev/mtd_update" goes into two records, "UPD0" there
// and "UPD1" at the start of "/dev/mtd_update2", that together are the archive.
TEST_F(UpdaterFamily2, ArchiveLargerThanThePartitionIsSplitInTwoRecords)
{
    const std::string big = Noise(2300000, 12345);
    MakeOneFileArchive("big.bin", big);
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_EQ(Data("big.bin"), big);

    const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
    ASSERT_EQ(update.substr(0, 4), "FREP");
    const auto records = UpdateRecords(update);
    ASSERT_EQ(records.count("UPD0"), 1u);
    EXPECT_EQ(records.count("UPDT"), 0u);
    // "UPD0" takes the partition up to its last byte.
    const size_t upd0At = update.find("UPD0", 1056);
    EXPECT_EQ(upd0At + 12 + records.at("UPD0").size(), update.size());
    const std::string second = ReadFile(tDevice.Path("/dev/mtd_update2"));
    ASSERT_EQ(second.substr(0, 8), std::string("UPD1\0\0\0\0", 8));
    const std::string upd1 = second.substr(12, Le32(second, 8));
    EXPECT_EQ(records.at("UPD0") + upd1, archive);
}

// The archive goes whole into "UPDT" only when it leaves room behind it; one that fills the
// rest of "/dev/mtd_update" exactly is "UPD0" with all its bytes and an empty "UPD1".
TEST_F(UpdaterFamily2, ArchiveThatFillsThePartitionExactlyIsSplit)
{
    MakeOneFileArchive("data.bin", Noise(1100000, 777));
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    // Where the archive's record begins: behind the status block and the compatibility list.
    Write(tDevice.Path("/dev/mtd_update"), std::string(2u << 20, '\xFF'));
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    const std::string first = ReadFile(tDevice.Path("/dev/mtd_update"));
    const size_t at = first.find("UPDT", 1056);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(Le32(first, at + 8), archive.size());

    const struct
    {
        const char* what;
        long long spare; // partition bytes beyond the archive's record
        std::string tag;
        size_t second; // bytes in "UPD1"
    } cases[] = {
        {"one byte short", -1, "UPD0", 1},
        {"exact", 0, "UPD0", 0},
        {"one byte spare", 1, "UPDT", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const size_t size =
            static_cast<size_t>(static_cast<long long>(at + 12 + archive.size()) + c.spare);
        Write(tDevice.Path("/dev/mtd_update"), std::string(size, '\xFF'));
        Write(tDevice.Path("/dev/mtd_update2"), std::string(1u << 20, '\xFF'));
        Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
        ASSERT_EQ(Run(Arguments()), 0) << sOutput;
        const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
        ASSERT_EQ(update.size(), size);
        ASSERT_EQ(update.substr(0, 4), "FREP");
        ASSERT_EQ(update.substr(at, 4), c.tag);
        const uint32_t length = Le32(update, at + 8);
        EXPECT_EQ(length, archive.size() - c.second);
        const std::string second = ReadFile(tDevice.Path("/dev/mtd_update2"));
        if (c.tag == "UPDT")
        {
            EXPECT_EQ(update.substr(at + 12, length), archive);
            EXPECT_EQ(second.substr(0, 4), "\xFF\xFF\xFF\xFF");
            continue;
        }
        ASSERT_EQ(second.substr(0, 8), std::string("UPD1\0\0\0\0", 8));
        ASSERT_EQ(Le32(second, 8), c.second);
        EXPECT_EQ(update.substr(at + 12, length) + second.substr(12, c.second), archive);
    }
}

// An archive that "/dev/mtd_update" and "/dev/mtd_update2" cannot hold behind the packed
// compatibility list (the archive's, or the one a part brings) is refused before the first
// change, with that reason: the files, the drivers' old request files and routing
// configurations and the old result block stay. One that the check takes fits at the end.
TEST_F(UpdaterFamily2, ArchiveTheUpdatePartitionsCannotHoldIsRefusedWithThatReason)
{
    const std::string routing = tDevice.Path("/tmp/Driver/Configuration/Old_DUF.xml");
    const std::string request = tDevice.Path("/tmp/Driver/System/TmpRequest.xml");
    const std::string old = "FREP" + std::string(1052, '\0') + std::string((2u << 20) - 1056, 'o');
    const std::string small = "<Compatibility/>\n";
    // A list that packs into many pages.
    std::string poor = "<Compatibility>";
    for (char c : Noise(150000, 5))
        poor += "0123456789ABCDEF"[static_cast<unsigned char>(c) & 15];
    poor += "</Compatibility>\n";
    // The archive, stored, of exactly the bytes asked for; the list is the archive's, or one a
    // part brings into the update directory (the archive's own then the small one).
    auto make = [this, &small](size_t bytes, const std::string& list, bool delivered)
    {
        std::string groups = "<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                             "DestinationDir=\"/Applications/data/\"><File>a.txt</File>"
                             "<File>big.bin</File></Files>\n";
        if (delivered)
            groups += "<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                      "DestinationDir=\"/tmp/Update/\"><File>Compatibility.xml</File></Files>\n";
        std::map<std::string, std::string> files{
            {"Target.txt", "52.374??? x . y\n"},
            {"Compatibility.xml", delivered ? small : list},
            {"Files/Version_Files.xml", Version(groups)},
            {"Files/a.txt", "new a\n"},
        };
        if (delivered)
            files["Files/Compatibility.xml"] = list;
        files["Files/big.bin"] = Noise(100000, 3);
        MakeArchive(files, "fw.qor", true);
        const size_t first = ReadFile(tDevice.Path("/tmp/Update/fw.qor")).size();
        files["Files/big.bin"] = Noise(100000 + bytes - first, 3);
        MakeArchive(files, "fw.qor", true);
        return ReadFile(tDevice.Path("/tmp/Update/fw.qor")).size();
    };
    // Room of the two partitions behind the status block and the list's record, without the
    // heads of "UPD0" and "UPD1"; the poor list's record as a run stores it.
    auto room = [](size_t listBytes)
    { return (4u << 20) - 1056 - (12 + listBytes + 1055) / 1056 * 1056 - 2 * 12; };
    const size_t onePage = room(0);
    const size_t firstFull = (2u << 20) - 2 * 1056 - 12;
    ASSERT_EQ(make(200000, poor, false), 200000u);
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    const auto records = UpdateRecords(ReadFile(tDevice.Path("/dev/mtd_update")));
    ASSERT_EQ(records.count("COMB"), 1u);
    const size_t poorRoom = room(records.at("COMB").size());
    ASSERT_LT(poorRoom, onePage - 50000);
    const struct
    {
        const char* what;
        size_t archive;
        std::string list;
        bool delivered;
        bool second; // "/dev/mtd_update2" is there
        int status;
        size_t room; // named in the reason
    } cases[] = {
        {"4.3 MB", 4300000, small, false, true, 226, onePage},
        {"just past the room the list leaves", poorRoom + 1, poor, false, true, 226, poorRoom},
        {"just past the room the part's list leaves", poorRoom + 1, poor, true, true, 226,
         poorRoom},
        {"filling the room the list leaves", poorRoom, poor, false, true, 0, 0},
        // Without the second partition, the archive must leave room behind it in the first.
        {"filling the first partition", firstFull, small, false, false, 226, firstFull - 1},
        {"4.19 MB", 4190000, small, false, true, 0, 0},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: every other row, the last one taken.
        if (!InSweepSample(i, std::size(cases), 2))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        Write(tDevice.Path("/dev/mtd_update"), old);
        Write(tDevice.Path("/dev/mtd_update2"), std::string(2u << 20, '\xFF'));
        if (!c.second)
            std::filesystem::remove(tDevice.Path("/dev/mtd_update2"));
        Write(routing, "<Routing/>");
        Write(request, "<Request/>");
        Write(tDevice.Path("/Applications/data/a.txt"), "old a\n");
        std::filesystem::remove(tDevice.Path("/Applications/data/a.txt.beforeUpdate"));
        std::filesystem::remove(tDevice.Path("/Applications/data/big.bin"));
        ASSERT_EQ(make(c.archive, c.list, c.delivered), c.archive);
        EXPECT_EQ(Run(Arguments()), c.status) << sOutput;
        const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
        if (c.status == 0)
        {
            EXPECT_EQ(Result(), "Update done");
            EXPECT_EQ(update.substr(0, 4), "FREP");
            EXPECT_EQ(Data("a.txt"), "new a\n");
            continue;
        }
        EXPECT_EQ(Result(), "ERROR: Update file too large for the flash: it takes " +
                                std::to_string(c.archive) +
                                " bytes, /dev/mtd_update and /dev/mtd_update2 hold " +
                                std::to_string(c.room) + " bytes of it");
        EXPECT_EQ(Data("a.txt"), "old a\n");
        EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/Applications/data/big.bin")));
        EXPECT_FALSE(
            std::filesystem::exists(tDevice.Path("/Applications/data/a.txt.beforeUpdate")));
        EXPECT_TRUE(update == old);
        EXPECT_TRUE(std::filesystem::exists(routing));
        EXPECT_TRUE(std::filesystem::exists(request));
    }
}

// The packed compatibility list carries the time of the list, as the zip tool gives it: the
// time the list has in the archive, which the list restored by the hub's next start has too.
TEST_F(UpdaterFamily2, PackedCompatibilityListKeepsItsTime)
{
    CTempDir work;
    const std::string content = work.Path() + "/in";
    // A part for the configuration: the hub's start restores the list with it.
    auto files = FullArchive("image");
    files.erase("Compatibility.xml");
    std::vector<std::string> command{
        "/usr/bin/env", "-C", content, "zip", "-q", "-X", tDevice.Path("/tmp/Update/fw.qor")};
    for (const auto& file : files)
    {
        Write(content + "/" + file.first, file.second);
        command.push_back(file.first);
    }
    Write(content + "/Compatibility.xml", "<Compatibility/>\n");
    command.push_back("Compatibility.xml");
    ASSERT_EQ(RunCommand({"/usr/bin/env", "touch", "-d", "2021-03-04 05:06:07",
                          content + "/Compatibility.xml"}),
              0);
    ASSERT_EQ(RunCommand(command), 0);
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    const auto records = UpdateRecords(ReadFile(tDevice.Path("/dev/mtd_update")));
    ASSERT_EQ(records.count("COMB"), 1u);
    Write(work.Path() + "/comb.zip", records.at("COMB"));
    std::string listing;
    ASSERT_EQ(
        RunCommand({"/usr/bin/env", "unzip", "-Z", "-T", work.Path() + "/comb.zip"}, &listing), 0);
    // An odd second goes up to the next even one, as the zip tool rounds.
    EXPECT_NE(listing.find("20210304.050608 Compatibility.xml"), std::string::npos) << listing;

    // The hub's start restores the list with that time.
    std::string startup;
    ASSERT_TRUE(RunHubStartup(tDevice, &startup)) << startup;
    struct stat restored;
    ASSERT_EQ(stat(tDevice.Path("/tmp/Compatibility.xml").c_str(), &restored), 0);
    struct tm when = {};
    when.tm_year = 121;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 8;
    when.tm_isdst = -1;
    EXPECT_EQ(restored.st_mtime, mktime(&when));
}

// A target that a run writes twice (the system's own part named again in Target.txt) keeps the
// version from before the run as its backup.
TEST_F(Updater, FileWrittenTwiceKeepsTheVersionFromBeforeTheRun)
{
    Write(tDevice.Path("/Applications/data/a.txt.beforeUpdate"), "older a\n");
    auto files = FullArchive("image");
    files["Target.txt"] = "52.374??? x Files y\n";
    MakeArchive(files);
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    EXPECT_EQ(CountOf(ReadFile(tDevice.Path("/tmp/Update/UpdateLog.txt")), "Updating module Files"),
              2u);
    EXPECT_EQ(Data("a.txt"), "new a\n");
    EXPECT_EQ(Data("a.txt.beforeUpdate"), "old a\n");
}

// A file target that is a symbolic link: a link to a file in the target's folder stays, and the
// file it leads to is replaced; a link out of that folder or one that leads nowhere is replaced
// itself (the update writes nowhere else) and kept as the previous version. The new file has the
// mode of the file the link led to, a new file's where there was none: never the link's own.
TEST_F(UpdaterFamily2, FileTargetThatIsALinkKeepsTheModeOfTheFileItLeadsTo)
{
    const std::string data = tDevice.Path("/Applications/data/");
    const std::string outside = tDevice.Path("/Applications/outside.txt");
    const struct
    {
        const char* what;
        std::string link; // what a.txt leads to
        bool stays;       // a.txt is still the link
        std::string file; // the file that gets the new version
        mode_t mode;
    } cases[] = {
        {"to a file in the folder", "a-1.txt", true, data + "a-1.txt", 0640},
        {"to a file below the folder", "sub/a.txt", true, data + "sub/a.txt", 0750},
        {"out of the folder", "../outside.txt", false, data + "a.txt", 0600},
        {"to nothing", "gone.txt", false, data + "a.txt", 0644},
    };
    MakeOneFileArchive("a.txt", "new a\n");
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(data + "a.txt");
        std::filesystem::remove(data + "a.txt.beforeUpdate");
        for (const std::string& linked : {data + "a-1.txt", data + "sub/a.txt", outside})
            Write(linked, "old\n", c.mode);
        ASSERT_EQ(symlink(c.link.c_str(), (data + "a.txt").c_str()), 0);
        Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
        ASSERT_EQ(Run(Arguments()), 0) << sOutput;
        EXPECT_EQ(Data("a.txt"), "new a\n");
        EXPECT_EQ(std::filesystem::is_symlink(data + "a.txt"), c.stays);
        struct stat st;
        ASSERT_EQ(lstat(c.file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(ReadFile(outside), "old\n");
        // The previous version: what the target read before.
        if (c.stays)
            EXPECT_EQ(Data("a.txt.beforeUpdate"), "old\n");
        else
            EXPECT_EQ(std::filesystem::read_symlink(data + "a.txt.beforeUpdate"), c.link);
    }
}

// The size of the largest regular file in the directory (and its folders, when deep) whose name
// begins with prefix; 0 when there is none.
uint64_t LargestFile(const std::string& directory, const std::string& prefix, bool deep)
{
    uint64_t largest = 0;
    std::error_code error;
    auto look = [&](const std::filesystem::directory_entry& entry)
    {
        std::error_code e;
        if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.is_regular_file(e))
            largest = std::max<uint64_t>(
                largest, entry.file_size(e) == uintmax_t(-1) ? 0 : entry.file_size(e));
    };
    if (deep)
    {
        for (std::filesystem::recursive_directory_iterator it(directory, error), end;
             !error && it != end; it.increment(error))
            look(*it);
    }
    else
    {
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error))
            look(*it);
    }
    return largest;
}

// Every name below the directory that begins with "..Update.", with its folder.
std::set<std::string> UpdaterNames(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.path().filename().string().rfind("..Update.", 0) == 0)
            names.insert(entry.path().lexically_relative(directory).string());
    return names;
}

// A run killed while it unpacks a member, writes a file beside its target or writes the archive
// without its flash images leaves its temporary files; the next run removes them, and nothing
// of a user: not a file of a name like them, not "<archive>.new", not a file of the update
// folder named as a member of the archive.
TEST_F(Updater, KilledRunsTemporaryFilesGoWithTheNextRun)
{
    // A stand-alone device keeps no archive in flash: the archive may be larger than its update
    // partitions.
    std::string production(96, '\0');
    production.replace(64, 9, "12.345678");
    Write(tDevice.Path("/tmp/Driver/System/EEProm.bin"), production);
    // Where sweeps take a sample, the member is a third as large, and the kill points that it
    // does not reach are left out: every run of the test unpacks and writes it whole.
    const std::string big = Noise(RunsWholeSweeps() ? 24u << 20 : 8u << 20, 17);
    auto files = FullArchive("image");
    files["Target.txt"] = "12.345678 x . y\n";
    files["Files/Version_Files.xml"] =
        Version("<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/Applications/data/\"><File>big.bin</File></Files>\n"
                "<Files Version=\"07\" Type=\"Flash\" ArchiveDir=\"img\" "
                "DestinationDir=\"/dev/mtd_fpga:70000\"><File>fpga.bin</File></Files>\n");
    files["Files/big.bin"] = big;
    MakeArchive(files, "fw.qor", true);
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    const std::string data = tDevice.Path("/Applications/data/");
    const std::string update = tDevice.Path("/tmp/Update/");
    const std::map<std::string, std::string> user{
        {data + "..Update.big.bin.12345", "five"},
        {data + "..Update.big.bin.abc-ef", "dash"},
        {data + "..Update.big.bin.abcdef.txt", "longer"},
        {update + "..Update.fw.qor.abcdefg", "seven"},
        {update + "..Update.unpacked.abcdefg/x", "a folder of another form"},
        {update + "fw.qor.new", "the user's"},
        {update + "notes.qor.txt", "notes"},
        {update + "Files/big.bin", "not the member"},
    };
    for (const auto& file : user)
        Write(file.first, file.second);
    const std::set<std::string> userNames = UpdaterNames(tDevice.Path("/"));

    const struct
    {
        const char* what;
        std::string directory;
        std::string prefix;
        bool deep;
        uint64_t bytes; // kill once a file of the updater holds this many
    } points[] = {
        {"unpacking", update + "..Update.unpacked.", "big.bin", true, 4u << 20},
        {"writing beside the target, early", data, "..Update.big.bin.", false, 1u << 20},
        {"writing beside the target, late", data, "..Update.big.bin.", false, 20u << 20},
        {"writing the archive without the image", update, "..Update.fw.qor.", false, 4u << 20},
    };
    for (const auto& point : points)
    {
        if (point.bytes >= big.size())
            continue;
        SCOPED_TRACE(point.what);
        bool killed = false;
        for (int attempt = 0; attempt < 10 && !killed; ++attempt)
        {
            Write(update + "fw.qor", archive);
            std::filesystem::remove(data + "big.bin");
            CTestProcess run(tDevice, "update", Arguments());
            for (;;)
            {
                // The unpacked member lies in a folder of the run.
                uint64_t size = 0;
                if (point.deep)
                {
                    std::error_code error;
                    for (const auto& entry :
                         std::filesystem::directory_iterator(tDevice.Path("/tmp/Update"), error))
                        if (entry.path().filename().string().rfind("..Update.unpacked.", 0) == 0 &&
                            entry.path().filename().string().size() == 24)
                            size = std::max(size,
                                            LargestFile(entry.path().string(), point.prefix, true));
                }
                else
                    size = LargestFile(point.directory, point.prefix, false);
                if (size >= point.bytes)
                {
                    run.Signal(SIGKILL);
                    killed = true;
                    break;
                }
                if (run.WaitExit(std::chrono::milliseconds(0)) != -1)
                    break;
            }
            run.WaitExit(kovetest::kHangBound);
        }
        ASSERT_TRUE(killed);
        const std::set<std::string> left = UpdaterNames(tDevice.Path("/"));
        EXPECT_GT(left.size(), userNames.size());

        Write(update + "fw.qor", archive);
        ASSERT_EQ(Run(Arguments()), 0) << sOutput;
        EXPECT_EQ(Data("big.bin"), big);
        EXPECT_EQ(UpdaterNames(tDevice.Path("/")), userNames);
        for (const auto& file : user)
            EXPECT_EQ(ReadFile(file.first), file.second) << file.first;
    }
}

// One file written twice in a run, through the same path or through the two paths of the
// configuration folder: its ".beforeUpdate" holds the user's version, and the configuration
// stored in flash holds the file as the second part left it.
TEST_F(UpdaterFamily2, FileWrittenThroughTwoPathsKeepsTheUsersVersion)
{
    const std::string config = "/Applications/tmp/Driver/Configuration/";
    const struct
    {
        const char* what;
        std::string first;
        std::string second;
    } cases[] = {
        {"one path", "/tmp/Driver/Configuration/", "/tmp/Driver/Configuration/"},
        {"two paths", "/tmp/Driver/Configuration/", config},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Write(tDevice.Path(config + "Shared.xml"), "<User/>\n");
        std::filesystem::remove(tDevice.Path(config + "Shared.xml.beforeUpdate"));
        auto part = [](const std::string& name, const std::string& directory)
        {
            return Version("<Files Version=\"1\" Type=\"HDD\" ArchiveDir=\"" + name +
                           "\" DestinationDir=\"" + directory +
                           "\"><File>Shared.xml</File></Files>\n");
        };
        MakeArchive({
            {"Target.txt", "52.374??? x One;Two y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml", Version("")},
            {"One/Version_One.xml", part("One", c.first)},
            {"One/Shared.xml", "<One/>\n"},
            {"Two/Version_Two.xml", part("Two", c.second)},
            {"Two/Shared.xml", "<Two/>\n"},
        });
        ASSERT_EQ(Run(Arguments()), 0) << sOutput;
        EXPECT_EQ(ReadFile(tDevice.Path(config + "Shared.xml")), "<Two/>\n");
        EXPECT_EQ(ReadFile(tDevice.Path(config + "Shared.xml.beforeUpdate")), "<User/>\n");

        const int partition = open(tDevice.Path("/dev/mtd_data").c_str(), O_RDONLY);
        std::vector<unsigned char> stored;
        ASSERT_TRUE(ReadStoredFlashRecord(partition, "KCFG", 2, 0x4FFFF, stored) ==
                    EStoredFlashRecord::Whole);
        close(partition);
        CTempDir unpacked;
        Write(unpacked.Path() + "/Config.tar.gz", std::string(stored.begin(), stored.end()));
        ASSERT_EQ(RunCommand({"/usr/bin/env", "tar", "-xzf", unpacked.Path() + "/Config.tar.gz",
                              "-C", unpacked.Path()}),
                  0);
        std::string shared;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked.Path()))
            if (entry.path().filename() == "Shared.xml")
                shared = entry.path().string();
        ASSERT_FALSE(shared.empty());
        EXPECT_EQ(ReadFile(shared), "<Two/>\n");
    }
}

// The names and bytes of every file below a directory.
// The state of a process as the kernel shows it ('T' stopped); 0 when there is none.
char ProcessState(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Runs of one archive after runs that did not end or ended: five files of "/Applications/data/"
// (the last not there before the first run), each with the backup an earlier finished run left.
class UpdaterRuns : public UpdaterFamily2
{
protected:
    static constexpr int kFiles = 5;
    static std::string Name(int i) { return "f" + std::to_string(i) + ".txt"; }
    static std::string Text(const std::string& what, int i)
    {
        return what + " " + std::to_string(i) + "\n";
    }

    UpdaterRuns() : sData(tDevice.Path("/Applications/data/")) {}

    // The files as the user has them before the first run.
    void SetUpFiles()
    {
        for (int i = 0; i + 1 < kFiles; ++i)
        {
            Write(sData + Name(i), Text("old", i));
            Write(sData + Name(i) + ".beforeUpdate", Text("older", i));
        }
        std::filesystem::remove(sData + Name(kFiles - 1));
        std::filesystem::remove(sData + Name(kFiles - 1) + ".beforeUpdate");
    }

    // An archive that brings the first files (every file unless a count is given) as
    // "<what> <i>".
    std::string MakeFilesArchive(const std::string& what, int count = kFiles)
    {
        std::string list;
        std::map<std::string, std::string> files{
            {"Target.txt", "52.374??? x . y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
        };
        for (int i = 0; i < count; ++i)
        {
            list += "<File>" + Name(i) + "</File>";
            files["Files/" + Name(i)] = Text(what, i);
        }
        files["Files/Version_Files.xml"] =
            Version("<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                    "DestinationDir=\"/Applications/data/\">" +
                    list + "</Files>\n");
        MakeArchive(files);
        return ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    }

    // Progress to a port nobody reads: a run then asks no hub (none runs here) to blink, which
    // would take a second at its start and at its end.
    std::vector<std::string> QuietArguments(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments = Arguments({"-SendProgressTo=127.0.0.1:9"});
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // Starts a run and sends it the signal at the point-th change in the folder (a file made,
    // written, renamed into place or removed there; of those in changes and only of that name
    // when one is given). signalled is false when the run ended before that point.
    std::unique_ptr<CTestProcess>
    SignalAtChange(const std::vector<std::string>& arguments, const std::string& folder, int point,
                   int sig, bool& signalled, const std::string& name = "",
                   uint32_t changes = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE)
    {
        return SignalAtChangeOf(
            arguments, folder, point, sig, signalled,
            [&name](const std::string& changed) { return name.empty() || changed == name; },
            changes);
    }

    // The same, for changes of the names that match.
    std::unique_ptr<CTestProcess>
    SignalAtChangeOf(const std::vector<std::string>& arguments, const std::string& folder,
                     int point, int sig, bool& signalled,
                     const std::function<bool(const std::string&)>& matches, uint32_t changes)
    {
        signalled = false;
        std::filesystem::remove(tDevice.Path(kResult));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(watch, 0);
        EXPECT_GE(inotify_add_watch(watch, folder.c_str(), changes), 0);
        auto run = std::make_unique<CTestProcess>(tDevice, "update", arguments);
        for (int seen = 0; !signalled;)
        {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
            {
                if (run->WaitExit(std::chrono::milliseconds(0)) != -1)
                    break;
                continue;
            }
            alignas(inotify_event) char events[4096];
            const ssize_t n = read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n && !signalled;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (!matches(event->len == 0 ? std::string() : std::string(event->name)))
                    continue;
                if (++seen == point)
                {
                    run->Signal(sig);
                    signalled = true;
                }
            }
        }
        close(watch);
        return run;
    }

    // The power comes back: the hub's start-up run, and the archive copied again into the
    // update folder, which lives in RAM.
    void Boot(const std::string& archive)
    {
        ASSERT_TRUE(RunHubStartup(tDevice));
        Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
    }

    std::string sData;
};

// A run killed at any change it makes in the target folder (a file made, written, linked or
// renamed into place, a marker removed), then run again with the same archive, directly, after a
// power cycle, or after the user changed a file it had replaced and wrote a file it brings anew:
// each target's ".beforeUpdate" holds the version from before the killed run (not the backup of
// an earlier finished run, nor the file the killed run wrote) or the user's change, every target
// is new and whole, and no file of the updater's is left. One point a run, until a run ends before
// its point.
TEST_F(UpdaterRuns, RunAfterAKilledRunKeepsTheBackupsFromBeforeIt)
{
    const std::string archive = MakeFilesArchive("new");
    const struct
    {
        const char* what;
        bool powerCycle;
        bool usersChange;
    } followUps[] = {
        {"run again", false, false},
        {"power cycle, run again", true, false},
        {"the user's change, run again", false, true},
    };
    const int changed = 1; // the file the user changes after the kill
    // Where sweeps take a sample: every fourth point, each with one follow-up, the next one at
    // the next point.
    const int step = RunsWholeSweeps() ? 1 : 4;
    int killed = 0; // points at which a run was killed before it ended
    bool ended = false;
    for (int point = 1, taken = 0; !ended && !HasFailure(); point += step, ++taken)
    {
        bool killedHere = false;
        for (size_t f = 0; f < std::size(followUps); ++f)
        {
            if (!RunsWholeSweeps() && f != static_cast<size_t>(taken) % std::size(followUps))
                continue;
            const auto& followUp = followUps[f];
            SCOPED_TRACE("killed at change " + std::to_string(point) + ", " + followUp.what);
            SetUpFiles();
            Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
            bool signalled = false;
            auto run = SignalAtChange(QuietArguments(), sData, point, SIGKILL, signalled);
            const int status = run->WaitExit(kovetest::kHangBound);
            // The run ended before its point: every point of its work was taken.
            if (!signalled || !WIFSIGNALED(status))
            {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << status << run->Output();
                EXPECT_EQ(Result(), "Update done");
                ended = true;
                break;
            }
            // Killed once its result was written, the run had ended.
            if (Result() == "Update done")
                continue;
            killedHere = true;

            Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
            if (followUp.powerCycle)
            {
                tDevice.PowerCycle();
                Boot(archive);
            }
            if (followUp.usersChange)
            {
                // The user writes into the files themselves.
                std::ofstream(sData + Name(changed), std::ios::binary | std::ios::trunc)
                    << "user's change\n";
                std::ofstream(sData + Name(kFiles - 1), std::ios::binary | std::ios::trunc)
                    << "user's new file\n";
            }
            ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
            for (int i = 0; i < kFiles; ++i)
            {
                SCOPED_TRACE(Name(i));
                EXPECT_EQ(Data(Name(i)), Text("new", i));
                const std::string backup = sData + Name(i) + ".beforeUpdate";
                if (followUp.usersChange && i == changed)
                    EXPECT_EQ(ReadFile(backup), "user's change\n");
                else if (followUp.usersChange && i == kFiles - 1)
                    EXPECT_EQ(ReadFile(backup), "user's new file\n");
                else if (i == kFiles - 1)
                    EXPECT_FALSE(std::filesystem::exists(backup));
                else
                    EXPECT_EQ(ReadFile(backup), Text("old", i));
            }
            EXPECT_EQ(UpdaterNames(tDevice.Dir()), std::set<std::string>());
            if (HasFailure())
                break;
        }
        killed += killedHere ? 1 : 0;
    }
    // Each file is made, written, linked as its backup and renamed into place.
    EXPECT_TRUE(ended);
    EXPECT_GE(killed, 4 * kFiles / step);

    // The same archive once more after a run that ended: every file already holds its version,
    // and the backups from before stay.
    Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
    ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
    EXPECT_EQ(Data(Name(0) + ".beforeUpdate"), Text("old", 0));
}

// A run that ended, whatever its result, is no run that did not end: killed or cut off by a power
// cycle right after it wrote its result, or refused at its end after it changed the files (226:
// the records not stored), the next run of another archive keeps what the device ran since (the
// files of the run that ended) as the backups. When the result is written, nothing says any more
// that the run did not end.
TEST_F(UpdaterRuns, RunAfterARunThatEndedBacksUpWhatTheDeviceRanSince)
{
    const struct
    {
        const char* what;
        bool killAtResult;
        bool powerCycle;
        bool recordsFail;
    } cases[] = {
        {"killed right after its result", true, false, false},
        {"a power cycle right after its result", true, true, false},
        {"refused at its end", false, false, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: the first and the last row.
        if (!InSweepSample(i, std::size(cases)))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        SetUpFiles();
        const std::string first = MakeFilesArchive("new");
        const std::string second = MakeFilesArchive("next");
        Write(tDevice.Path("/tmp/Update/fw.qor"), first);
        if (c.recordsFail)
        {
            // A stopped run tells the hub to stop the fast blinking: a hub that answers at once
            // spares the second of waiting for one that is not there. (It leaves the hub's port
            // before a boot.)
            CFakeHub hub;
            ASSERT_TRUE(hub.Start());
            tDevice.Tool("flash", {"update", "fail"});
            EXPECT_EQ(Run(QuietArguments()), 226) << sOutput;
            EXPECT_NE(Result(), "Update done");
            tDevice.Tool("flash", {"update", "ok"});
        }
        else
        {
            bool stopped = false;
            auto run = SignalAtChange(QuietArguments(), tDevice.Path("/tmp/"), 1, SIGSTOP, stopped,
                                      "UpdateResult.txt", IN_CLOSE_WRITE);
            ASSERT_TRUE(stopped);
            EXPECT_FALSE(std::filesystem::exists(sData + "..Update.unfinished"));
            run->Signal(SIGKILL);
            run->Signal(SIGCONT);
            run->WaitExit(kovetest::kHangBound);
            EXPECT_EQ(Result(), "Update done");
            if (c.powerCycle)
            {
                tDevice.PowerCycle();
                Boot(first);
            }
        }
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(Data(Name(i)), Text("new", i));

        Write(tDevice.Path("/tmp/Update/fw.qor"), second);
        ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
        for (int i = 0; i < kFiles; ++i)
        {
            SCOPED_TRACE(Name(i));
            EXPECT_EQ(Data(Name(i)), Text("next", i));
            EXPECT_EQ(Data(Name(i) + ".beforeUpdate"), Text("new", i));
        }
        EXPECT_EQ(UpdaterNames(tDevice.Dir()), std::set<std::string>());
    }
}

// A run that ends after a run that did not end, and that writes only some of that run's files:
// the others still hold what the run that did not end installed, so a later run keeps their
// backups from before it; a target that is a plain file as one that is a link to a file in its
// folder.
TEST_F(UpdaterRuns, RunOfFewerFilesAfterAKilledRunLeavesTheOthersItsVersions)
{
    const int linked = 3; // the target killed once it holds its new version
    const struct
    {
        const char* what;
        std::string file; // what takes the new version of the target
    } cases[] = {
        {"a plain file", Name(linked)},
        {"a link to a file in its folder", "f3-file.txt"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUpFiles();
        std::filesystem::remove(sData + "f3-file.txt");
        if (c.file != Name(linked))
        {
            std::filesystem::rename(sData + Name(linked), sData + c.file);
            ASSERT_EQ(symlink(c.file.c_str(), (sData + Name(linked)).c_str()), 0);
        }
        const std::string first = MakeFilesArchive("new");
        const std::string fewer = MakeFilesArchive("fewer", 1);
        const std::string last = MakeFilesArchive("last");
        Write(tDevice.Path("/tmp/Update/fw.qor"), first);
        bool signalled = false;
        auto run =
            SignalAtChange(QuietArguments(), sData, 1, SIGKILL, signalled, c.file, IN_MOVED_TO);
        ASSERT_TRUE(signalled);
        run->WaitExit(kovetest::kHangBound);
        ASSERT_EQ(Data(Name(linked)), Text("new", linked));
        ASSERT_NE(Result(), "Update done");

        Write(tDevice.Path("/tmp/Update/fw.qor"), fewer);
        ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
        EXPECT_EQ(Data(Name(0)), Text("fewer", 0));
        Write(tDevice.Path("/tmp/Update/fw.qor"), last);
        ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
        for (int i = 0; i + 1 < kFiles; ++i)
        {
            SCOPED_TRACE(Name(i));
            EXPECT_EQ(Data(Name(i)), Text("last", i));
            EXPECT_EQ(Data(Name(i) + ".beforeUpdate"), Text(i == 0 ? "fewer" : "old", i));
        }
        EXPECT_EQ(std::filesystem::is_symlink(sData + Name(linked)), c.file != Name(linked));
        EXPECT_EQ(UpdaterNames(tDevice.Dir()), std::set<std::string>());
    }
}

// A second run while one runs is refused with the reason before it changes anything: the files,
// the update and log folders and the LEDs stay as the first run has them, a simulated second run
// alike. The first then ends as it would alone.
TEST_F(UpdaterRuns, SecondRunWhileOneRunsIsRefusedBeforeAnyChange)
{
    SetUpFiles();
    MakeFilesArchive("new");
    bool stopped = false;
    auto first = SignalAtChange(QuietArguments(), sData, 1, SIGSTOP, stopped);
    ASSERT_TRUE(stopped);
    auto state = [this]
    {
        auto files = Snapshot(tDevice.Path("/Applications"));
        for (const auto& file : Snapshot(tDevice.Path("/tmp/Update")))
            if (file.first != "Event.log")
                files["update/" + file.first] = file.second;
        files["leds"] = tDevice.Tool("leds");
        return files;
    };
    const auto before = state();
    for (const char* more : {"", "-Simulate"})
    {
        SCOPED_TRACE(more);
        std::vector<std::string> arguments{"-file=fw.qor", "-dir=/tmp/Update/",
                                           "-ResultFile=/tmp/Second.txt"};
        if (*more != '\0')
            arguments.push_back(more);
        CTestProcess second(tDevice, "update", arguments);
        const int status = second.WaitExit(kovetest::kHangBound);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 232) << status;
        EXPECT_EQ(ReadFile(tDevice.Path("/tmp/Second.txt")),
                  "ERROR: Another update is running (process " + std::to_string(first->Pid()) +
                      "): nothing was changed");
        EXPECT_EQ(state(), before);
    }
    first->Signal(SIGCONT);
    const int status = first->WaitExit(kovetest::kHangBound);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << first->Output();
    EXPECT_EQ(Result(), "Update done");
    for (int i = 0; i + 1 < kFiles; ++i)
        EXPECT_EQ(Data(Name(i) + ".beforeUpdate"), Text("old", i));
    std::filesystem::remove(tDevice.Path("/tmp/Second.txt"));
    EXPECT_EQ(UpdaterNames(tDevice.Dir()), std::set<std::string>());
}

// A run refused while another runs, or while the other has written its result and not yet let go
// of the lock, leaves that run's result file and the event log's word on it alone, where both
// were given the same result file (the hub's, or the default of runs by hand), also through a
// link or a chain of links to it (which leads nowhere while that run has not written it yet);
// given another, also through a link that leads nowhere, it writes its refusal there. Its output
// and exit status say it was refused.
TEST_F(UpdaterRuns, RefusedRunLeavesTheResultAndTheEventsOfTheRunThatRuns)
{
    const std::string defaultResult = "/tmp/Update.err";
    const std::string events = tDevice.Path("/tmp/Update/Event.log");
    auto arguments = [](const std::string& result)
    {
        std::vector<std::string> more{"-file=fw.qor", "-dir=/tmp/Update/",
                                      "-SendProgressTo=127.0.0.1:9"};
        if (result != "/tmp/Update.err")
            more.push_back("-ResultFile=" + result);
        return more;
    };
    const struct
    {
        const char* what;
        bool ending; // stopped once it wrote its result; else at its first change of the files
        std::string result;
    } firsts[] = {
        {"running, the hub's result file", false, kResult},
        {"running, the default result file", false, defaultResult},
        {"ending, the hub's result file", true, kResult},
        {"ending, the default result file", true, defaultResult},
    };
    for (size_t f = 0; f < std::size(firsts); ++f)
    {
        // Where sweeps take a sample: a run that runs with the hub's result file, and one that
        // ends with the default one; each meets every refused run.
        if (!InSweepSample(f, std::size(firsts), 0))
            continue;
        const auto& first = firsts[f];
        SCOPED_TRACE(first.what);
        SetUpFiles();
        MakeFilesArchive("new");
        std::filesystem::remove(tDevice.Path(defaultResult));
        bool stopped = false;
        auto run = SignalAtChange(arguments(first.result), sData, 1, SIGSTOP, stopped);
        ASSERT_TRUE(stopped);
        auto resultOf = [this](const std::string& file) {
            return std::filesystem::exists(tDevice.Path(file)) ? ReadFile(tDevice.Path(file))
                                                               : "<none>";
        };
        if (first.ending)
        {
            // Held in the event "Update done" after its result: the test holds the event log's
            // lock until the run is stopped there.
            const int log = open(events.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(log, 0);
            ASSERT_EQ(flock(log, LOCK_EX), 0);
            const int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(inotify_add_watch(watch, tDevice.Path("/tmp/").c_str(), IN_CLOSE_WRITE), 0);
            run->Signal(SIGCONT);
            const std::string name = std::filesystem::path(first.result).filename().string();
            for (bool written = false; !written;)
            {
                pollfd ready{watch, POLLIN, 0};
                ASSERT_EQ(poll(&ready, 1, 60000), 1);
                alignas(inotify_event) char buffer[4096];
                const ssize_t n = read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    written = written || (event->len > 0 && event->name == name);
                }
            }
            close(watch);
            run->Signal(SIGSTOP);
            ASSERT_TRUE(WaitFor([&run] { return ProcessState(run->Pid()) == 'T'; }));
            flock(log, LOCK_UN);
            close(log);
        }
        const std::string result = first.ending ? "Update done" : "<none>";
        ASSERT_EQ(resultOf(first.result), result);
        // Links to the first run's result file, and one that leads to another file.
        const std::string firstName = std::filesystem::path(first.result).filename().string();
        const std::map<std::string, std::string> links{
            {"/tmp/Update/ToFirst.lnk", "../" + firstName},
            {"/tmp/Chain.lnk", "Update/ToFirst.lnk"},
            {"/tmp/Other.lnk", "Other.txt"},
        };
        for (const auto& link : links)
        {
            std::filesystem::remove(tDevice.Path(link.first));
            std::filesystem::create_symlink(link.second, tDevice.Path(link.first));
        }
        const struct
        {
            std::string given;
            std::string lands; // the file that takes the refusal; empty: none
        } seconds[] = {
            {kResult, kResult == first.result ? "" : kResult},
            {defaultResult, defaultResult == first.result ? "" : defaultResult},
            {"/tmp/Update/ToFirst.lnk", ""},
            {"/tmp/Chain.lnk", ""},
            {"/tmp/Other.lnk", "/tmp/Other.txt"},
        };
        for (const auto& second : seconds)
        {
            SCOPED_TRACE("refused run's result file " + second.given);
            if (!second.lands.empty())
                std::filesystem::remove(tDevice.Path(second.lands));
            const std::string eventsBefore = ReadFile(events);
            CTestProcess refused(tDevice, "update", arguments(second.given));
            const int status = refused.WaitExit(kovetest::kHangBound);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 232) << status;
            const std::string refusal = "ERROR: Another update is running (process " +
                                        std::to_string(run->Pid()) + "): nothing was changed";
            EXPECT_NE(refused.Output().find(refusal), std::string::npos) << refused.Output();
            EXPECT_EQ(resultOf(first.result), result);
            if (!second.lands.empty())
            {
                EXPECT_EQ(resultOf(second.lands), refusal);
            }
            for (const auto& link : links)
                EXPECT_EQ(std::filesystem::read_symlink(tDevice.Path(link.first)), link.second);
            // The refusal is logged as one, after what the running run logged.
            const std::string eventsAfter = ReadFile(events);
            ASSERT_EQ(eventsAfter.compare(0, eventsBefore.size(), eventsBefore), 0);
            const std::string added = eventsAfter.substr(eventsBefore.size());
            EXPECT_EQ(CountOf(added, "\n"), 1u) << added;
            EXPECT_NE(added.find("Update refused: Another update is running"), std::string::npos)
                << added;
            EXPECT_EQ(added.find("Update failed"), std::string::npos) << added;
        }
        run->Signal(SIGCONT);
        const int status = run->WaitExit(kovetest::kHangBound);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << run->Output();
        EXPECT_EQ(resultOf(first.result), "Update done");
        // The last word of the event log is the running run's.
        const std::string log = ReadFile(events);
        EXPECT_NE(log.find("Update done", log.rfind("[t=")), std::string::npos) << log;
        for (int i = 0; i + 1 < kFiles; ++i)
            EXPECT_EQ(Data(Name(i) + ".beforeUpdate"), Text("old", i));
    }
}

// A run killed between the second name of a target's previous version and its rename into the
// backup leaves that second name; where the target is a link out of its folder (replaced itself),
// the second name is a link too. The next run removes it, and only it: the file the link leads to
// stays, and the backup is the user's link.
TEST_F(UpdaterRuns, KillBetweenTheSecondNameOfALinkAndItsRenameLeavesNothingOfTheUpdaters)
{
    const std::string outside = tDevice.Path("/Applications/outside.txt");
    Write(outside, "outside\n");
    MakeOneFileArchive("a.txt", "new a\n");
    const std::string archive = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
    const std::string form = "..Update.a.txt.XXXXXX.before";
    auto secondName = [&form](const std::string& name)
    {
        return name.size() == form.size() && name.compare(0, 15, form, 0, 15) == 0 &&
               name.compare(21, 7, ".before") == 0;
    };
    // The rename follows the link at once: a run is stopped there now and then.
    int attempts = 0;
    bool reached = false;
    for (; attempts < 200 && !reached; ++attempts)
    {
        std::filesystem::remove_all(sData);
        std::filesystem::create_directories(sData);
        ASSERT_EQ(symlink("../outside.txt", (sData + "a.txt").c_str()), 0);
        Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
        bool stopped = false;
        auto run =
            SignalAtChangeOf(QuietArguments(), sData, 1, SIGSTOP, stopped, secondName, IN_CREATE);
        for (const auto& entry : std::filesystem::directory_iterator(sData))
            reached = reached || (stopped && secondName(entry.path().filename().string()));
        run->Signal(SIGKILL);
        run->Signal(SIGCONT);
        run->WaitExit(kovetest::kHangBound);
    }
    ASSERT_TRUE(reached) << attempts;
    std::set<std::string> left = UpdaterNames(sData);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), secondName), 1);

    Write(tDevice.Path("/tmp/Update/fw.qor"), archive);
    ASSERT_EQ(Run(QuietArguments()), 0) << sOutput;
    EXPECT_EQ(Data("a.txt"), "new a\n");
    EXPECT_FALSE(std::filesystem::is_symlink(sData + "a.txt"));
    EXPECT_EQ(std::filesystem::read_symlink(sData + "a.txt.beforeUpdate"), "../outside.txt");
    EXPECT_EQ(ReadFile(outside), "outside\n");
    EXPECT_EQ(UpdaterNames(tDevice.Dir()), std::set<std::string>());
}

// A run in a folder of the user's removes only what it made: its unpacked members, its packed
// compatibility list and, in a real run, the archive when it lies in that folder; the user's
// files of names like the archive's members or the work files of the run stay, and so does an
// archive named from another folder. A simulated run leaves the folder as it was, byte for byte.
TEST_F(UpdaterFamily2, RunInAUsersFolderLeavesTheUsersFiles)
{
    const std::string folder = tDevice.Path("/Applications/data/mine/");
    const std::map<std::string, std::string> user{
        {"other.qor", "another archive"},
        {"plv_notes.txt", "notes"},
        {"Compatibility.xml.mine", "<Mine/>"},
        {"Compatibility.xml", "<Compatibility><Build>user's</Build></Compatibility>\n"},
        {"Target.txt", "the user's target"},
    };
    const struct
    {
        const char* what;
        std::vector<std::string> more;
        bool archiveStays;
        const char* archive; // as the command line names it, from the folder
    } cases[] = {
        {"simulated", {"-Simulate"}, true, "fw.qor"},
        {"real", {}, false, "fw.qor"},
        {"real, the archive in another folder", {}, true, "../theirs/fw.qor"},
    };
    // A run without a receiver of its progress asks the hub to blink at its start and at its
    // end: a hub that answers at once spares each run two seconds of waiting for one that is not
    // there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: a simulated and a real run.
        if (!InSweepSample(i, std::size(cases)))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder + "../theirs");
        for (const auto& file : user)
            Write(folder + file.first, file.second);
        MakeArchive(FullArchive("image"));
        const std::string archive = folder + c.archive;
        std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
        std::filesystem::rename(tDevice.Path("/tmp/Update/fw.qor"), archive);
        const auto before = Snapshot(folder);
        std::vector<std::string> arguments{std::string("-file=") + c.archive,
                                           "-dir=/Applications/data/mine/",
                                           "-ResultFile=" + kResult};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        ASSERT_EQ(Run(arguments), 0) << sOutput;
        EXPECT_EQ(Result(), "Update done");
        auto expected = before;
        if (!c.archiveStays)
            expected.erase("fw.qor");
        EXPECT_EQ(Snapshot(folder), expected);
        EXPECT_EQ(std::filesystem::exists(archive), c.archiveStays);
        if (c.more.size() == 1)
            continue;
        // The list stored is the archive's, not the user's of that name.
        const auto records = UpdateRecords(ReadFile(tDevice.Path("/dev/mtd_update")));
        ASSERT_EQ(records.count("COMB"), 1u);
        EXPECT_EQ(ZipMember(records.at("COMB"), "Compatibility.xml"),
                  FullArchive("image").at("Compatibility.xml"));
    }
}

// The working directory of the programs this test starts, for the time of the test.
class CWorkingDirectory
{
public:
    explicit CWorkingDirectory(const std::string& directory)
        : m_sBefore(std::filesystem::current_path().string())
    {
        std::filesystem::current_path(directory);
    }
    ~CWorkingDirectory() { std::filesystem::current_path(m_sBefore); }

private:
    std::string m_sBefore;
};

// A flash image goes into its partition only when it fits; where the boot or FPGA partition has
// no node, the image goes to its block device "dev/mtdblock0" or "dev/mtdblock4" below the
// directory the updater was started in, and is verified there.
TEST_F(UpdaterFamily2, FlashImageFitsItsPartitionOrGoesToItsBlockDevice)
{
    const CWorkingDirectory start(tDevice.Dir());
    const std::string erased(256u << 10, '\xFF');
    const struct
    {
        const char* what;
        std::string partition; // "/dev/mtd_<name>"
        size_t image;
        bool node;               // the partition's node is there
        std::string blockDevice; // made (erased) below the working directory, when not empty
        int status;
        std::string result;
    } cases[] = {
        {"larger than its partition", "/dev/mtd_fpga", (2u << 20), true, "", 236,
         "Error while writing image.bin"},
        {"boot on its block device", "/dev/mtd_boot", 70000, false, "dev/mtdblock0", 0,
         "Update done"},
        {"FPGA on its block device", "/dev/mtd_fpga", 70000, false, "dev/mtdblock4", 0,
         "Update done"},
        {"neither", "/dev/mtd_boot", 70000, false, "", 236, "Error while writing image.bin"},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: an image too large, one on its block device, and neither.
        if (!InSweepSample(i, std::size(cases), 2))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string node = tDevice.Path(c.partition);
        std::filesystem::remove(tDevice.Dir() + "/dev/mtdblock0");
        std::filesystem::remove(tDevice.Dir() + "/dev/mtdblock4");
        Write(node,
              std::string(c.partition == "/dev/mtd_fpga" ? (1u << 20) : (256u << 10), '\xFF'));
        if (!c.node)
            std::filesystem::remove(node);
        if (!c.blockDevice.empty())
            Write(tDevice.Dir() + "/" + c.blockDevice, erased);
        const std::string image = Noise(c.image, 99);
        MakeArchive({
            {"Target.txt", "52.374??? x . y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml",
             Version("<Files Version=\"07\" Name=\"img\" Type=\"Flash\" ArchiveDir=\"img\" "
                     "DestinationDir=\"" +
                     c.partition + ":4096\"><File>image.bin</File></Files>\n")},
            {"img/image.bin", image},
        });
        EXPECT_EQ(Run(Arguments()), c.status) << sOutput;
        EXPECT_EQ(Result(), c.result);
        if (c.node)
        {
            const std::string data = ReadFile(node);
            EXPECT_EQ(data, std::string(data.size(), '\xFF'));
        }
        if (!c.blockDevice.empty())
        {
            EXPECT_EQ(ReadFile(tDevice.Dir() + "/" + c.blockDevice).substr(0, image.size()), image);
        }
    }
}

// A part's program runs from its argument vector: every argument arrives as it is written,
// blanks, quotes and shell characters included; only a "*" line is a command line.
TEST_F(UpdaterFamily2, ExecuteGroupRunsItsProgramFromItsArguments)
{
    Write(tDevice.Path("/Applications/data/show.sh"),
          "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> "
          "\"$(dirname \"$0\")/args.txt\"\n",
          0755);
    auto files = FullArchive("image");
    files["Target.txt"] = "52.374??? x Run y\n";
    files["Run/Version_Run.xml"] = Version(
        "<Files Version=\"1\" Type=\"Execute\" DestinationDir=\"/Applications/data\">"
        "<File Argument0=\"two words\" Argument1=\"$(touch gotcha)\" "
        "Argument2=\"a&quot;b;c&amp;\">show.sh</File>"
        "<File SkipArgumentQuotes=\"true\" Argument0=\"plain\" Argument2=\"unread\">show.sh</File>"
        "<File>*reboot</File></Files>\n");
    MakeArchive(files);
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_EQ(Data("args.txt"), "[two words]\n[$(touch gotcha)]\n[a\"b;c&]\n[plain]\n");
    EXPECT_FALSE(std::filesystem::exists(tDevice.Path("/Applications/data/gotcha")));
    EXPECT_NE(ReadFile(tDevice.Dir() + "/commands.log").find("reboot"), std::string::npos);

    // A program that is not there ends the part.
    files["Run/Version_Run.xml"] =
        Version("<Files Version=\"1\" Type=\"Execute\" DestinationDir=\"/Applications/data\">"
                "<File>missing.sh</File></Files>\n");
    MakeArchive(files);
    EXPECT_EQ(Run(Arguments()), 236) << sOutput;
    EXPECT_EQ(Result(), "Error: File missing.sh is missing or corrupt");
}

// An AVR group cannot be written: the archive is refused with the group's error before any part
// changes anything.
TEST_F(UpdaterFamily2, ArchiveWithAnAvrPartIsRefusedBeforeAnythingChanges)
{
    const std::string avr = "<Files Version=\"1\" Name=\"avr\" Type=\"AVR\">"
                            "<File Name=\"avr/controller.hex\"/></Files>\n";
    auto inFiles = FullArchive("image");
    inFiles["Files/Version_Files.xml"] =
        Version("<Files Version=\"2\" Name=\"data\" Type=\"HDD\" ArchiveDir=\"Files\" "
                "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n" +
                avr);
    inFiles["Files/avr/controller.hex"] = "hex";
    auto ownPart = FullArchive("image");
    ownPart["Target.txt"] = "52.374??? x Config;AVR1 y\n";
    ownPart["AVR1/Version_AVR1.xml"] = Version(avr);
    ownPart["AVR1/avr/controller.hex"] = "hex";
    auto unnamed = ownPart;
    unnamed["AVR1/Version_AVR1.xml"] =
        Version("<Files Version=\"1\" Type=\"AVR\"><File>x</File></Files>\n");
    const struct
    {
        const char* what;
        std::map<std::string, std::string> files;
        std::string result;
    } cases[] = {
        {"group of the Files part", inFiles, "Error while updating AVR in module X1"},
        {"part of its own, run last", ownPart, "Error while updating AVR in module X1"},
        {"without an image name", unnamed,
         "Eror in file AVR1/Version_AVR1.xml: Name of the first FILE entry missing"},
    };
    const std::string production = ReadFile(tDevice.Path("/dev/mtd_production"));
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: the first and the last row.
        if (!InSweepSample(i, std::size(cases)))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        MakeArchive(c.files);
        EXPECT_EQ(Run(Arguments()), 236) << sOutput;
        EXPECT_EQ(Result(), c.result);
        EXPECT_EQ(Data("a.txt"), "old a\n");
        EXPECT_FALSE(
            std::filesystem::exists(tDevice.Path("/Applications/data/a.txt.beforeUpdate")));
        EXPECT_FALSE(std::filesystem::exists(
            tDevice.Path("/Applications/tmp/Driver/Configuration/Updated.xml")));
        EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_production")), production);
        for (const char* partition : {"/dev/mtd_update", "/dev/mtd_fpga", "/dev/mtd_data"})
        {
            const std::string data = ReadFile(tDevice.Path(partition));
            EXPECT_EQ(data, std::string(data.size(), static_cast<char>(0xFF))) << partition;
        }
        for (const auto& entry : std::filesystem::directory_iterator(tDevice.Path("/tmp/Update")))
        {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "fw.qor" || name == "UpdateLog.txt" || name == "Event.log") << name;
        }
    }
}

// Zip forms: zip64 sizes are read; members the updater cannot unpack (another compression
// method, encryption) or that would leave the update directory are named with the reason, and
// nothing is changed.
TEST_F(UpdaterFamily2, ZipFormsAreReadOrRefusedWithTheReason)
{
    auto archive = FullArchive("image");
    archive["Files/a.txt"] = "new a\n" + std::string(20000, 'a');
    auto outside = archive;
    outside["../evil.txt"] = "evil";
    const struct
    {
        const char* what;
        std::map<std::string, std::string> files;
        std::vector<std::string> options;
        int status;
        std::string result; // the whole result, or the part after the member's name
    } cases[] = {
        {"bzip2",
         archive,
         {"-Z", "bzip2"},
         233,
         " is compressed with bzip2, which the updater cannot unpack."},
        {"password",
         archive,
         {"-P", "secret"},
         233,
         "ERROR: Corrupt update file: Target.txt is encrypted."},
        {"member outside",
         outside,
         {},
         233,
         "ERROR: Corrupt update file: ../evil.txt leads out of the update directory."},
        {"zip64", archive, {"-fz"}, 0, "Update done"},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        // Where sweeps take a sample: every other row, the last one taken.
        if (!InSweepSample(i, std::size(cases), 2))
            continue;
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        MakeArchive(c.files, "fw.qor", false, c.options);
        EXPECT_EQ(Run(Arguments()), c.status) << sOutput;
        const std::string result = Result();
        if (c.result[0] == ' ')
        {
            EXPECT_EQ(result.rfind("ERROR: Corrupt update file: ", 0), 0u) << result;
            ASSERT_GE(result.size(), c.result.size());
            EXPECT_EQ(result.substr(result.size() - c.result.size()), c.result);
        }
        else
            EXPECT_EQ(result, c.result);
        if (c.status != 0)
        {
            EXPECT_EQ(Data("a.txt"), "old a\n");
            continue;
        }
        EXPECT_EQ(Data("a.txt"), archive.at("Files/a.txt"));
        EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_fpga")).substr(0, 5), "image");
        // The archive kept in flash, without the image, is whole.
        const auto records = UpdateRecords(ReadFile(tDevice.Path("/dev/mtd_update")));
        ASSERT_EQ(records.count("UPDT"), 1u);
        CTempDir check;
        Write(check.Path() + "/kept.zip", records.at("UPDT"));
        std::string listing;
        EXPECT_EQ(RunCommand({"/usr/bin/env", "unzip", "-t", check.Path() + "/kept.zip"}, &listing),
                  0)
            << listing;
        EXPECT_EQ(listing.find("img/fpga.bin"), std::string::npos) << listing;
    }
}

TEST_F(UpdaterFamily2, HubRequestRunsTheUpdaterFromTheArchive)
{
    if (!ProgramsStartProgramsOfTheBuild())
        GTEST_SKIP() << "the hub cannot start a program of this build by itself here";
    auto files = FullArchive("image");
    // No records in flash: a stand-alone set of parts.
    files["Target.txt"] = "52.374030 x Files;Config;<NoHwModuleUpdate> y\n";
    files["update.exec"] = ReadFile(BinPath("update"));
    MakeArchive(files, "fw.zip");
    CTestProcess hub(tDevice, "systemdriver", {}, {"NORESET_AFTER_UPDATE=YES"});
    ASSERT_TRUE(hub.WaitForPort(62000)) << hub.Output();
    CProgressReceiver progress;
    const CReply reply = SendRequest(
        62000, kHead + "<Update File=\"fw.zip\" SendProgressTo=\"" + progress.Address() + "\"/>",
        tDevice.Dir() + "/reply.xml");
    EXPECT_TRUE(reply.Has("Status=\"UserResetNeeded\"")) << reply.sText << hub.Output();
    EXPECT_EQ(Result(), "Update done");
    EXPECT_EQ(Data("a.txt"), "new a\n");
    EXPECT_EQ(ReadFile(tDevice.Path("/Applications/tmp/Driver/Configuration/Updated.xml")),
              "<Module/>\n");
    EXPECT_EQ(progress.Records().back().sText, "Update finished");
    EXPECT_NE(
        ReadFile(tDevice.Path("/Applications/tmp/Driver/log/Update_params.txt")).find("\"-Force\""),
        std::string::npos);
}

// An update asked of the hub while another update runs (one started by hand that writes the hub's
// result file): the hub's run is refused, the reply says why, and the other run's result stays.
TEST_F(UpdaterFamily2, HubRequestWhileAnotherUpdateRunsLeavesThatRunsResult)
{
    if (!ProgramsStartProgramsOfTheBuild())
        GTEST_SKIP() << "the hub cannot start a program of this build by itself here";
    auto files = FullArchive("image");
    files["update.exec"] = ReadFile(BinPath("update"));
    MakeArchive(files, "fw.zip");

    // The run by hand holds the updater's lock, and its record names the result file it writes.
    const int lock =
        open(tDevice.Path("/tmp/..Update.running").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    char* folder = realpath(tDevice.Path("/tmp").c_str(), nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string record = "4242\n" + std::string(folder) + "/UpdateResult.txt\n";
    free(folder);
    ASSERT_EQ(write(lock, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    const std::string before = ReadFile(tDevice.Path("/tmp/Update/Event.log"));
    Write(tDevice.Path(kResult), "Update done");

    CTestProcess hub(tDevice, "systemdriver", {}, {"NORESET_AFTER_UPDATE=YES"});
    ASSERT_TRUE(hub.WaitForPort(62000)) << hub.Output();
    const CReply reply =
        SendRequest(62000, kHead + "<Update File=\"fw.zip\"/>", tDevice.Dir() + "/reply.xml");
    EXPECT_TRUE(reply.Has("Name=\"UpdateFailed\"")) << reply.sText;
    EXPECT_TRUE(reply.Has("Another update is running")) << reply.sText;
    EXPECT_EQ(Result(), "Update done");
    EXPECT_NE(Data("a.txt"), "new a\n");
    const std::string events = ReadFile(tDevice.Path("/tmp/Update/Event.log"));
    EXPECT_EQ(events.find("Update failed!", before.size()), std::string::npos) << events;
    close(lock);

    // A run that cannot take the lock at all ends with the same status, but writes its reason
    // into the hub's result file: that reason is the answer.
    std::filesystem::remove(tDevice.Path("/tmp/..Update.running"));
    std::filesystem::create_directory(tDevice.Path("/tmp/..Update.running"));
    const CReply failed =
        SendRequest(62000, kHead + "<Update File=\"fw.zip\"/>", tDevice.Dir() + "/reply.xml");
    EXPECT_TRUE(failed.Has("Can not make sure that no other update is running")) << failed.sText;
    std::filesystem::remove(tDevice.Path("/tmp/..Update.running"));
}
} // namespace

namespace
{
class UpdaterModule : public Updater
{
protected:
    UpdaterModule() : Updater({"--slots", "1"}) {}
};

// A module whose flash file system holds its golden FPGA image (entry 0), the user image (entry
// 1) and a program: the update replaces the user image and the program goes.
TEST_F(UpdaterModule, FpgaImageGoesToTheModuleFlashAndTheVersionToItsEeprom)
{
    const std::string plv = tDevice.Path("/dev/module1/plvfs/");
    Write(plv + "table", "0\t0\t6\tG1\t2001-01-31\t07:30:01\tGolden_Fpga.bin\n"
                         "1\t65536\t3\tU1\t2001-01-31\t07:30:02\tUser_Fpga\n"
                         "2\t131072\t3\t01\t2010-02-01\t17:05:05\tmodule.exe\n");
    Write(plv + "0.bin", "golden");
    Write(plv + "1.bin", "old");
    Write(plv + "2.bin", "exe");
    MakeArchive({
        {"Target.txt", "52.374030 x . y\n"},
        {"Compatibility.xml", "<Compatibility/>\n"},
        {"Files/Version_Files.xml", Version("")},
        {"SimModule1/Version_SimModule1.xml",
         Version("<Files Version=\"02\" Name=\"fpga\" Type=\"Module\"><File PLVType=\"FPGA\" "
                 "Name=\"fpga/User_Fpga.bin\" Version=\"02\"/></Files>\n")},
        {"SimModule1/fpga/User_Fpga.bin", "new user image"},
    });
    ASSERT_EQ(Run(Arguments()), 0) << sOutput;
    EXPECT_EQ(Result(), "Update done");
    const std::string table = ReadFile(plv + "table");
    EXPECT_EQ(table.find("module.exe"), std::string::npos) << table;
    const size_t golden = table.find("Golden_Fpga.bin\n");
    const size_t user = table.find("\tUser_Fpga\n");
    ASSERT_NE(golden, std::string::npos) << table;
    ASSERT_NE(user, std::string::npos) << table;
    EXPECT_LT(golden, user);
    const std::string id =
        table.substr(table.rfind('\n', user) + 1,
                     table.find('\t', table.rfind('\n', user) + 1) - table.rfind('\n', user) - 1);
    EXPECT_EQ(ReadFile(plv + id + ".bin"), "new user image");
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/module1/eeprom.bin")).substr(130, 6), "020000");
}

// Production: the part goes onto the selected module without a target check and without its
// production record (a new module has none yet); the module tells its flash size itself.
TEST_F(UpdaterModule, ProductionProgramsAModuleWithoutItsProductionRecord)
{
    const std::string plv = tDevice.Path("/dev/module1/plvfs/");
    Write(plv + "table", "0\t0\t6\tG1\t2001-01-31\t07:30:01\tGolden_Fpga.bin\n"
                         "1\t65536\t3\tU1\t2001-01-31\t07:30:02\tUser_Fpga\n");
    Write(plv + "0.bin", "golden");
    Write(plv + "1.bin", "old");
    // Neither a target description nor a compatibility list: production needs neither.
    MakeArchive({
        {"Bench/Version_Bench.xml",
         Version("<Files Version=\"03\" Name=\"fpga\" Type=\"Module\"><File PLVType=\"FPGA\" "
                 "Name=\"fpga/User_Fpga.bin\" Version=\"03\"/></Files>\n")},
        {"Bench/fpga/User_Fpga.bin", "produced image"},
    });
    // An erased EEPROM.
    const std::string eeprom = tDevice.Path("/dev/module1/eeprom.bin");
    Write(eeprom, std::string(1024, '\xFF'));

    const struct
    {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string result;
    } cases[] = {
        {"empty slot",
         {"-Produce=Bench", "-Slot=2"},
         236,
         "Error: can not read module file system"},
        {"module", {"-Produce=Bench", "-Slot=1"}, 0, "Update done"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(Arguments(c.arguments)), c.status) << sOutput;
        EXPECT_EQ(Result(), c.result);
    }
    EXPECT_NE(sOutput.find("Found "), std::string::npos);
    const std::string table = ReadFile(plv + "table");
    const size_t user = table.find("\tUser_Fpga\n");
    ASSERT_NE(user, std::string::npos) << table;
    const size_t line = table.rfind('\n', user) + 1;
    EXPECT_EQ(ReadFile(plv + table.substr(line, table.find('\t', line) - line) + ".bin"),
              "produced image");
    EXPECT_EQ(ReadFile(eeprom).substr(130, 6), "030000");
    // Nothing went into the records of the central unit.
    const std::string update = ReadFile(tDevice.Path("/dev/mtd_update"));
    EXPECT_EQ(update, std::string(update.size(), static_cast<char>(0xFF)));
}
} // namespace

namespace
{
// An ordering number for the device, where the updater reads it: the system driver's copy of
// the production data.
void SetOrderingNumber(const CSimDevice& device, const std::string& number)
{
    std::string production(96, '\0');
    production.replace(64, number.size(), number);
    Write(device.Path("/tmp/Driver/System/EEProm.bin"), production);
}

// Every check that can refuse an archive comes before the first change: an archive refused for
// a member that does not match its CRC, or for a part that runs last but cannot be taken (its
// control document, a block size, a member, a flash image larger than its partition or a
// partition that opens nowhere or only for reading, a group type, a module slot), leaves the
// slot 1 module without the production record the archive brings for it, the clock register of
// a clock device unwritten and the drivers' old request files and routing configurations in
// place; an archive that passes the checks changes all of them.
TEST_F(UpdaterModule, RefusedArchiveLeavesSlot1EepromClockRegisterAndConfigurationAsTheyWere)
{
    std::string record(512, '\0');
    record.replace(32, 9, "NewModule");
    record.replace(64, 9, "30.000002");
    const std::string later = "Later/Version_Later.xml";
    auto archive = [&record, &later](const std::string& order, const std::string& control)
    {
        std::map<std::string, std::string> files{
            {"Target.txt", order + " x Later y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml",
             Version("<Files Version=\"2\" Type=\"HDD\" ArchiveDir=\"Files\" "
                     "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n")},
            {"Files/a.txt", "new a, checked by its CRC\n"},
            {"EEProm1.bin", record},
            {"NewModule/Version_NewModule.xml", Version("")},
            {"Later/l.bin", "later"},
            {"Later/big.bin", std::string(2u << 20, '\0')},
        };
        if (!control.empty())
            files[later] = control;
        return files;
    };
    const std::string flash = "<Files Version=\"1\" Type=\"Flash\" ArchiveDir=\"Later\" "
                              "DestinationDir=\"/dev/mtd_fpga";
    const std::string hdd = "<Files Version=\"1\" Type=\"HDD\" ArchiveDir=\"Later\" "
                            "DestinationDir=\"/Applications/data/\"><File>";
    const struct
    {
        const char* what;
        std::string control; // of the part "Later", none when empty
        bool crc;            // a member does not match its CRC
        int status;
        std::string result;
    } kinds[] = {
        {"CRC", Version(""), true, 233,
         "ERROR: Corrupt update file: Files/a.txt does not match its CRC."},
        {"no control document", "", false, 236,
         "Error in update file: " + later + " is missing or corrupt"},
        {"control document not XML", "<Version><Files></Version>", false, 236,
         "Error in update file: " + later + " is currupt"},
        {"no block size", Version(flash + "\"><File>l.bin</File></Files>\n"), false, 236,
         "Error: block size missing in destination directory"},
        {"block size too small", Version(flash + ":5\"><File>l.bin</File></Files>\n"), false, 236,
         "Error in control file: DestinationDir or BlochSize are either missing or corrupt"},
        {"member missing", Version(hdd + "gone.txt</File></Files>\n"), false, 236,
         "Failed to copy file"},
        {"flash image missing", Version(flash + ":4096\"><File>gone.bin</File></Files>\n"), false,
         236,
         "Error while writing gone.bin: Later/gone.bin is missing from the update file; give the "
         "update file again"},
        {"flash image larger than its partition",
         Version(flash + ":4096\"><File>big.bin</File></Files>\n"), false, 236,
         "Error while writing big.bin"},
        {"flash destination opens nowhere",
         Version("<Files Version=\"1\" Type=\"Flash\" ArchiveDir=\"Later\" "
                 "DestinationDir=\"/dev/mtd_boot:4096\"><File>l.bin</File></Files>\n"),
         false, 236, "Error while writing l.bin"},
        {"flash partition that can only be read",
         Version("<Files Version=\"1\" Type=\"Flash\" ArchiveDir=\"Later\" "
                 "DestinationDir=\"/dev/mtd_bootimg:4096\"><File>l.bin</File></Files>\n"),
         false, 236, "Error while writing l.bin"},
        {"unknown group type",
         Version("<Files Version=\"1\" Type=\"Tape\"><File>l.bin</File></Files>\n"), false, 236,
         "Error: The update file is currupt: unknown type of part Later on slot 0"},
        {"module slot without flash",
         Version("<Files Version=\"1\" Type=\"Module\"><File PLVType=\"FPGA\" "
                 "Name=\"l.bin\"/></Files>\n"),
         false, 236, "Error: can not read module file system"},
        {"AVR group", Version("<Files Version=\"1\" Type=\"AVR\"><File Name=\"l.bin\"/></Files>\n"),
         false, 236, "Error while updating AVR in module X1"},
        {"accepted", Version(hdd + "l.bin</File></Files>\n"), false, 0, "Update done"},
    };
    // A stopped run tells the hub to stop the fast blinking: a hub that answers at once spares
    // each row the second of waiting for one that is not there.
    CFakeHub hub;
    ASSERT_TRUE(hub.Start());
    const std::string eeprom = tDevice.Path("/dev/module1/eeprom.bin");
    const std::string erased(1024, '\xFF');
    const std::string routing = tDevice.Path("/tmp/Driver/Configuration/Old_DUF.xml");
    const std::string request = tDevice.Path("/tmp/Driver/System/TmpRequest.xml");
    // The FPGA partition holds 1 MiB; the boot partition has neither its node nor its block
    // device; the partition of the boot image can be read but not written.
    Write(tDevice.Path("/dev/mtd_fpga"), std::string(1u << 20, '\xFF'));
    std::filesystem::remove(tDevice.Path("/dev/mtd_boot"));
    const std::string readOnly(256u << 10, '\xFF');
    Write(tDevice.Path("/dev/mtd_bootimg"), readOnly, 0444);
    ASSERT_FALSE(std::filesystem::exists("dev/mtdblock0"));
    // A device whose module in slot 1 gets its production record, and a clock device.
    const std::string orders[] = {"57.317000", "52.760000"};
    for (size_t o = 0; o < std::size(orders); ++o)
        for (size_t k = 0; k < std::size(kinds); ++k)
        {
            // Where sweeps take a sample: every kind on one of the devices, the next kind on the
            // other, the accepted archive (the last row) on both.
            if (!RunsWholeSweeps() && k % std::size(orders) != o && k + 1 != std::size(kinds))
                continue;
            const std::string& order = orders[o];
            const auto& c = kinds[k];
            SCOPED_TRACE(order + ", " + c.what);
            SetOrderingNumber(tDevice, order);
            Write(eeprom, erased);
            tDevice.Tool("poke", {"0x2000", "0"});
            Write(routing, "<Routing/>");
            Write(request, "<Request/>");
            MakeArchive(archive(order, c.control), "fw.qor", c.crc);
            if (c.crc)
            {
                std::string bytes = ReadFile(tDevice.Path("/tmp/Update/fw.qor"));
                const size_t at = bytes.find("checked by its CRC");
                ASSERT_NE(at, std::string::npos);
                bytes[at] = 'C';
                Write(tDevice.Path("/tmp/Update/fw.qor"), bytes);
            }
            EXPECT_EQ(Run(Arguments()), c.status) << sOutput;
            EXPECT_EQ(Result(), c.result);
            const bool written = c.status == 0;
            const bool module = order[1] == '7';
            EXPECT_EQ(Data("a.txt"), written ? "new a, checked by its CRC\n" : "old a\n");
            if (module && written)
                EXPECT_EQ(ReadFile(eeprom).substr(32, 10), std::string("NewModule\0", 10));
            else
                EXPECT_EQ(ReadFile(eeprom), erased);
            EXPECT_EQ(tDevice.Tool("peek", {"0x2000"}),
                      !module && written ? "0x00800000\n" : "0x00000000\n");
            EXPECT_EQ(std::filesystem::exists(routing), !written);
            EXPECT_EQ(std::filesystem::exists(request), !written);
            Write(tDevice.Path("/Applications/data/a.txt"), "old a\n");
            std::filesystem::remove(tDevice.Path("/Applications/data/a.txt.beforeUpdate"));
            std::filesystem::remove(tDevice.Path("/Applications/data/l.bin"));
        }
    EXPECT_TRUE(ReadFile(tDevice.Path("/dev/mtd_bootimg")) == readOnly);
}

// Production needs its slots named only where the kind of system leaves all of them selected
// (an S-QX based system); a Z-TM based system has slot 0 taken off already and runs the other
// slots (here refused before any change for slot 2, which holds no module), a stand-alone device
// runs only its own parts.
TEST_F(UpdaterModule, ProductionWithoutSlotsIsRefusedWhereEverySlotStaysSelected)
{
    const std::string table = tDevice.Path("/dev/module1/plvfs/table");
    Write(table, "0\t0\t6\tG1\t2001-01-31\t07:30:01\tGolden_Fpga.bin\n"
                 "1\t65536\t3\tU1\t2001-01-31\t07:30:02\tUser_Fpga\n");
    MakeArchive({
        {"Files/Version_Files.xml",
         Version("<Files Version=\"1\" Type=\"HDD\" ArchiveDir=\"Files\" "
                 "DestinationDir=\"/Applications/data/\"><File>a.txt</File></Files>\n")},
        {"Files/a.txt", "new a\n"},
        {"Bench/Version_Bench.xml",
         Version("<Files Version=\"03\" Name=\"fpga\" Type=\"Module\"><File PLVType=\"FPGA\" "
                 "Name=\"fpga/User_Fpga.bin\" Version=\"03\"/></Files>\n")},
        {"Bench/fpga/User_Fpga.bin", "produced image"},
    });
    const std::string before = ReadFile(table);
    const struct
    {
        const char* what;
        std::string order;
        int status;
        std::string result;
    } cases[] = {
        {"S-QX based", "52.374012", 255, "Syntax error"},
        {"Z-TM based", "52.374030", 236, "Error: can not read module file system"},
        {"stand-alone", "52.760000", 0, "Update done"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetOrderingNumber(tDevice, c.order);
        Write(tDevice.Path("/Applications/data/a.txt"), "old a\n");
        EXPECT_EQ(Run(Arguments({"-Produce=Bench"})), c.status) << sOutput;
        EXPECT_EQ(Result(), c.result);
        EXPECT_EQ(sOutput.find("ERROR: -slot is mandatory for production") != std::string::npos,
                  c.status == 255)
            << sOutput;
        EXPECT_EQ(Data("a.txt"), c.status == 0 ? "new a\n" : "old a\n");
        EXPECT_EQ(ReadFile(table), before);
    }
}

// A group that brings the version the module has already is skipped, unless -Force asks for
// every group.
TEST_F(UpdaterModule, GroupOfTheInstalledVersionIsSkipped)
{
    // The module in slot 1 has the version "01".
    const std::string group = "<Files Version=\"%\" Type=\"HDD\" ArchiveDir=\"SimModule1\" "
                              "DestinationDir=\"/Applications/data/\"><File>#</File></Files>\n";
    auto make = [&group](const std::string& version, const std::string& file)
    {
        std::string text = group;
        text.replace(text.find('%'), 1, version);
        text.replace(text.find('#'), 1, file);
        return text;
    };
    const struct
    {
        const char* what;
        std::vector<std::string> arguments;
        std::string a;
    } cases[] = {
        {"installed version", {}, "old a\n"},
        {"forced", {"-Force"}, "new a\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Write(tDevice.Path("/Applications/data/a.txt"), "old a\n");
        Write(tDevice.Path("/Applications/data/b.txt"), "old b\n");
        MakeArchive({
            {"Target.txt", "52.374030 x . y\n"},
            {"Compatibility.xml", "<Compatibility/>\n"},
            {"Files/Version_Files.xml", Version("")},
            {"SimModule1/Version_SimModule1.xml",
             Version(make("01", "a.txt") + make("02", "b.txt"))},
            {"SimModule1/a.txt", "new a\n"},
            {"SimModule1/b.txt", "new b\n"},
        });
        ASSERT_EQ(Run(Arguments(c.arguments)), 0) << sOutput;
        EXPECT_EQ(Result(), "Update done");
        EXPECT_EQ(Data("a.txt"), c.a);
        EXPECT_EQ(Data("b.txt"), "new b\n");
    }
}

class UpdaterNewModules : public Updater
{
protected:
    UpdaterNewModules() : Updater({"--slots", "1,2"}) {}
};

// The modules of a device just made hold only what they left the factory with: a module update
// (slot 1) and a production run (slot 2) put the new FPGA image where the updater verifies it,
// entry 1 behind the golden image, and the version into the EEPROM.
TEST_F(UpdaterNewModules, ModuleUpdateAndProductionRunOnANewDevice)
{
    const std::string fpga = "<Files Version=\"02\" Name=\"fpga\" Type=\"Module\"><File "
                             "PLVType=\"FPGA\" Name=\"fpga/User_Fpga.bin\" Version=\"02\"/>"
                             "</Files>\n";
    const struct
    {
        const char* what;
        int slot;
        std::map<std::string, std::string> files;
        std::vector<std::string> arguments;
        std::string image;
    } cases[] = {
        {"module update",
         1,
         {{"Target.txt", "52.374030 x . y\n"},
          {"Compatibility.xml", "<Compatibility/>\n"},
          {"Files/Version_Files.xml", Version("")},
          {"SimModule1/Version_SimModule1.xml", Version(fpga)},
          {"SimModule1/fpga/User_Fpga.bin", "image of the update"}},
         {"-Slot=-1,1"},
         "image of the update"},
        {"production",
         2,
         {{"Bench/Version_Bench.xml", Version(fpga)},
          {"Bench/fpga/User_Fpga.bin", "image of the production"}},
         {"-Produce=Bench", "-Slot=2"},
         "image of the production"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string module = tDevice.Path("/dev/module" + std::to_string(c.slot));
        ASSERT_FALSE(std::filesystem::exists(module)) << "the module was touched before";
        MakeArchive(c.files);
        ASSERT_EQ(Run(Arguments(c.arguments)), 0) << sOutput;
        EXPECT_EQ(Result(), "Update done");
        // Table lines: id, address, size, version, date, time, name.
        std::vector<std::vector<std::string>> entries;
        std::istringstream lines(ReadFile(module + "/plvfs/table"));
        for (std::string line; std::getline(lines, line);)
        {
            std::vector<std::string> fields;
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(field);
            ASSERT_EQ(fields.size(), 7u) << line;
            entries.push_back(fields);
        }
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0][6], "Golden_Fpga.bin");
        EXPECT_EQ(entries[1][6], "User_Fpga");
        EXPECT_EQ(ReadFile(module + "/plvfs/" + entries[1][0] + ".bin"), c.image);
        EXPECT_EQ(ReadFile(module + "/eeprom.bin").substr(130, 6), "020000");
    }
}
} // namespace
