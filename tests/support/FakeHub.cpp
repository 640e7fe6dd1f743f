#include "FakeHub.h"
#include "KoveTestSupport.h"
#include "QTXDocumentFramer.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovetest
{
namespace
{
using Clock = std::chrono::steady_clock;

// A request that does not complete within this time is dropped unrecorded.
constexpr auto kReceiveTimeout = std::chrono::seconds(10);
// Bounds each wait for more bytes, so the receive deadline and the wake pipe are checked at least
// every 100 ms even when the peer sends nothing.
constexpr int kPollSliceMs = 100;

// Root tags and attribute names are stored and compared in lower case, so a script for "Module"
// also matches "module". The unsigned char cast keeps tolower defined for bytes above 127.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Characters taken as part of a tag or attribute name; every other character is skipped as a
// separator while attributes are read.
bool IsNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
}

// Position of the ">" that ends the tag starting at `from`, quotes respected; npos when absent.
size_t TagEnd(const std::string& data, size_t from)
{
    // Holds the open quote character, so a '>' inside a value such as a="x>y" does not end the
    // tag.
    char quote = 0;
    for (size_t i = from; i < data.size(); ++i)
    {
        char c = data[i];
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
            quote = c;
        else if (c == '>')
            return i;
    }
    return std::string::npos;
}

// Replaces the five named entities and decimal or hex character references; an unknown name such
// as "&nbsp;" is copied back as it was. An '&' with no ';' after it copies the rest of the text
// unchanged, so "a&b" stays "a&b", while "&#x41;" becomes 'A'.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '&')
        {
            out += text[i];
            continue;
        }
        size_t semicolon = text.find(';', i);
        if (semicolon == std::string::npos)
        {
            out += text.substr(i);
            break;
        }
        std::string name = text.substr(i + 1, semicolon - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name == "apos")
            out += '\'';
        else if (name.size() > 1 && name[0] == '#')
            out += static_cast<char>(name[1] == 'x' ? strtol(name.c_str() + 2, nullptr, 16)
                                                    : strtol(name.c_str() + 1, nullptr, 10));
        else
            out += "&" + name + ";";
        // Skips to the ';'; the loop's ++i then moves past it.
        i = semicolon;
    }
    return out;
}

// Attributes of the root element's start tag: name (lower case) -> raw value.
std::map<std::string, std::string> RootAttributes(const std::string& document,
                                                  const std::string& root)
{
    std::map<std::string, std::string> attributes;
    size_t start = std::string::npos;
    // Takes the first '<' whose following text begins with the root name; start then points just
    // past that name, where the attributes begin.
    for (size_t at = document.find('<'); at != std::string::npos; at = document.find('<', at + 1))
        if (document.compare(at + 1, root.size(), root) == 0)
        {
            start = at + 1 + root.size();
            break;
        }
    if (start == std::string::npos)
        return attributes;
    size_t end = TagEnd(document, start);
    if (end == std::string::npos)
        return attributes;
    size_t i = start;
    // Each pass reads one name="value" pair. A name without '=' or a value without quotes is
    // skipped, a closing quote past the tag's end stops the scan, and a repeated name keeps its
    // last value. Values stay escaped here; Attribute unescapes them.
    while (i < end)
    {
        while (i < end && !IsNameChar(document[i]))
            ++i;
        size_t nameStart = i;
        while (i < end && IsNameChar(document[i]))
            ++i;
        std::string name = document.substr(nameStart, i - nameStart);
        while (i < end && std::isspace(static_cast<unsigned char>(document[i])))
            ++i;
        if (name.empty() || i >= end || document[i] != '=')
            continue;
        ++i;
        while (i < end && std::isspace(static_cast<unsigned char>(document[i])))
            ++i;
        if (i >= end || (document[i] != '"' && document[i] != '\''))
            continue;
        char quote = document[i++];
        size_t close = document.find(quote, i);
        if (close == std::string::npos || close > end)
            break;
        attributes[Lower(name)] = document.substr(i, close - i);
        i = close + 1;
    }
    return attributes;
}
} // namespace

