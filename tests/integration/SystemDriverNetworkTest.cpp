// The hub's network, seen from outside: systemdriver on a simulated device with an EEPROM image
// of a product with network defaults (ordering number 57.311001, host name DP_<serial>, alias
// DPMS_<MAC>). Settings of a configuration become host commands in commands.log; the NetBIOS
// responder answers queries for the host name on UDP 137; module versions are checked against
// the compatibility list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KoveTestSupport.h"
#include "NbnsEasy.h"
#include "RequestClient.h"

using namespace kovetest;

namespace
{
// Every request document here opens with this declaration and names no encoding.
const std::string kHead = "<?xml version=\"1.0\"?>\n";

std::string Eeprom()
{
    // The image is 1022 bytes: the first 512 are zero and the rest are 0xFF. The fields below are
    // written into the zeroed part.
    std::string image(512 + 510, '\xFF');
    std::fill(image.begin(), image.begin() + 512, '\0');
    // The serial number at offset 16 is what the startup test expects as host name DP_001234.
    image.replace(16, 6, "001234");
    // The text at offset 32 is what startup mode writes to the name file.
    image.replace(32, 9, "qorKOVE-D");
    image.replace(64, 9, "57.311001");
    // These six bytes at offset 144 come back as the MAC address 02:00:00:00:AB:CD in the ifconfig
    // command. Their last two bytes form the alias DPMS_ABCD.
    image.replace(144, 6, std::string("\x02\x00\x00\x00\xAB\xCD", 6));
    return image;
}

std::string Configuration(const std::string& properties)
{
    // Wraps the properties as the System module's configuration document, which the hub applies
    // when it is sent to port 62000.
    return kHead + "<Module Name=\"System\"><Properties>" + properties + "</Properties></Module>";
}

std::string Property(const char* name, const char* value)
{
    return std::string("<Property Name=\"") + name + "\" Value=\"" + value + "\"/>";
}

class SystemDriverNetwork : public testing::Test
{
protected:
    void StartHub()
    {
        const std::string directory = tDevice.Path("/Applications/tmp/Driver/systemdriver");
        std::filesystem::create_directories(directory);
        // The temporary stream is flushed and closed at the end of the statement, so the image is
        // complete before the hub starts and reads it.
        std::ofstream(directory + "/EEProm.bin", std::ios::binary) << Eeprom();
        pHub = std::make_unique<CTestProcess>(tDevice, "systemdriver");
        // Once port 62000 accepts connections the hub takes requests; tests that send before this
        // could find nothing listening.
        ASSERT_TRUE(pHub->WaitForPort(62000)) << pHub->Output();
    }

    CReply Request(const std::string& request)
    {
        return SendRequest(62000, request, tDevice.Dir() + "/reply.xml");
    }

    // Every host command the simulated device ran is appended to commands.log. Tests search it for
    // ordered command sequences, or remove it to see only what later steps add.
    std::string Commands() const { return ReadFile(tDevice.Path("/commands.log")); }

    // The path of the hub's stored configuration, or empty.
    std::string StoredConfiguration() const
    {
        // The non-throwing directory_iterator constructor is not used, so a missing Configuration
        // directory throws. Call this only after a configuration was applied. rfind(prefix, 0) ==
        // 0 is a prefix test.
        for (const auto& entry : std::filesystem::directory_iterator(
                 tDevice.Path("/Applications/tmp/Driver/Configuration")))
            if (entry.path().filename().string().rfind("Config_62000_", 0) == 0)
                return entry.path().string();
        return "";
    }

