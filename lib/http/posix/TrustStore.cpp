#include "http/posix/TrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Http {

class TrustStore::Loaded {
public:
    Loaded(X509_STORE* store, std::string failure) : store_(store), failure_(std::move(failure)) {}
    ~Loaded() { X509_STORE_free(store_); }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    X509_STORE* Store() const noexcept { return store_; }
    const std::string& Failure() const noexcept { return failure_; }
    bool IsNewest() const noexcept { return newest_.load(std::memory_order_acquire); }
    void Supersede() noexcept { newest_.store(false, std::memory_order_release); }

private:
    X509_STORE* const store_;    // null when the load failed
    const std::string failure_;  // why, then
    std::atomic<bool> newest_{true};
};

namespace {

// The oldest error of OpenSSL's queue for this thread, which is then cleared.
std::string TakeOpenSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "no detail";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The certificates of a CA file as their encoded bytes, found by the hash of their subject.
struct EncodedCertificates {
    struct Entry {
        unsigned long subjectHash = 0;
        std::size_t offset = 0;
        std::size_t length = 0;
        bool trusted = false;  // a "TRUSTED CERTIFICATE": its trust settings follow the certificate
    };

    std::string bytes;
    std::vector<Entry> entries;  // by subjectHash, in the file's order where equal

    X509* Decode(const Entry& entry) const {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + entry.offset);
        long length = static_cast<long>(entry.length);
        return entry.trusted ? d2i_X509_AUX(nullptr, &data, length)
                             : d2i_X509(nullptr, &data, length);
    }
};

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct OpenSslDeleter {
    void operator()(void* memory) const noexcept { OPENSSL_free(memory); }
};
struct X509Deleter {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

// Reads the PEM blocks of a CA file as OpenSSL's own file loading does: a certificate block
// that does not decode, or a file without any certificate or revocation list, fails the read.
// Revocation lists are checked and dropped, since no chain check consults them; other blocks
// (keys) are skipped. Each certificate is decoded once here, for its subject, and let go.
bool ReadCaFile(const std::string& path, EncodedCertificates& certificates, std::string& failure) {
    auto fail = [&](const std::string& why) {
        failure = "The CA file '" + path + "' could not be read: " + why + ".";
        return false;
    };
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        return fail(TakeOpenSslError());
    }
    // The encoded form takes three quarters of the text's room at most; reserved at once, the
    // bytes take one block rather than leaving the ones of each doubling behind.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && info.st_size > 0) {
        certificates.bytes.reserve(static_cast<std::size_t>(info.st_size) / 4 * 3 + 3);
    }
    int found = 0;
    for (;;) {
        char* rawName = nullptr;
        char* rawHeader = nullptr;
        unsigned char* rawData = nullptr;
        long length = 0;
        ERR_set_mark();
        if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &length) != 1) {
            if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
                ERR_pop_to_mark();
                break;  // no block further on
            }
            ERR_clear_last_mark();
            return fail(TakeOpenSslError());
        }
        ERR_clear_last_mark();
        std::unique_ptr<char, OpenSslDeleter> name(rawName);
        std::unique_ptr<char, OpenSslDeleter> header(rawHeader);
        std::unique_ptr<unsigned char, OpenSslDeleter> data(rawData);
        bool certificate = std::strcmp(name.get(), PEM_STRING_X509) == 0 ||
                           std::strcmp(name.get(), PEM_STRING_X509_OLD) == 0;
        bool trusted = std::strcmp(name.get(), PEM_STRING_X509_TRUSTED) == 0;
        bool revocationList = std::strcmp(name.get(), PEM_STRING_X509_CRL) == 0;
        if (!certificate && !trusted && !revocationList) {
            continue;
        }
        EVP_CIPHER_INFO cipher;
        if (PEM_get_EVP_CIPHER_INFO(header.get(), &cipher) != 1 ||
            PEM_do_header(&cipher, data.get(), &length, nullptr, const_cast<char*>("")) != 1) {
            return fail(TakeOpenSslError());
        }
        const unsigned char* next = data.get();
        if (revocationList) {
            X509_CRL* list = d2i_X509_CRL(nullptr, &next, length);
            if (list == nullptr) {
                return fail(TakeOpenSslError());
            }
            X509_CRL_free(list);
            ++found;
            continue;
        }
        X509Pointer decoded(trusted ? d2i_X509_AUX(nullptr, &next, length)
                                    : d2i_X509(nullptr, &next, length));
        if (!decoded) {
            return fail(TakeOpenSslError());
        }
        int hashed = 0;
        unsigned long hash =
            X509_NAME_hash_ex(X509_get_subject_name(decoded.get()), nullptr, nullptr, &hashed);
        if (hashed != 1) {
            return fail(TakeOpenSslError());
        }
        // Only what the decoder took: bytes after it are ignored, now as at a later decode.
        std::size_t used = static_cast<std::size_t>(next - data.get());
        certificates.entries.push_back({hash, certificates.bytes.size(), used, trusted});
        certificates.bytes.append(reinterpret_cast<const char*>(data.get()), used);
        ++found;
    }
    if (found == 0) {
        return fail("it holds no certificate");
    }
    std::stable_sort(certificates.entries.begin(), certificates.entries.end(),
                     [](const auto& a, const auto& b) { return a.subjectHash < b.subjectHash; });
    certificates.entries.shrink_to_fit();
    return true;
}