// end receives the length of the first document in data. A document the framer reports with a
// nonzero binary tag counts as incomplete, so HandleConnection keeps reading.
bool FindCompleteDocument(const std::string& data, std::string& root, size_t& end)
{
    // Framed as the drivers frame what they receive.
    uint16_t binaryTag = 0;
    return QTXFindDocument(data.data(), data.size(), end, root, binaryTag) && binaryTag == 0;
}

std::string CHubRequest::Attribute(const std::string& name) const
{
    // The stored document is parsed again on each call. A missing attribute and an empty one both
    // give ""; HasAttribute tells them apart.
    auto attributes = RootAttributes(sDocument, sRoot);
    auto found = attributes.find(Lower(name));
    return found == attributes.end() ? "" : Unescape(found->second);
}

bool CHubRequest::HasAttribute(const std::string& name) const
{
    return RootAttributes(sDocument, sRoot).count(Lower(name)) != 0;
}

CFakeHub::CFakeHub(int port) : m_iPort(port) {}

CFakeHub::~CFakeHub()
{
    Stop();
}

bool CFakeHub::Start()
{
    // Calling Start again while the thread runs does nothing and reports success.
    if (m_tThread.joinable())
        return true;
    m_iListener = LoopbackSocket(SOCK_STREAM, &m_iPort);
    if (m_iListener < 0)
        return false;
    // Without the wake pipe Stop could not end the thread, so the listener is closed and -1
    // stored, which lets a later Start try again.
    if (pipe2(m_aiWake, O_CLOEXEC) != 0)
    {
        close(m_iListener);
        m_iListener = -1;
        return false;
    }
    m_tThread = std::thread(&CFakeHub::Serve, this);
    return true;
}

void CFakeHub::Stop()
{
    if (!m_tThread.joinable())
        return;
    {
        // m_bStopping ends a connection held by a Hold fault; the wake byte written below ends
        // both poll loops. The join comes before the closes, because the thread polls those
        // descriptors.
        std::lock_guard<std::mutex> lock(m_tMutex);
        m_bStopping = true;
        m_tChanged.notify_all();
    }
    char byte = 1;
    ssize_t written = write(m_aiWake[1], &byte, 1);
    (void)written;
    m_tThread.join();
    close(m_iListener);
    close(m_aiWake[0]);
    close(m_aiWake[1]);
    m_iListener = m_aiWake[0] = m_aiWake[1] = -1;
    std::lock_guard<std::mutex> lock(m_tMutex);
    // Cleared so that a hub stopped and started again does not end its next hold at once.
    m_bStopping = false;
}

void CFakeHub::SetReply(const std::string& rootTag, const std::string& document)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_mScripts[Lower(rootTag)] = CScript{true, document};
}

void CFakeHub::SetNoReply(const std::string& rootTag)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_mScripts[Lower(rootTag)] = CScript{false, ""};
}

void CFakeHub::SetDefaultsAtReset(const std::string& configuration)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_sDefaults = configuration;
}

void CFakeHub::SetDefaultReply(const std::string& rootTag)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    // With no script left, a request with this root is echoed back with a newline added.
    m_mScripts.erase(Lower(rootTag));
}

void CFakeHub::SetDown(bool down)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_bDown = down;
}

void CFakeHub::SetFault(const std::string& rootTag, EFault fault, int nth)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    // nth < 1 becomes 1. The fault fires on the nth request with this root from now on: with nth =
    // 2 the first request counts 2 to 1 and the second counts 1 to 0 and gets the fault.
    m_mFaults[Lower(rootTag)] = CFaultScript{fault, nth < 1 ? 1 : nth};
    m_tChanged.notify_all();
}

void CFakeHub::ClearFaults()
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_mFaults.clear();
    // Also clears the roots silenced by a NoAnswer fault, which otherwise stay silent for every
    // later request.
    m_mSilent.clear();
    m_tChanged.notify_all();
}

bool CFakeHub::WaitForHold(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_tMutex);
    return m_tChanged.wait_for(lock, timeout, [&] { return m_bHolding; });
}

void CFakeHub::Release()
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_bReleased = true;
    m_tChanged.notify_all();
}

