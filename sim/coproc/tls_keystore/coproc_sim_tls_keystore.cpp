/*
 * Answers fixed-size requests on one co-processor channel with a certificate or an ECDSA
 * signature, made from two key pairs held in memory. At start the random generator is seeded, then
 * the pairs are read from the state folder; if that fails, a new set is generated and, where there
 * is a folder, written back. Every request works on the one Keystore built there, whose ready flag
 * decides between service and refusal. The service owns that object and frees it through its
 * descriptor.
 */
#include "coproc_sim_tls_keystore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

namespace {

constexpr uint8_t kChannel = 7;
// 8 bytes of header, the 800-byte message field and its 4-byte length: 8 + 800 + 4 = 812.
constexpr size_t kRequestSize = 812;
// 4 bytes of header, the 800-byte certificate field and its 4-byte length: 4 + 800 + 4 = 808. A
// signature answer has the same size but uses less of it.
constexpr size_t kResponseSize = 808;
constexpr size_t kCertificateSize = 800;
constexpr size_t kSignatureSize = 80;
constexpr size_t kMessageSize = 800;
constexpr uint8_t kGetCertificate = 0;
constexpr uint8_t kSignMessage = 1;
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusErrorInternal = 2;
constexpr int kKeyCount = 2; /* 0 intermediate, 1 device */

// Indexed like Keystore::keys, and also the stem of the file names, so renaming an entry makes
// load() miss the stored pair.
const char* const kKeyNames[kKeyCount] = {"intermediate", "device"};

// The seeded generator keeps a pointer to the entropy context beside it, so the object must stay
// at one address after seeding; it lives on the heap and is handed round by pointer.
struct Keystore {
    CoprocSim* sim = nullptr;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context keys[kKeyCount];
    std::vector<uint8_t> certificates[kKeyCount];
    bool ready = false;
};

// A file that can't be opened gives an empty vector, which load() takes as a failure.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), (std::streamsize)size);
    return (bool)out;
}

// Subject and issuer are indexes into ks->keys; equal indexes give a self-signed certificate. The
// serial is the subject's index plus one: 1 for the intermediate, 2 for the device.
bool make_certificate(Keystore* ks, int subject, int issuer, const char* subject_name, const char* issuer_name,
    bool authority, std::vector<uint8_t>* der) {
    mbedtls_x509write_cert cert;
    mbedtls_x509write_crt_init(&cert);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    unsigned char out[2048];
    // Stays negative if a setter fails, so that the failure still passes through the two frees
    // below before the function returns false.
    int length = -1;
    bool ok = mbedtls_mpi_lset(&serial, subject + 1) == 0;
    mbedtls_x509write_crt_set_version(&cert, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&cert, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&cert, &ks->keys[subject]);
    mbedtls_x509write_crt_set_issuer_key(&cert, &ks->keys[issuer]);
    // Path length 0 lets the authority sign end certificates but no further authority; -1 sets no
    // limit, for the device's certificate that is no authority.
    ok = ok && mbedtls_x509write_crt_set_subject_name(&cert, subject_name) == 0 &&
         mbedtls_x509write_crt_set_issuer_name(&cert, issuer_name) == 0 &&
         mbedtls_x509write_crt_set_serial(&cert, &serial) == 0 &&
         mbedtls_x509write_crt_set_validity(&cert, "20240101000000", "20491231235959") == 0 &&
         mbedtls_x509write_crt_set_basic_constraints(&cert, authority ? 1 : 0, authority ? 0 : -1) == 0 &&
         mbedtls_x509write_crt_set_key_usage(&cert,
             authority ? (MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_DIGITAL_SIGNATURE) : MBEDTLS_X509_KU_DIGITAL_SIGNATURE) == 0;
    if(ok) length = mbedtls_x509write_crt_der(&cert, out, sizeof(out), mbedtls_ctr_drbg_random, &ks->drbg);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&cert);
    if(length <= 0) return false;
    /* The DER is written at the end of the buffer. */
    der->assign(out + sizeof(out) - length, out + sizeof(out));
    return true;
}