    CSimDevice tDevice;
    std::unique_ptr<CTestProcess> pHub;
};

TEST_F(SystemDriverNetwork, FixedAndDhcpSettingsBecomeHostCommands)
{
    StartHub();
    // A complete fixed setting: DHCP off plus address, mask, gateway and DNS server.
    CReply reply = Request(Configuration(
        Property("EthernetDhcp", "False") + Property("EthernetFixedIp", "192.168.7.20") +
        Property("EthernetFixedNetworkMask", "255.255.255.0") +
        Property("EthernetFixedGateway", "192.168.7.1") +
        Property("EthernetFixedDnsServer", "192.168.7.1")));
    EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
    // The three commands must appear together and in this order: set address and mask, drop the
    // old default route, add the new gateway.
    EXPECT_NE(Commands().find("ifconfig eth0 192.168.7.20 netmask 255.255.255.0\n"
                              "route del default gw 0.0.0.0 dev eth0\n"
                              "route add default gw 192.168.7.1 dev eth0\n"),
              std::string::npos)
        << Commands();
    // The applied configuration is stored in flash.
    EXPECT_EQ(ReadFile(tDevice.Path("/dev/mtd_data")).substr(0, 4), "KCFG");

    // "TRUE" is taken here and "False" above, while "yes" is refused below, so only the spelling
    // of true and false decides.
    reply = Request(Configuration(Property("EthernetDhcp", "TRUE")));
    EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
    // The configuration path gives the DHCP client no host name.
    EXPECT_NE(Commands().find("udhcpc -i eth0 -p /tmp/udhcpc.pid -s /Applications/on_udhcpc.sh "
                              "-R\n"),
              std::string::npos)
        << Commands();

    // Refused values change nothing.
    const std::string before = Commands();
    // Each case names the property that the reply must mark with an Error attribute: a word that
    // is no boolean, an octet of 256, a mask that is no address, the all-zero address, and a fixed
    // address sent without its mask.
    const struct
    {
        std::string properties;
        const char* property;
    } refused[] = {
        {Property("EthernetDhcp", "yes"), "EthernetDhcp"},
        {Property("EthernetDhcp", "false") + Property("EthernetFixedIp", "192.168.7.256") +
             Property("EthernetFixedNetworkMask", "255.255.255.0") +
             Property("EthernetFixedGateway", "192.168.7.1") +
             Property("EthernetFixedDnsServer", "192.168.7.1"),
         "EthernetFixedIp"},
        {Property("EthernetDhcp", "false") + Property("EthernetFixedIp", "192.168.7.20") +
             Property("EthernetFixedNetworkMask", "mask") +
             Property("EthernetFixedGateway", "192.168.7.1") +
             Property("EthernetFixedDnsServer", "192.168.7.1"),
         "EthernetFixedNetworkMask"},
        {Property("EthernetDhcp", "false") + Property("EthernetFixedIp", "0.0.0.0") +
             Property("EthernetFixedNetworkMask", "255.255.255.0") +
             Property("EthernetFixedGateway", "192.168.7.1") +
             Property("EthernetFixedDnsServer", "192.168.7.1"),
         "EthernetFixedIp"},
        {Property("EthernetDhcp", "false") + Property("EthernetFixedIp", "192.168.7.20"),
         "EthernetFixedNetworkMask"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.properties);
        reply = Request(Configuration(c.properties));
        EXPECT_TRUE(reply.Has("Name=\"PropertyError\"")) << reply.sText;
        // Finds the Property element of that name in the reply. The search for "/>" then limits
        // the Error check to that one element.
        const size_t property = reply.sText.find(std::string("Name=\"") + c.property + "\"");
        ASSERT_NE(property, std::string::npos) << reply.sText;
        const size_t end = reply.sText.find("/>", property);
        EXPECT_NE(reply.sText.substr(property, end - property).find("Error="), std::string::npos)
            << reply.sText;
    }
    // No refused configuration may have run any host command.
    EXPECT_EQ(Commands(), before);
}

// The gateway and the DNS server take any text: one that is no address is the word 0xFFFFFFFF.
// A stored configuration loads at start as it was accepted: it never gives way to the factory
// defaults for an address text.
TEST_F(SystemDriverNetwork, AddressTextsThatAreNoAddressesAreTakenAndSurviveARestart)
{
    StartHub();
    CReply reply = Request(Configuration(Property("EthernetDhcp", "false") +
                                         Property("EthernetFixedIp", "192.168.7.20") +
                                         Property("EthernetFixedNetworkMask", "255.255.255.0") +
                                         Property("EthernetFixedGateway", "gateway") +
                                         Property("EthernetFixedDnsServer", "name.server")));
    EXPECT_FALSE(reply.Has("<Error")) << reply.sText;
    EXPECT_NE(Commands().find("ifconfig eth0 192.168.7.20 netmask 255.255.255.0\n"
                              "route del default gw 0.0.0.0 dev eth0\n"
                              "route add default gw 255.255.255.255 dev eth0\n"),
              std::string::npos)
        << Commands();

    // Stops the hub and deletes commands.log, so after the next start Commands() shows only what
    // that start ran.
    const auto stop = [this]
    {
        pHub->Signal(SIGTERM);
        pHub->WaitExit();
        pHub.reset();
        std::filesystem::remove(tDevice.Path("/commands.log"));
    };
    // Applied again after a restart: the configuration came through, not the defaults.
    stop();
    StartHub();
    EXPECT_NE(Commands().find("ifconfig eth0 192.168.7.20 netmask 255.255.255.0\n"),
              std::string::npos)
        << Commands() << pHub->Output();
    // No DHCP client was started, so the stored fixed setting was loaded rather than the defaults.
    EXPECT_EQ(Commands().find("udhcpc"), std::string::npos) << Commands();

    // A configuration stored with a short address form (taken as inet_addr reads it) loads
    // too, with the flash erased so that the stored file is what the hub finds.
    const std::string stored = StoredConfiguration();
    ASSERT_FALSE(stored.empty());
    stop();
    std::string text = ReadFile(stored);
    const size_t at = text.find("192.168.7.20");
    ASSERT_NE(at, std::string::npos) << text;
    std::ofstream(stored, std::ios::binary) << text.replace(at, 12, "192.168.7");
    std::fstream flash(tDevice.Path("/dev/mtd_data"),
                       std::ios::binary | std::ios::in | std::ios::out);
    // Overwrites the KCFG mark at the start of the flash, so the hub no longer finds a
    // configuration there and falls back to the stored file.
    flash.write("\xFF\xFF\xFF\xFF", 4);
    flash.close();
    StartHub();
    EXPECT_NE(Commands().find("ifconfig eth0 192.168.0.7 netmask 255.255.255.0\n"
                              "route del default gw 0.0.0.0 dev eth0\n"
                              "route add default gw 255.255.255.255 dev eth0\n"),
              std::string::npos)
        << Commands() << pHub->Output();
    // The hub keeps the short text in the file; it does not rewrite it as 192.168.0.7.
    EXPECT_NE(ReadFile(stored).find("192.168.7\""), std::string::npos) << ReadFile(stored);
}

// A stored address with leading zeros is read as inet_addr reads it ("010" is octal 8), and the
// hub's own Configuration reply, sent back unchanged, is taken and keeps the text.
TEST_F(SystemDriverNetwork, TheConfigurationReplySentBackIsTakenAsItWasStored)
{
    StartHub();
    ASSERT_FALSE(Request(Configuration(Property("EthernetDhcp", "false") +
                                       Property("EthernetFixedIp", "10.0.0.1") +
                                       Property("EthernetFixedNetworkMask", "255.255.255.0") +
                                       Property("EthernetFixedGateway", "10.0.0.254") +
                                       Property("EthernetFixedDnsServer", "10.0.0.254")))
                     .Has("<Error"));
    pHub->Signal(SIGTERM);
    pHub->WaitExit();
    pHub.reset();
    const std::string stored = StoredConfiguration();
    ASSERT_FALSE(stored.empty());
    std::string text = ReadFile(stored);
    const size_t at = text.find("\"10.0.0.1\"");
    ASSERT_NE(at, std::string::npos) << text;
    // at points at the opening quote, so at + 1 covers the 8 characters of 10.0.0.1. inet_addr
    // reads "010" as octal 8 and "001" as 1, giving 8.0.0.1.
    std::ofstream(stored, std::ios::binary) << text.replace(at + 1, 8, "010.000.000.001");
    // The flash is erased, so that the stored file is what the hub finds.
    {
        std::fstream flash(tDevice.Path("/dev/mtd_data"),
                           std::ios::binary | std::ios::in | std::ios::out);
        flash.write("\xFF\xFF\xFF\xFF", 4);
    }
    std::filesystem::remove(tDevice.Path("/commands.log"));
    StartHub();
    EXPECT_NE(Commands().find("ifconfig eth0 8.0.0.1 netmask 255.255.255.0\n"), std::string::npos)
        << Commands() << pHub->Output();

    const CReply reply = Request(kHead + "<Configuration/>");
    // The Configuration reply carries the stored text as written, not the address it was read as.
    ASSERT_NE(reply.sText.find("\"010.000.000.001\""), std::string::npos) << reply.sText;
    std::filesystem::remove(tDevice.Path("/commands.log"));
    // The whole reply is sent back unchanged as a new configuration request.
    const CReply back = Request(reply.sText);
    EXPECT_FALSE(back.Has("<Error")) << back.sText;
    EXPECT_NE(Commands().find("ifconfig eth0 8.0.0.1 netmask 255.255.255.0\n"), std::string::npos)
        << Commands();
    EXPECT_NE(ReadFile(stored).find("\"010.000.000.001\""), std::string::npos) << ReadFile(stored);
}

TEST_F(SystemDriverNetwork, StartupModeSetsTheMacAddressAndWritesTheNetbiosNames)
{
    const std::string directory = tDevice.Path("/Applications/tmp/Driver/systemdriver");
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/EEProm.bin", std::ios::binary) << Eeprom();
    // With -Startup the hub runs its start steps and exits by itself, so WaitExit needs no signal.
    CTestProcess hub(tDevice, "systemdriver", {"-Startup=" + tDevice.Path("/name")});
    hub.WaitExit();
    EXPECT_EQ(ReadFile(tDevice.Path("/name")), "qorKOVE-D\n");
    EXPECT_NE(Commands().find("ifconfig eth0 hw ether 02:00:00:00:AB:CD\n"), std::string::npos)
        << Commands() << hub.Output();
    // The host name is built from the serial number and the alias from the last two MAC bytes.
    EXPECT_EQ(ReadFile(tDevice.Path("/tmp/nbns.conf")),
              " netbios name = DP_001234\n netbios aliases = DPMS_ABCD\n");
}

TEST_F(SystemDriverNetwork, IncompatibleModuleVersionIsMarked)
{
    std::filesystem::create_directories(tDevice.Path("/tmp"));
    // The list holds AI at v1.0.0 and an overall release of 3, 4 and 5.
    std::ofstream(tDevice.Path("/tmp/Compatibility.xml"))
        << "<Compatibility><OverallRelease><Version>3</Version><SubVersion>4</SubVersion>"
           "<Build>5</Build></OverallRelease><Modules><Module><Name>AI</Name>"
           "<Version>v1.0.0</Version></Module></Modules></Compatibility>\n";
    StartHub();
    // The version after the comma is v2.0.0, which differs from the listed v1.0.0. On port 62104
    // the same module reports v1.0.0.
    Request(kHead + "<RegisterModule Name=\"AI:62103*12.345678#42+01,v2.0.0!0x1\"/>");
    Request(kHead + "<RegisterModule Name=\"AI:62104*12.345678#43+01,v1.0.0!0x1\"/>");
    const std::string identify = Request(kHead + "<Identify/>").sText;
    EXPECT_NE(identify.find("<VersionSW Status=\"NeedsUpdate\">v2.0.0</VersionSW>"),
              std::string::npos)
        << identify;
    EXPECT_NE(identify.find("<VersionSW Status=\"OK\">v1.0.0</VersionSW>"), std::string::npos)
        << identify;
    // Besides the two modules, an entry with version v3.4.5, built from the overall release
    // numbers, is marked OK.
    EXPECT_NE(identify.find("<VersionSW Status=\"OK\">v3.4.5</VersionSW>"), std::string::npos)
        << identify;
}

// A UDP socket bound to the interface, as a PC on that network would send from.
int NetbiosClient()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Binding to a device needs privilege. A failure here is not checked, and the socket then
    // sends by the routing table.
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 4);
    return fd;
}