bool CFakeHub::WaitForFaultsServed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_tMutex);
    // True once no fault is still waiting to fire and no faulty answer is still being sent;
    // m_iFaultsServed counts faults started but not yet finished.
    return m_tChanged.wait_for(lock, timeout,
                               [&] { return m_mFaults.empty() && m_iFaultsServed == 0; });
}

std::string CFakeHub::ReplyOf(const std::string& rootTag) const
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    auto script = m_mScripts.find(Lower(rootTag));
    return script == m_mScripts.end() ? "" : script->second.sDocument;
}

// The caller must hold m_tMutex. An empty rootTag selects every request.
std::vector<CHubRequest> CFakeHub::RequestsLocked(const std::string& rootTag) const
{
    std::vector<CHubRequest> found;
    for (const auto& request : m_vRequests)
        if (rootTag.empty() || Lower(request.sRoot) == Lower(rootTag))
            found.push_back(request);
    return found;
}

std::vector<CHubRequest> CFakeHub::Requests() const
{
    return Requests("");
}

std::vector<CHubRequest> CFakeHub::Requests(const std::string& rootTag) const
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    return RequestsLocked(rootTag);
}

int CFakeHub::Count(const std::string& rootTag) const
{
    return static_cast<int>(Requests(rootTag).size());
}

int CFakeHub::Refused() const
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    return m_iRefused;
}

bool CFakeHub::WaitForRequests(const std::string& rootTag, int count,
                               std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_tMutex);
    // The predicate runs with m_tMutex held, so it calls RequestsLocked; Requests would try to
    // lock the non-recursive mutex a second time.
    return m_tChanged.wait_for(
        lock, timeout, [&] { return static_cast<int>(RequestsLocked(rootTag).size()) >= count; });
}

bool CFakeHub::WaitForRefused(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_tMutex);
    return m_tChanged.wait_for(lock, timeout, [&] { return m_iRefused >= count; });
}