// The store's lookup for certificates of the CA file, asked when a chain needs a subject that
// the store does not hold yet. Like OpenSSL's lookup in a hashed folder, it decodes every
// certificate of that subject, adds them all to the store (the chain check then chooses among
// them there, and later chains find them there without asking again), and answers with the
// store's own copy.
int FindBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                  X509_OBJECT* result) {
    const auto* certificates =
        static_cast<const EncodedCertificates*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || certificates == nullptr || store == nullptr) {
        return 0;
    }
    int hashed = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
    if (hashed != 1) {
        return 0;
    }
    EncodedCertificates::Entry key;
    key.subjectHash = hash;
    auto [first, last] = std::equal_range(
        certificates->entries.begin(), certificates->entries.end(), key,
        [](const auto& a, const auto& b) { return a.subjectHash < b.subjectHash; });
    bool added = false;
    for (auto entry = first; entry != last; ++entry) {
        X509Pointer certificate(certificates->Decode(*entry));
        if (certificate && X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0 &&
            X509_STORE_add_cert(store, certificate.get()) == 1) {
            added = true;
        }
    }
    if (!added || X509_STORE_lock(store) != 1) {
        return 0;
    }
    X509_OBJECT* stored =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* answer = stored != nullptr ? X509_OBJECT_get0_X509(stored) : nullptr;
    bool answered = answer != nullptr && X509_OBJECT_set1_X509(result, answer) == 1;
    X509_STORE_unlock(store);
    // The caller takes a reference of its own to what the lookup answers, and the store keeps
    // one: the one that set1 took is given back.
    if (answered) {
        X509_free(answer);
    }
    return answered ? 1 : 0;
}

void FreeCertificates(X509_LOOKUP* lookup) {
    delete static_cast<EncodedCertificates*>(X509_LOOKUP_get_method_data(lookup));
}

// Made once, never freed: every store's lookup refers to it for as long as the store lives.
X509_LOOKUP_METHOD* EncodedCertificatesLookup() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("Vantorel25 CA file");
        if (made != nullptr && (X509_LOOKUP_meth_set_get_by_subject(made, &FindBySubject) != 1 ||
                                X509_LOOKUP_meth_set_free(made, &FreeCertificates) != 1)) {
            X509_LOOKUP_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// Gives the store a lookup for the file's certificates, which it then owns.
bool AddCaFile(X509_STORE* store, const std::string& path, std::string& failure) {
    auto certificates = std::make_unique<EncodedCertificates>();
    if (!ReadCaFile(path, *certificates, failure)) {
        return false;
    }
    X509_LOOKUP_METHOD* method = EncodedCertificatesLookup();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, certificates.get()) != 1) {
        failure = "The CA file '" + path + "' could not be used: " + TakeOpenSslError() + ".";
        return false;
    }
    certificates.release();  // freed with the lookup, when the store goes
    return true;
}

// What a TLS context of libcurl's carries for its connection: the load it was checked against,
// and libcurl's own callback for the sessions that the server hands out.
struct ConnectionTrust {
    std::shared_ptr<const TrustStore::Loaded> loaded;
    int (*keepSession)(SSL*, SSL_SESSION*) = nullptr;
};

void FreeConnectionTrust(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ConnectionTrust*>(data);
}

// Where a context keeps its ConnectionTrust; freed with the context. -1 if none could be had.
int ConnectionTrustIndex() {
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeConnectionTrust);
    return index;
}

// Called by OpenSSL, on the HTTP thread, for each session that the server of a connection
// hands out. libcurl keeps it for its next connection to the same host and port, which then
// resumes it without checking the certificate again: that is only as good as the load that the
// certificate was checked against, so a session of a connection checked against an older load
// is let go (the connection itself may have been kept and reused past a reload).
int KeepSessionIfNewest(SSL* connection, SSL_SESSION* session) {
    int index = ConnectionTrustIndex();
    SSL_CTX* context = SSL_get_SSL_CTX(connection);
    auto* trust = index < 0 || context == nullptr
                      ? nullptr
                      : static_cast<ConnectionTrust*>(SSL_CTX_get_ex_data(context, index));
    if (trust == nullptr || trust->keepSession == nullptr || !trust->loaded ||
        !trust->loaded->IsNewest()) {
        return 0;  // not kept: OpenSSL frees it
    }
    return trust->keepSession(connection, session);
}

}  // namespace