std::vector<uint8_t> Query(const char* name, uint8_t id)
{
    // A 50-byte NetBIOS name query: transaction id in byte 1, flags 0x0110, one question, a
    // 32-byte encoded name after the length byte 0x20, then type 0x20 and class 1.
    std::vector<uint8_t> q(50, 0);
    q[0] = 0x12;
    q[1] = id;
    q[2] = 0x01;
    q[3] = 0x10;
    q[5] = 1;
    q[12] = 0x20;
    NbnsEncodeName(name, 0, q.data() + 13);
    q[47] = 0x20;
    q[49] = 1;
    return q;
}

TEST_F(SystemDriverNetwork, NetbiosQueryForTheHostNameIsAnswered)
{
    if (RunCommand({"/usr/bin/env", "ip", "link", "add", "eth0", "type", "veth", "peer", "name",
                    "eth0peer"}) != 0 ||
        RunCommand({"/usr/bin/env", "ip", "addr", "add", "10.9.8.7/24", "dev", "eth0"}) != 0 ||
        RunCommand({"/usr/bin/env", "ip", "link", "set", "eth0", "up"}) != 0 ||
        RunCommand({"/usr/bin/env", "ip", "link", "set", "eth0peer", "up"}) != 0)
        GTEST_SKIP() << "no interface eth0 can be made in this network namespace";
    StartHub();
    const int fd = NetbiosClient();
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(137);
    hub.sin_addr.s_addr = inet_addr("10.9.8.7");
    // A foreign name and then the host name: the first answer is the host name's.
    std::vector<uint8_t> answer(100);
    ssize_t received = 0;
    // The responder may start after port 62000 is open, so both queries are repeated up to 100
    // times, polling 100 ms each round.
    for (int attempt = 0; attempt < 100 && received <= 0; ++attempt)
    {
        // The host name is sent in lower case, yet the expected answer carries DP_001234, so
        // matching ignores case.
        for (const auto& q : {Query("OTHERNAME", 1), Query("dp_001234", 2)})
            sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1)
            received = recv(fd, answer.data(), answer.size(), 0);
    }
    // A 62-byte answer: 45 bytes of header and name plus 17 bytes of type, class, TTL, length,
    // flags and address.
    ASSERT_EQ(received, 62) << pHub->Output();

    // An empty datagram is no query: the query right behind it, sent once, is answered (answers
    // to the repeated queries above may still come first).
    const std::vector<uint8_t> query = Query("DP_001234", 3);
    // A zero-length datagram must neither stop the responder nor be merged with the next query.
    sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&hub), sizeof hub);
    std::vector<uint8_t> next(100);
    bool answered = false;
    pollfd p{fd, POLLIN, 0};
    // Earlier answers to ids 1 or 2 are read and discarded until one with id 3 arrives, or 5 s
    // pass with nothing.
    while (!answered && poll(&p, 1, 5000) == 1)
        answered = recv(fd, next.data(), next.size(), 0) == 62 && next[1] == 3;
    close(fd);
    EXPECT_TRUE(answered) << pHub->Output();
    // Expected answer: id 2 (the host-name query), flags 0x8400, one answer record and the name.
    // The 17-byte tail holds type 0x20, class 1, TTL 180, data length 6, flags 0 and the address
    // 10.9.8.7.
    uint8_t expected[62] = {0x12, 2, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x20};
    NbnsEncodeName("DP_001234", 0, expected + 13);
    const uint8_t tail[] = {0, 0, 0x20, 0, 1, 0, 0, 0, 180, 0, 6, 0, 0, 10, 9, 8, 7};
    memcpy(expected + 45, tail, sizeof tail);
    // Only the first answer is compared; it must be the one for id 2, so the foreign name drew no
    // reply.
    EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 62),
              std::vector<uint8_t>(expected, expected + 62));
}
} // namespace