// Needs freshly initialised key contexts, as mbedtls_pk_setup rejects one already set up. Both
// keys are made before any certificate, because the device's is signed with the intermediate's
// key.
bool generate(Keystore* ks, const std::string& dir) {
    for(int k = 0; k < kKeyCount; k++) {
        if(mbedtls_pk_setup(&ks->keys[k], mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
           mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(ks->keys[k]), mbedtls_ctr_drbg_random, &ks->drbg) != 0) {
            return false;
        }
    }
    const char* intermediate = "CN=Tavrik Intermediate CA,O=Tavrik";
    if(!make_certificate(ks, 0, 0, intermediate, intermediate, true, &ks->certificates[0]) ||
       !make_certificate(ks, 1, 0, "CN=tavrik-device,O=Tavrik", intermediate, false, &ks->certificates[1])) {
        return false;
    }
    // Without a state folder the keys live in memory only, and each start makes new ones.
    if(dir.empty()) return true;
    // The result is ignored because the folder may already exist; if it could not be made, the
    // writes below fail instead.
    mkdir(dir.c_str(), 0700);
    for(int k = 0; k < kKeyCount; k++) {
        unsigned char pem[1024];
        if(mbedtls_pk_write_key_pem(&ks->keys[k], pem, sizeof(pem)) != 0) return false;
        std::string base = dir + "/" + kKeyNames[k];
        // The PEM is stored without its terminating zero. A failed write fails the whole call, so
        // the store is refused even though the keys exist in memory.
        if(!write_file(base + "_key.pem", pem, strlen(reinterpret_cast<char*>(pem))) ||
           !write_file(base + "_cert.der", ks->certificates[k].data(), ks->certificates[k].size())) {
            return false;
        }
        chmod((base + "_key.pem").c_str(), 0600);
    }
    return true;
}

// May fail after filling the first pair, so the caller must run reset_keys() before using the
// contexts again.
bool load(Keystore* ks, const std::string& dir) {
    for(int k = 0; k < kKeyCount; k++) {
        std::string base = dir + "/" + kKeyNames[k];
        ks->certificates[k] = read_file(base + "_cert.der");
        // receive() copies the whole certificate into an 800-byte field, so a longer file is
        // rejected here.
        if(ks->certificates[k].empty() || ks->certificates[k].size() > kCertificateSize) return false;
        if(mbedtls_pk_parse_keyfile(&ks->keys[k], (base + "_key.pem").c_str(), nullptr) != 0) return false;
        // Keeps out RSA keys, for instance: receive() takes the elliptic-curve part of the key
        // without asking its type again.
        if(!mbedtls_pk_can_do(&ks->keys[k], MBEDTLS_PK_ECKEY)) return false;
    }
    return true;
}

// Freeing and initialising again leaves contexts that can be set up anew or freed once more.
void reset_keys(Keystore* ks) {
    for(int k = 0; k < kKeyCount; k++) {
        mbedtls_pk_free(&ks->keys[k]);
        mbedtls_pk_init(&ks->keys[k]);
        ks->certificates[k].clear();
    }
}

// Little-endian whatever the host's own order: 0x0102 is stored as 02 01 00 00.
void put_u32(uint8_t* at, uint32_t value) {
    for(int i = 0; i < 4; i++) at[i] = (uint8_t)(value >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) | ((uint32_t)at[3] << 24);
}