TrustStore::TrustStore(std::optional<std::string> file, std::optional<std::string> directory,
                       Clock::duration recheckInterval)
    : file_(std::move(file)), directory_(std::move(directory)), recheckInterval_(recheckInterval) {}

TrustStore::~TrustStore() = default;

TrustStore::Identities TrustStore::Look() const {
    auto look = [](const std::optional<std::string>& path) {
        Identity identity;
        struct stat info {};
        if (path && stat(path->c_str(), &info) == 0) {
            identity.exists = true;
            identity.device = info.st_dev;
            identity.inode = info.st_ino;
            identity.size = info.st_size;
            identity.modifiedNs = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
            identity.changedNs = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
        }
        return identity;
    };
    return Identities{look(file_), look(directory_)};
}

bool TrustStore::NeedsLoad() {
    Identities loadedFrom;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || changed_) {
            return true;
        }
        auto now = Clock::now();
        if (lastLook_ && now - *lastLook_ < recheckInterval_) {
            return false;
        }
        lastLook_ = now;
        loadedFrom = loadedFrom_;
    }
    // Without the lock, which the HTTP thread takes at each handshake: a slow file system must
    // not hold it up.
    if (Look() == loadedFrom) {
        return false;
    }
    std::lock_guard lock(mutex_);
    changed_ = true;
    return true;
}

void TrustStore::Load() {
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (current_ && !changed_) {
            return;  // another request loaded it meanwhile
        }
    }
    // Looked at before the read: a change while it runs shows at the next look.
    Identities identities = Look();
    X509_STORE* store = X509_STORE_new();
    std::string failure;
    if (store == nullptr) {
        failure = "The trust store could not be created: " + TakeOpenSslError() + ".";
    } else if (file_) {
        AddCaFile(store, *file_, failure);
    }
    if (failure.empty() && directory_ && X509_STORE_load_path(store, directory_->c_str()) != 1) {
        failure =
            "The CA folder '" + *directory_ + "' could not be used: " + TakeOpenSslError() + ".";
    }
    if (failure.empty()) {
        // What libcurl sets on the store that it builds itself: the trusted store is searched
        // for issuers before the chain that the server sent, and a trusted intermediate
        // certificate anchors a chain like a root does.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    } else {
        X509_STORE_free(store);
        store = nullptr;
    }
    std::shared_ptr<Loaded> loaded;
    try {
        loaded = std::make_shared<Loaded>(store, std::move(failure));
    } catch (...) {
        X509_STORE_free(store);
        throw;
    }
    std::shared_ptr<Loaded> old;  // let go once the lock is
    {
        std::lock_guard lock(mutex_);
        // From here on no session is kept from a connection checked against the old store:
        // before an exchange can take the new one, so that none lands among its sessions.
        // Exchanges and connections that use the old one hold it until they end.
        if (current_) {
            current_->Supersede();
        }
        old = std::exchange(current_, loaded);
        changed_ = false;
        loadedFrom_ = identities;
        lastLook_ = Clock::now();
    }
}

std::shared_ptr<const TrustStore::Loaded> TrustStore::Current() {
    std::lock_guard lock(mutex_);
    return current_;
}

bool TrustStore::Install(const std::shared_ptr<const Loaded>& loaded, SSL_CTX* context,
                         std::string& failure) {
    if (!loaded) {
        failure = "The trusted certificates have not been read.";
        return false;
    }
    if (loaded->Store() == nullptr) {
        failure = loaded->Failure();
        return false;
    }
    SSL_CTX_set1_cert_store(context, loaded->Store());
    // libcurl has set its callback for new sessions when it calls us; ours goes in front of it.
    // Without a place on the context for the load, ours keeps no session of this connection.
    int index = ConnectionTrustIndex();
    auto* trust =
        index < 0 ? nullptr : static_cast<ConnectionTrust*>(SSL_CTX_get_ex_data(context, index));
    if (trust == nullptr && index >= 0) {
        trust = new (std::nothrow) ConnectionTrust;
        if (trust != nullptr && SSL_CTX_set_ex_data(context, index, trust) != 1) {
            delete trust;
            trust = nullptr;
        }
        if (trust != nullptr) {
            trust->keepSession = SSL_CTX_sess_get_new_cb(context);
        }
    }
    if (trust != nullptr) {
        trust->loaded = loaded;
    }
    SSL_CTX_sess_set_new_cb(context, &KeepSessionIfNewest);
    return true;
}

}  // namespace Http