void CFakeHub::Serve()
{
    for (;;)
    {
        pollfd fds[2] = {{m_iListener, POLLIN, 0}, {m_aiWake[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // A byte in the wake pipe, or a poll error other than EINTR, ends the thread. Each
        // accepted connection is handled to its end before the next accept.
        if (ready < 0 || fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int connection = accept4(m_iListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        bool down;
        {
            std::lock_guard<std::mutex> lock(m_tMutex);
            down = m_bDown;
        }
        if (down)
        {
            // A reset, as the sender sees it when nobody listens behind the port.
            struct linger reset
            {
                1, 0
            };
            // Linger on with a zero timeout makes close send a reset instead of an orderly
            // shutdown.
            setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(connection);
            std::lock_guard<std::mutex> lock(m_tMutex);
            ++m_iRefused;
            m_tChanged.notify_all();
            continue;
        }
        HandleConnection(connection);
        close(connection);
    }
}

void CFakeHub::SetKeepsConfiguration(bool keeps)
{
    std::lock_guard<std::mutex> lock(m_tMutex);
    m_bKeepsConfiguration = keeps;
}

void CFakeHub::HandleConnection(int connection)
{
    std::string data;
    std::string root;
    size_t end = 0;
    auto deadline = Clock::now() + kReceiveTimeout;
    // A peer that closes early, or a document still incomplete after kReceiveTimeout, leaves
    // without a record or an answer. Bytes past the first complete document are ignored.
    while (!FindCompleteDocument(data, root, end))
    {
        if (Clock::now() >= deadline)
            return;
        pollfd fds[2] = {{connection, POLLIN, 0}, {m_aiWake[0], POLLIN, 0}};
        int ready = poll(fds, 2, kPollSliceMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return; // stopping; the serving loop sees the wake-up too
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        char piece[4096];
        ssize_t n = recv(connection, piece, sizeof piece, 0);
        if (n <= 0)
            return;
        data.append(piece, static_cast<size_t>(n));
    }

    CHubRequest request{root, data.substr(0, end)};
    std::string reply = request.sDocument + "\n";
    bool answer = true;
    bool faulty = false;
    EFault fault = EFault::ErrorAnswer;
    {
        std::lock_guard<std::mutex> lock(m_tMutex);
        auto script = m_mScripts.find(Lower(root));
        if (script != m_mScripts.end())
        {
            answer = script->second.bAnswer;
            reply = script->second.sDocument;
        }
        auto scripted = m_mFaults.find(Lower(root));
        // Only a request with the matching root counts the fault down, and the fault is removed
        // once it fires. NoAnswer is not counted as served; it silences the root until
        // ClearFaults.
        if (scripted != m_mFaults.end() && --scripted->second.iCountdown == 0)
        {
            if (scripted->second.eFault == EFault::NoAnswer)
                m_mSilent[Lower(root)] = true;
            else
            {
                faulty = true;
                fault = scripted->second.eFault;
                ++m_iFaultsServed;
            }
            m_mFaults.erase(scripted);
        }
        if (m_mSilent.count(Lower(root)) != 0)
            answer = false;
        // Whether the request counts as taken: an ErrorAnswer fault refuses it, other faults take
        // it, and otherwise it is taken when an answer goes out. A taken "module" document becomes
        // the reply to later "configuration" requests when the hub keeps its configuration, and a
        // taken "factorysettings" restores the defaults as that reply.
        const bool takes = faulty ? fault != EFault::ErrorAnswer : answer;
        if (m_bKeepsConfiguration && Lower(root) == "module" && takes)
            m_mScripts["configuration"] = {true, request.sDocument + "\n"};
        if (!m_sDefaults.empty() && Lower(root) == "factorysettings" && takes)
            m_mScripts["configuration"] = {true, m_sDefaults};
        m_vRequests.push_back(request);
        m_tChanged.notify_all();
    }
    if (faulty)
    {
        if (fault == EFault::ErrorAnswer)
        {
            // Before the end tag of the root; a root without content gets one.
            const std::string errors = "<Errors><Error Type=\"GeneralError\" Name=\"Busy\" "
                                       "Text=\"The module is busy\"/></Errors>";
            // When the last "</" comes after the last "/>", the errors go before that end tag.
            // Otherwise a root without content such as <Module a="1"/> becomes <Module
            // a="1">errors</Module>, using the root name as it was received. answer is set even
            // for a root scripted to stay silent.
            const size_t endTag = reply.rfind("</");
            const size_t emptyEnd = reply.rfind("/>");
            if (endTag != std::string::npos && (emptyEnd == std::string::npos || endTag > emptyEnd))
                reply.insert(endTag, errors);
            else if (emptyEnd != std::string::npos)
                reply.replace(emptyEnd, 2, ">" + errors + "</" + root + ">");
            answer = true;
        }
        else if (fault == EFault::BusyThenClose)
        {
            pollfd wake{m_aiWake[0], POLLIN, 0};
            // Waits kBusyTime, or less if Stop writes the wake byte, then closes without
            // answering. The byte is left in the pipe, so Serve sees it too.
            poll(&wake, 1, static_cast<int>(kBusyTime.count()));
            answer = false;
        }
        else
        {
            // m_bHolding lets WaitForHold return. The serving thread, and with it every later
            // connection, then waits here until Release or Stop, and the reply is sent afterwards.
            std::unique_lock<std::mutex> lock(m_tMutex);
            m_bHolding = true;
            m_bReleased = false;
            m_tChanged.notify_all();
            m_tChanged.wait(lock, [&] { return m_bReleased || m_bStopping; });
            m_bHolding = false;
        }
    }
    // Counted as served once the answer (if any) is out.
    struct CServed
    {
        // Its destructor runs on each return below, including a failed send, so
        // WaitForFaultsServed returns only after a faulty answer is out or abandoned.
        CFakeHub* pHub;
        bool bFaulty;
        ~CServed()
        {
            if (!bFaulty)
                return;
            std::lock_guard<std::mutex> lock(pHub->m_tMutex);
            --pHub->m_iFaultsServed;
            pHub->m_tChanged.notify_all();
        }
    } served{this, faulty};
    if (!answer)
        return;
    for (size_t sent = 0; sent < reply.size();)
    {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; the loop
        // resends after partial sends.
        ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}
} // namespace kovetest
