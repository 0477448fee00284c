// trust_test_ca <certificate.pem>
// Adds a test CA to the Root stores of the local machine and of the current user, so that every
// WinHTTP client of this (Wine) machine trusts the test DNS API's certificate. For test machines
// only; adding the same certificate again changes nothing.

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool AddToRoot(DWORD location, const wchar_t* locationName, const std::vector<BYTE>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root");
    if (store == nullptr) {
        std::fprintf(stderr, "trust_test_ca: the %ls Root store cannot be opened: %lu\n",
                     locationName, GetLastError());
        return false;
    }
    BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "trust_test_ca: the %ls Root store refused the certificate: %lu\n",
                     locationName, error);
    }
    return added != FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: trust_test_ca <certificate.pem>\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string pem = content.str();
    if (!file || pem.empty()) {
        std::fprintf(stderr, "trust_test_ca: '%s' cannot be read\n", argv[1]);
        return 1;
    }
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "trust_test_ca: '%s' holds no PEM certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
    der.resize(size);
    bool machine = AddToRoot(CERT_SYSTEM_STORE_LOCAL_MACHINE, L"local machine's", der);
    bool user = AddToRoot(CERT_SYSTEM_STORE_CURRENT_USER, L"current user's", der);
    return machine && user ? 0 : 1;
}
