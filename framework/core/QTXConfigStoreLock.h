// Stores of the configuration take their turn. The hub (StoreConfiguration, ConfigurationDone,
// the factory-default steps, the settle of a copy at its start) and the updater (after an update
// that brought configuration files) pack the same configuration directory and write the same
// record "KCFG" of "/dev/mtd_data". Two of them at once would remove or pack each other's work
// files and interleave their writes of the record, so each holds an exclusive lock on the file
// "/tmp/ConfigurationStore.lock" from its check whether it may store to its mark of the stored
// record. The lock is a flock: the kernel lets go of it when its holder ends, killed or not, so
// a store cut short never keeps the next one waiting; it lives in "/tmp", outside the
// configuration directory whose files are stored, and a power cycle clears it. Stores queue for
// their turn: a store first takes "/tmp/ConfigurationStore.queue", then the turn, and then lets
// go of its place in the queue, so that a store waiting for the turn is next even while the hub
// is asked for one store after another.
//
// The wait is bounded: the hub answers requests one at a time and must go on serving, so a store
// that cannot have its turn within QTX_CONFIG_STORE_WAIT_MS (far longer than a store takes) is
// refused with the reason. A holder that keeps the turn longer than a store takes (the hub's
// device-wide reset, which waits for every registered driver) says so in the lock file, and a
// store refused meanwhile names it in its reason.
//
// The holder packs the archive in a folder named after its process id in the stores' own folder,
// "/tmp/ConfigurationStore/1234/Config.tar.gz" (and "Config.tar" while tar writes it): never in
// the configuration directory, never where another process packs, and under the names stores
// always packed to, which gzip keeps in the archive's header. What a store killed while it packed
// left there (those two files, and then the folder when nothing else is in it) is removed when
// the next store takes the lock; the holder removes its folder when it lets go.
#ifndef QTX_CONFIG_STORE_LOCK_H
#define QTX_CONFIG_STORE_LOCK_H

#include <functional>
#include <string>

extern const char* const QTX_CONFIG_STORE_LOCK;   // "/tmp/ConfigurationStore.lock"
extern const char* const QTX_CONFIG_STORE_QUEUE;  // "/tmp/ConfigurationStore.queue"
extern const char* const QTX_CONFIG_STORE_FOLDER; // "/tmp/ConfigurationStore/"

// Longest wait for a store's turn: 10 s. A store packs at most 16 MiB and writes at most two
// records of 320 KiB; it takes well under a second here and a few seconds on the device.
constexpr int QTX_CONFIG_STORE_WAIT_MS = 10000;

class CConfigurationStoreLock
{
public:
    // Waits up to waitMs milliseconds for the lock (the monotonic clock) and makes the store's
    // folder ready. Held() tells whether both were done; otherwise Why() says why not. holder,
    // when given, names the holder for the reason of a store refused while it holds the turn.
    explicit CConfigurationStoreLock(int waitMs = QTX_CONFIG_STORE_WAIT_MS,
                                     const std::string& holder = std::string());
    // Lets go of the lock.
    ~CConfigurationStoreLock();
    CConfigurationStoreLock(const CConfigurationStoreLock&) = delete;
    CConfigurationStoreLock& operator=(const CConfigurationStoreLock&) = delete;

    bool Held() const { return m_iFile >= 0; }
    const std::string& Why() const { return m_sWhy; }
    // The path (of this process) the holder packs the archive to: in the store's own folder, a
    // name of this process ending in ".tar.gz". Empty when the lock is not held.
    const std::string& ArchivePath() const { return m_sArchive; }

private:
    int m_iFile = -1;
    std::string m_sWhy;
    std::string m_sFolder;
    std::string m_sArchive;
};

extern const char* const QTX_FACTORY_RESET_HOLD; // "/tmp/FactoryDefault.lock"

// The device-wide reset's hold over the defaults it asks of the drivers. The hub sends each
// registered driver its FactorySettings and goes on without a driver that does not answer in
// time, but its request may still wait in that driver's queue. A driver takes such a request only
// while it holds a share of this flock and the directory the reset set aside is there. The hub
// holds it alone from the reset's store until what the reset set aside is removed or put back,
// and a hub that settles what a killed reset left holds it alone too. So a request taken late is
// either taken while the reset still runs (its files go into the reset's directory) or refused,
// and it is never written over the directory put back, nor after the reset was stored.
//
// The hub holds it alone too while it sets the configuration directory aside, and the routing
// driver holds a share through each module's switch into or out of the static mode, whose steps
// write into the configuration directory and store it: a reset never lands between two writes
// of a step, nor between a step's writes and its store. Such a switch goes on only while no
// reset comes (FactoryResetComing) and none runs; it ends its step early where one comes, so that
// the hub, which serves the step's store, never waits long for its share.
class CFactoryResetHold
{
public:
    // Waits for the flock: a share (a driver), or the lock alone (the hub). waitMs < 0: as long
    // as it takes; else at most waitMs milliseconds, and Why() says why it is not held then.
    explicit CFactoryResetHold(bool alone, int waitMs = -1);
    // The same, and gives up when waitMore, asked between tries (at least every 20 ms), says
    // so: the hub's wait that a stop of the hub ends.
    CFactoryResetHold(bool alone, const std::function<bool()>& waitMore);
    ~CFactoryResetHold();
    CFactoryResetHold(const CFactoryResetHold&) = delete;
    CFactoryResetHold& operator=(const CFactoryResetHold&) = delete;

    bool Held() const { return m_iFile >= 0; }
    // Why it is not held.
    const std::string& Why() const { return m_sWhy; }

private:
    int m_iFile = -1;
    std::string m_sWhy;
};

extern const char* const QTX_FACTORY_RESET_COMING; // "/tmp/FactoryDefault.coming"

// The hub's notice that a device-wide reset waits for its hold alone: it holds this flock alone
// from before it waits until the directory is set aside. A switch that sees it ends its step
// before its next store or request, rather than keep the hub waiting.
class CFactoryResetComing
{
public:
    CFactoryResetComing();
    ~CFactoryResetComing();
    CFactoryResetComing(const CFactoryResetComing&) = delete;
    CFactoryResetComing& operator=(const CFactoryResetComing&) = delete;

private:
    int m_iFile = -1;
};

// True while a hub holds the notice (a reset waits to set the directory aside).
bool FactoryResetComing();

// Written by the hub, with the directory set aside, before it asks the drivers for their
// defaults: the modules may run their defaults from here on, whether the reset is stored or put
// back, and whether a driver took the request or not (one that was down, or took it late). The
// routing driver reads it as its own mark of a reset since its last entry into the static mode,
// and removes it with that mark. A power cycle takes it, as it takes the driver's.
extern const char* const QTX_FACTORY_RESET_SENT; // "/tmp/FactoryDefault.sent"

#endif
