#include "http/posix/TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <utility>

namespace Http {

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

}  // namespace

TrustStore::TrustStore(std::optional<std::string> file, std::optional<std::string> directory,
                       Clock::duration recheckInterval)
    : file_(std::move(file)), directory_(std::move(directory)), recheckInterval_(recheckInterval) {}

TrustStore::~TrustStore() {
    X509_STORE_free(store_);
}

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
        if (!loaded_ || changed_) {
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
        if (loaded_ && !changed_) {
            return;  // another request loaded it meanwhile
        }
    }
    // Looked at before the parse: a change while it runs shows at the next look.
    Identities identities = Look();
    X509_STORE* store = X509_STORE_new();
    std::string failure;
    if (store == nullptr) {
        failure = "The trust store could not be created: " + TakeOpenSslError() + ".";
    } else if (file_ && X509_STORE_load_file(store, file_->c_str()) != 1) {
        failure = "The CA file '" + *file_ + "' could not be read: " + TakeOpenSslError() + ".";
    } else if (directory_ && X509_STORE_load_path(store, directory_->c_str()) != 1) {
        failure =
            "The CA folder '" + *directory_ + "' could not be used: " + TakeOpenSslError() + ".";
    } else {
        // What libcurl sets on the store that it builds itself: the trusted store is searched
        // for issuers before the chain that the server sent, and a trusted intermediate
        // certificate anchors a chain like a root does.
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    }
    if (!failure.empty()) {
        X509_STORE_free(store);
        store = nullptr;
    }
    X509_STORE* old = nullptr;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(store_, store);
        failure_ = std::move(failure);
        loaded_ = true;
        changed_ = false;
        loadedFrom_ = identities;
        lastLook_ = Clock::now();
    }
    X509_STORE_free(old);  // connections made with it keep their own reference
}

bool TrustStore::Install(SSL_CTX* context, std::string& failure) {
    std::lock_guard lock(mutex_);
    if (store_ == nullptr) {
        failure = loaded_ ? failure_ : "The trusted certificates have not been read.";
        return false;
    }
    SSL_CTX_set1_cert_store(context, store_);
    return true;
}

}  // namespace Http
