// Named-shared-memory requests to a stand-in system driver on 127.0.0.1:62000.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KoveTestSupport.h"
#include "QTX.h"

namespace
{
// Answers every request on port 62000 with the same document and Result="Done" when the
// request names a memory that begins with "yes". Records what it received.
class CSystemDriverStandIn
{
public:
    // Binds a listening socket to loopback port 62000 with a backlog of 64 and starts the serving
    // thread. SO_REUSEADDR lets a later test bind the port again while earlier connections are
    // still closing.
    CSystemDriverStandIn()
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(62000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_iSocket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_iSocket, 64), 0);
        m_tThread = std::thread([this] { Serve(); });
    }
    // Shutting down the listening socket makes the pending accept4 fail, so Serve returns and join
    // can finish. The descriptor is closed only after join, so the thread never uses a closed
    // descriptor.
    ~CSystemDriverStandIn()
    {
        shutdown(m_iSocket, SHUT_RDWR);
        m_tThread.join();
        close(m_iSocket);
    }
    // Returns a copy taken under the lock, so a test can read it while the serving thread is still
    // appending.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(m_tMutex);
        return m_vsRequests;
    }

private:
    // Serves one request per connection, in the order the connections are accepted, until accept4
    // fails. It echoes the request without its final two characters, adds Result="Done" for "yes"
    // names, then closes "/>" again. For example, `<A Name="yes" />` becomes `<A Name="yes"
    // Result="Done"/>`. An empty request gives the reply "/>", because the wrapped length makes
    // substr take the whole string.
    void Serve()
    {
        for (;;)
        {
            const int c = accept4(m_iSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string request;
            char buffer[4096];
            ssize_t n;
            // Reading stops at the first "/>" or when the peer closes. Anything already received
            // past that point stays in the recorded request.
            while (request.find("/>") == std::string::npos &&
                   (n = recv(c, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> lock(m_tMutex);
                m_vsRequests.push_back(request);
            }
            std::string reply = request.substr(0, request.size() - 2);
            // Escaped names such as "yes&quot;..." and "yes&amp;" still begin with "yes", so they
            // are answered Done.
            if (request.find("Name=\"yes") != std::string::npos)
                reply += " Result=\"Done\"";
            reply += "/>";
            // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
            // process.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    int m_iSocket = -1;
    std::thread m_tThread;
    // Guards m_vsRequests, which the serving thread and Requests share.
    std::mutex m_tMutex;
    std::vector<std::string> m_vsRequests;
};

// Each test points sQTXRootDirectory at its own temporary directory, and TearDown restores the
// saved value. The trailing "/" is needed because the helpers append "log" directly.
class SharedMemoryRequest : public testing::Test
{
protected:
    void SetUp() override
    {
        sSavedRoot = sQTXRootDirectory;
        sQTXRootDirectory = tRoot.Path() + "/";
    }
    void TearDown() override { sQTXRootDirectory = sSavedRoot; }

    // Files left in the log directory.
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> names;
        // A missing log directory yields an empty list.
        if (DIR* dir = opendir((sQTXRootDirectory + "log").c_str()))
        {
            // Skipping names that start with '.' drops "." and "..".
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    std::string ReadLogFile(const std::string& name) const
    {
        std::ifstream file(sQTXRootDirectory + "log/" + name, std::ios::binary);
        // Reads the whole file as bytes. A file that is missing yields an empty string.
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    kovetest::CTempDir tRoot;
    std::string sSavedRoot;
};

TEST_F(SharedMemoryRequest, RequestsCarryEscapedValuesAndResultsFollowTheReply)
{
    CSystemDriverStandIn system;
    EXPECT_TRUE(AllocateQTXNamedSharedMemory("yes\"<&>", 4096));
    EXPECT_FALSE(AllocateQTXNamedSharedMemory("no", 4096));
    EXPECT_FALSE(AllocateQTXNamedSharedMemory("yes", 0)); // sends nothing
    EXPECT_TRUE(StoreQTXNamedSharedMemoryToFile("yes", "/tmp/a \"b\".bin"));
    EXPECT_FALSE(StoreQTXNamedSharedMemoryToFile("no", "f"));
    EXPECT_FALSE(StoreQTXNamedSharedMemoryToFile("yes", nullptr));
    FreeQTXNamedSharedMemory("yes&");

    const std::string head = sXmlStart + "<NamedSharedMemory Name=\"";
    EXPECT_EQ(system.Requests(),
              (std::vector<std::string>{
                  head + "yes&quot;&lt;&amp;&gt;\" Action=\"Allocate\" Size=\"4096\" />",
                  head + "no\" Action=\"Allocate\" Size=\"4096\" />",
                  head + "yes\" Action=\"Store\" FileName=\"/tmp/a &quot;b&quot;.bin\" />",
                  head + "no\" Action=\"Store\" FileName=\"f\" />",
                  head + "yes&amp;\" Action=\"Free\" />",
              }));
    // Each kind of request leaves its last answer under its own name, and nothing else.
    std::vector<std::string> files = LogFiles();
    // readdir returns entries in no fixed order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"SharedMemoryRequest_reply.xml",
                                               "SharedMemoryStoreRequest_reply.xml"}));
    EXPECT_EQ(ReadLogFile("SharedMemoryRequest_reply.xml"),
              head + "no\" Action=\"Allocate\" Size=\"4096\" />");
    EXPECT_EQ(ReadLogFile("SharedMemoryStoreRequest_reply.xml"),
              head + "no\" Action=\"Store\" FileName=\"f\" />");
}

TEST_F(SharedMemoryRequest, NoSystemDriverMeansNotDone)
{
    EXPECT_FALSE(AllocateQTXNamedSharedMemory("yes", 4096));
}

TEST_F(SharedMemoryRequest, ProcessesAskingAtOnceGetTheirOwnAnswers)
{
    // The processes are forked before the stand-in's thread runs, so that none of them starts
    // with a lock that thread held at the fork; they begin asking once it serves.
    constexpr int processes = 4;
    constexpr int requests = 10;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p)
    {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // The child closes its write end, so a parent that closes without writing gives EOF
            // and exit code 100.
            close(go[1]);
            char start = 0;
            if (read(go[0], &start, 1) != 1)
                _exit(100);
            // Even processes ask for memories that are granted, odd ones for refused ones.
            const bool granted = p % 2 == 0;
            int wrong = 0;
            for (int r = 0; r < requests; ++r)
            {
                // For example, process 0 asks for "yes0" 10 times and process 1 asks for "no1".
                const std::string name = (granted ? "yes" : "no") + std::to_string(p);
                if (AllocateQTXNamedSharedMemory(name.c_str(), 64) != granted)
                    ++wrong;
            }
            // The exit status is the count of wrong answers, so 0 means all ten matched. _exit
            // skips the child's atexit handlers and static destructors.
            _exit(wrong);
        }
        children.push_back(pid);
    }
    close(go[0]);
    size_t received = 0;
    {
        CSystemDriverStandIn system;
        // One zero byte per child; each child reads exactly one of them.
        const char starts[processes] = {};
        EXPECT_EQ(write(go[1], starts, sizeof starts), static_cast<ssize_t>(sizeof starts));
        close(go[1]);
        for (pid_t pid : children)
        {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        received = system.Requests().size();
    }
    // 4 processes × 10 requests = 40.
    EXPECT_EQ(received, static_cast<size_t>(processes * requests));
    // The reply file holds one whole answer, the last one.
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"SharedMemoryRequest_reply.xml"});
    const std::string last = ReadLogFile("SharedMemoryRequest_reply.xml");
    // rfind at position 0 checks the prefix only.
    EXPECT_EQ(last.rfind(sXmlStart + "<NamedSharedMemory Name=\"", 0), 0u) << last;
    // "/>" occurring only at the very end shows the file holds one answer, not two interleaved.
    EXPECT_EQ(last.find("/>"), last.size() - 2) << last;
}
} // namespace