// A request of the wrong size gets no answer; any other gets a full-size response, errors
// included.
void receive(void* service, const uint8_t* data, size_t size) {
    Keystore* ks = static_cast<Keystore*>(service);
    if(size != kRequestSize) {
        coproc_sim_log(ks->sim, "tls: request of %zu bytes dropped", size);
        return;
    }
    uint8_t response[kResponseSize] = {};
    uint8_t type = data[0];
    uint8_t key = data[4];
    response[0] = type;
    // Set to failure first, so only a branch that completes its work has to change it.
    response[1] = kStatusErrorInternal;
    // The request's number is echoed so that the asker can match the answer; it is assembled below
    // for the log only.
    response[2] = data[2];
    response[3] = data[3];
    unsigned id = (unsigned)data[2] | ((unsigned)data[3] << 8);
    // Comes before any indexing by key: with two keys, 2 and above are refused.
    if(!ks->ready || key >= kKeyCount) {
        coproc_sim_log(ks->sim, "tls: request %u for key %u refused", id, key);
    } else if(type == kGetCertificate) {
        const std::vector<uint8_t>& cert = ks->certificates[key];
        memcpy(response + 4, cert.data(), cert.size());
        // The length sits after the whole field, at offset 804, however short the certificate is.
        put_u32(response + 4 + kCertificateSize, (uint32_t)cert.size());
        response[1] = kStatusOk;
    } else if(type == kSignMessage) {
        uint32_t length = get_u32(data + 8 + kMessageSize);
        unsigned char signature[MBEDTLS_ECDSA_MAX_LEN];
        size_t signature_length = 0;
        // The length is tested first, so signing can't read beyond the message field. The bytes
        // are passed as the hash itself; nothing is hashed here.
        if(length >= 1 && length <= kMessageSize &&
           mbedtls_ecdsa_write_signature(mbedtls_pk_ec(ks->keys[key]), MBEDTLS_MD_SHA256, data + 8, length, signature,
               &signature_length, mbedtls_ctr_drbg_random, &ks->drbg) == 0 &&
           signature_length <= kSignatureSize) {
            memcpy(response + 4, signature, signature_length);
            // The signature's length follows its own 80-byte field, at offset 84, and not at the
            // certificate's 804.
            put_u32(response + 4 + kSignatureSize, (uint32_t)signature_length);
            response[1] = kStatusOk;
        } else {
            coproc_sim_log(ks->sim, "tls: signing %u bytes with the %s key failed", length, kKeyNames[key]);
        }
    } else {
        coproc_sim_log(ks->sim, "tls: unknown request type %u", type);
    }
    coproc_sim_send(ks->sim, kChannel, response, sizeof(response));
}

void free_keystore(void* service) {
    Keystore* ks = static_cast<Keystore*>(service);
    reset_keys(ks);
    mbedtls_ctr_drbg_free(&ks->drbg);
    mbedtls_entropy_free(&ks->entropy);
    delete ks;
}

// Has no console words and no reset hook, so nothing here replaces the keys once the service is
// added.
const CoprocSimServiceDescriptor kDescriptor = {
    "tls_keystore",
    kChannel,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    receive,
    nullptr,
    free_keystore,
};

} // namespace

extern "C" void coproc_sim_tls_keystore_add(CoprocSim* sim) {
    Keystore* ks = new Keystore();
    ks->sim = sim;
    // All contexts are initialised before anything can fail, since free_keystore() frees them
    // whether or not seeding worked.
    mbedtls_entropy_init(&ks->entropy);
    mbedtls_ctr_drbg_init(&ks->drbg);
    for(mbedtls_pk_context& key : ks->keys) mbedtls_pk_init(&key);
    const char* personal = "tavrik-coproc-tls";
    bool seeded = mbedtls_ctr_drbg_seed(&ks->drbg, mbedtls_entropy_func, &ks->entropy,
                      reinterpret_cast<const unsigned char*>(personal), strlen(personal)) == 0;
    const char* state = coproc_sim_state_dir(sim);
    // An empty path stands for no state folder: loading is skipped and generate() writes nothing.
    std::string dir = state ? std::string(state) + "/tls" : "";
    if(seeded && !dir.empty() && load(ks, dir)) {
        ks->ready = true;
    } else if(seeded) {
        // A load that failed on any one file ends here, and the new set overwrites both stored
        // pairs.
        reset_keys(ks);
        ks->ready = generate(ks, dir);
        if(ks->ready) coproc_sim_log(sim, "tls: made the device and intermediate keys and certificates");
    }
    if(!ks->ready) coproc_sim_log(sim, "tls: no key store: every request is refused");
    // Added even when not ready, so that requests get an error answer instead of silence.
    coproc_sim_add_service(sim, &kDescriptor, ks);
}
