#pragma once

// The certificates that the libcurl transport trusts, read once for the process instead of at
// every TLS handshake, and read again only when their files change. The CA file's certificates
// are kept encoded and decoded only when a chain asks for their subject: a bundle of some 150
// certificates takes well over a megabyte once decoded, and a connection needs one or two.
//
// Each load also bounds the TLS sessions that libcurl may resume. A resumed session skips the
// check of the server's certificate, so a session is only worth what the load that checked it:
// sessions are kept only from connections checked against the newest load (Install), and the
// transport drops a transfer's sessions when its next exchange uses another load.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace Http {

class TrustStore {
public:
    using Clock = std::chrono::steady_clock;

    // What one load of the files gave: the store that connections are checked against, or why
    // it could not be made. An exchange takes the newest (Current) before it starts and checks
    // all its connections against that one; connections and exchanges keep it alive after a
    // newer load has replaced it.
    class Loaded;

    // `file`: the CA bundle, read whole; `directory`: a folder of hashed certificate names. In
    // both, a certificate is decoded when a chain first needs one of its subject. Either may be
    // absent. The files are looked at again only when `recheckInterval` has passed since they
    // were last looked at.
    TrustStore(std::optional<std::string> file, std::optional<std::string> directory,
               Clock::duration recheckInterval);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // Cheap, on the requesting thread: true when Load must run before the next handshake (the
    // store has never been loaded, or its files have changed since). Looks at the files (one
    // stat each) at most once per recheck interval.
    bool NeedsLoad();

    // Reads the files into a new store when NeedsLoad asked for it. It blocks for as long as
    // the read takes, so it runs where blocking file work belongs, never on the HTTP thread.
    // A failure is kept and reported by Install, so that only a handshake fails, as it would
    // with a CA file that cannot be read.
    void Load();

    // The newest load, for an exchange about to start; null before the first one.
    std::shared_ptr<const Loaded> Current();

    // On the HTTP thread, for each new TLS connection of an exchange that took `loaded`: makes
    // the context check the peer against that load's store, and lets libcurl keep the
    // connection's TLS session only while that load is the newest. False, with the reason,
    // when there is no store to check against.
    static bool Install(const std::shared_ptr<const Loaded>& loaded, ssl_ctx_st* context,
                        std::string& failure);

private:
    // What tells a changed file: a new file renamed over the old one gets a new inode, a file
    // written in place a new size or modification time.
    struct Identity {
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Identities {
        Identity file;
        Identity directory;
        bool operator==(const Identities&) const = default;
    };
    Identities Look() const;

    const std::optional<std::string> file_;
    const std::optional<std::string> directory_;
    const Clock::duration recheckInterval_;

    std::mutex loadMutex_;  // one load at a time
    // The fields below. Never held while files are read: the HTTP thread takes it.
    std::mutex mutex_;
    std::shared_ptr<Loaded> current_;
    bool changed_ = false;  // the files changed since the last load
    Identities loadedFrom_;
    std::optional<Clock::time_point> lastLook_;
};

}  // namespace Http
